#include "chat_plugin.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/common/builtin_frame.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/qelhtml.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <sys/random.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <codecvt>
#include <ctime>
#include <locale>

namespace plugin_chat {

std::atomic<int32_t> g_chat_common_count{0};
std::atomic<int32_t> g_chat_socket_count{0};
std::atomic<int32_t> g_chat_session_count{0};
std::atomic<int32_t> g_chat_options_count{0};

const char *const k_client_prefix = "<b><font color=ff8040>Client<font color=000000> : </b>";
const char *const k_desk_prefix = "<b><font color=007cC3>Desk<font color=000000> : </b>";

namespace {

using element = qeljson::element;
using mirn::netbuf;

const std::string k_bom = "\xEF\xBB\xBF";
std::atomic<size_t> g_line_limit{10000};
std::atomic<size_t> g_peer_line_limit{64 * 1024};

const mirn::errlog g_log("chat");
const mirn::errlog g_open_log("open chat");

bool starts_ignoring_case(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower((unsigned char)text[i]) != std::tolower((unsigned char)prefix[i]))
            return false;
    return true;
}

void remove_bom(std::string &text)
{
    if (text.compare(0, k_bom.size(), k_bom) == 0)
        text.erase(0, k_bom.size());
}

std::string value_of(const string_map &m, const std::string &key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

element object_of(const string_map &m)
{
    element e;
    e.make_object();
    for (const auto &[k, v] : m)
        e[k].make_string() = v;
    return e;
}

void take_text(void *user, void *handle)
{
    if (handle)
        *static_cast<std::string *>(user) = netbuf(xapi_in<netbuf>{handle}).to_string();
}

std::string translated(const std::string &text, const string_map &args)
{
    std::string out = text;
    if (!plugin_abi::g_init_ifc ||
        plugin_abi::g_init_ifc->translate_with_args(text.c_str(), "chat", plugin_abi::string_map_in::from(&args), 0,
                                                    &take_text, &out) != 0)
        return text;
    return out;
}

std::string utc_stamp(long long seconds)
{
    const time_t t = time_t(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf) + " +00:00";
}

std::string plain_text(const std::string &markup)
{
    std::wstring_convert<std::codecvt_utf8<wchar_t>> conv;
    try {
        return conv.to_bytes(mirn::qelhtml_as_guitext(conv.from_bytes(markup)));
    } catch (const std::range_error &) {
        // Not UTF-8: tags stripped byte by byte instead.
        std::wstring wide(markup.begin(), markup.end());
        const std::wstring out = mirn::qelhtml_as_guitext(wide);
        return std::string(out.begin(), out.end());
    }
}

// Writes the text to <dir>/chat_transcript.txt for this user only: a
// temporary name made 0600 without following links, then renamed over.
std::string write_transcript(const std::string &dir, const std::string &text)
{
    if (dir.empty())
        throw mirn::exception("no instance directory");
    const std::string target = dir + "/chat_transcript.txt";
    unsigned char nonce[8] = {};
    if (::getrandom(nonce, sizeof nonce, 0) != ssize_t(sizeof nonce))
        throw mirn::exception("no random name for the transcript");
    std::string suffix;
    for (unsigned char c : nonce) {
        static const char digits[] = "0123456789abcdef";
        suffix += digits[c >> 4];
        suffix += digits[c & 15];
    }
    const std::string temp = dir + "/.chat_transcript." + suffix + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw mirn::exception(mirn::format("cannot create the transcript: %1%", std::strerror(errno)));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ::close(fd);
            ::unlink(temp.c_str());
            throw mirn::exception("cannot write the transcript");
        }
        done += size_t(w);
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw mirn::exception("cannot place the transcript");
    }
    return target;
}

} // namespace

std::string prefix_for(const std::string &origin, const std::string &header)
{
    const bool client = origin == "client";
    if (header == "simple")
        return client ? "Client " : "Desk ";
    return client ? k_client_prefix : k_desk_prefix;
}

void read_prefix_back(string_map &record, const std::string &local_side)
{
    std::string &text = record["text"];
    if (!text.empty()) {
        if (starts_ignoring_case(text, k_client_prefix)) {
            text.erase(0, std::strlen(k_client_prefix));
            record["origin"] = "client";
        } else if (starts_ignoring_case(text, k_desk_prefix)) {
            text.erase(0, std::strlen(k_desk_prefix));
            record["origin"] = "desk";
        } else if (starts_ignoring_case(text, "Client ")) {
            text.erase(0, 7);
            record["header"] = "false";
            record["origin"] = "client";
        } else if (starts_ignoring_case(text, "Desk ")) {
            text.erase(0, 5);
            record["header"] = "false";
            record["origin"] = "desk";
        }
    }
    if (value_of(record, "remote").empty() && !value_of(record, "origin").empty())
        record["remote"] = value_of(record, "origin") != local_side ? "true" : "false";
}

