// The C entries Pavona exports to its launchers.
#include "stream_entry.h"

#include <daemon/daemon_entry.h>

#define PAVONA_EXPORT extern "C" __attribute__((visibility("default")))

PAVONA_EXPORT int KVSCStream()
{
    return desktop::kvsc_stream_entry();
}

PAVONA_EXPORT int KVSCDaemon()
{
    return daemon_service::kvsc_daemon_entry();
}
