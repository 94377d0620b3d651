tarvo_gtest(NAME wsocket_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WSocket_test.cpp
  LIBS tarvo_platform)
