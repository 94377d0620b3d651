add_test(NAME tarvo_programs
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/programs.sh $<TARGET_FILE:Tarvo> $<TARGET_FILE:Tarvo-console>)
set_tests_properties(tarvo_programs PROPERTIES TIMEOUT 60)

tarvo_gtest(NAME app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Funcoes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UTarvo_test.cpp
  LIBS tarvo_app tarvo_script_server)

# The phone walk through a real Apache, Dovecot and SMTP server.
add_test(NAME gateway_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/gateway_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(gateway_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# The same over TLS, with trap servers beside the real ones.
add_test(NAME gateway_tls_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/gateway_tls_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(gateway_tls_e2e PROPERTIES TIMEOUT 300 LABELS e2e)
