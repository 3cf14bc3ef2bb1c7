#pragma once
// A benchmark program's base library and private folder, made on first use:
// the folder is the program's HOME and system root (where relay scenarios,
// logs and settings go) and is removed at exit.
#include <mirn-rpt/core/init.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace mirn_bench {

struct private_root {
    // `name` prefixes the folder under /tmp.
    explicit private_root(const std::string &name)
    {
        std::string dir_template = "/tmp/" + name + "-XXXXXX";
        dir = mkdtemp(dir_template.data()) ? dir_template : "";
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        static mirn::init *library = new mirn::init(nullptr);
        (void)library;
    }
    ~private_root() { std::filesystem::remove_all(dir); }
    private_root(const private_root &) = delete;
    private_root &operator=(const private_root &) = delete;
    std::string dir;
};

} // namespace mirn_bench
