// kvsc_daemon_test: the restart helper launcher's test variant, the same
// entry linked in, with a program runner that runs programs as the
// service's own user, so that tests can watch its instances run.
#include "test_sys.h"

#include <daemon/daemon_entry.h>

int main()
{
    static daemon_impl::test_sys runner;
    daemon_impl::set_sys(&runner);
    return daemon_service::kvsc_daemon_entry();
}
