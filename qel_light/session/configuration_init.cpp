#include "configuration_init.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/json_dom.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/util_sock.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <mirn-rpt/relay/connection_def.h>

#include <set>
#include <utility>

namespace qel_light {

const char *const light_version = "4.4.0";
const char *const light_agent = "Qel-Ondurix/4.4.1823.32 (Mac; x64)";
const char *const plugin_interface_all = "121-126";
const char *const light_product = "Qel Light";
const std::vector<std::string> product_names = {"Qel Light", "Qel Ondurix", "API"};

namespace {

flag::item flag_clean_cmdline_file("2018-09-07 clean one-off commands out of the command-line file", false);
flag::item flag_clean_check_user("2018-11-20 clean the check-user option out of the command-line file", false);

const mirn::errlog g_configuration("configuration");
const mirn::errlog g_append_options("append_options");
const mirn::errlog g_read_cmdline_file("read_cmdline_file");

const char *const k_connect = "app_on.load.connect";

bool is_event(const std::string &event)
{
    return event == "load" || event == "join" || event == "connect" || event == "disconnect" || event == "close";
}

// A "name=value&..." text as a log line may show it: the protected proxy
// options' values are replaced, every other pair stays as written.
std::string shown_option_text(const std::string &text)
{
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            std::string key = urldecode(pair.substr(0, eq), true);
            if (mirn::is_protected_connect_option(key))
                pair = pair.substr(0, eq + 1) + mirn::shown_connect_option(key, std::string());
        }
        if (start)
            out += '&';
        out += pair;
        start = end + 1;
    }
    return out;
}

// The query text of a map for a log line, protected values replaced.
std::string shown_params(const std::map<std::string, std::string> &params)
{
    std::string out;
    for (const auto &[key, value] : params) {
        if (key.empty())
            continue;
        if (!out.empty())
            out += '&';
        out += urlencode(key, urlencode_strict, true) + "=";
        out += mirn::is_protected_connect_option(key) ? mirn::shown_connect_option(key, value)
                                                      : urlencode(value, urlencode_strict, true);
    }
    return out;
}

std::string checked_arguments_text(const std::vector<std::string> &args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += ' ';
        if (i > 0 && (args[i - 1] == "--password" || args[i - 1] == "--web-login" || args[i - 1] == "--connect"))
            out += "***";
        else if (i > 0 && args[i - 1] == "--conn-options")
            out += shown_option_text(args[i]);
        else if (i > 0 && starts_with(args[i - 1], "--on-")) {
            // An event option's parameters may name connect options too.
            size_t question = args[i].find('?');
            out += question == std::string::npos
                       ? shown_option_text(args[i])
                       : args[i].substr(0, question + 1) + shown_option_text(args[i].substr(question + 1));
        }
        else
            out += args[i];
    }
    return out;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

} // namespace

bool get_arg_value(const std::vector<std::string> &args, const std::string &name, size_t &index, bool want_value)
{
    if (index >= args.size() || args[index] != name)
        return false;
    if (!want_value)
        return true;
    if (index + 1 >= args.size())
        return false;
    ++index;
    return true;
}

configuration_init::configuration_init(configuration_ref view) : m_view(std::move(view)) { init(); }

void configuration_init::init()
{
    if (!m_view->get("platform_info.platform").empty())
        return;
    const string_map facts = {
        {"platform", mirn::platform()},
        {"flavor", mirn::os_flavor()},
        {"os_version", mirn::os_version()},
        {"os_arch", mirn::os_arch()},
        {"product", light_product},
        {"version", light_version},
        {"agent", light_agent},
        {"mac_address", joined(mirn::get_nifs_hw())},
        {"plugin_interface", plugin_interface_all},
    };
    m_view->set_map("platform_info", facts);
    for (const auto &[name, value] : facts)
        g_configuration.log(0, mirn::format("  %1% : %2%", name, value));
}

