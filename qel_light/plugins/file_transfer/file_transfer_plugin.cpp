#include "file_transfer_plugin.h"

#include "ft_protocol.h"
#include "ft_session.h"
#include "ft_transfer.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/common/builtin_frame.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>

#include <thread>

namespace ft {

using element = qeljson::element;
using string_map = std::map<std::string, std::string>;

uint64_t transfer_session::receive_limit()
{
    return xstd::get_config_count_ex(xstd::system, receive_max_key, default_receive_max);
}

uint64_t transfer_session::held_limit()
{
    return xstd::get_config_count_ex(xstd::system, held_max_key, default_held_max);
}

namespace {

const mirn::errlog g_main_log("ft_main");
const mirn::errlog g_start_log("ft_start");
const mirn::errlog g_ft_log("file_transfer");

void take_text(void *user, void *handle)
{
    if (handle)
        *static_cast<std::string *>(user) = mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string();
}

std::string translated(const std::string &text)
{
    std::string out = text;
    if (!plugin_abi::g_init_ifc || plugin_abi::g_init_ifc->translate(text.c_str(), "file_transfer", 0, &take_text, &out) != 0)
        return text;
    return out;
}

bool setting_is_true(const plugin::state &root, const std::string &key)
{
    try {
        element v = root.state_settings_get(key);
        if (v.is_null() && plugin_abi::g_init_ifc)
            v = plugin::state(plugin_abi::g_init_ifc->get_root_state()).state_settings_get(key);
        if (v.is_null())
            return true; // the features' default
        if (const std::string *s = v.string_value())
            return *s == "true";
        if (const long long *n = v.number_value())
            return *n != 0;
    } catch (...) {
    }
    return true;
}

} // namespace

transfer_session::transfer_session(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *socket)
    : m_program(program), m_socket(socket)
{
    const std::string empty, node = "file_transfer";
    root = plugin::state(program->get_state(xapi_in<std::string>::from(&empty)));
    state = plugin::state(program->get_state(xapi_in<std::string>::from(&node)));
    sending_disabled = !setting_is_true(root, "file_transfer.send");
    receiving_disabled = !setting_is_true(root, "file_transfer.recv");
}

transfer_session::~transfer_session() = default;

void transfer_session::trans_add(const mirn::refc_obj<transfer_impl> &t)
{
    mirn::rec_lock l(m_lock);
    m_registry[t->key()] = t;
    m_all.push_back(t);
}

mirn::refc_obj<transfer_impl> transfer_session::trans_get(const std::string &key)
{
    mirn::rec_lock l(m_lock);
    auto it = m_registry.find(key);
    return it == m_registry.end() ? mirn::refc_obj<transfer_impl>() : it->second;
}

void transfer_session::trans_clear(const std::string &key, int64_t count)
{
    mirn::refc_obj<transfer_impl> gone;
    mirn::rec_lock l(m_lock);
    auto it = m_registry.find(key);
    if (it == m_registry.end())
        return;
    gone = std::move(it->second);
    m_registry.erase(it);
    if (count > 0)
        m_late[key] = count;
}

bool transfer_session::take_late(const std::string &key)
{
    mirn::rec_lock l(m_lock);
    auto it = m_late.find(key);
    if (it == m_late.end())
        return false;
    if (--it->second <= 0)
        m_late.erase(it);
    return true;
}

int transfer_session::receiving_count()
{
    mirn::rec_lock l(m_lock);
    int n = 0;
    for (const auto &[k, t] : m_registry)
        if (k.compare(0, 5, "recv_") == 0)
            ++n;
    return n;
}

void transfer_session::send_sock(const mirn::netbuf &m)
{
    mirn_abi::refc_obj<plugin_abi::socket_trans> s;
    {
        mirn::rec_lock l(m_lock);
        s = m_socket;
    }
    if (!s)
        return;
    try {
        mirn::netbuf copy = m;
        s->send(xapi_in<mirn::netbuf>::from(&copy));
    } catch (...) {
    }
}

void transfer_session::release()
{
    std::vector<mirn::refc_obj<transfer_impl>> all;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program;
    mirn_abi::refc_obj<plugin_abi::socket_trans> socket;
    {
        mirn::rec_lock l(m_lock);
        m_released = true;
        program = std::move(m_program);
        socket = std::move(m_socket);
        all.swap(m_all);
    }
    for (auto &t : all)
        t->shutdown();
}

bool transfer_session::released()
{
    mirn::rec_lock l(m_lock);
    return m_released;
}

mirn_abi::refc_obj<plugin_abi::session_program_ifc> transfer_session::program()
{
    mirn::rec_lock l(m_lock);
    return m_program;
}

element transfer_session::ask(const std::string &name, const string_map &argument)
{
    try {
        return state.state_callback_sync(name, argument);
    } catch (...) {
        return element();
    }
}

void transfer_session::chat_append(const string_map &line)
{
    if (auto p = program()) {
        try {
            p->chat_append(xapi_in<string_map>::from(&line));
        } catch (...) {
        }
    }
}

void transfer_session::chat_line_status(const std::string &text)
{
    if (auto p = program()) {
        try {
            p->chat_line_status(text);
        } catch (...) {
        }
    }
}

void received(const mirn::refc_obj<transfer_session> &s, const mirn::netbuf &message)
{
    const ft_impl::transfer_frame f = ft_impl::pop_frame(message);
    auto unknown = [&](long code) {
        g_main_log.log(0, mirn::format("unknown msg %1%(%2%) on %3%", f.type, code, f.id.substr(0, 80)));
        s->send_sock(ft_impl::ack_message(f.id, ft_impl::code_invalid));
    };
    if (!ft_impl::valid_identifier(f.id)) {
        // Late and unknown acknowledgements with such an identifier are
        // dropped like any other; everything else is refused.
        if (f.type == ft_impl::msg_ack)
            return;
        unknown(-1);
        return;
    }
    if (f.type == ft_impl::msg_start) {
        if (s->receiving_disabled) {
            g_main_log.log(0, mirn::format("file transfer is disabled %1%", f.id));
            s->send_sock(ft_impl::ack_message(f.id, ft_impl::code_disabled));
            return;
        }
        if (s->trans_get("recv_" + f.id)) {
            unknown(-1);
            return;
        }
        if (uint64_t(s->receiving_count()) >= transfer_session::receive_limit()) {
            g_main_log.log(0, mirn::format("too many receiving transfers, refusing %1%", f.id));
            s->send_sock(ft_impl::ack_message(f.id, ft_impl::code_allfull));
            return;
        }
        mirn::netbuf rest = f.rest;
        unsigned long long total = 0;
        bool syncing = false;
        mirn_packet<unsigned long long>::pop(rest, total);
        if (!rest.empty())
            mirn_packet<bool>::pop(rest, syncing);
        mirn::refc_obj<ft_impl::transfer_impl> t(new ft_impl::transfer_impl(s, ++ft_impl::transfer_impl::staticID));
        t->set_estimated_total(total);
        t->init(false, syncing, f.id);
        s->trans_add(mirn::refc_obj<transfer_impl>(t.raw()));
        t->initialize_receive();
        return;
    }
    long code = -1;
    if (f.type == ft_impl::msg_ack) {
        mirn::netbuf peek = f.rest;
        try {
            mirn_packet<long>::pop(peek, code);
        } catch (...) {
        }
    }
    mirn::refc_obj<transfer_impl> t;
    if (f.type == ft_impl::msg_ack || f.type == ft_impl::msg_option) {
        t = s->trans_get("send_" + f.id);
        if (!t)
            t = s->trans_get("recv_" + f.id);
    } else if (f.type == ft_impl::msg_file || f.type == ft_impl::msg_data || f.type == ft_impl::msg_md5) {
        t = s->trans_get("recv_" + f.id);
    }
    if (t) {
        t->received(f.type, f.rest);
        return;
    }
    if (f.type == ft_impl::msg_ack) {
        const bool late = s->take_late("send_" + f.id);
        if (code == ft_impl::code_invalid || (code == ft_impl::code_ok && late))
            return;
    }
    unknown(code);
}

void received_command(const mirn::refc_obj<transfer_session> &s, const mirn::netbuf &message)
{
    const ft_impl::command_frame c = ft_impl::pop_command(message);
    g_main_log.log(0, mirn::format("command %1%", c.command));
    if (c.command != "ioctl")
        return;
    g_main_log.log(0, mirn::format("ioctl %1%", c.name));
    if (c.name == "zip_on")
        s->compression = true;
    else if (c.name == "zip_off")
        s->compression = false;
    else if (c.name == "can_show_send_dialog")
        s->can_show_send_dialog = true;
    else if (c.name == "use_options")
        s->options = true;
    else if (c.name == "pre_shutdown")
        s->pre_shutdown = true;
    else if (c.name == "show_send_dialog")
        transfer_start(s, file_transfer_list{true, false, {}});
}

void run_start(const mirn::refc_obj<transfer_session> &s, file_transfer_list list)
{
    if (list.ask) {
        const element answer = s->ask("select_file_multi", {{"type", "file_multi"},
                                                            {"title", translated("[]Select files to transfer")},
                                                            {"checkbox_text", translated("[]Try to synchronize")}});
        if (const element::object_t *o = answer.object_value()) {
            auto it = o->find("checkbox");
            list.syncing = it != o->end() && it->second.string_value() && *it->second.string_value() == "true";
            for (const auto &[k, v] : *o)
                if (!k.empty() && k[0] == '_' && v.string_value())
                    list.paths.push_back(*v.string_value());
        }
    }
    if (list.paths.empty()) {
        g_main_log.log(0, "no files specified - no file transfer");
        return;
    }
    mirn::refc_obj<ft_impl::transfer_impl> t(new ft_impl::transfer_impl(s, ++ft_impl::transfer_impl::staticID));
    t->init(true, list.syncing, std::string());
    std::string names;
    int added = 0;
    for (const std::string &path : list.paths) {
        try {
            const std::string abs = mirn::expand_filename(path);
            t->AddFile(abs);
            ++added;
            if (names.size() <= 32767) {
                names += names.empty() ? " " : ", ";
                names += mirn::basename(abs);
            }
        } catch (const mirn::exception &e) {
            g_main_log.log(0, mirn::format("faile to add files: %1%", e.description()));
        }
    }
    g_main_log.log(0, mirn::format("have %1% items, %2% commands, estimated size: %3%", added, t->item_count(),
                                   t->estimated_total()));
    if (added == 0)
        return;
    try {
        // The names go into a markup line: shown as their characters.
        s->chat_append({{"text", list.syncing
                                     ? "[output=html]starting File Synchronization:<_arg _T=\"file_list\">%1</_arg>"
                                     : "[output=html]starting File Transfer:<_arg _T=\"file_list\">%1</_arg>"},
                        {"%1", escape_html(names)},
                        {"translate", "true"}});
        g_main_log.log(0, mirn::format("file list %1%", names.substr(0, 1024)));
        s->trans_add(mirn::refc_obj<transfer_impl>(t.raw()));
        t->initialize_receive();
    } catch (...) {
        g_main_log.log(0, mirn::format("failed to initialize file transfer for file list %1%", names.substr(0, 1024)));
    }
}

void transfer_start(const mirn::refc_obj<transfer_session> &s, const file_transfer_list &list)
{
    if (s->sending_disabled) {
        g_ft_log.log(0, "send disabled");
        element arg;
        arg["text"].make_string() = translated("[]File transfer is disabled.");
        arg["title"].make_string() = translated("[]File transfer");
        try {
            s->root.state_callback_invoke("message.async", arg, true);
        } catch (...) {
        }
        return;
    }
    if (!list.ask && list.paths.empty()) {
        g_ft_log.log(0, "empty list");
        return;
    }
    try {
        std::thread([s, list] {
            try {
                run_start(s, list);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        g_ft_log.log(0, "cannot start the transfer thread");
    }
}

} // namespace ft

namespace plugin_file_transfer {

std::atomic<int32_t> g_socket_count{0};
std::atomic<int32_t> g_options_count{0};
std::atomic<int32_t> g_session_count{0};

namespace {

using element = qeljson::element;

flag::item flag_command_line("2017-12-11 fix file transfer command line arguments not working", false);

const mirn::errlog g_recv_log("ft_recv");
const mirn::errlog g_start_log("ft_start");

std::vector<std::string> paths_of(const element &value)
{
    std::vector<std::string> out;
    if (const element::array_t *a = value.array_value())
        for (const element &e : *a)
            if (const std::string *s = e.string_value())
                out.push_back(*s);
    return out;
}

class file_transfer_socket;

// Node callbacks on the caller's thread.
class options_state_callback final : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(const mirn::refc_obj<ft::transfer_session> &s)
        : plugin::state_callback_proxy(mirn::executor::immediate()), m_session(s)
    {
    }
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &name, const element &value) override
    {
        mirn::refc_obj<ft::transfer_session> s;
        {
            std::lock_guard<std::mutex> l(m_lock);
            s = m_session;
        }
        if (!s)
            return element();
        if (name == "send" || name == "sync") {
            ft::transfer_start(s, ft::file_transfer_list{false, name == "sync", paths_of(value)});
        } else if (name == "select") {
            ft::transfer_start(s, ft::file_transfer_list{true, false, {}});
        } else if (name == "request") {
            if (!s->can_show_send_dialog)
                throw mirn::exception("handle_callback");
            s->send_sock(ft_impl::command_message("show_send_dialog"));
        }
        element zero;
        zero.make_number() = 0;
        return zero;
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_session.reset();
    }

private:
    std::mutex m_lock;
    mirn::refc_obj<ft::transfer_session> m_session;
    builtin::counted<&g_options_count> m_count;
};

class file_transfer_socket final : public plugin_abi::socket_sink {
public:
    file_transfer_socket(plugin_abi::session_program_ifc *program, plugin_abi::socket_trans *t)
        : m_session(new ft::transfer_session(program, t))
    {
        m_options = mirn_abi::refc_obj<options_state_callback>(new options_state_callback(m_session));
        m_options->state_init(m_session->state.raw());
        for (const char *n : {"request", "send", "sync", "select"})
            m_options->state_callback_add(n);
    }
    ~file_transfer_socket() { closed(); }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override
    {
        mirn_abi::refc_obj<options_state_callback> options;
        {
            std::lock_guard<std::mutex> l(m_lock);
            options = std::move(m_options);
        }
        if (options) {
            options->state_callback_clear();
            options->drop();
        }
        if (auto s = session())
            s->release();
    }
    void opened() override
    {
        try {
            linked();
        } catch (...) {
        }
    }
    void nop() override {}
    void received(void *handle) override
    {
        auto s = session();
        if (!s || !handle)
            return;
        const mirn::netbuf message(xapi_in<mirn::netbuf>{handle});
        try {
            ft::received(s, message);
            return;
        } catch (const mirn::exception &e) {
            g_recv_log.log(0, mirn::format("not a transfer message: %1%", e.description()));
        } catch (...) {
        }
        try {
            ft::received_command(s, message);
        } catch (const mirn::exception &e) {
            g_recv_log.log(0, mirn::format("dropped a message: %1%", e.description()));
        } catch (...) {
        }
    }
    void command(void *) override {}

private:
    mirn::refc_obj<ft::transfer_session> session()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_session;
    }

    void linked()
    {
        auto s = session();
        if (!s)
            return;
        for (const char *c : {"zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"})
            s->send_sock(ft_impl::command_message(c));
        const bool fixed = flag_command_line.enabled();
        std::map<std::string, std::string> options;
        if (fixed)
            s->root.state_get("app_on.connect.file_transfer", options);
        else
            s->state.state_get("app_on.connect.file_tranfer", options);
        const std::string limit = options["limit"];
        if (limit == "send" || limit == "both")
            s->sending_disabled = true;
        if (limit == "both")
            s->receiving_disabled = true;
        std::string location = options["location"];
        if (!location.empty()) {
            g_start_log.log(0, "setting new drop location (cmd line)");
            if (location == "Desktop")
                location = builtin::desktop_folder();
            // No desktop folder: nothing to store (an empty path would
            // expand to the current folder).
            if (!location.empty()) {
                location = mirn::expand_filename(location);
                s->state.state_set(fixed ? "drop_location_utf8" : "file_transfer.drop_location_utf8", location);
            }
        }
        if (options.count("transfer") || options.count("sync")) {
            std::vector<std::string> paths;
            const std::string list = options["transfer"];
            size_t start = 0;
            while (start <= list.size() && !list.empty()) {
                const size_t semi = list.find(';', start);
                const std::string p = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                if (!p.empty())
                    paths.push_back(p);
                if (semi == std::string::npos)
                    break;
                start = semi + 1;
            }
            if (!paths.empty() && !s->sending_disabled) {
                g_start_log.log(0, "transfering files (cmd line)");
                ft::transfer_start(s, ft::file_transfer_list{false, options["sync"] == "true", paths});
            }
        }
    }

    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    mirn::refc_obj<ft::transfer_session> m_session;
    mirn_abi::refc_obj<options_state_callback> m_options;
    builtin::counted<&g_socket_count> m_count;
};

class file_transfer_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    explicit file_transfer_session(plugin_abi::session_program_ifc *program) : m_program(program) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 2; }
    void close() override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_program.reset();
    }
    int32_t start() override { return 10; }
    int32_t set_remote_version(int32_t level) override
    {
        m_level = level;
        return 1;
    }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> p;
        {
            std::lock_guard<std::mutex> l(m_lock);
            p = m_program;
        }
        if (!p || !t)
            return nullptr;
        try {
            return new file_transfer_socket(p.raw(), t);
        } catch (...) {
            return nullptr;
        }
    }
    void started() override {}

private:
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    std::atomic<int32_t> m_level{0};
    builtin::counted<&g_session_count> m_count;
};

} // namespace

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program)
{
    try {
        return program ? new file_transfer_session(program) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace plugin_file_transfer

void register_file_transfer_plugin()
{
    using namespace plugin_file_transfer;
    builtin::publish_counters({{"file_transfer_socket_count", &g_socket_count},
                               {"file_transfer_options_count", &g_options_count},
                               {"file_transfer_session_count", &g_session_count}});
    builtin::register_with_host("file_transfer", &make_session, &plugin_file_transfer::info_packet);
    builtin::publish_counters(
        {{"transfer_dialog_count", &ft::transfer_dialog_cntr}, {"transfer_impl_count", &ft::transfer_impl_cntr}});
    builtin::set_default("file_transfer.destination", builtin::desktop_folder());
}
