#pragma once
// An installation of the application in a temporary folder, with a system
// root beside it, for tests that run the built programs:
//   <base>/root                      the system root (QEL_SYSTEM_ROOT), with
//                                    the fake sudo and open at their fixed
//                                    paths and an /etc/passwd naming uid 4242
//   <base>/Qel Ondurix/QelOndurix    a copy of the program (a copy: the
//                                    kernel resolves links of the running
//                                    executable, so a link would make the
//                                    link's target the installation)
//   .../QelOndurixMonitor, QelOndurixStarter, translations/, Custom.ini,
//   DefaultConfiguration.ini, and QelOndurixTray.app/Contents/MacOS/tray as
//   a link to the program (run through the link, the bundle's folder would
//   otherwise give the product name "MacOS")
// Removed with everything in it when the object goes.
#include <support/temp_dir.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ondurix_test {

struct install_paths {
    const char *program;  // the built QelOndurix
    const char *starter;  // tools/qel_starter
    const char *monitor;  // a stand-in for the monitor program
    const char *sudo;     // tools/fake_sudo
    const char *open;     // tools/fake_open
};

class install_tree {
public:
    explicit install_tree(const install_paths &from, const std::string &product_dir = "Qel Ondurix")
    {
        namespace fs = std::filesystem;
        base = mirn_test::make_temp_dir("jox-install");
        root = base + "/root";
        install = base + "/" + product_dir;
        program = install + "/QelOndurix";
        for (const char *d : {"/tmp", "/home/user", "/etc/tevrin", "/etc/security", "/fake", "/usr/bin", "/var/log",
                              "/Library/QelRuntime/status", "/Library/QelRuntime/sessions", "/dev"})
            fs::create_directories(root + d);
        fs::create_directories(install + "/translations");
        fs::create_directories(install + "/QelOndurixTray.app/Contents/MacOS");
        fs::copy_file(from.program, program);
        fs::copy_file(from.starter, install + "/QelOndurixStarter");
        fs::copy_file(from.monitor, install + "/QelOndurixMonitor");
        fs::copy_file(from.sudo, root + "/usr/bin/sudo");
        fs::copy_file(from.open, root + "/usr/bin/open");
        fs::create_symlink(program, install + "/QelOndurixTray.app/Contents/MacOS/tray");
        std::ofstream(install + "/Custom.ini") << "[tray]\n\n[mycomputers]\n";
        std::ofstream(install + "/DefaultConfiguration.ini") << "";
        std::ofstream(root + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\ntester:x:4242:4242::/home/user:/bin/sh\n";
    }
    ~install_tree() { mirn_test::remove_temp_dir(base); }
    install_tree(const install_tree &) = delete;
    install_tree &operator=(const install_tree &) = delete;

    std::string base;
    std::string root;
    std::string install;
    std::string program;
};

} // namespace ondurix_test
