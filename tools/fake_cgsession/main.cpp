// Fake CGSession: records its arguments in <root>/fake/CGSession.args
// (FakeTool.h) and locks nothing; exits 1 while <root>/fake/CGSession.fail
// exists, as a tool that could not suspend the session would.
#include "../fake_tool/FakeTool.h"

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("CGSession", argc, argv);
    return std::ifstream(root + "/fake/CGSession.fail") ? 1 : 0;
}
