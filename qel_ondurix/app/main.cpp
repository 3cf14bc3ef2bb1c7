// QelOndurix: the service, the installer's target, the tray, the dialogs
// and the command words, chosen by the first word.
#include <qel_ondurix/shell/jox_main.h>

int main(int argc, char **argv)
{
    return jox_main::main_entry(argc, argv);
}
