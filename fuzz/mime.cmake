tarvo_fuzzer(NAME mimedec_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/MimeDec_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/mimedec
  LIBS tarvo_mail)
