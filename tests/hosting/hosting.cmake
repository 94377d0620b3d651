tarvo_gtest(NAME hosting_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGISEng_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/GenEng_test.cpp
  LIBS tarvo_hosting)

# A CGI program on the engine, run under real web servers by cgi_e2e.sh.
add_executable(TestCgi ${CMAKE_CURRENT_LIST_DIR}/TestCgi.cpp)
tarvo_cgi_program(TestCgi)
foreach(server apache lighttpd)
  add_test(NAME hosting_e2e_${server}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cgi_e2e.sh ${server} $<TARGET_FILE:TestCgi>)
  set_tests_properties(hosting_e2e_${server} PROPERTIES TIMEOUT 120 LABELS e2e)
endforeach()

tarvo_gtest(NAME hosting_marker_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ServerMarker_test.cpp
  LIBS tarvo_hosting)
