#include "sysinfo_plugin.h"

#include "sysinfo_collector.h"
#include "sysinfo_messages.h"
#include "system_report.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/common/builtin_frame.h>

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/process.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>

namespace plugin_sysinfo {

std::atomic<int32_t> g_sysinfo_socket_count{0};
std::atomic<int32_t> g_sysinfo_session_count{0};

namespace {

using element = qeljson::element;
using mirn::netbuf;

const mirn::errlog g_log("system info");
std::mutex g_suffix_lock;
std::string g_fixed_suffix; // test seam, empty: random
const std::string k_node = "sysinfo";

// The levels of the poll scheme and their groups.
int32_t level_group(const std::string &level)
{
    if (level == "high")
        return 0;
    if (level == "medium")
        return 1;
    if (level == "low")
        return 2;
    throw mirn::exception(mirn::format("unknown tracking level %1%", level));
}

netbuf inflate(const netbuf &gzip)
{
    netbuf out;
    const uint64_t cap = inflate_cap();
    mirn::zlib_decompress z(true, cap);
    z.push(out, gzip);
    if (!z.ended())
        throw mirn::exception("gzip stream incomplete");
    if (uint64_t(out.size()) > cap)
        throw mirn::exception("inflated data above the cap");
    return out;
}

netbuf deflate(const std::string &bytes)
{
    netbuf out;
    mirn::zlib_compress z(true);
    z.push(out, bytes.data(), (unsigned long)bytes.size());
    z.finish(out);
    return out;
}

mode_t umask_mode()
{
    // Read without changing it: umask(2) alone would race other threads.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    return 022;
}

// Writes `bytes` to dir/name for this user: a temporary name made 0600
// without following links, given the user's umask mode and renamed over.
std::string write_received(const std::string &dir, const std::string &name, const netbuf &bytes)
{
    if (dir.empty())
        throw mirn::exception("no instance directory");
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw mirn::exception(mirn::format("cannot make the instance directory: %1%", std::strerror(errno)));
    std::string suffix;
    {
        std::lock_guard<std::mutex> l(g_suffix_lock);
        suffix = g_fixed_suffix;
    }
    if (suffix.empty()) {
        unsigned char nonce[8] = {};
        if (::getrandom(nonce, sizeof nonce, 0) != ssize_t(sizeof nonce))
            throw mirn::exception("no random name for a received file");
        for (unsigned char c : nonce) {
            static const char digits[] = "0123456789abcdef";
            suffix += digits[c >> 4];
            suffix += digits[c & 15];
        }
    }
    const std::string target = dir + "/" + name;
    const std::string temp = dir + "/." + name + "." + suffix + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw mirn::exception(mirn::format("cannot create %1%: %2%", name, std::strerror(errno)));
    const std::string data = bytes.to_string();
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += size_t(w);
    }
    ok = ok && ::fchmod(fd, 0666 & ~umask_mode()) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw mirn::exception(mirn::format("cannot write %1%", name));
    }
    return target;
}

void open_file(const std::string &path)
{
    mirn::process::system(mirn::system_path("/usr/bin/open"), {"--", path}, 100);
}

// The peer's report requests of one session: one run at a time, while up
// to `k_reports_waiting` more wait for it in order; a request beyond those
// is answered as a report that could not be made ("faled", then "delete").
constexpr size_t k_reports_waiting = 4;
struct report_gate {
    std::mutex lock;
    bool running = false;
    std::deque<std::function<void()>> waiting;
};

class sysinfo_session;

class sysinfo_socket final : public plugin_abi::socket_sink, public plugin::state_callback_proxy {
public:
    sysinfo_socket(plugin_abi::socket_trans *channel, plugin_abi::session_program_ifc *program, int32_t remote_level,
                   std::shared_ptr<report_gate> gate)
        : plugin::state_callback_proxy(mirn::executor::immediate()), m_channel(channel), m_program(program),
          m_executor(mirn::scheduler_pool()), m_compat(remote_level < 10), m_remote_level(remote_level),
          m_generation(std::make_shared<std::atomic<bool>>(false)), m_gate(std::move(gate))
    {
        m_state = plugin::state(program->get_state(xapi_in<std::string>::from(&k_node)));
        state_init(m_state.raw());
        m_state.state_set("compatibility_mode", m_compat);
    }

    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    int32_t version() override { return 1; }

