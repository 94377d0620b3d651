# What `cmake --install` puts where. The programs' folders are relative, so
# that --prefix (and DESTDIR) move them; the settings folder is fixed when
# configuring, because the program looks for Tarvo.Cfg there:
#   <TARVO_CGI_DIR>/Tarvo                  the gateway, alone in the folder
#                                          the web server serves
#   <TARVO_LIB_DIR>/Tarvo-console,         the console form, the FastCGI form
#                   Tarvo-fcgi,            and the library form, which no URL
#                   libTarvo.so            should reach
#   <sysconfdir>/tarvo/Tarvo.Cfg.sample    the documented settings; the
#                                          operator's own Tarvo.Cfg is never
#                                          written
#   <mandir>/man1/Tarvo.1, man5/Tarvo.Cfg.5
#   <docdir>/README.md, OPERATING.md
# `cmake --build build --target uninstall` removes what the last install
# wrote, as its install_manifest.txt lists it.
set(TARVO_CGI_DIR "lib/cgi-bin/tarvo" CACHE STRING
    "Folder the web server runs the gateway from; a relative path is taken below the install prefix")
set(TARVO_LIB_DIR "lib/tarvo" CACHE STRING
    "Folder of the console program and the library form; a relative path is taken below the install prefix")
if(TARGET Tarvo)
  install(TARGETS Tarvo RUNTIME DESTINATION ${TARVO_CGI_DIR})
endif()
foreach(program Tarvo-console Tarvo-fcgi)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${TARVO_LIB_DIR})
  endif()
endforeach()
if(TARGET Tarvo-lib)
  install(TARGETS Tarvo-lib LIBRARY DESTINATION ${TARVO_LIB_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/app/Tarvo.Cfg.sample DESTINATION ${TARVO_CONFIG_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/Tarvo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/Tarvo.Cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/OPERATING.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(NOT TARGET uninstall)
  add_custom_target(uninstall
                    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt -P
                            ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
                    COMMENT "Removing the files of the last install")
endif()
