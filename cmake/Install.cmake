# What `cmake --install` puts where. Every destination is relative, so that
# --prefix (and DESTDIR) move the whole tree:
#   <TARVO_CGI_DIR>/Tarvo, Tarvo-console   the programs, for the web server
#   <TARVO_CGI_DIR>/Tarvo.Cfg.sample       the documented settings; the
#                                          operator's own Tarvo.Cfg is never
#                                          written
#   <mandir>/man1/Tarvo.1, man5/Tarvo.Cfg.5
#   <docdir>/README.md, OPERATING.md
include(GNUInstallDirs)

set(TARVO_CGI_DIR "lib/cgi-bin" CACHE STRING
    "Folder the web server runs the gateway from; a relative path is taken below the install prefix")

foreach(program Tarvo Tarvo-console)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${TARVO_CGI_DIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/Tarvo.Cfg.sample DESTINATION ${TARVO_CGI_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/Tarvo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/Tarvo.Cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/OPERATING.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
