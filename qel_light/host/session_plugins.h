#pragma once
// The session's plug-in layer as the host program sets it up: the plug-in
// manager with the per-session library loader, packages unpacked below the
// instance directory, and the plug-in list the session asks for.
#include <string>
#include <utility>
#include <vector>

namespace qel_light::host {

class cb;

// Before the session's init.
void install_session_plugins(cb &session, const std::string &instance_directory);

// The test variant of the program lists the relay's plug-ins (call 29)
// instead of the product's fixed set, trusts the project's test key for
// "development" definitions, and writes the values a user interface would
// have put into the root state (such as "customization.*") once the
// plug-ins are registered; the product sets none of these.
struct test_variant {
    bool server_listing = false;
    std::vector<std::pair<std::string, std::string>> root_state;
};
test_variant &variant();

} // namespace qel_light::host
