#pragma once
// The test variant's program runner: runs the program as the service's own
// user (no user session), working directory "/", and completes at its
// exit with its code (128 + signal when killed); monitor() completes when
// the peer's process has ended. Only kvsc_daemon_test uses it.
#include <daemon/os_sys.h>

namespace daemon_impl {

class test_sys final : public os_sys {
public:
    mirn::fut<int> run(const std::string &key, const string_map &options, const std::string &program,
                       const std::vector<std::string> &args) override;
    mirn::fut<int> monitor(const daemon_client::peer_info &peer, const string_map &options) override;
};

} // namespace daemon_impl
