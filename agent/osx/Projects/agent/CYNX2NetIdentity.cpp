#include "CYNX2NetSender.h"

CYNX2NetIdentity CYNX2NetIdentity::current()
{
    // Filled from the settings model and the system properties once those
    // are part of the daemon.
    return CYNX2NetIdentity();
}
