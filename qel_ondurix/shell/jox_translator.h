#pragma once
// The application's translator at start-up: which Qt contexts are answered
// from which translation contexts, where the translation data and the local
// substitutions come from, the user's remembered language, the recording
// mode in place of translating, and the online help of a topic.
//
// All of it belongs to the main thread (a Qt application object exists).
#include <string>
#include <utility>
#include <vector>

namespace jox_main {

// The Qt context -> translation context pairs, in the order they are set.
const std::vector<std::pair<const char *, const char *>> &context_map();

// Sets the context map, then either loads the shipped translations with
// the installation's substitutions and hands them to the translator
// (`flag` is passed on), storing the chosen language as the user's
// "Language" when none is stored yet; or, with the system-store
// "translate" set to "true", starts the translation recorder and neither
// reads nor writes "Language".
void install_translator(bool flag);
// Passes the user's stored "Language" (also an empty one) to the translator.
void update_language();

// The help address of a topic: the help host + "/r301?" + the query.
std::string help_address(const std::string &topic);
// Opens help_address(topic) with the default handler; errors are ignored.
void show_help(const std::string &topic);

} // namespace jox_main