string_map make_line(std::string text, const std::string &local_side)
{
    remove_bom(text);
    replace_all(text, "\r\n", "<br/>");
    replace_all(text, "\n", "<br/>");
    replace_all(text, "<br>", "<br/>");
    string_map record{{"text", text}};
    read_prefix_back(record, local_side);
    return record;
}

std::string escape_peer_text(const std::string &text)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t br = text.find("<br/>", at);
        out += escape_html(text.substr(at, br == std::string::npos ? std::string::npos : br - at));
        if (br == std::string::npos)
            return out;
        out += "<br/>";
        at = br + 5;
    }
}

std::string transcript_of(const element &lines)
{
    std::string out;
    const element::array_t *items = lines.array_value();
    if (!items)
        return out;
    for (const element &line : *items) {
        const element *all = line.c_get("text_all");
        if (!all)
            continue;
        std::string bytes;
        if (const netbuf *b = all->netbuf_value())
            bytes = b->to_string();
        else if (const std::string *s = all->string_value())
            bytes = *s;
        if (bytes.empty())
            continue;
        long long seconds = 0;
        if (const element *t = line.c_get("timestamp"); t && t->number_value())
            seconds = *t->number_value();
        out += "<cl/><br/><font size=\"89\" color=\"aaaaaa\">" + utc_stamp(seconds) + "<cl/> " + bytes;
    }
    return out;
}

void set_line_limit(size_t lines) { g_line_limit = std::max<size_t>(lines, 1); }
void set_peer_line_limit(size_t bytes) { g_peer_line_limit = bytes; }

namespace {

class chat_session;

// The internal base that carries the one reference count of the session
// object, and the operations the socket and option objects call.
class chat_common {
public:
    virtual ~chat_common() = default;
    virtual void handle_line(string_map record, bool local) = 0;
    virtual string_map make_line(const std::string &text) = 0;
    virtual void received(const netbuf &data) = 0;
    virtual element option(const std::string &name, const element &value) = 0;
    virtual void drop_channel() = 0;

    int32_t add_ref() { return m_refs.fetch_add(1) + 1; }
    int32_t release()
    {
        const int32_t left = m_refs.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<int32_t> m_refs{0};
    builtin::counted<&g_chat_common_count> m_count;
};

class chat_socket final : public plugin_abi::socket_sink, public mirn::refc_obj_class {
public:
    explicit chat_socket(chat_common *session) : m_session(session) { m_session->add_ref(); }
    ~chat_socket() override { drop(); }
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override
    {
        if (hold s = session()) {
            s->drop_channel();
            drop();
        }
    }
    void opened() override {}
    void nop() override {}
    void received(void *handle) override
    {
        if (hold s = session())
            s->received(netbuf(xapi_in<netbuf>{handle}));
    }
    void command(void *) override {}

private:
    // A counted hold on the session for one call.
    struct hold {
        explicit hold(chat_common *p) : s(p) {}
        hold(const hold &) = delete;
        hold &operator=(const hold &) = delete;
        chat_common *s;
        ~hold()
        {
            if (s)
                s->release();
        }
        chat_common *operator->() const { return s; }
        explicit operator bool() const { return s != nullptr; }
    };
    hold session()
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_session)
            m_session->add_ref();
        return hold(m_session);
    }
    void drop()
    {
        chat_common *s = nullptr;
        {
            std::lock_guard<std::mutex> l(m_lock);
            s = std::exchange(m_session, nullptr);
        }
        if (s)
            s->release();
    }
    std::mutex m_lock;
    chat_common *m_session;
    builtin::counted<&g_chat_socket_count> m_count;
};