    void closed() override
    {
        try {
            m_state.state_set("tracking.status", std::string("false"));
        } catch (...) {
        }
        state_callback_clear();
        mirn::refc_obj<qel_sysinfo::sysinfo_i> collector;
        std::map<uint64_t, mirn::refc_obj<qel_system_report::sys_report_i>> reports;
        {
            mirn::rec_lock l(m_lock);
            m_closed = true;
            m_channel = {};
            m_program = {};
            collector = std::move(m_collector);
            m_collector = {};
            reports.swap(m_reports);
        }
        if (collector) {
            try {
                collector->stop_tracking();
            } catch (...) {
            }
        }
        for (auto &r : reports) {
            try {
                r.second->cancel();
            } catch (...) {
            }
        }
        reset_tracking();
    }

    void opened() override
    {
        state_callback_add("cancel");
        state_callback_add("detailed_report");
        state_callback_add("remote_log");
        if (!m_compat) {
            state_callback_add("tracking");
            auto collector = qel_sysinfo::get_sysinfo();
            mirn::rec_lock l(m_lock);
            m_collector = collector;
        }
        g_log.log(0, mirn::format("initialized socket compatmode:%1%", m_compat ? 1 : 0));
        post([](sysinfo_socket &s) { s.send_init(); });
    }

    void nop() override {}

    void received(void *handle) override
    {
        try {
            netbuf copy = netbuf::from_string(netbuf(xapi_in<netbuf>{handle}).to_string());
            post([copy](sysinfo_socket &s) mutable { s.handle_packet(copy); });
        } catch (...) {
        }
    }

    void command(void *handle) override
    {
        try {
            netbuf copy = netbuf::from_string(netbuf(xapi_in<netbuf>{handle}).to_string());
            post([copy](sysinfo_socket &s) mutable { s.handle_legacy(copy); });
        } catch (...) {
        }
    }

    element handle_callback(const std::string &name, const element &value) override
    {
        if (name == "detailed_report") {
            uint64_t id;
            {
                mirn::rec_lock l(m_lock);
                id = ++m_last_report_id;
            }
            std::string platform = mirn::platform();
            if (starts_with(platform, "win"))
                platform = "win";
            send_packet(m_compat ? msg::legacy_get(id) : msg::report_request(id, platform));
            element result;
            result.make_number() = (long long)id;
            return result;
        }
        if (name == "cancel") {
            const long long *id = value.number_value();
            if (!id)
                return element();
            send_packet(m_compat ? msg::legacy_stop(*id) : msg::report_cancel(*id));
            return element();
        }
        if (name == "remote_log") {
            {
                mirn::rec_lock l(m_lock);
                m_log_asked = true;
            }
            m_state.state_del("log");
            send_packet(m_compat ? msg::legacy_log_get() : msg::log_request());
            return element();
        }
        if (name == "tracking") {
            std::string word_value;
            if (const std::string *s = value.string_value())
                word_value = *s;
            else if (const netbuf *b = value.netbuf_value())
                word_value = b->to_string();
            std::string word;
            if (word_value == "enable") {
                set_tracking_status(true);
                reset_tracking();
                if (m_remote_level > 10)
                    for (const char *level : {"low", "medium", "high"})
                        request_level(level);
                word = "request";
            } else if (word_value == "disable") {
                set_tracking_status(false);
                reset_tracking();
                word = "stop";
            }
            if (m_remote_level == 10)
                send_packet(msg::tracking_switch(word));
            return element();
        }
        return element();
    }

    // The one way a protocol message leaves.
    void send_packet(netbuf message)
    {
        if (m_compat) {
            mirn_packet<std::string>::push(message, std::string("remote_info"));
            mirn_abi::refc_obj<plugin_abi::session_program_ifc> program;
            {
                mirn::rec_lock l(m_lock);
                program = m_program;
            }
            if (!program)
                throw mirn::exception("no program interface");
            if (program->send_raw(xapi_in<netbuf>::from(&message)) != 0)
                throw mirn::exception("send_raw failed");
            return;
        }
        mirn_abi::refc_obj<plugin_abi::socket_trans> channel;
        {
            mirn::rec_lock l(m_lock);
            channel = m_channel;
        }
        if (!channel)
            throw mirn::exception("no channel");
        if (channel->send(xapi_in<netbuf>::from(&message)) != 0)
            throw mirn::exception("send failed");
    }

