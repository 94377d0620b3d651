tarvo_fuzzer(NAME smtpcompose_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/SmtpCompose_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/smtpcompose
  LIBS tarvo_mail)
