#pragma once
// The session's plug-in layer as the host program sets it up: the plug-in
// manager with the per-session library loader, packages unpacked below the
// instance directory, and the plug-in list the session asks for.
#include <string>

namespace qel_light::host {

class cb;

// Before the session's init.
void install_session_plugins(cb &session, const std::string &instance_directory);

// The test variant of the program lists the relay's plug-ins (call 29)
// instead of the product's fixed set, and trusts the project's test key
// for "development" definitions; the product sets neither.
struct test_variant {
    bool server_listing = false;
};
test_variant &variant();

} // namespace qel_light::host
