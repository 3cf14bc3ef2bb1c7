// Kavdel64: applies the device-control settings to every local user.
#include "KavdelMain.h"
#include "CZQCommandLine.h"
#include "YNX2DeviceControl.h"

#include <iostream>

int main(int argc, char **argv)
{
    if (CZQCommandLine::isHelp(argc, argv)) {
        printKavdelUsage(std::cout, YNX2_DEVICE_CONTROL::DEVICE_CONTROL_PLUGIN_NAME);
        std::cout << "Exit status: 0 the settings were applied; 1 the arguments were not these or the\n"
                     "settings could not be applied.\n";
        return 0;
    }
    return kavdelMain(argc, argv, std::cerr);
}
