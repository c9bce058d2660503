# Build values: fixed when the program is built, read through
# duskgate::buildSettings() (which tests replace). No private key lives in
# the tree; the two public keys are empty unless the builder supplies them.

set(DG_LAUNCHER_SEQUENCE "254" CACHE STRING "launcher update sequence")
set(DG_KORRIN_EDITION "1" CACHE STRING "partner edition switch")
set(DG_VHM_MANAGED "1" CACHE STRING "managed edition switch")
set(DG_VHM_THREE_ROUTES "1" CACHE STRING "three fixed download routes switch")
set(DG_VHM_CDN_ONLY "1" CACHE STRING "default CDN route only switch")
set(DG_BUILTIN_MANIFEST_KEY "" CACHE STRING "release-manifest public key, 64 lower-case hex")
set(DG_BUILTIN_CONTROL_KEY "" CACHE STRING "control and update public key, 64 lower-case hex")
set(DG_BUILTIN_LAUNCHER_CONFIG "" CACHE STRING "built-in launcher.json, standard base64")
set(DG_DESKTOP_SETUP_ENABLED "" CACHE STRING "\"true\" turns on the desktop launcher copy")
set(DG_DESKTOP_LINK_AND_MAINTENANCE_OFF "" CACHE STRING "\"1\" turns off the partner link and version maintenance")

# Operator values.
set(DG_ROUTE1_HOST "cht.veyrholm-qj.example" CACHE STRING "host of route root 1 (Taiwan main)")
set(DG_ROUTE1_CODE "CHT" CACHE STRING "short code of route 1")
set(DG_ROUTE2_HOST "fet.veyrholm-qj.example" CACHE STRING "host of route root 2 (Taiwan backup)")
set(DG_ROUTE2_CODE "FET" CACHE STRING "short code of route 2")
set(DG_ROUTE3_HOST "cn.veyrholm-qj.example" CACHE STRING "host of route root 3 (mainland)")
set(DG_MANAGED_CDN_HOST "cdn.veyrholm-qj.example" CACHE STRING "the managed CDN host")
set(DG_OBJECT_STORAGE_HOST "veyrholm-qj-webroot.storage.googleapis.com" CACHE STRING "object-storage mirror bucket host")
set(DG_KORRIN_MARKER_TAG "VHM-KORRIN-0001" CACHE STRING "15 ASCII characters: the partner marker resource and partner policy notice tag")
set(DG_OPERATOR_WEBSITE "https://www.veyrholm-qj.example/" CACHE STRING "the operator's web site link")
set(DG_KNOWN_LINKS_POLICY_SHA256 "" CACHE STRING "SHA-256 of the published policy envelope that shipped without a web site, 64 lower-case hex")
set(DG_REALM_DIRECTORY_CONTEXT "duskgate179 signed realm list 1" CACHE STRING "31 ASCII characters; a NUL makes the 32-byte label")

foreach(key DG_BUILTIN_MANIFEST_KEY DG_BUILTIN_CONTROL_KEY DG_KNOWN_LINKS_POLICY_SHA256)
  if(NOT "${${key}}" STREQUAL "" AND NOT "${${key}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${key} must be empty or 64 lower-case hexadecimal characters")
  endif()
  string(LENGTH "${${key}}" len)
  if(NOT len EQUAL 0 AND NOT len EQUAL 64)
    message(FATAL_ERROR "${key} must be empty or 64 lower-case hexadecimal characters")
  endif()
endforeach()
string(LENGTH "${DG_REALM_DIRECTORY_CONTEXT}" len)
if(NOT len EQUAL 31 OR NOT "${DG_REALM_DIRECTORY_CONTEXT}" MATCHES "^[ -~]+$")
  message(FATAL_ERROR "DG_REALM_DIRECTORY_CONTEXT must be 31 printable ASCII characters")
endif()

string(LENGTH "${DG_KORRIN_MARKER_TAG}" len)
if(NOT len EQUAL 15 OR NOT "${DG_KORRIN_MARKER_TAG}" MATCHES "^[!-~]+$")
  message(FATAL_ERROR "DG_KORRIN_MARKER_TAG must be 15 printable ASCII characters without spaces")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_values.h.in ${PROJECT_BINARY_DIR}/generated/build_values.h @ONLY)
