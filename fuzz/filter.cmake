tarvo_fuzzer(NAME filter_fuzzer
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/filter_fuzzer.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/filter
  LIBS tarvo_filter)
