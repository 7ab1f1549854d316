# cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=h -DNAME=symbol -P embed_text.cmake
# Writes a source defining `std::string_view NAME` (declared in HEADER)
# with INPUT's bytes, so that the binary carries the file as it is in the
# tree.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Made from ${INPUT} at build time.\n#include \"${HEADER}\"\n"
  "namespace {\nconstexpr char kBytes[] = {${bytes}};\n}\n"
  "const std::string_view ${NAME}(kBytes, ${size});\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
