# Turns the preprocessed export list (names separated by blanks) into a
# version script and a sorted name list.
file(READ ${RAW} raw)
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" list "${raw}")
list(REMOVE_DUPLICATES list)
list(SORT list)
set(map "{\n  global:\n")
foreach(name IN LISTS list)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local: *;\n};\n")
file(WRITE ${MAP} "${map}")
string(REPLACE ";" "\n" lines "${list}")
file(WRITE ${NAMES} "${lines}\n")
