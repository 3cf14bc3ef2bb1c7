# The installation tree, made only by `cmake --install` (one component per
# half); --prefix or DESTDIR move it whole. Under the prefix the tree is a
# machine's own layout:
#   remote-access   Applications/Qel Ondurix/   the installation directory:
#                     QelOndurix (every GUI-side role), QelOndurixMonitor,
#                     QelOndurixStarter, the tray bundle
#                     QelOndurixTray.app/Contents/MacOS/tray and the consent
#                     question QelOndurixQuestion (both links to QelOndurix,
#                     so the program finds this directory as its own),
#                     QelLightFast with Pavona.so, its streamer kvsc_stream,
#                     its restart helper kvsc_daemon and that helper's
#                     package kvsc_daemon.json beside it (the built-in
#                     session plug-ins are compiled into QelLightFast),
#                     DefaultConfiguration.ini, Custom.ini and the folder
#                     translations (the texts and icons are built into the
#                     programs; translation data arrives at run time)
#   agent           usr/local/VelmoMacAgent/bin64/ the daemon and the user
#                     logger, bin64/plugin/ the root logger, Kavdel64 and the
#                     asset collector; Applications/VelmoMacAgentUninstaller.app
# scripts/install-tree.sh installs the build once into a prefix inside it.
# QEL_ONDURIX_INSTALL_DIR and VELMO_AGENT_INSTALL_DIR are set before the
# folders join the build (CMakeLists.txt), which name them too.

