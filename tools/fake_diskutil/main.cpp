// Stand-in for macOS's diskutil: records its arguments (FakeTool.h) and ends
// with the status written in <root>/fake/diskutil.status (0 when absent).
#include "../fake_tool/FakeTool.h"

#include <fstream>

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("diskutil", argc, argv);
    int status = 0;
    std::ifstream(root + "/fake/diskutil.status") >> status;
    return status;
}
