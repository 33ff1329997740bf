# Run with -P: writes OUT, a C++ source holding every file under ROOT as an Asset.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/*)
list(SORT files)
set(body "// Generated from ${ROOT}; do not edit.\n\n#include \"${HEADER}\"\n\nnamespace {\n\n")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ ${ROOT}/${rel} hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "alignas(8) const unsigned char d${i}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${rel}\", {reinterpret_cast<const char*>(d${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "\n}  // namespace\n\nnamespace ${NS} {\n\n"
  "std::span<const tovlen::window::Asset> Assets() {\n"
  "  static const tovlen::window::Asset kAssets[] = {\n${table}"
  "      {\"\", {}},\n  };\n"
  "  return std::span(kAssets, std::size(kAssets) - 1);\n}\n\n}  // namespace ${NS}\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
