#pragma once
// jox_utils::secret_args_file: keeps the secret options of a session host's
// command line off its argument vector, which every local user can read in
// the process list.
//
// Guarantees:
// - "--connect", "--password" and "--web-login", each with the argument
//   after it, move into a command-line file that "--cmd <file>" names in
//   the place of the first of them; the other arguments keep their order.
//   An option with nothing after it stays as it is.
// - The file is made new (never through a link), 0600 whatever the umask,
//   in a fresh 0700 folder under the system root's /tmp, both owned by the
//   calling process's user; its line is the launcher's command-line file
//   text.
// - File and folder go with the object (or `remove`), through the folder's
//   descriptor; a move that fails leaves neither behind and the arguments
//   unchanged.
// - One object, one thread at a time.
#include <string>
#include <vector>

namespace jox_utils {

bool secret_option(const std::string &word);

class secret_args_file {
public:
    secret_args_file() = default;
    ~secret_args_file();
    secret_args_file(const secret_args_file &) = delete;
    secret_args_file &operator=(const secret_args_file &) = delete;

    // True when nothing was secret or the file holds every secret; false
    // when the file could not be made or written (start nothing then).
    bool move(std::vector<std::string> &arguments);
    void remove();

    // The file's name in its folder.
    static const char *const file_name;

private:
    std::string m_dir;
    int m_dir_fd = -1;
};

} // namespace jox_utils
