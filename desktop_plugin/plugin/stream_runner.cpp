#include "stream_runner.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <cerrno>
#include <cstdlib>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("stream_runner");
const mirn::fmt_dbg g_streaming_log("streaming");
std::atomic<int32_t> g_runner_ids{0};
encoder_maker g_encoder_maker;
std::function<void(kvsc::encoder &)> g_in_process_setup;

bool is_true(const std::string &v) { return v == "true"; }

// A decimal number from the start of the text, 0 when there is none.
long long leading_number(const std::string &text)
{
    errno = 0;
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : n;
}

// One number at `pos` ending at `end_char` (or the end for 0); strict
// digits, optional minus sign where allowed, and no overflow.
bool read_number(const std::string &t, size_t &pos, bool sign, char end_char, long long &out)
{
    bool neg = false;
    if (sign && pos < t.size() && t[pos] == '-') {
        neg = true;
        ++pos;
    }
    const size_t start = pos;
    long long v = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
        v = v * 10 + (t[pos] - '0');
        if (v > 0xFFFFFFFFll)
            return false;
        ++pos;
    }
    if (pos == start)
        return false;
    if (end_char ? (pos >= t.size() || t[pos] != end_char) : pos != t.size())
        return false;
    if (end_char)
        ++pos;
    out = neg ? -v : v;
    return true;
}

} // namespace

void set_encoder_maker(encoder_maker maker) { g_encoder_maker = std::move(maker); }
void set_in_process_encoder_setup(std::function<void(kvsc::encoder &)> setup) { g_in_process_setup = std::move(setup); }

std::string driver_name(uint32_t id)
{
    static const char *names[] = {"Automatic",      "Polling",        "Hooks",          "Mirror Driver",
                                  "Code Injection", "Desktop Duplication", "Desktop Stream", "Snapshot"};
    return id < 8 ? names[id] : "";
}

bool parse_select_region(const std::string &text, uint64_t &packed, std::string &why)
{
    long long x = 0, y = 0, w = 0, h = 0;
    size_t pos = 0;
    auto prefix = [&](const char *p) {
        const size_t n = std::char_traits<char>::length(p);
        if (text.compare(pos, n, p) != 0)
            return false;
        pos += n;
        return true;
    };
    const bool ok = prefix("x=") && read_number(text, pos, true, '&', x) && prefix("y=") &&
                    read_number(text, pos, true, '&', y) && prefix("w=") && read_number(text, pos, false, '&', w) &&
                    prefix("h=") && read_number(text, pos, false, 0, h) && x >= INT32_MIN && y >= INT32_MIN;
    if (!ok) {
        why = "invalid format " + text;
        return false;
    }
    if (x <= -32768 || x >= 32768 || y <= -32768 || y >= 32768) {
        why = "invalid format " + text + " - pos";
        return false;
    }
    if (w >= 32768 || h >= 32768) {
        why = "invalid format " + text + " - size";
        return false;
    }
    packed = uint64_t(uint16_t(int16_t(x))) | uint64_t(uint16_t(int16_t(y))) << 16 | uint64_t(uint16_t(w)) << 32 |
             uint64_t(uint16_t(h)) << 48;
    return true;
}

namespace {

// The runner a callback of the host reaches, until the runner lets go of
// it: a callback the host still holds after that finds none.
class runner_link {
public:
    explicit runner_link(stream_runner *r) : m_runner(r) {}
    mirn::refc_obj<stream_runner> get()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return mirn::refc_obj<stream_runner>(m_runner);
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_runner = nullptr;
    }

private:
    std::mutex m_lock;
    stream_runner *m_runner;
};

} // namespace

