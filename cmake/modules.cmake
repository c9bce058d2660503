# One static library per folder under src/, with every .cpp in it, and one
# test executable per folder under tests/ with every *_test.cpp in it.

function(dg_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  add_library(dg_${name} STATIC ${sources})
  target_include_directories(dg_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dg_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Test files named *_net_test.cpp talk to loopback servers and carry the "net"
# label; *_e2e_test.cpp run whole flows against real servers (nginx) and carry
# "e2e"; the rest are "unit".
function(dg_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  foreach(kind net e2e)
    file(GLOB ${kind} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_${kind}_test.cpp)
    if(${kind})
      list(REMOVE_ITEM unit ${${kind}})
    endif()
  endforeach()
  foreach(kind unit net e2e)
    if(${kind})
      set(exe ${name}_${kind}_tests)
      add_executable(${exe} ${${kind}})
      target_link_libraries(${exe} PRIVATE ${ARG_DEPS} dg_testsupport GTest::gmock_main)
      gtest_discover_tests(${exe} PROPERTIES LABELS ${kind} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
