#pragma once
// qel_light::configuration_init: fills the "config" part of the
// configuration tree before anything else runs: the platform facts, the
// command line with its optional command-line file, and the connect
// parameters of the relay grid the command line names.
//
// Guarantees:
// - Every argument except "--cmd" and its value is kept in "app_args", in
//   order, a command-line file's arguments in place of its "--cmd". A "--cmd"
//   inside a file is dropped with its value and reads nothing.
// - Event options of a file are stored before those of the command line, so
//   the command line's win; within one list the later option wins; value
//   options are applied over "app_args" in order, the last one winning.
// - An event option whose value cannot be parsed is skipped; a file that
//   cannot be read is empty; a failure to write a cleaned file back is
//   ignored and its arguments are read all the same.
// - Log lines never show a password, a web-login token, the session code
//   ("--connect") or the protected proxy options (address, user, password): they appear as "***" or as
//   "... NA ...".
// - Used by one thread (the start-up); the tree itself may be shared.
#include "configuration.h"

#include <map>
#include <string>
#include <vector>

namespace qel_light {

extern const char *const light_version;        // "4.4.0"
extern const char *const light_agent;          // the host's user agent
extern const char *const plugin_interface_all; // "121-126"
extern const char *const light_product;        // "Qel Light"

// The product names whose grid settings are searched, in this order.
extern const std::vector<std::string> product_names;

// True when args[index] is `name` and, with want_value, a next argument
// exists; then index moves to the value. Otherwise index stays.
bool get_arg_value(const std::vector<std::string> &args, const std::string &name, size_t &index, bool want_value);

class configuration_init {
public:
    using string_map = std::map<std::string, std::string>;

    // Keeps the view (normally rooted at "config") and runs init().
    explicit configuration_init(configuration_ref view);

    // Writes "platform_info" once.
    void init();
    void read_cmdline(const std::vector<std::string> &args, bool nested);
    void read_cmdline(const std::string &text, bool nested, std::vector<std::string> *out);
    // True when the file had any content.
    bool read_cmdline_file(const std::string &path, bool nested, std::vector<std::string> *out);
    // Reads "app_args" back and maps the value options to their keys.
    void check_cmdline(std::vector<std::string> *out);
    void append_options(const std::string &event, const std::string &value);
    void append_options(const std::string &event, const std::string &app, const string_map &params);
    void set(const std::string &key, const std::string &value);

    // The connect parameters of grid configuration `grid_conf` for
    // `product`: false (out untouched) when the grid is stored in neither
    // store; throws mirn::exception "grid_connect_params" when it is stored
    // but no address is found anywhere.
    static bool grid_connect_params(const std::string &grid_conf, const std::string &product, string_map &out);
    static void polish_connect_options(string_map &options);

private:
    configuration_ref m_view;
};

} // namespace qel_light