// The runner's callbacks on its stream state.
class stream_runner::options_callback final : public plugin::state_callback_proxy {
public:
    explicit options_callback(stream_runner *r) : m_runner(r) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    qeljson::element handle_callback(const std::string &name, const qeljson::element &value) override
    {
        mirn::refc_obj<stream_runner> r = m_runner.get();
        if (!r)
            return qeljson::element();
        if (name == "stop") {
            r->stop();
        } else if (name == "control") {
            if (const std::string *s = value.string_value())
                r->control_switch(is_true(*s));
        } else if (name == "clipboard") {
            if (const std::string *s = value.string_value())
                r->clipboard_switch(is_true(*s), true);
        } else if (name == "select_monitor") {
            if (const long long *n = value.number_value()) {
                mirn::rec_lock l(r->m_mutex);
                if (r->m_settings.select_monitor != int32_t(*n)) {
                    r->m_settings.select_monitor = int32_t(*n);
                    r->m_changed = true;
                }
                r->apply_settings();
            }
        } else if (name == "local_whiteboard") {
            if (const long long *n = value.number_value(); n && *n != 0 && r->m_encoder)
                r->m_encoder->set_annotation_mode(uint8_t(*n));
        }
        return qeljson::element();
    }
    void drop() { m_runner.drop(); }

private:
    runner_link m_runner;
};

class stream_runner::connection_callback final : public plugin_abi::state_notify_ifc, public mirn::refc_obj_class {
public:
    explicit connection_callback(stream_runner *r) : m_runner(r) {}
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            delete this;
        return left;
    }
    void changed(xapi_in<std::string>) override
    {
        try {
            mirn::refc_obj<stream_runner> r = m_runner.get();
            if (r)
                r->connection_changed();
        } catch (...) {
        }
    }
    void drop() { m_runner.drop(); }

private:
    runner_link m_runner;
};

stream_runner::stream_runner(const socket_session_ref &session, const transport_ref &transport)
    : m_active(&session->active_streams), m_id(g_runner_ids.fetch_add(1) + 1), m_transport(transport),
      m_session(session)
{
}

sink_ref stream_runner::create(const socket_session_ref &session, const transport_ref &transport)
{
    mirn::refc_obj<stream_runner> r(new stream_runner(session, transport));
    r->init();
    return sink_ref(r.get());
}

void stream_runner::init()
{
    socket_session &s = *m_session;
    const std::string path = "stream.id_" + std::to_string(m_id);
    m_state = plugin::state(s.get_state_ifc(path).raw());
    m_state.state_set("state", "created");
    m_state.state_set("type", "stream");

    if (g_encoder_maker)
        m_encoder = g_encoder_maker(this);
    if (!m_encoder) {
        g_log.fmt_verbose("creating in process encoder");
        mirn::refc_obj<kvsc::encoder> e(new kvsc::encoder(mirn::refc_obj<kvsc::encoder_ifc::transport>(this)));
        if (g_in_process_setup)
            g_in_process_setup(*e);
        m_encoder = mirn::refc_obj<kvsc::encoder_ifc>(e.get());
    }

    m_options_cb = mirn::refc_obj<options_callback>(new options_callback(this));
    m_options_cb->state_init(m_state.raw());
    for (const char *name : {"stop", "control", "select_monitor", "local_whiteboard", "clipboard"})
        m_options_cb->state_callback_add(name);
    if (!s.broadcast.empty())
        for (const char *name : {"stop", "control"})
            m_options_cb->state_callback_broadcast(name, s.broadcast + ".desktop");

    g_log.fmt_verbose("alive");
    s.state_set("last", path);
    m_active.start(s.raw(), "active_stream");
    s.report_activity(false);
    chat("started desktop showing.");

    m_connection_cb = mirn::refc_obj<connection_callback>(new connection_callback(this));
    s.root.state_notify_add("connection.status", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(m_connection_cb.get()),
                            false);
}

stream_runner::~stream_runner()
{
    try {
        m_state.state_set("state", "deleted");
        m_active.stop();
        if (m_session) {
            m_session->report_activity(false);
            chat("stopped desktop showing.");
        }
    } catch (...) {
    }
}

void stream_runner::chat(const std::string &text)
{
    m_session->chat_line({{"text", text}, {"translate", "true"}});
}

void stream_runner::send(const mirn::netbuf &bytes)
{
    transport_ref t;
    {
        mirn::rec_lock l(m_mutex);
        t = m_transport;
    }
    t.get()->send(bytes);
}

