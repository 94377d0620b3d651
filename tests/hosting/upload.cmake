# A CGI program that accepts uploads, run under real web servers by
# upload_e2e.sh together with the gateway, which refuses them.
add_executable(UploadCgi ${CMAKE_CURRENT_LIST_DIR}/UploadCgi.cpp)
tarvo_cgi_program(UploadCgi)
target_link_libraries(UploadCgi PRIVATE OpenSSL::Crypto)
foreach(server apache lighttpd)
  add_test(NAME upload_e2e_${server}
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/upload_e2e.sh ${server} $<TARGET_FILE:UploadCgi> $<TARGET_FILE:Tarvo>)
  set_tests_properties(upload_e2e_${server} PROPERTIES TIMEOUT 600 LABELS e2e)
endforeach()
