// grid_store: writes one grid into the system store under QEL_SYSTEM_ROOT
// through the connection record the service reads (address, the relay's
// key, connect options, the client list and their options), plus plain
// store values, so that a service started afterwards connects to that
// relay as if the grid had been granted.
//
//   grid_store --id ID --name NAME --address HOST:PORT --key-cs PEM_FILE
//              [--client NAME]... [--option KEY=VALUE]... [--direct]
//              [--set KEY=VALUE]... [--set-file KEY=FILE]... [--peer-dh]
//              [--password TEXT]
//
// --option sets a client option for every client, --direct makes the
// connection skip proxies, --set and --set-file write a store value (the
// text or a file's bytes), --peer-dh stores the session host's DH group,
// --password the computer's global password as the service keeps it (its
// MD5, never the text).
// The session host's own address and port of the grid follow --address.
// Exit status 0 when written, 2 for a bad command line, 1 when a value
// cannot be written.
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: grid_store --id ID --name NAME --address HOST:PORT --key-cs PEM_FILE [--client NAME]...\n"
                         "                  [--option KEY=VALUE]... [--direct] [--set KEY=VALUE]... "
                         "[--set-file KEY=FILE]... [--peer-dh] [--password TEXT]\n");
    return 2;
}

bool split_pair(const std::string &text, std::pair<std::string, std::string> &out)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    out = {text.substr(0, eq), text.substr(eq + 1)};
    return true;
}

bool read_file(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string id, name, address, key_file, password;
    std::set<std::string> clients;
    std::vector<std::pair<std::string, std::string>> options, values, files;
    bool direct = false, peer_dh = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        std::pair<std::string, std::string> kv;
        if (a == "--direct") {
            direct = true;
        } else if (a == "--peer-dh") {
            peer_dh = true;
        } else if (!has_value) {
            return usage();
        } else if (a == "--id") {
            id = argv[++i];
        } else if (a == "--name") {
            name = argv[++i];
        } else if (a == "--address") {
            address = argv[++i];
        } else if (a == "--key-cs") {
            key_file = argv[++i];
        } else if (a == "--password") {
            password = argv[++i];
        } else if (a == "--client") {
            clients.insert(argv[++i]);
        } else if ((a == "--option" || a == "--set" || a == "--set-file") && split_pair(argv[i + 1], kv)) {
            ++i;
            (a == "--option" ? options : a == "--set" ? values : files).push_back(kv);
        } else {
            return usage();
        }
    }
    const size_t colon = address.rfind(':');
    if (id.empty() || name.empty() || key_file.empty() || colon == std::string::npos || colon + 1 == address.size())
        return usage();
    if (mirn::system_root().empty()) {
        std::fprintf(stderr, "grid_store: QEL_SYSTEM_ROOT is not set; the real store is left alone\n");
        return 2;
    }
    std::string key;
    if (!read_file(key_file, key)) {
        std::fprintf(stderr, "grid_store: cannot read %s\n", key_file.c_str());
        return 1;
    }
    try {
        qel_jox::connection_def def(id, name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address);
        def.set_grid_setting("key_cs", key);
        if (direct)
            def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("Qel Light::address", address);
        def.set_grid_setting("Qel Light::ports", address.substr(colon + 1));
        def.save_jox_clients(clients, false);
        for (const auto &[option, value] : options)
            def.set_jox_client_option("", option, value);
        for (const auto &[store_key, value] : values)
            xstd::set_config_string_ex(xstd::system, store_key, value, xstd::file);
        for (const auto &[store_key, path] : files) {
            std::string bytes;
            if (!read_file(path, bytes)) {
                std::fprintf(stderr, "grid_store: cannot read %s\n", path.c_str());
                return 1;
            }
            xstd::set_config_string_ex(xstd::system, store_key, bytes, xstd::file);
        }
        if (!password.empty())
            xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", xstd::get_md5(password), xstd::file);
        if (peer_dh)
            xstd::set_config_string_ex(xstd::system, "Qel Light\\peer_channel_dh", mirn::ffdhe2048_pem(), xstd::file);
    } catch (const mirn::exception &e) {
        std::fprintf(stderr, "grid_store: %s\n", e.description().c_str());
        return 1;
    }
    return 0;
}