void stream_runner::close()
{
    transport_ref t;
    {
        mirn::rec_lock l(m_mutex);
        t = std::move(m_transport);
    }
    if (m_connection_cb) {
        m_session->root.state_notify_del("connection.status",
                                         mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(m_connection_cb.get()));
        m_connection_cb->drop();
    }
    if (m_options_cb) {
        m_options_cb->state_callback_clear();
        m_options_cb->drop();
    }
    t.get()->close();
    m_state.state_del("pause");
}

void stream_runner::text_message(const std::string &message) { m_session->show_remote_message("[]" + message); }

void stream_runner::user_active(bool active)
{
    g_log.fmt_verbose("user active: %1%", active ? "true" : "false");
    m_state.state_set("user_active", active);
    m_session->send_text_command(active ? "local_user_active" : "local_user_pasive");
}

void stream_runner::black_screen_end(uint64_t code)
{
    g_log.fmt_verbose("black screen end:%1%", (long long)code);
    mirn::netbuf p;
    push_i64(p, int64_t(code));
    push_str(p, "res_black_screen");
    m_session->send_command(p);
    if (code == 0) {
        mirn::rec_lock l(m_mutex);
        if (!m_settings.black_screen.empty()) {
            m_settings.black_screen.clear();
            m_changed = true;
        }
        apply_settings();
    }
}

void stream_runner::desktop_driver_up(uint32_t id)
{
    g_log.fmt_verbose("sending desktop_driver:%1%(%2%)", id, driver_name(id));
    mirn::netbuf p;
    push_i64(p, id);
    push_str(p, driver_name(id));
    push_str(p, "desktop_driver_up");
    m_session->send_command(p);
}

void stream_runner::elevated()
{
    if (m_elevated.exchange(true))
        return;
    m_session->send_flag_command("handles", "elevated", true);
    chat("desktop streaming switched to administrative mode.");
}

void stream_runner::region(int32_t x, int32_t y, int32_t w, int32_t h)
{
    qeljson::element e;
    e["x"].make_number() = x;
    e["y"].make_number() = y;
    e["w"].make_number() = w;
    e["h"].make_number() = h;
    m_state.state_set("region", e);
}

void stream_runner::pause(int32_t type)
{
    if (type == -1)
        m_state.state_del("pause");
    else
        m_state.state_set("pause", type);
    m_session->remote_stream_pause(type);
}

void stream_runner::stop()
{
    if (m_encoder)
        m_encoder->stop();
}

void stream_runner::data(const mirn::netbuf &bytes)
{
    if (m_encoder)
        m_encoder->data(bytes);
}

void stream_runner::save_state(string_map &state)
{
    mirn::rec_lock l(m_mutex);
    state = options;
    if (m_settings.control_keyboard && m_settings.control_mouse)
        state["control"] = "true";
    else
        state.erase("control");
}

void stream_runner::start()
{
    {
        mirn::rec_lock l(m_mutex);
        apply_settings();
        m_started = true;
    }
    m_encoder.get()->start();
}

kvsc::encoder_settings stream_runner::settings_copy()
{
    mirn::rec_lock l(m_mutex);
    return m_settings;
}

void stream_runner::apply_when_started()
{
    mirn::rec_lock l(m_mutex);
    if (m_started)
        apply_settings();
}

