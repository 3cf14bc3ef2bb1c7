// Fake rm: records its arguments in <root>/fake/rm.args (FakeTool.h), then
// removes, as "rm -fr" does, every operand after "--" that lies under the
// system root; anything else is left alone. Exit 0, or 1 when a removal
// failed.
#include "../fake_tool/FakeTool.h"

#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("rm", argc, argv);
    int at = 1;
    while (at < argc && std::strcmp(argv[at], "--") != 0)
        ++at;
    int status = 0;
    for (++at; at < argc; ++at) {
        const std::string path = argv[at];
        if (root.empty() || path.compare(0, root.size() + 1, root + "/") != 0)
            continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec)
            status = 1;
    }
    return status;
}
