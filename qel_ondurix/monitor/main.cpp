// QelOndurixMonitor: the session monitor that launchd starts in every
// graphical session.
#include "monitor_main.h"

int main(int argc, char **argv)
{
    return monitor_main(argc, argv);
}
