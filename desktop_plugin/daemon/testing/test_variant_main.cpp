// kvsc_daemon_test: the restart helper launcher's test variant, the same
// entry linked in, with a program runner that runs programs as the
// service's own user, so that tests can watch its instances run.
#include "test_sys.h"

#include <cstdlib>

#include <daemon/daemon_entry.h>
#include <daemon/session_agent.h>

int main()
{
    static daemon_impl::test_sys runner;
    // A registry of the test's own user stands in for root's.
    daemon_impl::agent_accepts_own_uid(true);
    if (std::getenv("KVSC_TEST_SYS_AGENTS") == nullptr)
        daemon_impl::set_sys(&runner);
    return daemon_service::kvsc_daemon_entry();
}
