tarvo_gtest(NAME filter_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HUtils_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/TagLanguage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Condition_test.cpp
  LIBS tarvo_filter)
