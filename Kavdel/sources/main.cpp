// Kavdel64: applies the device-control settings to every local user.
#include "KavdelMain.h"

#include <iostream>

int main(int argc, char **argv)
{
    return kavdelMain(argc, argv, std::cerr);
}
