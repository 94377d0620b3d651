tarvo_gtest(NAME upload_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HFileUp_test.cpp
  LIBS tarvo_engine)
