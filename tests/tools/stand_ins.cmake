# The stand-in programs the tools' tests run as real processes.
add_executable(fakeshell_engine_stub ${CMAKE_CURRENT_LIST_DIR}/fakeshell_engine_stub.cpp)
target_link_libraries(fakeshell_engine_stub PRIVATE dg_toolbridge)
add_dependencies(tools_unit_tests fakeshell fakeshell_engine_stub fakegame)
target_compile_definitions(tools_unit_tests PRIVATE
  DG_FAKESHELL_BINARY="$<TARGET_FILE:fakeshell>"
  DG_ENGINE_STUB_BINARY="$<TARGET_FILE:fakeshell_engine_stub>"
  DG_FAKEGAME_BINARY="$<TARGET_FILE:fakegame>")
# The stand-in game also talks to a real devserver through test relays.
add_dependencies(tools_net_tests fakegame)
target_compile_definitions(tools_net_tests PRIVATE DG_FAKEGAME_BINARY="$<TARGET_FILE:fakegame>")
