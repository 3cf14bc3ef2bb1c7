// Fake id: records its arguments (FakeTool.h) and answers "id -u NAME" with
// NAME's uid from <root>/etc/passwd, as id does; an unknown name or any
// other use ends with 1 and "id: 'NAME': no such user" on standard error.
#include "../fake_tool/FakeTool.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("id", argc, argv);
    if (argc != 3 || std::string(argv[1]) != "-u") {
        std::fprintf(stderr, "id: only -u NAME is answered here\n");
        return 1;
    }
    const std::string name = argv[2];
    std::ifstream passwd(base + "/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        // name:password:uid:...
        const size_t first = line.find(':');
        if (first == std::string::npos || line.compare(0, first, name) != 0 || first != name.size())
            continue;
        const size_t second = line.find(':', first + 1);
        const size_t third = second == std::string::npos ? second : line.find(':', second + 1);
        if (third == std::string::npos)
            break;
        std::printf("%s\n", line.substr(second + 1, third - second - 1).c_str());
        return 0;
    }
    std::fprintf(stderr, "id: '%s': no such user\n", name.c_str());
    return 1;
}