void configuration_init::read_cmdline(const std::vector<std::string> &args, bool nested)
{
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--cmd") {
            m_view->set("app_args[]", args[i]);
            continue;
        }
        if (i + 1 < args.size()) {
            ++i;
            if (!nested)
                read_cmdline_file(args[i], true, nullptr);
        }
    }

    for (size_t i = 0; i < args.size(); ++i) {
        if (starts_with(args[i], "--on-")) {
            if (i + 1 >= args.size())
                break;
            const std::string event = args[i].substr(5);
            ++i;
            if (is_event(event))
                append_options(event, args[i]);
            continue;
        }
        if (get_arg_value(args, "--open-at-end", i, true))
            append_options("disconnect", "main?open_url=" + urlencode(args[i], urlencode_strict, true));
    }
}

void configuration_init::read_cmdline(const std::string &text, bool nested, std::vector<std::string> *out)
{
    std::vector<std::string> args;
    mirn::parse_cmdline(text, args, true);
    read_cmdline(args, nested);
    if (out)
        *out = args;
}

bool configuration_init::read_cmdline_file(const std::string &path, bool nested, std::vector<std::string> *out)
{
    std::string text;
    try {
        mirn::get_file(text, path);
    } catch (...) {
        text.clear();
    }
    if (flag_clean_cmdline_file.enabled()) {
        std::vector<std::pair<std::string, std::string>> rewrites = {
            {"--setup", "--s-tup"},
            {"/VERYSILENT", "/V-SILENT"},
            {"--resume-session", "--r-sume-session"},
            {"--connect-options", "--co-nect-options"},
            {"--connect", "--c-nnect"},
            {"--co-nect-options", "--connect-options"},
        };
        if (flag_clean_check_user.enabled())
            rewrites.emplace_back("--check-user", "--c-eck-user");
        std::string cleaned = text;
        replace_all(cleaned, rewrites, 1000);
        if (cleaned != text) {
            g_read_cmdline_file.log(0, mirn::format("cleaning %1%", path));
            try {
                mirn::put_file(path, cleaned);
            } catch (...) {
                // The arguments below are read from the text as it was.
            }
        }
    }
    if (text.empty())
        return false;
    read_cmdline(text, nested, out);
    return true;
}

void configuration_init::check_cmdline(std::vector<std::string> *out)
{
    const std::vector<std::string> args = m_view->get_vector("app_args");
    g_configuration.log(0, mirn::format("checking %1% cmdline arguments: \"%2%\"", args.size(),
                                        checked_arguments_text(args)));
    const std::pair<const char *, const char *> simple[] = {
        {"--session-message", "options.session-message"},
        {"--proxy-notification", "options.proxy-notification"},
    };
    const std::pair<const char *, const char *> after_address[] = {
        {"--proxy-address-hint", "app_on.load.connect.hint"},
        {"--httpt-port", "app_on.load.connect.httpt_port"},
    };
    const std::pair<const char *, const char *> last[] = {
        {"--force-transport", "app_on.load.connect.force"},
        {"--username", "auth.username"},
        {"--password", "auth.password"},
        {"--web-login", "auth.weblogin"},
    };
    auto apply_first = [&](size_t &i, const auto &table) {
        for (const auto &[option, key] : table)
            if (get_arg_value(args, option, i, true)) {
                m_view->set(key, args[i]);
                return true;
            }
        return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        if (get_arg_value(args, "--output-file", i, true)) {
            m_view->set("options.code-output-file", args[i]);
        } else if (get_arg_value(args, "--auto-close", i, false)) {
            m_view->set("options.auto_close", "true");
        } else if (apply_first(i, simple)) {
        } else if (get_arg_value(args, "--proxy-address", i, true)) {
            m_view->set("app_on.load.connect.connect", args[i]);
            m_view->set("app_on.load.connect.original", args[i]);
        } else if (apply_first(i, after_address)) {
        } else if (get_arg_value(args, "--conn-options", i, true)) {
            try {
                m_view->append(k_connect, cgi_parse_param(args[i], '&', '='));
            } catch (const mirn::exception &) {
                g_configuration.log(0, "invalid --conn-options");
            }
        } else {
            apply_first(i, last);
        }
    }
    if (out)
        *out = args;
}

