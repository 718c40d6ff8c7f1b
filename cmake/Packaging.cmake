# Install layout, man pages and the Debian package (CPack).
#
#   cmake -S . -B build/pkg -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/pkg && (cd build/pkg && cpack)
#
# The programs go to <prefix>/bin, the man pages and the README to
# <prefix>/share; the prefix is /usr unless set. The units go to systemd's own
# directories whatever the prefix:
# - kova_t_daemon.service to /etc/systemd/system, because driver_loader reads
#   its options from /etc/systemd/system/kova_t_daemon.service. It is a
#   conffile (the site edits it), so it carries as little as the unit allows;
# - the loader's vendor drop-in, with everything that may change between
#   releases (ordering, timeout, sandbox), and imu_daemon.service and
#   imu_daemon.socket, which have nothing for the site to set, to
#   /usr/lib/systemd/system, which upgrades replace without a conffile prompt.
# The units name the programs in <prefix>/bin.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KOVA_PACKAGE_NAME kova-t-drivers)
set(KOVA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KOVA_PACKAGE_NAME})
set(KOVA_SITE_UNIT_DIR /etc/systemd/system)
set(KOVA_VENDOR_UNIT_DIR /usr/lib/systemd/system)
# unit file (under packaging/systemd) -> directory it is installed to
set(KOVA_UNIT_FILES
  "kova_t_daemon.service=${KOVA_SITE_UNIT_DIR}"
  "kova_t_daemon.service.d/10-kova-t-drivers.conf=${KOVA_VENDOR_UNIT_DIR}/kova_t_daemon.service.d"
  "imu_daemon.service=${KOVA_VENDOR_UNIT_DIR}"
  "imu_daemon.socket=${KOVA_VENDOR_UNIT_DIR}")
foreach(entry IN LISTS KOVA_UNIT_FILES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 unit)
  list(GET entry 1 destination)
  set(source ${PROJECT_SOURCE_DIR}/packaging/systemd/${unit})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "=/usr/bin/" "=${CMAKE_INSTALL_FULL_BINDIR}/" text "${text}")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/systemd/${unit} CONTENT "${text}" @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit} DESTINATION ${destination}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# imu_daemon's account (systemd-sysusers), the IMU reload mark made at
# every boot (systemd-tmpfiles), and the udev rule that gives the daemon's
# group the IMU attributes: where systemd and udev look for them whatever
# the prefix.
foreach(entry "sysusers.d/kova-t-drivers.conf=/usr/lib/sysusers.d" "tmpfiles.d/kova-t-drivers.conf=/usr/lib/tmpfiles.d"
        "udev/60-kova-t-imu.rules=/usr/lib/udev/rules.d")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 destination)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/${file} DESTINATION ${destination}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# --- man pages: all three come from packaging/man/pages.md ------------------
find_program(KOVA_AWK NAMES awk mawk gawk REQUIRED)
find_program(KOVA_GZIP gzip REQUIRED)
set(KOVA_MAN_PAGES driver_loader.8 imu_daemon.8 imu_ctl.1)
set(_kova_man_dir ${PROJECT_BINARY_DIR}/man)
set(_kova_man_roff ${KOVA_MAN_PAGES})
list(TRANSFORM _kova_man_roff PREPEND ${_kova_man_dir}/)
set(_kova_man_outputs ${_kova_man_roff})
list(TRANSFORM _kova_man_outputs APPEND .gz)
add_custom_command(
  OUTPUT ${_kova_man_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_kova_man_dir}
  COMMAND ${KOVA_AWK} -v outdir=${_kova_man_dir} -v package=${KOVA_PACKAGE_NAME}
          -v version=${PROJECT_VERSION} -f ${PROJECT_SOURCE_DIR}/packaging/man/md2man.awk
          ${PROJECT_SOURCE_DIR}/packaging/man/pages.md
  # -n: no name or time stamp in the archive, so that builds are reproducible.
  COMMAND ${KOVA_GZIP} -9nf ${_kova_man_roff}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/pages.md ${PROJECT_SOURCE_DIR}/packaging/man/md2man.awk
  COMMENT "Generating man pages"
  VERBATIM)
