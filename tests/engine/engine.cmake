tarvo_gtest(NAME engine_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpEngResponse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HttpEngRequest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/HttpEngUtil_test.cpp
  LIBS tarvo_engine)

# The gateway given body lengths past 32 and 64 bits and malformed ones,
# under lighttpd and as a web server runs it.
add_test(NAME body_length_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/body_length_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(body_length_e2e PROPERTIES TIMEOUT 120 LABELS e2e)
