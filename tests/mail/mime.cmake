tarvo_gtest(NAME mime_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MimeUtil_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MimeDec_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Charset_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HtmlText_test.cpp
  LIBS tarvo_mail)
