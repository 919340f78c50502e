# The Debian packages, made by CPack from the installed layout's components:
#   kiv5         component "server": kiv5, kivq, kivdao.so, netlnk2.so, /etc/kiv5, the unit, the
#                logrotate snippet, the demo database, the docs; no Qt.
#   kiv5-window  component "window": kiv5window.so, the operator's window (Qt 6).
#   kiv5-pg      component "pg": kivpg.so, the engine library over PostgreSQL (libpq), and
#                kivmigrate.
# `scripts/package` (or `cmake --build build --target package`) writes them into build/.
# The install runs with DESTDIR set and the prefix /usr, so that the configuration lands in
# /etc/kiv5 and every path written into it is the installed one.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv5)
set(CPACK_PACKAGE_VENDOR "kiv5")
set(CPACK_PACKAGE_CONTACT "kiv5 maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
if(TARGET kiv5window)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
if(TARGET kivpg)
  list(APPEND CPACK_COMPONENTS_ALL pg)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME kiv5)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION database)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "kiv5-window, sqlite3")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "request server for one SQLite database
kiv5 serves one SQLite database to remote clients over TCP and runs their
requests one at a time. This package holds the headless server with its
systemd unit, the engine and transport libraries, the command-line client
kivq and a demo database.")

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME kiv5-window)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION database)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "kiv5 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "operator's window of the kiv5 request server
The Qt window and tray icon that kiv5 opens when it is started without
--headless.")

set(CPACK_DEBIAN_PG_PACKAGE_NAME kiv5-pg)
set(CPACK_DEBIAN_PG_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PG_PACKAGE_DEPENDS "kiv5 (= ${PROJECT_VERSION}), python3")
set(CPACK_DEBIAN_PG_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/pg/conffiles)
set(CPACK_DEBIAN_PG_DESCRIPTION "PostgreSQL engine library of the kiv5 request server
kivpg.so lets kiv5 serve a PostgreSQL database instead of a SQLite file, so
that several kiv5 servers can serve one database; kivmigrate moves a SQLite
database of kiv5 to PostgreSQL.")

include(CPack)
