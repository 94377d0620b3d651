tarvo_gtest(NAME smtp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SmtpCompose_test.cpp ${CMAKE_CURRENT_LIST_DIR}/SmtpProt_test.cpp
  LIBS tarvo_mail tarvo_script_server)

# Against a real server: the script starts and stops it around the program.
find_package(GTest REQUIRED)
add_executable(smtp_real_tests ${CMAKE_CURRENT_LIST_DIR}/SmtpReal_test.cpp)
target_link_libraries(smtp_real_tests PRIVATE tarvo_mail GTest::gtest GTest::gmock GTest::gtest_main)
add_test(NAME smtp_real_server
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/smtp_real.sh $<TARGET_FILE:smtp_real_tests>)
set_tests_properties(smtp_real_server PROPERTIES TIMEOUT 300)

# Over TLS, against aiosmtpd and trap servers; the script makes the test CA
# and starts them all.
add_executable(smtp_tls_tests ${CMAKE_CURRENT_LIST_DIR}/SmtpTls_test.cpp)
target_link_libraries(smtp_tls_tests PRIVATE tarvo_mail GTest::gtest GTest::gtest_main)
add_test(NAME smtp_tls COMMAND ${CMAKE_CURRENT_LIST_DIR}/smtp_tls.sh $<TARGET_FILE:smtp_tls_tests>)
set_tests_properties(smtp_tls PROPERTIES TIMEOUT 300)

# Outgoing mail through the real CGI under Apache: accented text to aiosmtpd
# read back by Python's email package, and a scripted server that refuses
# EHLO.
add_test(NAME smtp_gateway_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/smtp_gateway.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(smtp_gateway_e2e PROPERTIES TIMEOUT 300 LABELS e2e)
