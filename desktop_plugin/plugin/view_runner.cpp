#include "view_runner.h"

#include "plugin_globals.h"

#include <kvsc/decoder_stats.h>
#include <kvsc/encoder_settings.h>

#include <qel_light/common/init_ifc.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("view_runner");
const mirn::fmt_dbg g_view_log("kvsc_view");
std::atomic<uint32_t> g_view_numbers{0};

template <class F>
void quietly(F &&f)
{
    try {
        f();
    } catch (...) {
    }
}

// A decimal int32 text; anything else, including an overflow, is 0.
int32_t parse_i32(const std::string *text)
{
    if (!text || text->empty() || !(std::isdigit((unsigned char)(*text)[0]) || (*text)[0] == '-'))
        return 0;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text->c_str(), &end, 10);
    if (errno != 0 || !end || *end != 0 || v < INT32_MIN || v > INT32_MAX)
        return 0;
    return int32_t(v);
}

// One packet-encoded signed integer; 0 when the text is no such packet.
long long parse_packet_int(const std::string &value)
{
    try {
        mirn::netbuf b = mirn::netbuf::from_string(value);
        return pop_i64(b);
    } catch (...) {
        return 0;
    }
}

// The text members of an object; other members are dropped.
string_map text_members(const qeljson::element &value)
{
    string_map out;
    if (const qeljson::element::object_t *o = value.object_value())
        for (const auto &[k, v] : *o)
            if (const std::string *t = v.string_value())
                out[k] = *t;
    return out;
}

mirn::refc_obj<kvsc::decoder> need_decoder(const mirn::refc_obj<kvsc::decoder> &d)
{
    if (!d)
        throw mirn::exception::function("get");
    return d;
}

std::string text_or_empty(const qeljson::element &value)
{
    const std::string *t = value.string_value();
    return t ? *t : std::string();
}

} // namespace

mirn_abi::Rect focus_rect(const qeljson::element &value)
{
    const string_map m = text_members(value);
    auto member = [&](const char *key) {
        auto it = m.find(key);
        return parse_i32(it == m.end() ? nullptr : &it->second);
    };
    return {member("x"), member("y"), member("w"), member("h")};
}

uint32_t draw_bits(long long value)
{
    // The magnitude, so that a negative value still names two bits.
    const unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value;
    return uint32_t(magnitude % 4);
}

// ------------------------------------------------------------ options

class view_runner::options_state_callback final : public plugin::state_callback_proxy {
public:
    options_state_callback(const mirn::executor &executor, const mirn::refc_obj<view_runner> &view)
        : plugin::state_callback_proxy(executor), m_view(view)
    {
    }
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    qeljson::element handle_callback(const std::string &name, const qeljson::element &value) override
    {
        mirn::refc_obj<view_runner> v;
        {
            std::lock_guard<std::mutex> l(m_lock);
            v = m_view;
        }
        quietly([&] {
            if (v)
                v->option(name, value);
        });
        return qeljson::element();
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_view.reset();
    }

private:
    std::mutex m_lock;
    mirn::refc_obj<view_runner> m_view;
};

// ------------------------------------------------------------ debug options

class view_runner::debug_options final : public mirn::refc_obj_class, public plugin_abi::state_notify_ifc {
public:
    debug_options(const mirn::refc_obj<view_runner> &view, const std::string &node_name)
        : m_view(view), m_name(node_name)
    {
        for (char &c : m_name)
            if (c == '.')
                c = '_';
    }
    ~debug_options() override { cancel(); }
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override
    {
        const int32_t left = drop_reference();
        if (left == 0)
            mirn::refc_obj_default_destroy::destroy(this);
        return left;
    }

    void install()
    {
        plugin::state root(g_host ? g_host->get_root_state() : nullptr);
        m_debug = plugin::state(root.get_state_ifc("debug").raw());
        m_debug.state_notify_add("options", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(this), false);
        std::map<std::string, std::string> descriptions;
        kvsc::decoder_stats_descriptions(descriptions);
        qeljson::element e;
        e.make_object();
        for (const auto &[k, v] : descriptions)
            e[k].make_string() = v;
        plugin::state(root.get_state_ifc("debug.performance.kvsc").raw()).state_set(m_name, e);
    }
    void remove()
    {
        quietly([&] { m_debug.state_notify_del("options", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(this)); });
        quietly([&] {
            plugin::state root(g_host ? g_host->get_root_state() : nullptr);
            plugin::state(root.get_state_ifc("debug.performance.kvsc").raw()).state_del(m_name);
        });
        cancel();
        std::lock_guard<std::mutex> l(m_lock);
        m_view.reset();
    }

