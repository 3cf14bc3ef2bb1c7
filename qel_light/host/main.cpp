// QelLightFast: the headless session host that the session monitor starts
// in the user's graphical session once an operator was granted access.
#include "main_sequence.h"

int main(int argc, char **argv) { return qel_light::host::run_main_sequence(argc, argv); }
