#pragma once
// qel_jox::update_label: fills a label of the settings windows from a map of
// texts that a server or the window's own tables provide. The entry for
// `key` is translated in `context`; the entries key + "_1" to key + "_4"
// fill its placeholders %1 to %4 in one pass, so a filled-in value is never
// scanned again. Without an entry the translated fallback is shown; without
// either the label is hidden and its text left alone. Showing a text never
// changes the label's visibility. GUI thread only.
#include <map>
#include <string>

class QLabel;

namespace qel_jox {

void update_label(QLabel *label, const std::map<std::string, std::string> &texts, const std::string &key,
                  const char *context, const std::string &fallback);

} // namespace qel_jox
