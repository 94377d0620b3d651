tarvo_gtest(NAME pop3_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Pop3Prot_test.cpp
  LIBS tarvo_mail tarvo_script_server)

# Against a real Dovecot that the script starts and stops.
find_package(GTest REQUIRED)
add_executable(pop3_dovecot_tests ${CMAKE_CURRENT_LIST_DIR}/Pop3Dovecot_test.cpp)
target_link_libraries(pop3_dovecot_tests PRIVATE tarvo_mail GTest::gtest GTest::gtest_main)
add_test(NAME pop3_dovecot COMMAND ${CMAKE_CURRENT_LIST_DIR}/pop3_dovecot.sh $<TARGET_FILE:pop3_dovecot_tests>)
set_tests_properties(pop3_dovecot PROPERTIES TIMEOUT 300)

# Over TLS, against a Dovecot that requires it and trap servers; the script
# makes the test CA and starts them all.
add_executable(pop3_tls_tests ${CMAKE_CURRENT_LIST_DIR}/Pop3Tls_test.cpp)
target_link_libraries(pop3_tls_tests PRIVATE tarvo_mail GTest::gtest GTest::gtest_main)
add_test(NAME pop3_tls COMMAND ${CMAKE_CURRENT_LIST_DIR}/pop3_tls.sh $<TARGET_FILE:pop3_tls_tests>)
set_tests_properties(pop3_tls PROPERTIES TIMEOUT 300)
