#include "pf_rules.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/url.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>

#include <cctype>

#include <map>

namespace plugin_port_forward {

flag::item flag_update_simple_connects("2018-09-10 update simple connects", false);
flag::item flag_use_transport_acks("2018-09-17 use transport acks", false);
flag::item flag_expose_active_tunnels("2018-09-28 expose active tunnels in state", false);
flag::item flag_fix_tunnel_hash_v2("2018-10-04 fix tunnel hash v2", false);
flag::item flag_fix_tunnel_hash_v3("2018-10-17 fix tunnel hash v3", false);
flag::item flag_schema_username("2018-10-17 add support for schema username", false);
flag::item flag_ssh_no_wait("2018-10-17 dont wait for process exit with ssh schema", false);
flag::item flag_default_ssh_schema("2018-10-17 set default ssh schema", false);
flag::item flag_listen_rule_on_accept("2018-09-10 check listen rule only when accepting new connection", false);

const char *const k_store_group = "Qel Light\\port_forward";
const char *const k_default_ssh_schema = "/usr/bin/open -W -n \"ssh://{USER}@localhost:{PORT}\"";

namespace {

using element = qeljson::element;

const mirn::errlog g_log("port_forward");

struct schema_template {
    const char *name;
    const char *json;
};
const schema_template k_templates[] = {
    {"ssh", R"({"remote":{"port":22,"addr":"localhost"},"local":{"execute":["ssh://localhost:{PORT}"]},)"
            R"("times":1,"watch_execute":0})"},
    {"rdp", R"({"remote":{"port":3389,"addr":"localhost"},"local":{"execute":["rdp://localhost:{PORT}"]}})"},
};

const char *const k_flag_keys[] = {"no_write", "stop_on_close", "watch_execute"};

element parse(const std::string &text)
{
    element e;
    element::parse_json(e, text.data(), text.size());
    return e;
}

const std::string *text_of(const element &e, const std::string &key)
{
    const element *v = e.c_get(key);
    return v ? v->string_value() : nullptr;
}

const long long *number_of(const element &e, const std::string &key)
{
    const element *v = e.c_get(key);
    return v ? v->number_value() : nullptr;
}

void drop(element &e, const std::string &key)
{
    if (e.c_get(key))
        e.reset(key);
}

std::string md5_hex(const std::string &text) { return xstd::hexcode(xstd::get_md5(text)); }

} // namespace

bool fp_port_addr::is_localhost(const std::string &text)
{
    return text == "localhost" ||
           (mirn::ip_address::is_ip(text) &&
            mirn::ip_address::is_network(text, mirn::ip_address::network_localhost));
}

bool valid_user_name(const std::string &user)
{
    if (user.empty() || user[0] == '-')
        return false;
    for (unsigned char c : user)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

element schema(const settings_reader &settings, const element &input)
{
    const bool users = flag_schema_username.enabled();
    std::string scheme, host, user, url_text;
    long long port = 0;
    mirn::url parsed;
    const bool has_url = text_of(input, "url") != nullptr;
    if (has_url) {
        parsed = mirn::url(*text_of(input, "url"));
        scheme = parsed.protocol;
        if (const std::string *s = text_of(input, "schema"); s && *s != scheme)
            throw mirn::exception("url does not match schema parameters");
        host = parsed.host;
        if (users) {
            const size_t at = host.find('@');
            if (at != std::string::npos) {
                user = host.substr(0, at);
                host = host.substr(at + 1);
            }
        }
        if (const std::string *s = text_of(input, "addr"); s && *s != host)
            throw mirn::exception("url does not match schema parameters");
        port = parsed.port;
        if (const long long *p = number_of(input, "port")) {
            if (port == 0)
                port = *p;
            else if (port != *p)
                throw mirn::exception("url does not match schema parameters");
        }
        if (users)
            if (const std::string *s = text_of(input, "user"); s && *s != user)
                throw mirn::exception("url does not match user parameters");
    } else {
        if (const std::string *s = text_of(input, "schema"))
            scheme = *s;
        if (const std::string *s = text_of(input, "addr"))
            host = *s;
        if (const long long *p = number_of(input, "port"))
            port = *p;
        if (const std::string *s = text_of(input, "user"); s && users)
            user = *s;
    }
    // The user reaches a program's arguments: never as an option.
    if (!user.empty() && !valid_user_name(user))
        throw mirn::exception("invalid user name");

    const schema_template *found = nullptr;
    for (const schema_template &t : k_templates)
        if (scheme == t.name)
            found = &t;
    if (!found)
        throw mirn::exception("unsupported schema");
    element r = parse(found->json);
    if (scheme == "ssh" && !flag_ssh_no_wait.enabled())
        drop(r, "watch_execute");

    if (!host.empty())
        r["remote.addr"].make_string() = host;
    else if (const std::string *s = text_of(r, "remote.addr"))
        host = *s;
    if (port != 0)
        r["remote.port"].make_number() = port;
    else if (const long long *p = number_of(r, "remote.port"))
        port = *p;

    if (users) {
        mirn::url rebuilt = has_url ? parsed : mirn::url();
        rebuilt.protocol = scheme;
        rebuilt.host = host;
        rebuilt.port = uint32_t(port);
        std::string text = rebuilt.as_string(urlencode_strict);
        if (!user.empty()) {
            const size_t slash = text.find("://");
            text.insert(slash == std::string::npos ? 0 : slash + 3, mirn::url::escape_host(user) + "@");
            r["user"].make_string() = user;
        }
        r["url"].make_string() = text;
    }
    if (const std::string *via = text_of(input, "via"); via && !via->empty())
        r["via"].make_string() = *via;

    const std::string command = settings ? settings("port_forward." + scheme + "_schema") : std::string();
    if (!command.empty()) {
        std::vector<std::string> args;
        mirn::parse_cmdline(command, args, false);
        element &list = r["local.execute"];
        list.make_array().clear();
        for (std::string arg : args) {
            if (users) {
                if (user.empty())
                    replace_all(arg, "{USER}@", "");
                replace_all(arg, "{USER}", user);
            }
            element a;
            a.make_string() = arg;
            list.make_array().push_back(a);
        }
    }
    for (const char *key : k_flag_keys)
        if (const long long *v = number_of(input, key); v && *v == 1)
            r[key].make_number() = 1;
    return r;
}

element hash_form(const element &rule)
{
    if (const element *u = rule.c_get("url")) {
        element f;
        f.make_object();
        f["url"] = *u;
        return f;
    }
    element f = rule;
    for (const char *key : {"no_write", "schema", "addr", "port", "listen_ports", "show_error", "hash", "via"})
        drop(f, key);
    return f;
}

std::string rule_hash(const element &rule)
{
    if (!flag_fix_tunnel_hash_v2.enabled()) {
        element whole = rule;
        if (flag_expose_active_tunnels.enabled()) {
            drop(whole, "name");
            drop(whole, "hash");
        }
        return md5_hex(whole.to_javascript());
    }
    element f = hash_form(rule);
    if (flag_fix_tunnel_hash_v3.enabled()) {
        drop(f, "name");
        drop(f, "hash");
    }
    return md5_hex(f.to_javascript());
}

std::string saved_prefix(const std::string &computer_id)
{
    if (computer_id.empty())
        return std::string();
    const std::string digest = md5_hex(computer_id);
    if (!flag_fix_tunnel_hash_v2.enabled())
        return "r_" + digest.substr(8) + "_";
    return "r_" + digest.substr(0, 8) + "_";
}

element list(const std::string &computer_id, const settings_reader &settings, bool with_ssh, bool with_rdp)
{
    element r;
    r.make_object();
    const bool v2 = flag_fix_tunnel_hash_v2.enabled();
    const std::string lead = flag_schema_username.enabled() && v2 ? "_" : "";
    struct entry {
        bool wanted;
        const char *url, *via, *name;
    };
    for (const entry &e : {entry{with_rdp, "rdp://localhost:3389", "RDP", "rdp_schema"},
                           entry{with_ssh, "ssh://localhost:22", "SSH", "ssh_schema"}}) {
        if (!e.wanted)
            continue;
        element in;
        in["url"].make_string() = e.url;
        in["via"].make_string() = e.via;
        in["no_write"].make_number() = 1;
        element rule = schema(settings, in);
        if (v2)
            rule["hash"].make_string() = rule_hash(rule);
        r[lead + e.name] = rule;
    }
    const std::string prefix = saved_prefix(computer_id);
    if (prefix.empty())
        return r;
    std::map<std::string, std::string> values;
    xstd::list_config_values_ex(xstd::user, k_store_group, values);
    for (const auto &[name, text] : values) {
        if (!starts_with(name, prefix))
            continue;
        try {
            element rule = parse(text);
            if (flag_expose_active_tunnels.enabled())
                rule["hash"].make_string() = rule_hash(rule);
            r[name] = rule;
        } catch (const std::exception &) {
            try {
                xstd::set_config_string_ex(xstd::user, std::string(k_store_group) + "\\" + name, "", xstd::file);
            } catch (const std::exception &) {
            }
        }
    }
    return r;
}

std::string save_rule(const std::string &computer_id, const element &rule)
{
    element f = hash_form(rule);
    if (const element::object_t *members = f.object_value(); members && members->size() == 1) {
        const std::string *u = text_of(f, "url");
        if (u && (*u == "rdp://localhost:3389" || *u == "ssh://localhost:22"))
            return std::string();
    }
    const std::string prefix = saved_prefix(computer_id);
    if (prefix.empty())
        return std::string();
    std::string hash;
    element stored = f;
    if (flag_fix_tunnel_hash_v2.enabled()) {
        hash = rule_hash(rule);
    } else {
        stored = rule;
        for (const char *key : {"listen_ports", "show_error", "no_write"})
            drop(stored, key);
        if (const element *u = rule.c_get("url")) {
            stored = element();
            stored["url"] = *u;
        }
        hash = rule_hash(rule);
    }
    const std::string name = prefix + (flag_fix_tunnel_hash_v2.enabled() ? hash.substr(0, 8) : hash);
    g_log.log(0, "saving rule for later use");
    try {
        xstd::set_config_string_ex(xstd::user, std::string(k_store_group) + "\\" + name, stored.to_javascript(),
                                   xstd::file);
    } catch (const std::exception &) {
        return std::string();
    }
    return name;
}

std::string computer_id(const std::function<std::string(const std::string &key)> &state_text)
{
    std::string id = state_text("jox_co_id");
    if (id.empty())
        id = state_text("sysinfo.simple.host");
    return id;
}

} // namespace plugin_port_forward