    // The push scheme's listener: data go to the peer through this socket.
    class sysinfo_tracking_listener final : public qel_sysinfo::track_func {
    public:
        explicit sysinfo_tracking_listener(sysinfo_socket *s) : m_socket(s) {}
        void on_data(const element &items, int32_t group) override
        {
            m_socket->send_packet(msg::tracking_data(group, items));
        }

    private:
        mirn::refc_obj<sysinfo_socket> m_socket;
    };

private:
    template <class F>
    void post(F f)
    {
        mirn::refc_obj<sysinfo_socket> self(this);
        m_executor.post([self, f]() mutable {
            try {
                f(*self);
            } catch (const mirn::exception &e) {
                g_log.log(0, mirn::format("message ended: %1%", e.description()));
            } catch (const std::exception &e) {
                g_log.log(0, mirn::format("message ended: %1%", e.what()));
            } catch (...) {
                g_log.log(0, "message ended");
            }
        });
    }

    mirn_abi::refc_obj<plugin_abi::session_program_ifc> program()
    {
        mirn::rec_lock l(m_lock);
        if (!m_program)
            throw mirn::exception("no program interface");
        return m_program;
    }

    mirn::refc_obj<qel_sysinfo::sysinfo_i> collector()
    {
        mirn::rec_lock l(m_lock);
        if (!m_collector)
            throw mirn::exception("no collector");
        return m_collector;
    }

    std::string instance_dir()
    {
        std::string dir;
        program()->get_instance(xapi_out<std::string>::from(&dir));
        return dir;
    }

    void send_init()
    {
        g_log.log(0, "generating init packet");
        auto p = program();
        std::map<std::string, std::string> platform_info;
        {
            const std::string root;
            plugin::state session(p->get_state(xapi_in<std::string>::from(&root)));
            session.state_get("platform_info", platform_info);
        }
        if (!m_compat) {
            const element summary = collector()->get_info();
            mirn_abi::refc_obj<plugin_abi::socket_trans> channel;
            {
                mirn::rec_lock l(m_lock);
                channel = m_channel;
            }
            if (!channel)
                throw mirn::exception("no channel");
            netbuf b = msg::summary(summary);
            channel->send(xapi_in<netbuf>::from(&b));
        }
        netbuf text = netbuf::from_string(msg::init_text(platform_info));
        p->send_raw(xapi_in<netbuf>::from(&text));
        g_log.log(0, "init done");
    }

    void handle_packet(netbuf &b)
    {
        msg::message m = msg::decode_current(b);
        switch (m.kind) {
        case msg::message::report_request:
            g_log.log(0, mirn::format("starting detailed report for: %1% on:%2%", m.word, m.id));
            start_report(m.id, m.word);
            break;
        case msg::message::log_request:
            send_log();
            break;
        case msg::message::items_request: {
            const element items = collector()->get_items(m.names);
            send_packet(msg::items_reply(items, m.word));
            break;
        }
        case msg::message::items_reply: {
            mirn::fut<bool> f;
            bool had = false;
            {
                mirn::rec_lock l(m_lock);
                auto it = m_levels.find(m.word);
                if (it != m_levels.end()) {
                    f = it->second;
                    had = true;
                    m_levels.erase(it);
                }
            }
            if (had && f.pending())
                f.set(true);
            if (m.has_object)
                m_state.state_set("tracking_data." + m.word, m.object);
            break;
        }
        case msg::message::report_stop:
            stop_report(m.signed_id);
            break;
        case msg::message::report_status:
            on_status(m.status);
            break;
        case msg::message::summary:
            m_state.state_set("simple", m.object);
            break;
        case msg::message::report_detail: {
            g_log.log(0, mirn::format("got report: %1% size:%2%", m.id, m.gzip.size()));
            if (!asked_for(m.id))
                return;
            on_detail(m.id, m.gzip, m.word);
            uint64_t id = m.id;
            if (id == 0) {
                mirn::rec_lock l(m_lock);
                id = m_last_report_id;
            }
            m_state.state_set("remote." + std::to_string(id) + ".status", std::string("received"));
            break;
        }
        case msg::message::tracking_data: {
            static const char *const keys[] = {"tracking_data.high", "tracking_data.medium", "tracking_data.low"};
            m_state.state_set(m.group >= 0 && m.group <= 2 ? keys[m.group] : "tracking_data", m.object);
            break;
        }
        case msg::message::tracking_request:
            collector()->start_tracking(mirn::refc_obj<qel_sysinfo::track_func>(new sysinfo_tracking_listener(this)));
            break;
        case msg::message::tracking_stop:
            collector()->stop_tracking();
            break;
        case msg::message::log_file:
            on_log_file(m.gzip);
            break;
        default:
            break;
        }
    }

