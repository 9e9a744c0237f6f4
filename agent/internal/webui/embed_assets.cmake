# Writes OUT, a C++ file holding every file under DIR as (relative path, bytes), read at configure
# time; CMake configures again when one of them changes.
file(GLOB_RECURSE asset_files RELATIVE ${DIR} ${DIR}/*)
list(SORT asset_files)
set(body "")
foreach(f IN LISTS asset_files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR n "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "  {\"${f}\", std::string(\"${escaped}\", ${n})},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.\n#include <string>\n#include <utility>\n#include <vector>\nnamespace tarnwick::webui {\nconst std::vector<std::pair<std::string, std::string>>& embeddedAssets() {\n  static const auto* files = new std::vector<std::pair<std::string, std::string>>{\n${body}  };\n  return *files;\n}\n}  // namespace tarnwick::webui\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
