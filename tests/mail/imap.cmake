tarvo_gtest(NAME imap_parse_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImapParse_test.cpp
  LIBS tarvo_mail)
