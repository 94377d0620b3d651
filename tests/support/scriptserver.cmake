# The scripted line server shared by the protocol clients' tests.
if(NOT TARGET tarvo_script_server)
  add_library(tarvo_script_server STATIC ${CMAKE_CURRENT_LIST_DIR}/ScriptServer.cpp)
  target_include_directories(tarvo_script_server PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarvo_script_server PUBLIC Threads::Threads)
endif()

tarvo_gtest(NAME script_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScriptServer_test.cpp
  LIBS tarvo_script_server)
