# tovlen_embed(<target> NAMESPACE <ns> DIR <folder>)
# Compiles every file under <folder> into the static library <target>, whose generated header
# "<target>/assets.h" declares `std::span<const tovlen::window::Asset> <ns>::Assets()`.
set(TOVLEN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake CACHE INTERNAL "")

function(tovlen_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;DIR" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_DIR}/*)
  list(SORT files)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${target})
  file(MAKE_DIRECTORY ${out_dir}/${target})
  file(WRITE ${out_dir}/${target}/assets.h.tmp
    "#pragma once\n\n// Generated from ${E_DIR}; do not edit.\n\n#include <span>\n\n"
    "#include \"platform/window/window.h\"\n\nnamespace ${E_NAMESPACE} {\n\n"
    "std::span<const tovlen::window::Asset> Assets();\n\n}  // namespace ${E_NAMESPACE}\n")
  file(COPY_FILE ${out_dir}/${target}/assets.h.tmp ${out_dir}/${target}/assets.h ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out_dir}/assets.cpp
    COMMAND ${CMAKE_COMMAND} -DROOT=${E_DIR} -DOUT=${out_dir}/assets.cpp -DNS=${E_NAMESPACE}
            -DHEADER=${target}/assets.h -P ${TOVLEN_EMBED_SCRIPT}
    DEPENDS ${files} ${TOVLEN_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${out_dir}/assets.cpp)
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC tovlen::window)
  add_library(tovlen::${target} ALIAS ${target})
endfunction()