    void handle_legacy(netbuf &b)
    {
        msg::message m = msg::decode_legacy(b);
        g_log.log(0, mirn::format("got cmd %1%", m.word));
        switch (m.kind) {
        case msg::message::report_stop:
            stop_report(m.signed_id);
            break;
        case msg::message::report_request:
            start_report(m.id, "win");
            break;
        case msg::message::report_status:
            on_status(m.status);
            break;
        case msg::message::report_detail:
            if (asked_for(m.id))
                on_detail(m.id, m.gzip, "win32");
            break;
        case msg::message::log_request:
            send_log();
            break;
        case msg::message::log_file:
            on_log_file(m.gzip);
            break;
        case msg::message::legacy_init: {
            std::map<std::string, std::string> simple;
            if (msg::parse_init_text(m.text, simple))
                m_state.state_set("compatibility.simple", qeljson::elementencode(simple));
            break;
        }
        default:
            g_log.log(0, "unknown legacy cmd");
        }
    }

    // ---- reports, answering side

    void start_report(uint64_t id, const std::string &type)
    {
        mirn::refc_obj<sysinfo_socket> self(this);
        std::shared_ptr<report_gate> gate = m_gate;
        std::function<void()> run = [self, gate, id, type] {
            try {
                post_report(self, gate, id, type);
            } catch (...) {
                // No thread to be had: the next request tries again.
                std::lock_guard<std::mutex> l(gate->lock);
                gate->running = false;
            }
        };
        {
            std::lock_guard<std::mutex> l(gate->lock);
            if (gate->running) {
                if (gate->waiting.size() < k_reports_waiting) {
                    gate->waiting.push_back(std::move(run));
                    return;
                }
                run = nullptr;
            } else {
                gate->running = true;
            }
        }
        if (run) {
            run();
            return;
        }
        g_log.log(0, mirn::format("report %1% refused: the peer's reports are busy", id));
        send_status(id, "faled");
        send_status(id, "delete");
    }

