// Fake launchctl: records its arguments in <root>/fake/launchctl.args
// (FakeTool.h) and succeeds, as launchctl does for a load or unload.
#include "../fake_tool/FakeTool.h"

int main(int argc, char **argv)
{
    fake_tool::begin("launchctl", argc, argv);
    return 0;
}