// Answers the GUI's options on the caller's thread.
class options_state_callback final : public plugin::state_callback_proxy {
public:
    explicit options_state_callback(chat_common *session)
        : plugin::state_callback_proxy(mirn::executor::immediate()), m_session(session)
    {
        m_session->add_ref();
    }
    ~options_state_callback() override { drop_session(); }
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override
    {
        throw mirn::exception("handle_callback");
    }
    mirn::fut<element> handle_callback_ex(const std::string &name, const element &value) override
    {
        mirn::fut<element> f;
        chat_common *s = nullptr;
        {
            std::lock_guard<std::mutex> l(m_lock);
            s = m_session;
            if (s)
                s->add_ref();
        }
        if (!s) {
            f.set(element());
            return f;
        }
        try {
            f.set(s->option(name, value));
        } catch (const mirn::exception &e) {
            f.set_exception(e);
        } catch (...) {
            f.set_exception(mirn::exception("unhandled"));
        }
        s->release();
        return f;
    }
    void drop_session()
    {
        chat_common *s = nullptr;
        {
            std::lock_guard<std::mutex> l(m_lock);
            s = std::exchange(m_session, nullptr);
        }
        if (s)
            s->release();
    }

private:
    std::mutex m_lock;
    chat_common *m_session;
    builtin::counted<&g_chat_options_count> m_count;
};

