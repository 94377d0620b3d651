tarvo_gtest(NAME imap_parse_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImapParse_test.cpp
  LIBS tarvo_mail)

tarvo_gtest(NAME imap_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImapProt_test.cpp
  LIBS tarvo_mail tarvo_script_server)

# Against a real Dovecot, in the clear and over TLS, that the script starts
# and stops.
find_package(GTest REQUIRED)
add_executable(imap_dovecot_tests ${CMAKE_CURRENT_LIST_DIR}/ImapDovecot_test.cpp)
target_link_libraries(imap_dovecot_tests PRIVATE tarvo_mail GTest::gtest GTest::gtest_main)
add_test(NAME imap_dovecot COMMAND ${CMAKE_CURRENT_LIST_DIR}/imap_dovecot.sh $<TARGET_FILE:imap_dovecot_tests>)
set_tests_properties(imap_dovecot PROPERTIES TIMEOUT 300)
