add_test(NAME tarvo_programs
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/programs.sh $<TARGET_FILE:Tarvo> $<TARGET_FILE:Tarvo-console>)
set_tests_properties(tarvo_programs PROPERTIES TIMEOUT 60)

tarvo_gtest(NAME app_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Funcoes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UTarvo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Sessao_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CaixaImap_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Pagina_test.cpp
  LIBS tarvo_app tarvo_script_server)

# The phone walk through a real Apache, Dovecot and SMTP server.
add_test(NAME gateway_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/gateway_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(gateway_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# The same over TLS, with trap servers beside the real ones.
add_test(NAME gateway_tls_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/gateway_tls_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(gateway_tls_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# The text that reaches the pages, through the real program under Apache,
# the resident server and the library form, against Dovecot and scripted
# servers that echo the password.
find_package(GTest REQUIRED)
add_executable(decode_inserver_tests ${CMAKE_CURRENT_LIST_DIR}/DecodeInServer_test.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/hosting/InServerHost.cpp)
target_link_libraries(decode_inserver_tests PRIVATE ${CMAKE_DL_LIBS} Threads::Threads GTest::gtest GTest::gmock
                                                    GTest::gtest_main)
target_include_directories(decode_inserver_tests PRIVATE ${PROJECT_SOURCE_DIR})
# The library binds the WSAPI server functions from this program by name.
set_target_properties(decode_inserver_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(decode_inserver_tests Tarvo-lib)
target_compile_definitions(decode_inserver_tests PRIVATE TARVO_GATEWAY_LIBRARY="$<TARGET_FILE:Tarvo-lib>")
add_test(NAME decode_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/decode_e2e.sh $<TARGET_FILE:Tarvo>
                                 $<TARGET_FILE:decode_inserver_tests>)
set_tests_properties(decode_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# Sealed sessions: the phone walk through two Apache installations sharing
# one key file and through the resident server, with no byte of the
# password left in any log, answer or work file.
add_test(NAME sessao_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/sessao_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(sessao_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# The pages in XHTML-MP and HTML5: real browsers' Accept headers, mail in
# Greek and Czech sent and read back, a headless Chromium at 240x320 and
# lynx, every page through the Nu HTML Checker or the XHTML Basic DTD. The
# pages and screenshots stay under artefacts/html; the checker is installed
# under tools/vnu the first time.
add_test(NAME html_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/html_e2e.sh $<TARGET_FILE:Tarvo>
                               ${CMAKE_BINARY_DIR}/artefacts/html ${CMAKE_BINARY_DIR}/tools/vnu)
set_tests_properties(html_e2e PROPERTIES TIMEOUT 600 LABELS e2e)

# IMAP mailboxes: the phone walk through Apache against Dovecot's IMAP, the
# same texts as the POP3 path, folders, flags, stale links, a 50 MB message,
# and a hostile IMAP server.
add_test(NAME imap_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/imap_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(imap_e2e PROPERTIES TIMEOUT 300 LABELS e2e)

# The same over TLS: implicit TLS and STARTTLS to Dovecot, and trap servers.
add_test(NAME imap_tls_e2e COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/imap_tls_e2e.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(imap_tls_e2e PROPERTIES TIMEOUT 300 LABELS e2e)
