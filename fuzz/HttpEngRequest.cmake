tarvo_fuzzer(NAME engine_request_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/HttpEngRequest_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/request
  LIBS tarvo_engine)
