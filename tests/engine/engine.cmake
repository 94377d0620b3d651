tarvo_gtest(NAME engine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpEngResponse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HttpEngRequest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HttpEngUtil_test.cpp
  LIBS tarvo_engine)
