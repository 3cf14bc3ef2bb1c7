// Kavdel64: applies the device-control settings to every local user.
#include "KavdelMain.h"
#include "YNX2DeviceControl.h"

#include <cstring>
#include <iostream>

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printKavdelUsage(std::cout, YNX2_DEVICE_CONTROL::DEVICE_CONTROL_PLUGIN_NAME);
        std::cout << "Exit status: 0 the settings were applied; 1 the arguments were not these or the\n"
                     "settings could not be applied.\n";
        return 0;
    }
    return kavdelMain(argc, argv, std::cerr);
}
