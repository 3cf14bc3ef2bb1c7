/*
 * Maps a relay grid's settings to paths in the configuration store, and saves and merges the
 * connect options kept there. The grid half holds little beyond a location and cleaned names; init
 * must set the names first, because later reads and writes build their paths from them. The option
 * half is a pair of free functions that mirror each other: storing scrambles the protected values
 * under a suffixed key, importing reverses that and lets the caller's own values win. Both find
 * their folder through the same helper.
 */
#include "connection_def.h"

#include "connect_option_shown.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/xstd_text.h>

#include <exception>

namespace mirn {

namespace {

const fmt_dbg &options_log()
{
    static const fmt_dbg log("connect options");
    return log;
}

// The scrambler's parameter; storing and importing must agree on it.
constexpr unsigned char scramble_key = 0x5a;
// Must name the same keys as is_protected_connect_option: this list decides what is scrambled on
// storing, that function what is masked in the log, and a key added to one alone would be logged
// or stored in plain.
const char *const protected_keys[] = {"http_proxy", "http_proxy_password", "http_proxy_user"};

bool is_public_key_setting(const std::string &name)
{
    return name.compare(0, 4, "key_") != 0 || name == "key_cs" || name == "key_cs_latest";
}

struct options_place {
    xstd::StorageLocation location;
    std::string folder;
};

options_place place_of(const std::string &product)
{
    if (product.empty())
        return {xstd::system, "AutoTransport/Connect options"};
    return {xstd::user, product + "/Connect options"};
}

// Puts 4 random bytes before the value and 4 after it, then obscures the whole, so "abc" becomes
// an 11-byte block. unscramble cuts by the same layout, and the two must change together.
std::string scramble(const std::string &value)
{
    std::string block;
    xstd::crypto_random_bytes(block, 4, false);
    block += value;
    xstd::crypto_random_bytes(block, 4, false);
    const std::string scrambled = xstd::obscure_buf(block, scramble_key);
    return xstd::encode_base64(scrambled.data(), scrambled.size()).to_string();
}

// The value inside a stored block; false when it does not decode or holds
// no value byte.
bool unscramble(std::string text, std::string &value)
{
    try {
        xstd::decode_base64(text);
    } catch (const std::exception &) {
        return false;
    }
    const std::string block = xstd::obscure_buf(text, scramble_key);
    // Nine bytes is the least that can hold a value: 4 in front, 1 of value, 4 behind. An 11-byte
    // block yields the 3 bytes from offset 4.
    if (block.size() < 9)
        return false;
    value = block.substr(4, block.size() - 8);
    return true;
}

} // namespace

connection_def::connection_def(xstd::StorageLocation location_) : location(location_)
{
    // A derived class's override cannot run during construction, and the qualified name makes that
    // plain. With no options given, the name falls back to "tmp" and nothing is written to the
    // store.
    connection_def::init({});
}

connection_def::connection_def(const std::string &grid_id, const std::string &grid_conf_,
                               const std::string &cp_protocol, xstd::StorageLocation location_)
    : location(location_)
{
    connection_def::init({{"grid_id", grid_id}, {"grid_conf", grid_conf_}, {"cp_protocol", cp_protocol}});
}

connection_def::~connection_def() = default;

void connection_def::init(const std::map<std::string, std::string> &options)
{
    auto option = [&](const char *key) {
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    };
    // The name has to be settled before the loop below, whose reads and writes go through
    // get_grid_conf.
    grid_conf = option("grid_conf");
    fix_reg_conf(grid_conf);
    if (location == xstd::user) {
        user_conf = option("user_conf");
        fix_reg_conf(user_conf);
    }
    for (const char *key : {"grid_id", "cp_protocol"}) {
        const std::string given = option(key);
        if (!given.empty() && get_grid_setting(key).empty())
            set_grid_setting(key, given);
    }
}

std::string connection_def::get_address()
{
    return get_grid_setting("address");
}

std::string connection_def::get_grid_conf() const
{
    if (grid_conf.empty())
        throw exception::function("get_grid_conf");
    return "Grid\\" + grid_conf;
}

std::string connection_def::get_user_conf() const
{
    if (user_conf.empty() || location != xstd::user)
        throw exception::function("get_user_conf");
    return get_grid_conf() + "\\Users\\" + user_conf;
}

std::string connection_def::get_grid_setting(const std::string &name) const
{
    return xstd::get_config_string_ex(location, get_grid_conf() + "\\" + name);
}

bool connection_def::read_grid_setting(const std::string &name, std::string &value, std::string *reason) const
{
    return xstd::read_config_string_ex(location, get_grid_conf() + "\\" + name, value, reason);
}

void connection_def::set_grid_setting(const std::string &name, const std::string &value)
{
    const std::string key = get_grid_conf() + "\\" + name;
    if (is_public_key_setting(name))
        xstd::set_config_string_ex(location, key, value, xstd::file);
    else
        xstd::set_config_secret_ex(location, key, value);
}

std::string connection_def::get_grid_id() const
{
    return get_grid_setting("grid_id");
}

std::string connection_def::get_user() const
{
    return xstd::get_config_string_ex(location, get_user_conf() + "\\username");
}

bool connection_def::exists() const
{
    return xstd::exists_config_storage(location, get_grid_conf() + "\\");
}

// Separators such as "/" and "\" turn into blanks, so the result stays a single path component,
// and different inputs may share one: "a/b" and "a b" both give "a b". The input "..my  grid .eu/"
// becomes "..my grid.eu " in the loop and is then trimmed to "my grid.eu".
void connection_def::fix_reg_conf(std::string &name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.';
        // One blank for a run of them, and none in front of a dot: the same
        // text that replacing pairs until none remain gives.
        if (!keep) {
            if (out.empty() || out.back() != ' ')
                out += ' ';
        } else if (c == '.') {
            while (!out.empty() && out.back() == ' ')
                out.pop_back();
            out += c;
        } else {
            out += c;
        }
    }
    size_t first = out.find_first_not_of(". ");
    if (first == std::string::npos)
        out.clear();
    else
        out = out.substr(first, out.find_last_not_of(". ") - first + 1);
    name = out.empty() ? std::string("tmp") : out;
}

