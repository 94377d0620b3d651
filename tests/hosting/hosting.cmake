tarvo_gtest(NAME hosting_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CGISEng_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/GenEng_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/InServerAdapters_test.cpp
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

# The library form under a web server that this test program plays: a probe
# library for the adapters, and libTarvo.so itself for the gateway.
add_library(TarvoProbe SHARED ${CMAKE_CURRENT_LIST_DIR}/ProbeLibrary.cpp)
target_link_libraries(TarvoProbe PRIVATE tarvo_hosting)
tarvo_in_server_library(TarvoProbe)
tarvo_gtest(NAME inserver_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InServerHost_test.cpp ${CMAKE_CURRENT_LIST_DIR}/InServerHost.cpp
  LIBS ${CMAKE_DL_LIBS} Threads::Threads)
target_include_directories(inserver_tests PRIVATE ${PROJECT_SOURCE_DIR})
# The library binds the WSAPI server functions from this program by name.
set_target_properties(inserver_tests PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(inserver_tests TarvoProbe Tarvo-lib Tarvo)
target_compile_definitions(inserver_tests PRIVATE
  TARVO_PROBE_LIBRARY="$<TARGET_FILE:TarvoProbe>"
  TARVO_GATEWAY_LIBRARY="$<TARGET_FILE:Tarvo-lib>"
  TARVO_GATEWAY_PROGRAM="$<TARGET_FILE:Tarvo>")

# The library form under a host that offers no WSAPI server functions.
tarvo_gtest(NAME wsapi_unbound_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WsapiUnbound_test.cpp
  LIBS ${CMAKE_DL_LIBS})
add_dependencies(wsapi_unbound_tests TarvoProbe)
target_compile_definitions(wsapi_unbound_tests PRIVATE TARVO_PROBE_LIBRARY="$<TARGET_FILE:TarvoProbe>")
