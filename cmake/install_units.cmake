# Runs at install time (cmake --install, cpack): writes each program's
# systemd unit with the paths of the prefix in use, its example environment
# file (mode 0644: it holds no secret until copied) and the environment file
# itself (mode 0600). DRIVLET_SOURCE_DIR, DRIVLET_BINARY_DIR and
# DRIVLET_PROGRAMS are set by the install code before it.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(docdir "${CMAKE_INSTALL_PREFIX}/share/doc/drivlet-record")
set(staging "${DRIVLET_BINARY_DIR}/units")

foreach(program ${DRIVLET_PROGRAMS})
  file(READ "${DRIVLET_SOURCE_DIR}/deploy/${program}.service" unit)
  string(REPLACE "/usr/local/bin/" "${CMAKE_INSTALL_PREFIX}/bin/" unit "${unit}")
  string(REPLACE "/etc/drivlet/" "${etc}/drivlet/" unit "${unit}")
  file(WRITE "${staging}/${program}.service" "${unit}")
  file(INSTALL "${staging}/${program}.service" DESTINATION "${unitdir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  set(env "${DRIVLET_SOURCE_DIR}/deploy/${program}.env")
  file(INSTALL "${env}" DESTINATION "${docdir}/examples"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # An environment file in place holds the machine's settings and password:
  # it is kept, never replaced by the example.
  if(EXISTS "$ENV{DESTDIR}${etc}/drivlet/${program}.env")
    message(STATUS "Kept: $ENV{DESTDIR}${etc}/drivlet/${program}.env")
  else()
    file(INSTALL "${env}" DESTINATION "${etc}/drivlet"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                               GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
