# The scanner library's triple-DES key is a build setting: 48 hex digits in
# the cache, turned into a header in the build tree that the library and the
# scanner simulator include. The value is never written to the command line
# or to CMake's output. Empty: the scanners whose description is encrypted
# cannot be opened.
set(BEXVORNPRINT_SYM_KEY_HEX "" CACHE STRING "Scanner key-exchange key: 48 hex digits (empty: none)")
mark_as_advanced(BEXVORNPRINT_SYM_KEY_HEX)
set(BEXVORNPRINT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(_key "${BEXVORNPRINT_SYM_KEY_HEX}")
if(_key STREQUAL "")
  set(BEX_SYM_KEY_SET 0)
  set(BEX_SYM_KEY_BYTES "0")
else()
  string(LENGTH "${_key}" _len)
  if(NOT _len EQUAL 48 OR NOT _key MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "BEXVORNPRINT_SYM_KEY_HEX must be 48 hex digits")
  endif()
  string(REGEX MATCHALL ".." _pairs "${_key}")
  list(TRANSFORM _pairs PREPEND "0x")
  list(JOIN _pairs ", " BEX_SYM_KEY_BYTES)
  set(BEX_SYM_KEY_SET 1)
endif()
file(CONFIGURE OUTPUT ${BEXVORNPRINT_GENERATED_DIR}/bexvornprint_symkey.h CONTENT
"// Generated from the build setting BEXVORNPRINT_SYM_KEY_HEX; not for version control.
#pragma once
#define BEX_SYM_KEY_SET ${BEX_SYM_KEY_SET}
#define BEX_SYM_KEY_BYTES {${BEX_SYM_KEY_BYTES}}
")
unset(_key)
unset(_pairs)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_path(MBEDTLS_INCLUDE_DIR mbedtls/des.h REQUIRED)