# An installer's umask must not decide the modes of folders that hold
# root-run programs: every folder is 0755 however it was made.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(qel_installed_programs QelOndurix QelOndurixMonitor QelOndurixStarter QelLightFast kvsc_stream kvsc_daemon)
set(qel_install_sources "")
foreach(program IN LISTS qel_installed_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${QEL_ONDURIX_INSTALL_DIR}" COMPONENT remote-access)
    list(APPEND qel_install_sources "$<TARGET_FILE:${program}>")
  endif()
endforeach()
if(TARGET Pavona)
  install(TARGETS Pavona LIBRARY DESTINATION "${QEL_ONDURIX_INSTALL_DIR}" COMPONENT remote-access)
  list(APPEND qel_install_sources "$<TARGET_FILE:Pavona>")
endif()
set(qel_install_files "${PROJECT_SOURCE_DIR}/desktop_plugin/daemon/kvsc_daemon.json"
  "${PROJECT_SOURCE_DIR}/qel_ondurix/app/install/DefaultConfiguration.ini"
  "${PROJECT_SOURCE_DIR}/qel_ondurix/app/install/Custom.ini")
install(FILES ${qel_install_files} DESTINATION "${QEL_ONDURIX_INSTALL_DIR}" COMPONENT remote-access)
list(APPEND qel_install_sources ${qel_install_files})
# The links are relative, so the tree stays whole wherever it is moved.
install(CODE "
  set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QEL_ONDURIX_INSTALL_DIR}\")
  foreach(sub IN ITEMS translations QelOndurixTray.app QelOndurixTray.app/Contents QelOndurixTray.app/Contents/MacOS)
    file(MAKE_DIRECTORY \"\${dir}/\${sub}\")
    file(CHMOD \"\${dir}/\${sub}\" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  foreach(link IN ITEMS \"QelOndurixTray.app/Contents/MacOS/tray|../../../QelOndurix\" \"QelOndurixQuestion|QelOndurix\")
    string(REPLACE \"|\" \";\" pair \"\${link}\")
    list(GET pair 0 name)
    list(GET pair 1 target)
    message(STATUS \"Linking: \${dir}/\${name} -> \${target}\")
    file(REMOVE \"\${dir}/\${name}\")
    file(CREATE_LINK \"\${target}\" \"\${dir}/\${name}\" SYMBOLIC)
  endforeach()
" COMPONENT remote-access)

# The polkit actions of the elevation road, their program's path as it is
# installed (the prefix of this install, without DESTDIR).
install(CODE "
  set(QEL_ONDURIX_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${QEL_ONDURIX_INSTALL_DIR}/QelOndurix\")
  string(REPLACE \"//\" \"/\" QEL_ONDURIX_PROGRAM \"\${QEL_ONDURIX_PROGRAM}\")
  set(top \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(actions \"\${top}/usr/share/polkit-1/actions\")
  # Made a level at a time, so that the installer's umask decides no mode.
  foreach(sub IN ITEMS usr usr/share usr/share/polkit-1 usr/share/polkit-1/actions)
    file(MAKE_DIRECTORY \"\${top}/\${sub}\")
    file(CHMOD \"\${top}/\${sub}\" DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  message(STATUS \"Installing: \${actions}/com.qelondurix.ondurix.policy\")
  configure_file(\"${PROJECT_SOURCE_DIR}/qel_ondurix/app/install/com.qelondurix.ondurix.policy.in\"
    \"\${actions}/com.qelondurix.ondurix.policy\" @ONLY)
  file(CHMOD \"\${actions}/com.qelondurix.ondurix.policy\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
" COMPONENT remote-access)

set(agent_programs "VelmoMacAgent64|bin64" "VelmoMacOperationLogU64|bin64" "VelmoMacOperationLogR64|bin64/plugin"
  "Kavdel64|bin64/plugin" "VelmoMacAsset64|bin64/plugin")
foreach(entry IN LISTS agent_programs)
  string(REPLACE "|" ";" pair "${entry}")
  list(GET pair 0 program)
  list(GET pair 1 folder)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION "${VELMO_AGENT_INSTALL_DIR}/${folder}" COMPONENT agent)
    list(APPEND qel_install_sources "$<TARGET_FILE:${program}>")
  endif()
endforeach()
set(uninstaller "Applications/VelmoMacAgentUninstaller.app/Contents")
if(TARGET VelmoMacAgentUninstaller)
  install(TARGETS VelmoMacAgentUninstaller RUNTIME DESTINATION "${uninstaller}/MacOS" COMPONENT agent)
  list(APPEND qel_install_sources "$<TARGET_FILE:VelmoMacAgentUninstaller>")
endif()
if(TARGET HelperTool)
  install(TARGETS HelperTool RUNTIME DESTINATION "${uninstaller}/Resources" COMPONENT agent)
  list(APPEND qel_install_sources "$<TARGET_FILE:HelperTool>")
endif()

# Everything an installation of a half holds, built by one target (the main
# jobs build it before they install that component); qel-installables is
# both.
add_custom_target(qel-remote-installables)
foreach(t IN LISTS qel_installed_programs ITEMS Pavona)
  if(TARGET ${t})
    add_dependencies(qel-remote-installables ${t})
  endif()
endforeach()
add_custom_target(velmo-agent-installables)
foreach(t IN ITEMS VelmoMacAgent64 VelmoMacOperationLogU64 VelmoMacOperationLogR64 Kavdel64 VelmoMacAsset64
    VelmoMacAgentUninstaller HelperTool)
  if(TARGET ${t})
    add_dependencies(velmo-agent-installables ${t})
  endif()
endforeach()
add_custom_target(qel-installables)
add_dependencies(qel-installables qel-remote-installables velmo-agent-installables)

# What an installation is made of, one file a line: the install helper
# installs again only when one of them changed. The install rules themselves
# (destinations, links) are in the generated install script, which CMake
# rewrites only when they change.
list(APPEND qel_install_sources "${PROJECT_BINARY_DIR}/cmake_install.cmake")
list(JOIN qel_install_sources "\n" qel_install_list)
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/install-sources.txt" CONTENT "${qel_install_list}\n")

# The tree the tests share, made once per test run, and the table of what
# the runtime looks up by name in it.
add_test(NAME Install.Tree COMMAND "${PROJECT_SOURCE_DIR}/scripts/install-tree.sh" --build "${PROJECT_BINARY_DIR}")
set_tests_properties(Install.Tree PROPERTIES LABELS install FIXTURES_SETUP qel-installed TIMEOUT 300)
add_test(NAME Install.LookedUpByName COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/scripts/tests/test_install_tree.py"
  "${PROJECT_BINARY_DIR}/installed" "${PROJECT_SOURCE_DIR}")
set_tests_properties(Install.LookedUpByName PROPERTIES LABELS install FIXTURES_REQUIRED qel-installed TIMEOUT 60)
# The agent's installed programs: their --help, refusals and failures.
add_test(NAME Install.AgentCommands COMMAND /usr/bin/python3 "${PROJECT_SOURCE_DIR}/scripts/tests/test_agent_commands.py"
  "${PROJECT_BINARY_DIR}/installed")
set_tests_properties(Install.AgentCommands PROPERTIES LABELS "install;agent-daemon;agent-uninstaller"
  FIXTURES_REQUIRED qel-installed TIMEOUT 120)
# The helper itself on a build folder of the test's own.
add_test(NAME Install.HelperSwapsWholeTrees COMMAND /usr/bin/python3
  "${PROJECT_SOURCE_DIR}/scripts/tests/test_install_helper.py" "${PROJECT_SOURCE_DIR}")
set_tests_properties(Install.HelperSwapsWholeTrees PROPERTIES LABELS install TIMEOUT 120)
# Modes of both installers under an installer's umask of 000.
add_test(NAME Install.ModesWhateverUmask COMMAND /usr/bin/python3
  "${PROJECT_SOURCE_DIR}/scripts/tests/test_install_modes.py" "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
set_tests_properties(Install.ModesWhateverUmask PROPERTIES LABELS install TIMEOUT 300)