    void changed(xapi_in<std::string>) override
    {
        quietly([&] { on_change(); });
    }
    const std::string &name() const { return m_name; }

private:
    long long read(const char *key)
    {
        qeljson::element v;
        if (!m_debug.state_get(key, v))
            return 0;
        const long long *n = v.number_value();
        return n ? *n : 0;
    }
    void on_change()
    {
        mirn::refc_obj<view_runner> view;
        {
            std::lock_guard<std::mutex> l(m_lock);
            view = m_view;
        }
        if (!view)
            return;
        mirn::refc_obj<kvsc::decoder> d = view->decoder_ref();
        if (d)
            d->set_draw_options(draw_bits(read("options.draw")));
        const bool wanted = read("options.statistics") != 0;
        std::lock_guard<std::mutex> l(m_lock);
        if (wanted == m_on)
            return;
        m_on = wanted;
        cancel_locked();
        if (!wanted || !d)
            return;
        mirn::refc_obj<debug_options> self(this);
        mirn::refc_obj<kvsc::decoder> decoder = d;
        int64_t id = -1;
        mirn::pcall_(
            d->executor(),
            [self, decoder](int) {
                self->snapshot(decoder);
                return 0;
            },
            mirn::ptimer(mirn::relative_time_now() + 100, &id));
        m_task = id;
    }
    void snapshot(const mirn::refc_obj<kvsc::decoder> &d)
    {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_task = -1;
        }
        quietly([&] {
            std::map<std::string, int32_t> values;
            d->stats_values(values);
            mirn::netbuf p;
            for (const auto &[k, v] : values) {
                push_str(p, k);
                push_i32(p, v);
            }
            push_u32(p, uint32_t(values.size()));
            if (g_host)
                g_host->callback_invoke(xapi_in<std::string>::from(&m_name), p.get_ptr());
        });
    }
    void cancel()
    {
        std::lock_guard<std::mutex> l(m_lock);
        cancel_locked();
    }
    void cancel_locked()
    {
        if (m_task >= 0)
            quietly([&] { mirn::cancel_task_id(m_task); });
        m_task = -1;
    }

    std::mutex m_lock;  // the view, the flag and the task id
    plugin::state m_debug;
    mirn::refc_obj<view_runner> m_view;
    bool m_on = false;
    int64_t m_task = -1;
    std::string m_name;
};

// ------------------------------------------------------------ the runner

sink_ref view_runner::create(const socket_session_ref &session, const transport_ref &transport)
{
    mirn::refc_obj<view_runner> v(new view_runner(session, transport));
    try {
        v->init();
    } catch (...) {
        v->close();
        throw;
    }
    return sink_ref(v.get());
}

view_runner::view_runner(const socket_session_ref &session, const transport_ref &transport)
    : m_active(&session->active_views), m_number(g_view_numbers.fetch_add(1) + 1),
      m_node_name("view.id_" + std::to_string(m_number)), m_transport(transport), m_session(session)
{
}

void view_runner::init()
{
    m_view = plugin::state(m_session->get_state_ifc(m_node_name).raw());
    m_view.state_set("state", "created");
    m_view.state_set("type", "view");
    mirn::refc_obj<kvsc::decoder> d = kvsc::decoder::create(*this, mirn::scheduler_pool());
    mirn::refc_obj<view_runner> self(this);
    mirn::refc_obj<options_state_callback> options(new options_state_callback(d->executor(), self));
    options->state_init(m_view.raw());
    mirn::refc_obj<debug_options> debug(new debug_options(self, m_node_name));
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_decoder = d;
        m_options = options;
        m_debug = debug;
        m_self = self;
    }
    for (const char *name : {"stop", "quality", "request_control", "refresh", "monitor", "desktop_driver", "focus",
                             "unicode", "clipboard", "type_clipboard"})
        options->state_callback_add(name);
    debug->install();
    if (!setting_on("desktop.view_control"))
        d->set_input_mode(false);
    bool wish = true;
    if (flag_viewer_clipboard_default.enabled())
        wish = setting_on("desktop.clipboard_view");
    clipboard_rule(wish, false);
}

view_runner::~view_runner()
{
    quietly([&] { m_view.state_set("state", "deleted"); });
    quietly([&] { m_active.stop(); });
    quietly([&] {
        if (m_session)
            m_session->report_activity(false);
    });
}

bool view_runner::setting_on(const std::string &key) const
{
    return m_session->root.state_settings_get_str(key) == "true";
}

mirn::refc_obj<kvsc::decoder> view_runner::decoder_ref()
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_decoder;
}

transport_ref view_runner::transport_ref_()
{
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_transport)
        throw mirn::exception::function("get");
    return m_transport;
}

void view_runner::send(mirn::netbuf bytes) { transport_ref_()->send(bytes); }

