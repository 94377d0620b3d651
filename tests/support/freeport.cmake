# The port picker of the scripts that start real peers (tools/lib.sh).
add_test(NAME free_port COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/free_port_test.sh)
set_tests_properties(free_port PROPERTIES TIMEOUT 30)
