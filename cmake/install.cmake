# What `cmake --install` and the Debian package put on the machine: the
# programs, their systemd units and example environment files, the README
# and the message schema. Included last, so that every program target
# exists; dv-dataset is installed when it is part of the build.
#
#   cmake --install build --strip                 programs stripped
#   cd build && cpack -G DEB                      the package
#
# The units name the programs and environment files by the install prefix
# in use (/usr/bin and /etc with the package's /usr, /usr/local/bin and
# /usr/local/etc with the default), so they are written at install time.

set(DRIVLET_PROGRAMS dv-record)
if(TARGET dv-dataset)
  list(APPEND DRIVLET_PROGRAMS dv-dataset)
endif()
if(TARGET dv-upload)
  list(APPEND DRIVLET_PROGRAMS dv-upload)
endif()

install(TARGETS ${DRIVLET_PROGRAMS} RUNTIME DESTINATION bin)
if(TARGET dv-dataset)
  # dv-dataset's system user and the group that reads the dataset; the
  # package applies it, a plain install needs systemd-sysusers FILE once.
  install(FILES deploy/drivlet-record.sysusers DESTINATION lib/sysusers.d
          RENAME drivlet-record.conf)
  install(FILES deploy/dv-dataset-dir.conf
          DESTINATION share/doc/drivlet-record/examples)
endif()
install(FILES README.md DESTINATION share/doc/drivlet-record)
install(FILES deploy/mosquitto-dv-dataset.conf DESTINATION share/doc/drivlet-record/examples)
# For reading records by hand with protoc --decode.
install(FILES events/events.proto DESTINATION share/drivlet-record)
install(CODE "set(DRIVLET_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(DRIVLET_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
set(DRIVLET_PROGRAMS \"${DRIVLET_PROGRAMS}\")")
install(SCRIPT cmake/install_units.cmake)

set(CPACK_PACKAGE_NAME drivlet-record)
set(CPACK_PACKAGE_VENDOR drivlet)
set(CPACK_PACKAGE_CONTACT "drivlet developers <drivlet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "records camera frames with steering values from the MQTT bus")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto, mosquitto-clients, protobuf-compiler")
# The units are installed, never enabled or started; the environment files
# are configuration that an upgrade keeps.
set(conffiles)
foreach(program ${DRIVLET_PROGRAMS})
  string(APPEND conffiles "/etc/drivlet/${program}.env\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/deb/conffiles "${conffiles}")
configure_file(deploy/deb/postinst ${PROJECT_BINARY_DIR}/deb/postinst COPYONLY)
configure_file(deploy/deb/postrm ${PROJECT_BINARY_DIR}/deb/postrm COPYONLY)
string(REPLACE ";" ".service " units "${DRIVLET_PROGRAMS}.service")
configure_file(deploy/deb/prerm.in ${PROJECT_BINARY_DIR}/deb/prerm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/deb/conffiles ${PROJECT_BINARY_DIR}/deb/postinst
    ${PROJECT_BINARY_DIR}/deb/prerm ${PROJECT_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