void view_runner::record(mirn::netbuf bytes) { transport_ref_()->record(bytes); }

void view_runner::close()
{
    transport_ref transport;
    mirn::refc_obj<options_state_callback> options;
    mirn::refc_obj<debug_options> debug;
    mirn::refc_obj<kvsc::decoder> decoder;
    mirn::refc_obj<view_runner> self;
    {
        std::lock_guard<std::mutex> l(m_lock);
        transport = std::move(m_transport);
        options = std::move(m_options);
        debug = std::move(m_debug);
        decoder = std::move(m_decoder);
        self = std::move(m_self);
    }
    if (decoder)
        quietly([&] { decoder->stop(); });
    if (transport)
        quietly([&] { transport->close(); });
    if (options)
        quietly([&] {
            options->state_callback_clear();
            options->drop();
        });
    if (debug)
        quietly([&] { debug->remove(); });
    quietly([&] { m_view.state_del("pause"); });
    quietly([&] {
        transport.reset();
        options.reset();
        debug.reset();
    });
    // The decoder keeps a plain pointer to this object until its own close
    // has run: the last reference goes behind that close on its queue.
    if (decoder && self) {
        try {
            decoder->run_on_executor([keep = std::move(self)] {});
        } catch (...) {
        }
    }
    decoder.reset();
    // Without a decoder nothing points here any more; this may destroy the
    // object.
    self.reset();
}

void view_runner::message(const std::string &text)
{
    auto host = m_session->host();
    if (!host)
        return;
    // The peer's words go into markup: escaped, never shown plain.
    qeljson::element e;
    e["title"].make_string() = translate("[]Remote desktop");
    e["text"].make_string() = translate("[]" + escape_html(text));
    const std::string none;
    plugin::state root(host->get_state(xapi_in<std::string>::from(&none)));
    root.state_callback_invoke("message.async", e, true);
}

mirn_abi::frame_handle view_runner::create_frame(int32_t width, int32_t height, uint32_t picture,
                                                 mirn_abi::input_event_ifc *input)
{
    ++m_frame_serial;
    const std::string path =
        std::to_string(m_number) + "_" + std::to_string(picture) + "_" + std::to_string(m_frame_serial);
    mirn_abi::frame_handle frame;
    if (auto host = m_session->host()) {
        // The host's allocation carries one reference for the caller.
        auto *raw = reinterpret_cast<mirn_abi::image_frame_ifc *>(
            host->frame_alloc(reinterpret_cast<intptr_t>(&path), width, height, reinterpret_cast<intptr_t>(input)));
        if (raw) {
            frame = mirn_abi::frame_handle(raw);
            raw->Release();
        }
    }
    qeljson::element e;
    e["path"].make_string() = path;
    e["id"].make_number() = (long long)picture;
    e["width"].make_number() = (long long)width;
    e["height"].make_number() = (long long)height;
    m_view.state_set(picture == 0 && frame ? std::string("image") : "image_" + std::to_string(picture), e);
    return frame;
}

void view_runner::focus_region(const mirn_abi::Rect &r)
{
    qeljson::element e;
    e["x"].make_number() = (long long)r.x;
    e["y"].make_number() = (long long)r.y;
    e["w"].make_number() = (long long)r.width;
    e["h"].make_number() = (long long)r.height;
    m_view.state_set("focus", e);
}

void view_runner::desktop_size(int32_t width, int32_t height)
{
    m_view.state_set("width", (long long)width);
    m_view.state_set("height", (long long)height);
    m_view.state_set("state", "running");
}

void view_runner::black_screen(bool on) { m_view.state_set("black", on ? 1 : 0); }

void view_runner::desktop_driver(uint32_t type)
{
    m_view.state_set("desktop_driver", kvsc::desktop_driver_type_to_string(type));
}

void view_runner::server_name(const std::string &name) { m_view.state_set("server_name", name); }

void view_runner::unicode_state(bool keys, bool clipboard, uint32_t keyboard_mode, bool typing)
{
    qeljson::element e;
    e["keyboard"].make_number() = keys ? 1 : 0;
    e["clipboard"].make_number() = clipboard ? 1 : 0;
    e["enabled"].make_number() = typing ? 1 : 0;
    if (flag_automatic_keyboard.enabled())
        e["mode"].make_string() = kvsc::keyboard_mode_to_string(kvsc::keyboard_mode(keyboard_mode));
    m_view.state_set("unicode", e);
}

void view_runner::clipboard_state(bool on) { m_view.state_set("clipboard", on ? 1 : 0); }

void view_runner::control_state(bool on) { m_view.state_set("control_view", on ? 1 : 0); }