    // Runs one report on the scheduler pool, then the next one waiting.
    static void post_report(const mirn::refc_obj<sysinfo_socket> &self, const std::shared_ptr<report_gate> &gate,
                            uint64_t id, const std::string &type)
    {
        mirn::scheduler_pool().post(mirn::runnable::make([self, gate, id, type] {
            try {
                if (!self->is_closed())
                    self->run_report(id, type);
            } catch (...) {
            }
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> l(gate->lock);
                if (gate->waiting.empty()) {
                    gate->running = false;
                } else {
                    next = std::move(gate->waiting.front());
                    gate->waiting.pop_front();
                }
            }
            if (next)
                next();
        }));
    }

    bool is_closed()
    {
        mirn::rec_lock l(m_lock);
        return m_closed;
    }

    void run_report(uint64_t id, const std::string &type)
    {
        auto report = qel_system_report::get_system_report(type);
        {
            mirn::rec_lock l(m_lock);
            m_reports[id] = report;
        }
        send_status(id, "start");
        try {
            const netbuf bytes = report->generate();
            const netbuf gzip = deflate(bytes.to_string());
            send_packet(m_compat ? msg::legacy_report(id, gzip) : msg::report(id, gzip, mirn::platform()));
            send_status(id, "done");
        } catch (...) {
            send_status(id, "faled");
        }
        {
            mirn::rec_lock l(m_lock);
            auto it = m_reports.find(id);
            if (it != m_reports.end() && it->second.get() == report.get())
                m_reports.erase(it);
        }
        send_status(id, "delete");
    }

    void send_status(uint64_t id, const std::string &status)
    {
        try {
            m_state.state_set("local." + std::to_string(id) + ".status", status);
            send_packet(m_compat ? msg::legacy_status(id, status, 0, std::string())
                                 : msg::report_status(id, status, 0, std::string()));
        } catch (...) {
        }
    }

    void stop_report(int64_t id)
    {
        mirn::refc_obj<qel_system_report::sys_report_i> report;
        {
            mirn::rec_lock l(m_lock);
            auto it = m_reports.find(uint64_t(id));
            if (it != m_reports.end())
                report = it->second;
        }
        if (report) {
            try {
                report->cancel();
            } catch (...) {
            }
        }
    }

    // ---- reports and log, asking side

    bool asked_for(uint64_t id)
    {
        mirn::rec_lock l(m_lock);
        if (id <= m_last_report_id)
            return true;
        g_log.log(0, mirn::format("dropped a report message for id %1%, never asked", id));
        return false;
    }

    void on_status(const msg::status_fields &f)
    {
        g_log.log(0, mirn::format("status %1% on %2%", f.status, f.id));
        if (!asked_for(f.id))
            return;
        const std::string key = "remote." + std::to_string(f.id);
        m_state.state_set(key + ".status", f.status == "delete" ? std::string("done") : f.status);
        if (f.status == "short") {
            // The peer's text is shown as markup: its characters, not its tags.
            std::string shown = escape_html(f.text);
            replace_all(shown, "\n", "<br/>");
            m_state.state_set(key + ".short", shown);
            m_state.state_set(key + ".progress", (long long)f.progress);
        }
    }

    void on_detail(uint64_t id, const netbuf &gzip, const std::string &type)
    {
        g_log.log(0, mirn::format("detail size: %1%", gzip.size()));
        const netbuf report = inflate(gzip);
        if (report.size() == 0) {
            g_log.log(0, "msinfo32 nfo received is invalid");
        } else {
            const std::string name = "remote_info" + qel_system_report::report_extension(mirn::platform(), type);
            open_file(write_received(instance_dir(), name, report));
        }
        m_state.state_set("remote." + std::to_string(id) + ".type", type);
    }

    void send_log()
    {
        if (plugin_abi::g_init_ifc) {
            for (const char *name : {"dump_counters", "dump_flags"}) {
                const std::string n = name;
                netbuf empty;
                plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&n), empty.get_ptr());
            }
        }
        mirn::errlog::wait_for_flush();
        std::ifstream in(mirn::errlog::get_log_file(), std::ios::binary);
        if (!in)
            throw mirn::exception("cannot open the error log");
        netbuf out;
        mirn::zlib_compress z(true);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty())
                z.push(out, line.data(), (unsigned long)line.size());
            z.push(out, "\r\n", 2);
        }
        z.finish(out);
        send_packet(m_compat ? msg::legacy_log_file(out) : msg::log_file(out));
    }

    void on_log_file(const netbuf &gzip)
    {
        {
            mirn::rec_lock l(m_lock);
            if (!m_log_asked) {
                g_log.log(0, "dropped a log file, never asked");
                return;
            }
            m_log_asked = false;
        }
        const netbuf log = inflate(gzip);
        if (log.size() == 0)
            g_log.log(0, "received remote log is invalid");
        else
            open_file(write_received(instance_dir(), "remote_log.txt", log));
        m_state.state_set("log", std::string("received"));
    }

    // ---- tracking, asking side

    void set_tracking_status(bool on) { m_state.state_set("tracking.status", std::string(on ? "true" : "false")); }

    void reset_tracking()
    {
        std::map<std::string, mirn::fut<bool>> levels;
        std::map<std::string, int64_t> timers;
        {
            mirn::rec_lock l(m_lock);
            m_generation->store(false);
            m_generation = std::make_shared<std::atomic<bool>>(true);
            levels.swap(m_levels);
            timers.swap(m_timers);
        }
        for (auto &entry : levels)
            if (entry.second.pending())
                entry.second.set_exception(mirn::exception("clear"));
        // The waits of the old loops end now, not at their periods: each holds the socket.
        for (auto &entry : timers) {
            try {
                qel_sysinfo::tracking_clock()->cancel(entry.second);
            } catch (...) {
            }
        }
    }

    void request_level(const std::string &level)
    {
        const int32_t group = level_group(level);
        netbuf message = msg::items_request(qel_sysinfo::group_items(group), level);
        std::shared_ptr<std::atomic<bool>> generation;
        mirn::fut<bool> reply;
        {
            mirn::rec_lock l(m_lock);
            generation = m_generation;
            auto it = m_levels.find(level);
            if (it == m_levels.end())
                it = m_levels.emplace(level, mirn::fut<bool>()).first;
            reply = it->second;
        }
        int64_t timer_id = 0;
        mirn::fut<int> timer = qel_sysinfo::tracking_clock()->after(qel_sysinfo::group_period_ms(group), timer_id);
        {
            mirn::rec_lock l(m_lock);
            if (generation == m_generation)
                m_timers[level] = timer_id;
        }
        mirn::refc_obj<sysinfo_socket> self(this);
        mirn::pcall_(
            m_executor.as_executor(),
            [self, level, generation](int, bool) {
                try {
                    self->level_due(level, generation);
                } catch (...) {
                }
                return 0;
            },
            timer, reply);
        send_packet(message);
    }

    void level_due(const std::string &level, const std::shared_ptr<std::atomic<bool>> &generation)
    {
        if (generation->load())
            request_level(level);
    }

    plugin::state m_state;
    mirn::rec_mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_channel;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    mirn::queued_executor m_executor;
    const bool m_compat;
    const int32_t m_remote_level;
    mirn::refc_obj<qel_sysinfo::sysinfo_i> m_collector;
    std::map<uint64_t, mirn::refc_obj<qel_system_report::sys_report_i>> m_reports;
    std::map<std::string, mirn::fut<bool>> m_levels;
    std::map<std::string, int64_t> m_timers;
    std::shared_ptr<std::atomic<bool>> m_generation;
    uint64_t m_last_report_id = 0;
    bool m_log_asked = false; // our "remote_log" request is outstanding
    bool m_closed = false;
    std::shared_ptr<report_gate> m_gate;
    builtin::counted<&g_sysinfo_socket_count> m_count;
};

