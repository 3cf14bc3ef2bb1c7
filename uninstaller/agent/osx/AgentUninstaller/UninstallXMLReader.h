#pragma once
// Single values of the agent's configuration files, for the uninstaller.
// Kept apart from the common library's reader of the same class name.
#include <optional>
#include <string>

namespace uninstall {

class CYNX2XMLReader
{
public:
    static constexpr size_t MAX_FILE_BYTES = 1024 * 1024;

    // The text of the first element the node path selects: a path such as
    // "ynx2_system/server_address" names the root element and then child
    // elements, every match in document order. None when the file cannot be
    // read or parsed (external entities are never fetched) or nothing matches.
    static std::optional<std::string> XMLFilePath(const std::string &filePath, const std::string &nodePath);
};

} // namespace uninstall