class chat_session final : public plugin_abi::session_plugin_ifc_v2,
                           public plugin_abi::callback_ifc,
                           public chat_common {
public:
    explicit chat_session(plugin_abi::session_program_ifc *program) : m_program(program)
    {
        m_client = program->is_client() != 0;
        m_local = m_client ? "client" : "desk";
        m_state = plugin::state(program->get_state(xapi_in<std::string>::from(&k_node)));
        m_options = mirn_abi::refc_obj<options_state_callback>(new options_state_callback(this));
        m_options->state_init(m_state.raw());
        for (const char *name : {"send", "append", "transcript", "open"})
            m_options->state_callback_add(name);
        const std::string append = "chat.append";
        program->callback_manage(xapi_in<std::string>::from(&append), this, true);
    }

    int32_t AddRef() override { return add_ref(); }
    int32_t Release() override { return release(); }
    int32_t version() override { return 2; }

    void close() override
    {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> program;
        mirn_abi::refc_obj<options_state_callback> options;
        {
            mirn::rw_lock_w l(m_lock);
            program = std::move(m_program);
            options = std::move(m_options);
            m_closed = true;
        }
        if (program) {
            const std::string append = "chat.append";
            program->callback_manage(xapi_in<std::string>::from(&append), this, false);
        }
        if (options) {
            options->state_callback_clear();
            options->drop_session();
        }
        drop_channel();
    }
    int32_t start() override
    {
        if (auto p = program())
            p->connect_socket("chat", 2);
        return 0;
    }
    int32_t set_remote_version(int32_t) override { return 1; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        mirn_abi::refc_obj<plugin_abi::socket_trans> old;
        {
            mirn::rw_lock_w l(m_lock);
            old = std::move(m_channel);
            m_channel = mirn_abi::refc_obj<plugin_abi::socket_trans>(t);
        }
        return new chat_socket(this);
    }
    void started() override {}

    int32_t call(xapi_in<std::string> name, void *data) override
    {
        try {
            if (name.str() != "chat.append" || !data)
                return 0;
            netbuf b(xapi_in<netbuf>{data});
            string_map record;
            mirn_packet<string_map>::pop(b, record);
            handle_line(std::move(record), true);
        } catch (...) {
        }
        return 0;
    }

    string_map make_line(const std::string &text) override { return plugin_chat::make_line(text, m_local); }

    void received(const netbuf &data) override
    {
        if (size_t(data.size()) > g_peer_line_limit.load()) {
            g_log.log(0, mirn::format("dropped a peer line of %1% bytes", data.size()));
            return;
        }
        string_map record = make_line(data.to_string());
        // The peer's text goes into our markup: shown as its characters.
        record["text"] = escape_peer_text(record["text"]);
        record["remote"] = "true";
        record["origin"] = m_client ? "desk" : "client";
        handle_line(std::move(record), false);
    }

    void handle_line(string_map record, bool local) override
    {
        auto p = program();
        if (!p)
            return;
        remove_bom(record["text"]);
        const bool attached = record.count("chat_attach") != 0;
        if (attached) {
            record["remote"] = "true";
            read_prefix_back(record, m_local);
        }
        if (value_of(record, "remote").empty())
            record["remote"] = "false";
        if (value_of(record, "origin").empty())
            record["origin"] = m_local;
        const bool send = local && value_of(record, "send") != "false";
        if (value_of(record, "translate") == "true") {
            record.erase("translate");
            string_map args = record;
            for (const char *k : {"send", "text", "timestamp", "header"})
                args.erase(k);
            record["text"] = translated(record["text"], args);
        }
        const std::string shown = prefix_for(record["origin"], value_of(record, "header")) + record["text"];

        element stored = object_of(record);
        stored["timestamp"].make_number() = (long long)std::time(nullptr);
        stored["text_all"].make_netbuf() = netbuf::from_string(shown);
        store(stored);

        if (send) {
            mirn_abi::refc_obj<plugin_abi::socket_trans> channel;
            {
                mirn::rw_lock_r l(m_lock);
                channel = m_channel;
            }
            if (channel) {
                try {
                    netbuf out = netbuf::from_string(k_bom + shown);
                    channel->send(xapi_in<netbuf>::from(&out));
                } catch (...) {
                }
            }
        }
        try {
            netbuf rec = netbuf::from_string(shown);
            mirn_packet<std::string>::push(rec, record["origin"]);
            mirn_packet<std::string>::push(rec, std::string("chat"));
            mirn_packet<std::string>::push(rec, std::string("QelLight"));
            const std::string name = "rec.data";
            p->invoke_callback(xapi_in<std::string>::from(&name), rec.get_ptr());
        } catch (...) {
        }
        if (!attached) {
            try {
                netbuf live = netbuf::from_string(shown);
                const std::string name = "chat.live";
                p->invoke_callback(xapi_in<std::string>::from(&name), live.get_ptr());
            } catch (...) {
            }
        }
    }

    element option(const std::string &name, const element &value) override
    {
        if (name == "send") {
            const std::string *t = value.string_value();
            if (!t)
                throw mirn::exception("handle_callback_ex");
            handle_line(make_line(prefix_for(m_local, std::string()) + *t), true);
        } else if (name == "append") {
            const element::object_t *members = value.object_value();
            if (!members)
                throw mirn::exception("handle_callback_ex");
            string_map record;
            for (const auto &member : *members)
                if (const std::string *s = member.second.string_value())
                    record[member.first] = *s;
            handle_line(std::move(record), true);
        } else if (name == "transcript") {
            element out;
            out.make_string() = transcript();
            return out;
        } else if (name == "open") {
            open_transcript();
        }
        return element();
    }

    void drop_channel() override
    {
        mirn_abi::refc_obj<plugin_abi::socket_trans> old;
        mirn::rw_lock_w l(m_lock);
        old = std::move(m_channel);
    }

private:
    static inline const std::string k_node = "chat";

    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program()
    {
        mirn::rw_lock_r l(m_lock);
        return m_program;
    }

    std::string transcript()
    {
        element lines;
        m_state.state_get("lines", lines);
        return transcript_of(lines);
    }

    // Appends the line and keeps the newest ones within the limit.
    void store(const element &line)
    {
        std::lock_guard<std::mutex> l(m_store_lock);
        m_state.state_set("lines[]", line);
        const size_t limit = g_line_limit.load();
        // Looking at the line past the limit costs nothing like a copy of
        // them all; one line past it, the oldest goes alone.
        if (!m_state.state_exists("lines[" + std::to_string(limit) + "]"))
            return;
        if (!m_state.state_exists("lines[" + std::to_string(limit + 1) + "]") && m_state.state_del("lines[0]"))
            return;
        // Further past it (the limit was lowered): keep the newest.
        element lines;
        if (!m_state.state_get("lines", lines) || !lines.array_value())
            return;
        const element::array_t &items = *lines.array_value();
        if (items.size() <= limit)
            return;
        element kept;
        element::array_t &out = kept.make_array();
        out.assign(items.end() - ptrdiff_t(limit), items.end());
        m_state.state_set("lines", kept);
    }

    void open_transcript()
    {
        try {
            auto p = program();
            if (!p)
                return;
            std::string text = transcript();
            replace_all(text, "<br/>", "\n");
            std::string dir;
            p->get_instance(xapi_out<std::string>::from(&dir));
            const std::string path = write_transcript(dir, plain_text(text));
            mirn::generic_open(path);
        } catch (const mirn::exception &e) {
            g_open_log.log(0, mirn::format("failed %1%", e.description()));
        } catch (...) {
            g_open_log.log(0, "failed");
        }
    }

    mirn::rw_mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    bool m_client = false;
    std::string m_local;
    plugin::state m_state;
    mirn_abi::refc_obj<options_state_callback> m_options;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_channel;
    std::mutex m_store_lock;
    bool m_closed = false;
    builtin::counted<&g_chat_session_count> m_count;
};

} // namespace

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program)
{
    try {
        return program ? new chat_session(program) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace plugin_chat

void register_chat_plugin()
{
    using namespace plugin_chat;
    builtin::publish_counters({{"chat_common_count", &g_chat_common_count},
                               {"chat_socket_count", &g_chat_socket_count},
                               {"chat_session_count", &g_chat_session_count},
                               {"chat_options_count", &g_chat_options_count}});
    builtin::register_with_host("chat", &make_session, nullptr);
}
