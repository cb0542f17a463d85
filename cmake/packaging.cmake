# Installation as a desktop program and the Debian package (cpack -G DEB, see scripts/package).
include(GNUInstallDirs)
# Two packages: the program (avisora) and the unsubscribe service (avisora-descadastro, below).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME avisora)

string(TIMESTAMP AVISORA_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/com.torvel.avisora.metainfo.xml
               ${CMAKE_BINARY_DIR}/packaging/com.torvel.avisora.metainfo.xml @ONLY)

install(PROGRAMS $<TARGET_FILE:Avisora> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME avisora)
# CPACK_STRIP_FILES strips installed targets only; the renamed program is a plain file to CMake.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/avisora\")")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/avisora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/com.torvel.avisora.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/avisora.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(_size 48 256)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/avisora-${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps RENAME avisora.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/db/demo.sql
              ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/MarketingOutubro2016.jpg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/avisora)
# The manual beside the built program too, so F1 finds it in a build folder as in the package.
configure_file(${PROJECT_SOURCE_DIR}/packaging/manual/index.html ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/manual/index.html COPYONLY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/manual/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/avisora/manual)
# Debian wants manual pages compressed with the highest level and a fixed time stamp.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/avisora.1.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/avisora.1 > ${CMAKE_BINARY_DIR}/packaging/avisora.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/avisora.1)
add_custom_target(avisora_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/avisora.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/avisora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/avisora)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(avisora_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
# A native package (no Debian revision): its changelog is changelog.gz.
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/avisora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME avisora)
set(CPACK_PACKAGE_VENDOR "Torvel Informática Ltda")
set(CPACK_PACKAGE_CONTACT "Torvel Informática Ltda <contato@torvel-exemplo.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "e-mail campaigns for a Firebird contact base")
set(CPACK_PACKAGE_DESCRIPTION "A desktop program with which one operator sends an e-mail campaign to the
contacts of a Firebird database, reads the returns, and keeps the base
current from FTP packages, statistics tables and block lists.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.torvel-exemplo.com.br")
# Qt finds its platform plugins and its translations at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_AVISORA_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
# A bare file path as database name uses the embedded engine, which is a package of its own.
set(CPACK_DEBIAN_AVISORA_PACKAGE_RECOMMENDS "firebird3.0-server-core")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(${CMAKE_CURRENT_LIST_DIR}/packaging-descadastro.cmake)
include(CPack)
