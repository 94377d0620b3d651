# The source install as the operators' walk-through writes it. It builds the
# programs once more in a folder of its own, so it runs in the normal build
# only (the sanitizer build has no hardening to check).
if(NOT TARVO_SANITIZE)
  add_test(NAME ops_source_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(ops_source_install PROPERTIES TIMEOUT 900 LABELS e2e)
endif()

# The operator's mistakes under a real Apache, with the lines they leave.
add_test(NAME ops_mistakes COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/mistakes.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(ops_mistakes PROPERTIES TIMEOUT 120 LABELS e2e)

# The shipped web server snippets refuse everything but the program.
add_test(NAME ops_snippets COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/snippets.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(ops_snippets PROPERTIES TIMEOUT 120 LABELS e2e)

# The Debian package: built, installed, walked through the system Apache,
# purged. It needs root and leaves the machine as it found it.
if(NOT TARVO_SANITIZE)
  add_test(NAME ops_package COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(ops_package PROPERTIES TIMEOUT 900 LABELS e2e SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()

# The phone's address passed to a real Dovecot that trusts the gateway.
add_test(NAME ops_xclient COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/xclient.sh $<TARGET_FILE:Tarvo>)
set_tests_properties(ops_xclient PROPERTIES TIMEOUT 120 LABELS e2e)

# The FastCGI form under nginx: a walk, 50 phones at once, SIGTERM.
add_test(NAME ops_fastcgi COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fastcgi.sh $<TARGET_FILE:Tarvo-fcgi> $<TARGET_FILE:Tarvo>)
set_tests_properties(ops_fastcgi PROPERTIES TIMEOUT 180 LABELS e2e)
