// Fake killall: records its arguments in <root>/fake/killall.args
// (FakeTool.h) and ends nothing; exit 1, as killall does when no process
// matched.
#include "../fake_tool/FakeTool.h"

int main(int argc, char **argv)
{
    fake_tool::begin("killall", argc, argv);
    return 1;
}
