tarvo_gtest(NAME platform_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Classes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FolderWatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MessageLoop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SysUtils_test.cpp
  LIBS tarvo_platform)