void stream_runner::apply_settings()
{
    if (!m_changed)
        return;
    m_changed = false;
    const kvsc::encoder_settings s = m_settings;
    if (m_encoder)
        m_encoder->settings(s);
    qeljson::element o;
    auto b = [&](const char *k, bool v) { o[k].make_number() = v ? 1 : 0; };
    b("control_keyboard", s.control_keyboard);
    b("control_mouse", s.control_mouse);
    b("control_clipboard", s.control_clipboard);
    b("accept_whiteboard", s.accept_whiteboard);
    b("clipboard_notify", s.clipboard_notify);
    b("clipboard_accept", s.clipboard_accept);
    b("disable_background", s.disable_background);
    b("disable_effects", s.disable_effects);
    if (flag_separate_effects.enabled())
        b("disable_font_smoothing", s.disable_font_smoothing);
    b("disable_aero", s.disable_aero);
    b("disable_hwacc", s.disable_hwacc);
    b("disable_win8", s.disable_win8);
    b("disable_alpha", s.disable_alpha);
    b("disable_local", s.disable_local);
    b("swap_mouse23_buttons", s.swap_mouse23_buttons);
    o["desktop_driver"].make_string() = kvsc::desktop_driver_type_to_string(s.desktop_driver);
    b("black_screen", !s.black_screen.empty());
    o["select_monitor"].make_number() = s.select_monitor;
    o["select_window"].make_number() = (long long)s.select_window;
    const uint64_t r = s.select_region;
    o["select_region"].make_string() = "x=" + std::to_string(int16_t(r & 0xFFFF)) + "&y=" +
                                       std::to_string(int16_t(r >> 16 & 0xFFFF)) + "&w=" +
                                       std::to_string(uint16_t(r >> 32 & 0xFFFF)) + "&h=" +
                                       std::to_string(uint16_t(r >> 48 & 0xFFFF));
    o["whiteboard_timeout"].make_number() = s.whiteboard_timeout;
    o["whiteboard_file"].make_string() = s.whiteboard_file;
    m_mutex.unlock();
    try {
        m_state.state_set("options", o);
        if (s.select_monitor != 0 || s.select_window != 0 || s.select_region != 0)
            m_state.state_set("region_", true);
    } catch (...) {
        m_mutex.lock();
        throw;
    }
    m_mutex.lock();
}

void stream_runner::control_switch(bool enable)
{
    g_log.fmt_verbose("enable control: %1%", enable ? "true" : "false");
    if (enable && m_session->root.state_settings_get_str("desktop.stream_control") != "true")
        enable = false;
    {
        mirn::rec_lock l(m_mutex);
        m_changed = true;
        m_settings.control_keyboard = m_settings.control_mouse = m_settings.control_clipboard = enable;
        m_settings.accept_whiteboard = !enable;
        apply_settings();
    }
    m_session->send_text_command(enable ? "remote_control_enable" : "remote_control_disable");
    m_session->report_activity(enable);
}

void stream_runner::clipboard_switch(bool enable, bool notify)
{
    if (enable && m_session->root.state_settings_get_str("desktop.clipboard") != "true")
        enable = false;
    bool old;
    {
        mirn::rec_lock l(m_mutex);
        m_changed = true;
        old = m_settings.clipboard_notify;
        m_settings.clipboard_notify = m_settings.clipboard_accept = enable;
        apply_settings();
    }
    m_session->clipboard_changed(false, enable, notify && old != enable);
}

void stream_runner::control_request(const std::string &name)
{
    qeljson::element request;
    request["title"].make_string() = "Request for control";
    request["text"].make_string() =
        name == "req_control_f12"
            ? "Operator would like to remotely control your keyboard and mouse. Compatibility keys (F12) will be "
              "enabled to grant/revoke control."
            : "Operator would like to remotely control your keyboard and mouse.";
    request["expecting"].make_string() = "ok";
    mirn::refc_obj<stream_runner> self(this);
    socket_session_ref session = m_session;
    // The local user may take any time to answer; the receiving thread
    // that brought the request must not wait for it.
    mirn::scheduler_pool().post([self, session, name, request] {
        try {
            mirn::fut<qeljson::element> answer = session->state_callback_invoke(name, request);
            mirn::pcall_(
                mirn::scheduler_pool(),
                [self](qeljson::element &a) {
                    const qeljson::element *action = a.c_get("action");
                    if (action && action->string_value() && *action->string_value() == "ok")
                        self->control_switch(true);
                    return 0;
                },
                answer);
        } catch (...) {
        }
    });
}

void stream_runner::connection_changed()
{
    std::string status;
    if (!m_session->root.state_get("connection.status", status))
        return;
    g_streaming_log.fmt_verbose("connection status changed: %1%", status);
    // The record's fourteenth flag tells the encoder whether the session
    // still has its relay connection.
    const bool have_connection = status != "down";
    mirn::rec_lock l(m_mutex);
    if (m_settings.flag14 != have_connection) {
        m_settings.flag14 = have_connection;
        m_changed = true;
    }
    apply_settings();
}

