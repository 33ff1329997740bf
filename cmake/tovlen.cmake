# Helpers shared by the component and test CMakeLists files.

# tovlen_test(NAME SOURCES <files> LIBS <targets> [LABELS <labels>] [TIMEOUT <s>])
# One GoogleTest executable, registered with CTest. Labels: "unit" (the default) or
# "integration"; add "concurrency" for tests that must also run under TSan. In the TSan build
# only concurrency tests are made at all.
function(tovlen_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(TOVLEN_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    if("integration" IN_LIST T_LABELS)
      set(T_TIMEOUT 300)
    else()
      set(T_TIMEOUT 60)
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TOVLEN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVLEN_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# tovlen_library(NAME SOURCES <files> [PUBLIC_LIBS <targets>] [PRIVATE_LIBS <targets>])
# A component library; its headers are included from the repository root ("internal/store/store.h").
function(tovlen_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC_LIBS})
  endif()
  add_library(tovlen::${name} ALIAS ${name})
endfunction()

# tovlen_fuzz(NAME SOURCES <files> LIBS <targets>)
# A libFuzzer target named fuzz_NAME; scripts/test runs it on the seed corpus in ./corpus.
function(tovlen_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers
    FUZZ_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt "fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus\n")
endfunction()
