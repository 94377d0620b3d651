tarvo_gtest(NAME wsocket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WSocket_test.cpp
  LIBS tarvo_platform)

# A name with an IPv6 and an IPv4 address, given by the script's own hosts
# file in a private mount namespace.
find_package(GTest REQUIRED)
add_executable(wsocket_address_tests ${CMAKE_CURRENT_LIST_DIR}/WSocketAddresses_test.cpp)
target_link_libraries(wsocket_address_tests PRIVATE tarvo_mail tarvo_script_server GTest::gtest GTest::gtest_main)
add_test(NAME wsocket_addresses
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/wsocket_addresses.sh $<TARGET_FILE:wsocket_address_tests>)
set_tests_properties(wsocket_addresses PROPERTIES TIMEOUT 120)

# The TLS layer against a peer on its own thread; the script makes the
# certificates.
add_executable(wsocket_tls_tests ${CMAKE_CURRENT_LIST_DIR}/WSocketTls_test.cpp)
target_link_libraries(wsocket_tls_tests PRIVATE tarvo_platform GTest::gtest GTest::gtest_main)
add_test(NAME wsocket_tls COMMAND ${CMAKE_CURRENT_LIST_DIR}/wsocket_tls.sh $<TARGET_FILE:wsocket_tls_tests>)
set_tests_properties(wsocket_tls PROPERTIES TIMEOUT 300)