void configuration_init::append_options(const std::string &event, const std::string &value)
{
    try {
        std::string app = "main";
        std::string text = value;
        if (value.find('?') != std::string::npos) {
            std::string fragment;
            cgi_parse_path_param(value, &app, &text, &fragment, true);
        }
        string_map params = cgi_parse_param(text, '&', '=');
        if (event == "load" && app == "main") {
            string_map customization;
            for (const char *name : {"disable_signup", "disable_forgot_password", "disable_dashboard",
                                     "disable_computers", "disable_grid_selector"}) {
                auto at = params.find(name);
                if (at != params.end()) {
                    customization.insert(*at);
                    params.erase(at);
                }
            }
            if (!customization.empty())
                append_options("load", "customization", customization);
        }
        if (!params.empty())
            append_options(event, app, params);
    } catch (...) {
        // An option that cannot be parsed is skipped.
    }
}

void configuration_init::append_options(const std::string &event, const std::string &app, const string_map &params)
{
    g_append_options.log(0, mirn::format("%1%.%2%: %3%", event, app, shown_params(params)));
    m_view->append("app_on." + event + "." + app, params);
    m_view->set("app_run." + app, "true");
}

void configuration_init::set(const std::string &key, const std::string &value) { m_view->set(key, value); }

bool configuration_init::grid_connect_params(const std::string &grid_conf, const std::string &product,
                                             string_map &out)
{
    // Built without a grid id or protocol, the definition writes nothing.
    mirn::connection_def def(std::string(), grid_conf, std::string(), xstd::user);
    if (!def.exists()) {
        def.location = xstd::system;
        if (!def.exists())
            return false;
    }
    configuration_ref config = configuration_simple("config");
    out = config->get_map(k_connect);

    std::string source;
    std::string address = out.count("connect") ? out["connect"] : std::string();
    if (!address.empty())
        source = ".";
    if (out.count("connect") && product != light_product)
        out.erase("hint");
    if (address.empty() && !grid_conf.empty()) {
        address = config->get("grids." + urlencode(grid_conf, urlencode_strict, true) + ".address");
        if (!address.empty())
            source = ".";
    }

    std::string ports;
    for (;;) {
        if (address.empty() && !product.empty()) {
            address = def.get_grid_setting(product + "::address");
            if (!address.empty())
                source = product;
        }
        for (const std::string &name : product_names) {
            if (!address.empty())
                break;
            if (name == product)
                continue;
            address = def.get_grid_setting(name + "::address");
            if (!address.empty())
                source = name;
        }
        for (const std::string &name : product_names) {
            if (!ports.empty())
                break;
            ports = def.get_grid_setting(name + "::ports");
        }
        if (!address.empty())
            break;
        if (def.location == xstd::system)
            throw mirn::exception::function("grid_connect_params");
        def.location = xstd::system;
    }

    out["connect"] = address;
    if (!out.count("httpt_port") && !ports.empty())
        out["httpt_port"] = ports;
    polish_connect_options(out);
    if (source != product)
        out["query_address"] = product;
    return true;
}

void configuration_init::polish_connect_options(string_map &options)
{
    std::string &ports_text = options["httpt_port"];
    trim(&ports_text);
    if (ports_text.empty())
        ports_text = "7615,443,80";
    std::vector<std::string> ports;
    tokenize(&ports, ports_text, ";, ");
    const std::set<std::string> set(ports.begin(), ports.end());
    if (set.count("80"))
        options["http"] = "1";
    else
        options.erase("http");
    if (set.count("443"))
        options["https"] = "1";
    else
        options.erase("https");
    auto connect = options.find("connect");
    options["original"] = connect == options.end() ? std::string() : connect->second;
}

} // namespace qel_light