void view_runner::fullscreen_event(const int32_t *event)
{
    if (!event || *event != 0)
        return;
    g_log.fmt_verbose("invoking fullscreen event handler");
    m_session->state_callback_invoke("fullscreen_event", qeljson::element(), true);
}

void view_runner::stop()
{
    if (auto d = decoder_ref())
        d->stop();
}

void view_runner::data(const mirn::netbuf &bytes)
{
    if (auto d = decoder_ref())
        d->receive(bytes);
}

void view_runner::start()
{
    g_log.fmt_verbose("alive");
    m_session->state_set("last", m_node_name);
    m_active.start(m_session->raw(), "active_view");
    m_session->report_activity(false);
}

void view_runner::select_quality(std::string name)
{
    if (name == "64k" || name.empty())
        name = "best_quality";
    if (name == "best_quality" && !m_session->caps->can_req_show_hi_color)
        name = "best_quality_ZRLE";
    need_decoder(decoder_ref())->set_pixel_format(name);
    m_view.state_set("quality", name);
}

void view_runner::clipboard_rule(bool wish, bool tell_peer)
{
    const bool enabled = wish && setting_on("desktop.clipboard");
    need_decoder(decoder_ref())->enable_clipboard(enabled);
    m_session->clipboard_changed(true, enabled, tell_peer);
}

void view_runner::option(const std::string &name, const qeljson::element &value)
{
    if (name == "stop") {
        need_decoder(decoder_ref())->stop();
    } else if (name == "quality") {
        select_quality(text_or_empty(value));
    } else if (name == "request_control") {
        if (!setting_on("desktop.view_control")) {
            g_view_log.fmt_verbose("control not allowed");
            return;
        }
        mirn::netbuf p;
        push_str(p, text_or_empty(value) == "compatibility" ? "req_control_f12" : "req_control");
        m_session->send_command(p);
    } else if (name == "refresh") {
        need_decoder(decoder_ref())->request_update(false);
    } else if (name == "monitor") {
        const long long *n = value.number_value();
        mirn::netbuf p;
        push_i32(p, n && *n >= INT32_MIN && *n <= INT32_MAX ? int32_t(*n) : -1);
        push_str(p, "select_monitor");
        m_session->send_command(p);
    } else if (name == "desktop_driver") {
        const long long *n = value.number_value();
        if (!m_session->caps->can_desktop_driver || !n || *n < 0 || *n > 9)
            return;
        mirn::netbuf p;
        push_i64(p, *n);
        push_str(p, "desktop_driver");
        m_session->send_command(p);
    } else if (name == "focus") {
        if (value.object_value())
            need_decoder(decoder_ref())->set_view_rect(focus_rect(value));
    } else if (name == "unicode") {
        if (!value.object_value())
            return;
        const string_map m = text_members(value);
        auto d = need_decoder(decoder_ref());
        if (flag_automatic_keyboard.enabled()) {
            auto it = m.find("mode");
            if (it == m.end())
                throw mirn::exception::function("keyboard_mode_from_string");
            d->set_keyboard_mode(kvsc::keyboard_mode_from_string(it->second));
        } else if (auto it = m.find("enabled"); it != m.end()) {
            d->set_keyboard_mode(it->second == "true" ? kvsc::keyboard_mode::local : kvsc::keyboard_mode::remote);
        }
    } else if (name == "clipboard") {
        if (const std::string *t = value.string_value())
            clipboard_rule(*t == "true", true);
    } else if (name == "type_clipboard") {
        // The clipboard's text is typed by the decoder; it never reaches
        // the log here.
        need_decoder(decoder_ref())->type_clipboard();
    }
}

std::string view_runner::ioctl(const std::string &name, const std::string &value)
{
    if (name == "direct_keys") {
        need_decoder(decoder_ref())->set_text_setting(value);
    } else if (name == "remote_control_enable") {
        m_view.state_set("control", 1);
    } else if (name == "remote_control_disable") {
        m_view.state_set("control", 0);
    } else if (name == "remote_stream_pause") {
        m_view.state_set("pause", parse_packet_int(value));
    } else if (name == "remote_stream_play") {
        m_view.state_del("pause");
    } else if (name == "local_user_active") {
        m_view.state_set("user_active", 1);
    } else if (name == "local_user_pasive") {
        m_view.state_set("user_active", 0);
    } else if (name == "desktop_driver_up") {
        m_view.state_set("desktop_driver_text", value);
    } else if (name == "quality") {
        select_quality(value);
    } else if (name == "res_black_screen") {
        if (const long long v = parse_packet_int(value); v != 0)
            m_view.state_set("res_black_screen", v);
    } else if (name == "clipboard") {
        clipboard_rule(value == "true", false);
    } else {
        g_log.fmt_verbose("unknown ioctl %1%", name);
    }
    return std::string();
}

} // namespace desktop
