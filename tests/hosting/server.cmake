# The resident server and its CGI clients under a real Apache: the gateway
# started by hand, the test CGI started by its first client.
add_test(NAME hosting_server_e2e
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/server_e2e.sh $<TARGET_FILE:TestCgi> $<TARGET_FILE:Tarvo>)
set_tests_properties(hosting_server_e2e PROPERTIES TIMEOUT 300 LABELS e2e)
