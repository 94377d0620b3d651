tarvo_fuzzer(NAME upload_multipart_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/HFileUp_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/upload
  LIBS tarvo_engine)
