tarvo_gtest(NAME smtp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SmtpCompose_test.cpp ${CMAKE_CURRENT_LIST_DIR}/SmtpProt_test.cpp
  LIBS tarvo_mail)