class sysinfo_session final : public plugin_abi::session_plugin_ifc_v2, public plugin::state_callback_proxy {
public:
    explicit sysinfo_session(plugin_abi::session_program_ifc *program)
        : plugin::state_callback_proxy(mirn::executor::immediate()), m_program(program)
    {
        m_state = plugin::state(program->get_state(xapi_in<std::string>::from(&k_node)));
    }
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    int32_t version() override { return 2; }
    void close() override
    {
        mirn_abi::refc_obj<plugin_abi::session_program_ifc> old;
        std::lock_guard<std::mutex> l(m_lock);
        old = std::move(m_program);
        m_program = {};
    }
    int32_t start() override { return protocol_level; }
    int32_t set_remote_version(int32_t level) override
    {
        m_remote_level = level;
        try {
            m_state.state_set("remote_version", (long long)level);
        } catch (...) {
        }
        return level >= 10 ? 1 : 0;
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
            return new sysinfo_socket(t, p.raw(), m_remote_level.load(), m_reports);
        } catch (...) {
            return nullptr;
        }
    }
    void started() override {}
    element handle_callback(const std::string &, const element &) override { return element(); }

private:
    std::mutex m_lock;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_program;
    plugin::state m_state;
    std::atomic<int32_t> m_remote_level{0};
    std::shared_ptr<report_gate> m_reports = std::make_shared<report_gate>();
    builtin::counted<&g_sysinfo_session_count> m_count;
};

} // namespace

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *program)
{
    try {
        return program ? new sysinfo_session(program) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::string peer_host(plugin_abi::session_program_ifc *program)
{
    if (!program)
        return std::string();
    try {
        plugin::state s(program->get_state(xapi_in<std::string>::from(&k_node)));
        std::string host;
        s.state_get("simple.host", host);
        return host;
    } catch (...) {
        return std::string();
    }
}

uint64_t inflate_cap() { return xstd::get_config_count_ex(xstd::system, inflate_max_key, default_inflate_max); }

void set_temp_suffix(const std::string &suffix)
{
    std::lock_guard<std::mutex> l(g_suffix_lock);
    g_fixed_suffix = suffix;
}

} // namespace plugin_sysinfo

void register_sysinfo_plugin()
{
    using namespace plugin_sysinfo;
    builtin::publish_counters(
        {{"sysinfo_socket_count", &g_sysinfo_socket_count}, {"sysinfo_session_count", &g_sysinfo_session_count}});
    builtin::register_with_host("sysinfo", &make_session, &plugin_sysinfo::info_packet);
}
