# The Debian package wxnotice_<version>_amd64.deb, made by CPack:
#   cmake --preset release && cmake --build --preset release
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
# Only what is installed here goes in: the service as /usr/bin/wxnotice, its
# systemd unit, a commented /etc/wxnotice/conf.toml (a conffile), the schema
# and migrations under /usr/share/wxnotice, the documents under
# /usr/share/doc/wxnotice. The dependencies on shared libraries are computed
# by dpkg-shlibdeps. CPack rather than dpkg-buildpackage: the build already
# is CMake, and no debian/ source tree has to be kept in step with it.
set(deb_dir ${PROJECT_SOURCE_DIR}/deploy/debian)

install(PROGRAMS $<TARGET_FILE:apiserver> DESTINATION bin RENAME wxnotice COMPONENT service)
# CPack strips only what install(TARGETS) installs; this copy is renamed.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                              --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/wxnotice\"
                              COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT service)

# The unit of deploy/ with the packaged binary's path.
file(READ ${PROJECT_SOURCE_DIR}/deploy/wxnotice.service unit)
string(FIND "${unit}" "[Unit]" unit_start)
string(SUBSTRING "${unit}" ${unit_start} -1 unit)
string(REPLACE "/usr/local/bin/apiserver" "/usr/bin/wxnotice" unit "${unit}")
file(WRITE ${CMAKE_BINARY_DIR}/package/wxnotice.service
     "# systemd unit of the wxnotice package; see /usr/share/doc/wxnotice/README.md.\n${unit}")
install(FILES ${CMAKE_BINARY_DIR}/package/wxnotice.service DESTINATION /lib/systemd/system COMPONENT service)

install(FILES ${deb_dir}/conf.toml DESTINATION /etc/wxnotice COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql DESTINATION share/wxnotice COMPONENT service)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/db/migrations/ DESTINATION share/wxnotice/migrations
        COMPONENT service FILES_MATCHING PATTERN "*.sql")

# A native package's changelog, compressed as Debian wants it.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9n -c ${deb_dir}/changelog > ${CMAKE_BINARY_DIR}/package/changelog.gz
  DEPENDS ${deb_dir}/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/package/changelog.gz)
install(FILES ${deb_dir}/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
        DESTINATION share/doc/wxnotice COMPONENT service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wxnotice)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "wxnotice developers <wxnotice@example.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-mysql-server | virtual-mysql-server")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reminders sent as WeChat Official Account template messages")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Business systems configure message types and post messages over HTTP;
a scheduler fires every minute and sends the due ones as template messages
of a WeChat Official Account, recording every delivery in MySQL or MariaDB.
Operators get health, readiness and Prometheus endpoints and web pages.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${deb_dir}/conffiles ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