std::string stream_runner::ioctl(const std::string &name, const std::string &value)
{
    static const std::map<std::string, bool kvsc::encoder_settings::*> booleans = {
        {"control_keyboard", &kvsc::encoder_settings::control_keyboard},
        {"control_mouse", &kvsc::encoder_settings::control_mouse},
        {"control_clipboard", &kvsc::encoder_settings::control_clipboard},
        {"accept_whiteboard", &kvsc::encoder_settings::accept_whiteboard},
        {"clipboard_notify", &kvsc::encoder_settings::clipboard_notify},
        {"clipboard_accept", &kvsc::encoder_settings::clipboard_accept},
        {"disable_background", &kvsc::encoder_settings::disable_background},
        {"disable_effects", &kvsc::encoder_settings::disable_effects},
        {"disable_font_smoothing", &kvsc::encoder_settings::disable_font_smoothing},
        {"disable_aero", &kvsc::encoder_settings::disable_aero},
        {"disable_hwacc", &kvsc::encoder_settings::disable_hwacc},
        {"disable_win8", &kvsc::encoder_settings::disable_win8},
        {"disable_alpha", &kvsc::encoder_settings::disable_alpha},
        {"disable_local", &kvsc::encoder_settings::disable_local},
        {"swap_mouse23_buttons", &kvsc::encoder_settings::swap_mouse23_buttons},
    };
    auto store = [&](auto update) {
        g_log.fmt_verbose("setting %1%:%2%", name, value);
        {
            mirn::rec_lock l(m_mutex);
            if (update(m_settings))
                m_changed = true;
        }
        apply_when_started();
        return std::string();
    };
    if (name == "clipboard") {
        clipboard_switch(is_true(value), false);
    } else if (name == "req_control" || name == "req_control_f12") {
        control_request(name);
    } else if (name == "stop") {
        stop();
    } else if (name == "control") {
        control_switch(is_true(value));
    } else if (name == "freeze") {
        g_log.fmt_verbose("initiating %1%", name);
        m_encoder.get()->freeze();
    } else if (auto it = booleans.find(name); it != booleans.end()) {
        const bool v = is_true(value);
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.*(it->second), v) != v; });
    } else if (name == "desktop_driver") {
        const uint32_t v = kvsc::desktop_driver_type_from_string(value);
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.desktop_driver, v) != v; });
    } else if (name == "whiteboard_timeout") {
        const int32_t v = int32_t(leading_number(value));
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.whiteboard_timeout, v) != v; });
    } else if (name == "select_monitor") {
        const int32_t v = int32_t(leading_number(value));
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.select_monitor, v) != v; });
    } else if (name == "select_window") {
        const uint64_t v = uint64_t(leading_number(value));
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.select_window, v) != v; });
    } else if (name == "select_region") {
        uint64_t packed = 0;
        std::string why;
        if (!parse_select_region(value, packed, why)) {
            g_log.fmt_verbose("%1%", why);
            return std::string();
        }
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.select_region, packed) != packed; });
    } else if (name == "whiteboard_file" || name == "black_screen") {
        std::string kvsc::encoder_settings::*field =
            name == "whiteboard_file" ? &kvsc::encoder_settings::whiteboard_file : &kvsc::encoder_settings::black_screen;
        return store([&](kvsc::encoder_settings &s) { return std::exchange(s.*field, value) != value; });
    } else if (name == "update_settings") {
        apply_when_started();
    } else if (name == "proxy_reboot_init" || name == "req_reboot") {
        if (!m_elevated)
            throw mirn::exception("not admin");
        mirn::netbuf p;
        if (name == "req_reboot") {
            push_str(p, translate("[]Qel Light issued reboot ..."));
            p.append(value);
        }
        push_str(p, name);
        m_encoder.get()->call_proxy_function(p);
        return "ok";
    } else {
        g_log.fmt_verbose("unknown ioctl %1%", name);
    }
    return std::string();
}

} // namespace desktop
