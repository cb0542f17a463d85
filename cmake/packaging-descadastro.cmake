# The package avisora-descadastro: the one-click unsubscribe service, its systemd unit (disabled until
# the operator enables it), its configuration and its documentation. No Qt Widgets, no Firebird client.
install(TARGETS avisora-descadastro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT descadastro)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/avisora-descadastro.service DESTINATION /lib/systemd/system
        COMPONENT descadastro)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/descadastro.conf DESTINATION /etc/avisora COMPONENT descadastro)
install(FILES ${PROJECT_SOURCE_DIR}/unsubscribe/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/avisora-descadastro
        RENAME README COMPONENT descadastro)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/avisora-descadastro COMPONENT descadastro)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/avisora-descadastro.8.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/avisora-descadastro.8 > ${CMAKE_BINARY_DIR}/packaging/avisora-descadastro.8.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/avisora-descadastro.8)
add_custom_target(avisora_descadastro_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/avisora-descadastro.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/avisora-descadastro.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT descadastro)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/descadastro/conffiles "/etc/avisora/descadastro.conf\n")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL avisora descadastro)
set(CPACK_DEBIAN_AVISORA_PACKAGE_NAME avisora)
set(CPACK_DEBIAN_DESCADASTRO_PACKAGE_NAME avisora-descadastro)
set(CPACK_DEBIAN_DESCADASTRO_PACKAGE_SECTION mail)
# The first line is the synopsis.
set(CPACK_DEBIAN_AVISORA_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_DESCADASTRO_DESCRIPTION "one-click unsubscribe service for Avisora's campaigns
A small HTTP service, run behind the operator's web server, that answers the
one-click unsubscribe address of the campaign messages (RFC 8058) and keeps
the requests in a journal the Avisora window reads and applies.")
set(CPACK_DEBIAN_DESCADASTRO_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/descadastro/conffiles)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake)