add_custom_target(man_pages ALL DEPENDS ${_kova_man_outputs})

# --- install rules -----------------------------------------------------------
install(TARGETS driver_loader imu_daemon imu_ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Where bash-completion loads a command's completion from when it is first
# completed.
foreach(program driver_loader imu_daemon imu_ctl)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/${program}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endforeach()
foreach(page IN LISTS KOVA_MAN_PAGES)
  string(REGEX MATCH "[0-9]+$" section ${page})
  install(FILES ${_kova_man_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The package's own revision of the programs' version: raised when the
# package changes (its unit layout, its maintainer scripts) while the
# programs keep their version. It takes part in the maintainer scripts'
# version tests, so packaging/debian/changelog.in gets an entry for each.
set(KOVA_DEB_REVISION 4)
set(KOVA_DEB_VERSION ${PROJECT_VERSION}-${KOVA_DEB_REVISION})

# Debian's changelog and copyright file; harmless in any other install. A
# package with a revision of its own keeps its changelog as
# changelog.Debian.gz.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${KOVA_GZIP} -9nfk ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  DESTINATION ${KOVA_DOC_DIR})
# The documents the README links to, at the same relative paths, so that its
# links hold in the installed copy too.
install(FILES
  ${PROJECT_SOURCE_DIR}/doc/deployment.md
  ${PROJECT_SOURCE_DIR}/doc/imu-control.md
  ${PROJECT_SOURCE_DIR}/doc/reliability.md
  ${PROJECT_SOURCE_DIR}/doc/testing.md
  ${PROJECT_SOURCE_DIR}/doc/real-kernel.md
  ${PROJECT_SOURCE_DIR}/doc/benchmarks.md
  ${PROJECT_SOURCE_DIR}/doc/design.md
  DESTINATION ${KOVA_DOC_DIR}/doc)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${KOVA_PACKAGE_NAME})

# --- Debian package ----------------------------------------------------------
if(NOT KOVA_DEB_ARCHITECTURE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(KOVA_DEB_ARCHITECTURE amd64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(KOVA_DEB_ARCHITECTURE arm64)
  else()
    set(KOVA_DEB_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KOVA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KOVA-T driver maintainers <drivers@kova-t.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KOVA-T camera and IMU driver loader and IMU control daemon")
set(CPACK_PACKAGE_DESCRIPTION
"driver_loader reloads the KOVA-T camera and IMU kernel drivers of an NVIDIA
Jetson board at boot (kova_t_daemon.service), with the sync mode and the VIC
clock boost set in its unit file, and raises the camera-path clocks.
imu_daemon configures the IMUs and serves commands on a Unix socket
(imu_daemon.service); imu_ctl is its command-line client.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KOVA_DEB_REVISION})
set(CPACK_PACKAGE_FILE_NAME ${KOVA_PACKAGE_NAME}_${KOVA_DEB_VERSION}_${KOVA_DEB_ARCHITECTURE})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KOVA_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps cannot resolve the cross libraries under /usr/aarch64-linux-gnu
  # (they are not installed as packages of the target architecture). The same
  # sources and compiler give the same library needs on every architecture;
  # tools/check-packaging.sh checks that this list matches what dpkg-shlibdeps
  # finds for the native package.
  set(KOVA_DEB_LIBRARY_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), ")
else()
  set(KOVA_DEB_LIBRARY_DEPENDS "")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# driver_loader runs insmod, rmmod and lsmod, and removes the IMU modules
# through sudo; the maintainer scripts keep the units' enable state with
# deb-systemd-helper (1.54: the "debian-installed" and "update-state" actions)
# and make imu_daemon's account with systemd-sysusers (what debhelper's
# dh_installsysusers depends on).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "${KOVA_DEB_LIBRARY_DEPENDS}init-system-helpers (>= 1.54~), kmod, sudo, systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/preinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
