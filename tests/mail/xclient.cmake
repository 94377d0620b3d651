tarvo_gtest(NAME pop3_xclient_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Pop3XClient_test.cpp
  LIBS tarvo_mail tarvo_script_server)
