# One static library per folder under src/, with every .cpp in it, and one
# test executable per folder under tests/ with every *_test.cpp in it.
# RECURSE takes the files of the subfolders too (the launcher's areas form one
# library because its Parts call each other across areas).

function(dg_module name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  endif()
  if(NOT sources)
    # A module whose first source has not been written yet still links.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(dg_${name} STATIC ${sources})
  target_include_directories(dg_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(dg_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test files named *_net_test.cpp talk to loopback servers and carry the "net"
# label; *_e2e_test.cpp run whole flows against real servers (nginx) and carry
# "e2e"; *_gui_test.cpp open real windows and carry "gui"; the rest are "unit".
function(dg_tests name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  foreach(kind net e2e gui)
    file(${glob} ${kind} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_${kind}_test.cpp)
    if(${kind})
      list(REMOVE_ITEM unit ${${kind}})
    endif()
  endforeach()
  foreach(kind unit net e2e gui)
    if(${kind})
      set(exe ${name}_${kind}_tests)
      add_executable(${exe} ${${kind}})
      target_link_libraries(${exe} PRIVATE ${ARG_DEPS} dg_testsupport GTest::gmock_main)
      set(props LABELS ${kind})
      if(kind STREQUAL "gui")
        # One X server for all of them: windows of tests run side by side
        # would overlap under the pointer.
        list(APPEND props RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${exe} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
