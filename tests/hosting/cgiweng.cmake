tarvo_gtest(NAME hosting_wincgi_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGIWEng_test.cpp
  LIBS tarvo_hosting)

# The gateway on hostile profiles, as a Windows web server would start it.
if(TARVO_SANITIZE)
  set(tarvo_wincgi_sanitized 1)
else()
  set(tarvo_wincgi_sanitized 0)
endif()
add_test(NAME wincgi_e2e
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/cgiweng_e2e.sh $<TARGET_FILE:Tarvo> ${tarvo_wincgi_sanitized})
set_tests_properties(wincgi_e2e PROPERTIES TIMEOUT 120 LABELS e2e)
