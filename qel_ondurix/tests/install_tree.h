#pragma once
// An installation of the application in a temporary folder, with a system
// root beside it, for tests that run the built programs:
//   <base>/root                      the system root (QEL_SYSTEM_ROOT), with
//                                    the fake sudo and open at their fixed
//                                    paths and an /etc/passwd naming uid 4242
//   <base>/Qel Ondurix/              a copy of the installation directory as
//                                    `cmake --install` laid it down
//                                    (QEL_INSTALLED_DIR: the tree of the
//                                    install fixture), links kept; the
//                                    kernel resolves the running
//                                    executable's links, so a copy, not a
//                                    link, makes this folder the program's
//   .../QelOndurixStarter, QelOndurixMonitor   replaced by the stand-ins the
//                                    test names
// Removed with everything in it when the object goes.
#include <support/temp_dir.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ondurix_test {

struct install_paths {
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
        fs::copy(QEL_INSTALLED_DIR, install, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto &[stand_in, name] : {std::pair{from.starter, "/QelOndurixStarter"},
                                             std::pair{from.monitor, "/QelOndurixMonitor"}})
            fs::copy_file(stand_in, install + name, fs::copy_options::overwrite_existing);
        fs::copy_file(from.sudo, root + "/usr/bin/sudo");
        fs::copy_file(from.open, root + "/usr/bin/open");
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