void import_connect_options(std::map<std::string, std::string> &options, const std::string &product)
{
    try {
        const options_place place = place_of(product);
        std::map<std::string, std::string> work;
        xstd::list_config_values_ex(place.location, place.folder, work);
        if (!work.empty())
            options_log().fmt_verbose("importing %1% options for product [%2%]", work.size(), product);

        for (const char *key : protected_keys) {
            auto stored = work.find(std::string(key) + "_io1");
            if (stored == work.end())
                continue;
            // Copied because the erase below destroys the entry. Erasing comes before the tests so
            // that the suffixed key is not merged as an option of its own.
            const std::string scrambled = stored->second;
            work.erase(stored);
            if (options.count(key) || scrambled.empty())
                continue;
            // The scrambled form wins over a plain entry of the same key even when it fails to
            // decode; the option is then left out altogether. An empty scrambled value does not
            // get this far and leaves the plain entry in place.
            work.erase(key);
            std::string value;
            if (unscramble(scrambled, value))
                work[key] = value;
        }

        for (const auto &[key, value] : work) {
            const std::string shown = shown_connect_option(key, value);
            auto given = options.find(key);
            if (given != options.end())
                options_log().fmt_verbose(" .. ignoring [%1%]=[%2%], using specified: [%3%]", key, shown,
                                          shown_connect_option(key, given->second));
            else if (value.empty())
                options_log().fmt_verbose(" .. ignoring [%1%]=[%2%]", key, shown);
            else {
                options[key] = value;
                options_log().fmt_verbose(" .. using [%1%]=[%2%]", key, shown);
            }
        }
    } catch (...) {
        // Stored options are a convenience: whatever could not be merged is
        // left out, and the caller goes on with what it has.
    }
}

void store_connect_options(const std::map<std::string, std::string> &options, const std::string &product)
{
    std::map<std::string, std::string> copy = options;
    for (const char *key : protected_keys) {
        auto it = copy.find(key);
        if (it == copy.end())
            continue;
        if (!it->second.empty())
            copy[std::string(key) + "_io1"] = scramble(it->second);
        // Removes the plain form whether or not a scrambled one was added, so an empty protected
        // value leaves nothing to store.
        copy.erase(key);
    }
    const options_place place = place_of(product);
    // The new set is written beside the stored one and then takes its place
    // in one step: a failure or a crash half-way leaves the stored set whole.
    std::string random;
    // The random suffix keeps two stores running at once from writing into the same staging
    // folder.
    xstd::crypto_random_bytes(random, 6, false);
    const std::string staging = place.folder + " new " + xstd::hexcode(random);
    bool any = false;
    try {
        for (const auto &[key, value] : copy) {
            if (value.empty())
                continue;
            const std::string name = staging + "/" + key;
            // The length test comes first because size() - 4 would wrap on shorter keys and make
            // compare throw.
            const bool scrambled = key.size() > 4 && key.compare(key.size() - 4, 4, "_io1") == 0;
            if (scrambled && (place.location == xstd::user || key == "http_proxy_password_io1"))
                xstd::set_config_secret_ex(place.location, name, value);
            else
                xstd::set_config_string_ex(place.location, name, value, xstd::file);
            any = true;
        }
    } catch (...) {
        xstd::delete_config_storage(place.location, staging);
        throw;
    }
    if (!any) {
        // Nothing was staged, so there is no folder to swap in; an empty set is stored by deleting
        // the old one.
        xstd::delete_config_storage(place.location, place.folder);
        return;
    }
    if (!xstd::replace_config_storage(place.location, staging, place.folder)) {
        // A failed swap removes the staged copy and reaches the caller as an exception, unlike
        // import, which swallows its failures.
        xstd::delete_config_storage(place.location, staging);
        throw mirn::exception::system_error("store_connect_options", "rename");
    }
}

} // namespace mirn
