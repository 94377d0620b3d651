tarvo_fuzzer(NAME imapparse_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/ImapParse_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/imapparse
  LIBS tarvo_mail)
