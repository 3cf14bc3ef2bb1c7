#pragma once
// jox_main::open_location: opens a local folder or file with the desktop's
// default handler, as the URL "file:////" + path (tolerant parsing, so a
// blank or a "#" in a folder name is encoded, not cut). The handler is the
// system's `open` tool (mirn::generic_open), which never takes the target
// for an option. Nothing is reported. Any thread.
#include <string>

namespace jox_main {

void open_location(const std::string &path);

} // namespace jox_main
