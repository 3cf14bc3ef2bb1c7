# One Debian package per half, made from the install components:
#   cmake --build build --target packages   -> build/packages/*.deb
# Their dependencies are computed from the programs (dpkg-shlibdeps) plus
# what the maintainer scripts run; the maintainer scripts run the half's own
# installation and removal (cmake/packaging/<half>/).
set(QEL_PACKAGE_VERSION "1.0.0" CACHE STRING "The version of the Debian packages")
set(QEL_PACKAGE_MAINTAINER "Qel Velmo developers <dev@dravo.net>" CACHE STRING "The packages' maintainer")

set(packaging "${PROJECT_SOURCE_DIR}/cmake/packaging")
set(package_scripts "${PROJECT_BINARY_DIR}/package-scripts")
file(READ "${packaging}/needs-systemd.sh" NEEDS_SYSTEMD)
set(QEL_PACKAGE qel-ondurix)
set(AGENT_PACKAGE velmo-agent)
set(AGENT_VERSION "${QEL_PACKAGE_VERSION}")
# How long the agent's removal waits for a server to take the stored files.
set(SEND_LIMIT_S 20)
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(half IN ITEMS remote-access agent)
  if(half STREQUAL "remote-access")
    set(PACKAGE_NAME ${QEL_PACKAGE})
  else()
    set(PACKAGE_NAME ${AGENT_PACKAGE})
  endif()
  file(MAKE_DIRECTORY "${package_scripts}/${half}")
  configure_file("${packaging}/${half}/preinst.in" "${package_scripts}/${half}/preinst" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  foreach(script IN ITEMS postinst prerm postrm)
    configure_file("${packaging}/${half}/${script}" "${package_scripts}/${half}/${script}" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  configure_file("${packaging}/copyright" "${package_scripts}/${half}/copyright" @ONLY)
  # A native package's changelog, compressed as Debian's tools do (no name
  # or time in the gzip header, so the same sources make the same file).
  configure_file("${packaging}/changelog.in" "${package_scripts}/${half}/changelog" @ONLY)
  execute_process(COMMAND "${GZIP_PROGRAM}" -9nf "${package_scripts}/${half}/changelog" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${package_scripts}/${half}/copyright" "${package_scripts}/${half}/changelog.gz"
    DESTINATION "usr/share/doc/${PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${half})
  # The tags that follow from the product's fixed folders, each with its
  # reason.
  install(FILES "${packaging}/${half}/lintian-overrides" DESTINATION "usr/share/lintian/overrides"
    RENAME "${PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${half})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel-velmo)
set(CPACK_PACKAGE_VERSION "${QEL_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL remote-access agent)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are stripped; their debug information goes to a -dbgsym
# package beside each (build/packages/*.ddeb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_REMOTE-ACCESS_PACKAGE_NAME ${QEL_PACKAGE})
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_REMOTE-ACCESS_DESCRIPTION "Unattended remote access to this computer's desktop
The service that keeps this computer reachable through the relay, the
session monitor and tray of every graphical login, and the session host.")
set(CPACK_DEBIAN_REMOTE-ACCESS_PACKAGE_DEPENDS "systemd, psmisc")
# Custom.ini holds the tray's texts as the administrator sets them.
set(CPACK_DEBIAN_REMOTE-ACCESS_PACKAGE_CONTROL_EXTRA
  "${package_scripts}/remote-access/preinst;${package_scripts}/remote-access/postinst;${package_scripts}/remote-access/prerm;${package_scripts}/remote-access/postrm;${packaging}/remote-access/conffiles")
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ${AGENT_PACKAGE})
set(CPACK_DEBIAN_AGENT_DESCRIPTION "Endpoint management agent
The agent daemon that reports this computer's inventory and operation logs
to the management server, its loggers, device control and uninstaller.")
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
  "${package_scripts}/agent/preinst;${package_scripts}/agent/postinst;${package_scripts}/agent/prerm;${package_scripts}/agent/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

add_custom_target(packages
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${PROJECT_BINARY_DIR}/packages"
  COMMAND "${CMAKE_CPACK_COMMAND}" --config "${PROJECT_BINARY_DIR}/CPackConfig.cmake"
  COMMAND "${CMAKE_COMMAND}" -E echo "packages: ${PROJECT_BINARY_DIR}/packages"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
  COMMENT "Making the Debian packages of both halves"
  USES_TERMINAL VERBATIM)
add_dependencies(packages qel-installables)

# The packages the system tests take, made from the build once per run.
add_test(NAME System.Packages COMMAND /bin/sh -c
  "\"$1\" --build \"$2\" --target packages >\"$2/packages.log\" 2>&1 || { cat \"$2/packages.log\"; exit 1; }"
  sh "${CMAKE_COMMAND}" "${PROJECT_BINARY_DIR}")
set_tests_properties(System.Packages PROPERTIES LABELS "system;install" TIMEOUT 900
  FIXTURES_SETUP qel-packages RESOURCE_LOCK qel-packages)
# Debian's own check of both packages: errors and warnings fail it; the
# tags that follow from the product's fixed folders are overridden in the
# packages, each with its reason.
find_program(LINTIAN_PROGRAM lintian)
add_test(NAME System.LintianFindsNothing COMMAND /bin/sh -c
  "[ -n \"$1\" ] || { echo 'no lintian (scripts/deps/packaging.txt)'; exit 1; }; exec \"$1\" --fail-on error,warning \"$2\"/packages/qel-ondurix_*.deb \"$2\"/packages/velmo-agent_*.deb"
  sh "${LINTIAN_PROGRAM}" "${PROJECT_BINARY_DIR}")
set_tests_properties(System.LintianFindsNothing PROPERTIES LABELS "system;install" TIMEOUT 600
  FIXTURES_REQUIRED qel-packages RESOURCE_LOCK qel-packages)

# The road of both packages in Debian 12 booted with its own systemd (needs
# root; the container tree is made once per build folder from the mirror
# apt uses).
add_test(NAME System.InstalledRoad COMMAND "${PROJECT_SOURCE_DIR}/scripts/tests/system/installed_road.sh"
  --build "${PROJECT_BINARY_DIR}")
# Only root can boot the container: for anybody else the test is skipped.
set_tests_properties(System.InstalledRoad PROPERTIES LABELS "system;install;agent-daemon;e2e" TIMEOUT 1200
  FIXTURES_REQUIRED qel-packages RESOURCE_LOCK "qel-system-container;qel-packages" SKIP_RETURN_CODE 77)
