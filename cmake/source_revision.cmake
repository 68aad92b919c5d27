# Run at every build: writes OUTPUT with the short commit of SOURCE_DIR as KESTAN_SOURCE_REVISION.
# Outside a git checkout (a source archive) the value is FALLBACK, which may be empty (then
# About shows no revision). The file is replaced only when its text changes, so an unchanged
# commit rebuilds nothing.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status
  ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "${FALLBACK}")
endif()
string(REGEX REPLACE "[^0-9A-Za-z._+-]" "" revision "${revision}")
set(text "// Written by the build: the commit the program was built from.\n#pragma once\n#define KESTAN_SOURCE_REVISION \"${revision}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
