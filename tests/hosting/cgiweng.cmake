tarvo_gtest(NAME hosting_wincgi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGIWEng_test.cpp
  LIBS tarvo_hosting)
