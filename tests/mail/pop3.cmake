tarvo_gtest(NAME pop3_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Pop3Prot_test.cpp
  LIBS tarvo_mail tarvo_script_server)
