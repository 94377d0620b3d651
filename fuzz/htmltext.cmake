tarvo_fuzzer(NAME htmltext_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/HtmlText_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/htmltext
  LIBS tarvo_mail)
