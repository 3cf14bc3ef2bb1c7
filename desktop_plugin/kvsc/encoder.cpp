/*
 * Runs one screen-sharing session on the serving side, from the version handshake through client
 * messages to input injection and shutdown. Owner calls such as start, data, settings and stop
 * post a task to the encoder's executor, so session state is touched there without a lock.
 * Received bytes collect in one input buffer, are parsed message by message according to the
 * handshake state, and replies leave together in one send per batch. A separate timer thread holds
 * delayed tasks and hands them to the same executor; a driver's change hook can bring the waiting
 * poll forward. A failure in parsing or in a handler ends in on_stop, which gives up the driver
 * and the transport.
 */
#include "encoder.h"

#include "handshake.h"
#include "protocol_log.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/platform.h>

#include <chrono>
#include <deque>
#include <future>
#include <thread>

namespace kvsc {

namespace {
const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("kvsc_encoder");
    return l;
}
bool debug() { return protocol_log_on(log_bit::encoder); }
// Monotonic milliseconds, so a change of the wall clock does not shift delays. The timer uses this
// directly and not the clock handed to the constructor.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// A function-local static, so the factory is constructed before its first use whatever the order
// of static initialisation.
encoder::driver_factory &process_driver_factory()
{
    static encoder::driver_factory factory;
    return factory;
}
// Serves encoders that have no factory of their own. It is looked up when an encoder starts, not
// when it is constructed.
void set_desktop_driver_factory(encoder::driver_factory factory) { process_driver_factory() = std::move(factory); }

// ---- recording overlay ----

void recording_whiteboard::pointer_event(uint32_t mask, int32_t x, int32_t y)
{
    // A call is kept as one line of text: pointer_event(1, 10, 20) becomes "pointer 1 10 20". The
    // mutex lets a reader on another thread ask for the list meanwhile.
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.push_back("pointer " + std::to_string(mask) + " " + std::to_string(x) + " " + std::to_string(y));
}
void recording_whiteboard::set_position(const Rect &r)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.push_back("position " + std::to_string(r.x) + " " + std::to_string(r.y) + " " + std::to_string(r.width) +
                      " " + std::to_string(r.height));
}
void recording_whiteboard::set_timeout(int32_t seconds)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.push_back("timeout " + std::to_string(seconds));
}
void recording_whiteboard::set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &picture)
{
    std::lock_guard<std::mutex> l(m_mutex);
    // A null picture is recorded with an empty path, so clearing the picture is still visible in
    // the list.
    m_calls.push_back("picture " + (picture ? picture->path() : std::string()));
}
void recording_whiteboard::set_mode(uint8_t mode)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.push_back("mode " + std::to_string(mode));
}
std::vector<std::string> recording_whiteboard::calls() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    // Returns a copy made under the lock, so the caller can walk it while further calls are
    // recorded.
    return m_calls;
}

// ---- timer ----

struct encoder::timer_state {
    using queue = std::multimap<int64_t, std::function<void()>>;
    // Guards all the members below; the owner's threads, the driver's threads and the timer thread
    // meet here.
    std::mutex mutex;
    std::condition_variable cv;
    // Keyed by due time in steady_ms terms. A multimap, because several tasks may fall in the same
    // millisecond; those run in the order they were added.
    queue due;
    // The step's poll among them, when one waits.
    queue::iterator poll;
    // The iterator above may be used only while this is true. Whoever takes the poll out of the
    // queue must clear it under the same lock, or poll_now would follow a dangling iterator.
    bool has_poll = false;
    // Changes were told of while no poll waited (a step was running): the
    // next poll is due at once, as that step's grab may have missed them.
    bool news = false;
    // Once set, the timer thread leaves its loop at the next check and poll_now does nothing.
    bool quit = false;

    // From the driver's threads: the poll waiting is due now. The poll's
    // task holds the encoder; this holds only the timer.
    void poll_now()
    {
        {
            std::lock_guard<std::mutex> l(mutex);
            if (quit)
                return;
            if (!has_poll) {
                news = true;
                return;
            }
            // The node is taken out and put back because a map key cannot be changed in place; the
            // task itself is not copied. Key 0 sorts ahead of real times and gives a negative
            // wait, so the timer thread runs the poll as soon as it wakes.
            queue::node_type node = due.extract(poll);
            node.key() = 0;
            poll = due.insert(std::move(node));
        }
        // Notified after the lock is released, so the woken thread does not at once block on the
        // mutex.
        cv.notify_all();
    }
};

// Sets up everything that does not need a driver. The driver itself is created in on_start, on the
// executor, so a failure there ends the session and not the construction.
encoder::encoder(const mirn::refc_obj<encoder_ifc::transport> &transport, clock_fn clock)
    : m_clock(clock ? std::move(clock) : clock_fn(steady_ms)), m_transport(transport)
{
    init_protocol_log();
    // hardware_concurrency may answer 0 when the count is unknown; the count is held to at least
    // 1.
    m_cpu_count = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    // The position in the vector is the statistic's id, so the entries must be added in id order.
    // The flag is true for those whose lifetime mean on_stop logs.
    for (int i = 0; i < s_count; ++i)
        m_stats.emplace_back(i == s_encode || i == s_bytes || i == s_jpeg_ms || (i >= s_zrle_tiles && i <= s_zrle_ms));
    // Gives the first wait time and the first periodic log a starting point, as there is no
    // earlier request to measure from.
    m_last_stats_log = m_last_request = now();
    // Until the viewer lists encodings it is held to Raw, which has no moves.
    m_tracker.copy_enabled = false;
    m_executor = make_thread_executor();
    m_timer = std::make_shared<timer_state>();
    // The thread captures the shared timer state and not the encoder. That lets it finish its loop
    // after being detached, when the encoder is already gone.
    m_timer_thread = std::thread([t = m_timer] {
        std::unique_lock<std::mutex> l(t->mutex);
        while (!t->quit) {
            if (t->due.empty()) {
                t->cv.wait(l);
                continue;
            }
            const int64_t first = t->due.begin()->first;
            // A task due at 5000 looked at when the time is 4980 gives a wait of 20 ms. After the
            // wait the queue is read afresh, since an earlier task may have been added or the wait
            // may have ended early.
            const int64_t wait = first - steady_ms();
            if (wait > 0) {
                t->cv.wait_for(l, std::chrono::milliseconds(wait));
                continue;
            }
            // Cleared before the erase below, while the iterator is still good. From here until
            // the next poll is queued, poll_now sets news instead.
            if (t->has_poll && t->poll == t->due.begin())
                t->has_poll = false;
            std::function<void()> task = std::move(t->due.begin()->second);
            t->due.erase(t->due.begin());
            // The task runs without the lock, so other threads can queue tasks or call poll_now
            // meanwhile.
            l.unlock();
            task();
            l.lock();
        }
    });
}

// Queued tasks hold a reference to the encoder, so this runs when none of them is left. The last
// reference may be dropped on the timer thread itself.
encoder::~encoder()
{
    {
        std::lock_guard<std::mutex> l(m_timer->mutex);
        m_timer->quit = true;
        m_timer->due.clear();
        m_timer->has_poll = false;
    }
    // Without this, a timer thread waiting on an empty queue would not see quit and the join would
    // hang.
    m_timer->cv.notify_all();
    if (m_timer_thread.joinable()) {
        // A thread cannot join itself. This case arises when the timer's task held the last
        // reference; the thread then leaves its loop by itself, as quit is set.
        if (m_timer_thread.get_id() == std::this_thread::get_id())
            m_timer_thread.detach();
        else
            m_timer_thread.join();
    }
    stop_thread_executor(m_executor);
}

void encoder::post(std::function<void()> task)
{
    // The task holds the encoder alive until it has run.
    mirn::refc_obj<encoder> self(this);
    // A task posted after the executor has stopped is dropped silently; callers get no sign of it.
    try {
        m_executor->post([self, task = std::move(task)] { task(); });
    } catch (const mirn::exception &) {
        // The executor has stopped: the encoder is going away.
    }
}

void encoder::post_after(int64_t ms, std::function<void()> task, bool poll)
{
    // The timer holds the encoder until the task is due (at most the
    // longest delay, 1 s); the task itself runs on the executor.
    mirn::refc_obj<encoder> self(this);
    // The task carries its own executor handle, so it can post without reading the encoder's
    // members from the timer thread.
    executor_handle ex = m_executor;
    {
        std::lock_guard<std::mutex> l(m_timer->mutex);
        // News told while no poll waited is used up here, once: a poll asked for in 20 ms becomes
        // due now, and the one after it waits its normal time again.
        if (poll && m_timer->news) {
            m_timer->news = false;
            ms = 0;
        }
        const auto at = m_timer->due.emplace(steady_ms() + ms, [ex, self, task = std::move(task)]() mutable {
            // Takes the reference out of the stored task so that it ends with this call, while the
            // timer's mutex is free. Left in the task, it would be dropped after the timer thread
            // has locked again, and a last reference would run the destructor, which locks the
            // same mutex.
            mirn::refc_obj<encoder> keep = std::move(self);
            try {
                ex->post([keep, task = std::move(task)] { task(); });
            } catch (const mirn::exception &) {
                // The executor has stopped: the encoder is going away.
            }
        });
        if (poll) {
            // Inserting or erasing other tasks leaves a multimap iterator valid, so this can be
            // kept until the poll itself is taken out.
            m_timer->poll = at;
            m_timer->has_poll = true;
        }
    }
    // The new task may be due before the one the timer thread is sleeping for, so the thread must
    // look at the queue again.
    m_timer->cv.notify_all();
}

void encoder::run_on_executor(std::function<void()> fn) { post(std::move(fn)); }

// Posts a marker task and waits for it to run. False when it has not run in time, which includes
// an executor that has already stopped. Called on the executor thread it can only time out, since
// the marker would wait behind the caller.
bool encoder::drain(int64_t timeout_ms)
{
    // Shared, because the marker may still run after this call has timed out and returned.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    post([done] { done->set_value(); });
    return f.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

// ---- owner calls ----

void encoder::stop()
{
    // Returns before the session has ended; the work is done on the executor.
    post([this] { on_stop(); });
}

void encoder::data(const mirn::netbuf &bytes)
{
    // Counted before the post, so that on_data can tell whether more batches wait behind it.
    m_pending_batches.fetch_add(1);
    mirn::netbuf copy(bytes);
    post([this, copy] { on_data(copy); });
}

void encoder::settings(const encoder_settings &s)
{
    post([this, s] {
        // Before the start there is no driver to tell, so the settings are only kept. Later ones
        // are compared with the current ones and passed on.
        if (m_protocol_state == 0 && !m_driver)
            m_settings = s;  // applied in full at start
        else
            apply_settings(s);
    });
}

void encoder::start()
{
    post([this] { on_start(); });
}

void encoder::freeze()
{
    post([this] {
        if (m_driver)
            m_driver->freeze();
    });
}

void encoder::set_annotation_mode(uint8_t mode)
{
    post([this, mode] {
        if (m_overlay1)
            try {
                // An overlay that fails must not end the session, so its exceptions are dropped
                // here and at the other overlay calls.
                m_overlay1->set_mode(mode);
            } catch (...) {
            }
    });
}

// Knows no functions: the name is read for the log, then the call throws whatever the name was.
void encoder::call_proxy_function(mirn::netbuf &args)
{
    std::string name;
    mirn_packet<std::string>::pop(args, name);
    log().fmt_verbose("calling proxy function: %1%", name);
    log().fmt_verbose("not found");
    throw mirn::exception::function("call_proxy_function");
}

// Hands everything written since the last flush to the transport in one piece. After on_stop there
// is no transport and the bytes are dropped.
void encoder::flush_output()
{
    stream_out_nb::flush();
    if (buffer().empty())
        return;
    mirn::netbuf out;
    std::swap(out, buffer());
    // The write position belonged to the buffer just swapped out. It must be reset, or the next
    // write would go into bytes already handed over.
    m_space = 0;
    m_sync = nullptr;
    pos = nullptr;
    if (m_transport)
        m_transport->send(out);
}

// The encoder's own factory comes first, then the process-wide one. With neither it throws, and
// on_start turns that into a stop.
driver_ref encoder::create_desktop_driver()
{
    if (m_driver_factory)
        return m_driver_factory();
    if (const driver_factory &process = process_driver_factory())
        return process();
    throw mirn::exception("no desktop driver");
}

whiteboard_ref encoder::create_whiteboard(bool second)
{
    if (m_whiteboard_factory)
        return m_whiteboard_factory(second);
    // Without a factory the calls are only recorded and nothing is drawn.
    return whiteboard_ref(new recording_whiteboard());
}

// ---- start and stop ----

void encoder::on_start()
{
    log().fmt_verbose("started");
    try {
        m_driver = create_desktop_driver();
        if (!m_driver)
            throw mirn::exception("no driver");
        // The driver's news of changes, from its own threads, brings the
        // step's poll forward; it touches the timer only, never the encoder.
        m_driver->set_changes_hook([t = m_timer] { t->poll_now(); });
    } catch (const mirn::exception &e) {
        log().fmt_verbose("cannot create desktop driver: %1%", std::string(e.what()));
        on_stop();
        return;
    }
    // apply_settings acts on differences. Replacing the current settings with unlike ones first
    // makes the starting values count as changes, even where they equal the defaults.
    const encoder_settings copy = m_settings;
    m_settings = settings_unlike(copy);
    apply_settings(copy);
    try {
        // Overlays are optional. If creating one throws, its pointer stays empty, and the users of
        // the overlays test for that.
        m_overlay0 = create_whiteboard(false);
        m_overlay1 = create_whiteboard(true);
    } catch (...) {
    }
    try {
        m_cpu = std::make_unique<cpu_monitor>(500);
        log().fmt_verbose("using CPU monitor");
    } catch (...) {
        log().fmt_verbose("not using thread usage monitor");
    }
    // The states are 1 waiting for the client's version, 2 for its security type, 3 for its init
    // byte and 4 for ordinary messages. The server speaks first, so state 1 begins with sending
    // its own version.
    m_protocol_state = 1;
    write_protocol_version(*this, protocol_version{3, 9});
    flush_output();
    log().fmt_verbose("protocol version string sent");
}

void encoder::on_stop()
{
    // The members are emptied before anything is called, so a second on_stop finds no driver or
    // transport and repeats none of the work on them.
    driver_ref driver = std::move(m_driver);
    m_driver.reset();
    mirn::refc_obj<encoder_ifc::transport> transport = std::move(m_transport);
    m_transport.reset();
    whiteboard_ref o0 = std::move(m_overlay0), o1 = std::move(m_overlay1);
    m_overlay0.reset();
    m_overlay1.reset();
    m_stopped = true;
    log().fmt_verbose("stopping encoder: %1%", bool(driver));
    // Keys the viewer still holds would stay down on this machine after the session, so they are
    // released while the driver still works.
    if (!m_pressed_keys.empty() && driver) {
        log().fmt_verbose("releasing keys");
        for (uint32_t key : m_pressed_keys)
            try {
                driver->key_event(false, 0, key);
            } catch (...) {
            }
    }
    if (driver)
        try {
            driver->stop();
        } catch (...) {
        }
    // Cleared after the driver has stopped. A call of the hook before this point does no harm, as
    // it reaches only the timer state.
    if (driver)
        driver->set_changes_hook({});
    if (transport)
        try {
            transport->close();
        } catch (...) {
        }
    if (driver) {
        log().fmt_verbose("encoding stats:");
        log().fmt_verbose("  encoding: %1% ms/frame", m_stats[s_encode].lifetime_mean());
        log().fmt_verbose("  encoding: %1% bytes/frame", m_stats[s_bytes].lifetime_mean());
        log().fmt_verbose("  jpeg_times: %1% ms/frame", m_stats[s_jpeg_ms].lifetime_mean());
        log().fmt_verbose("  rle_bytes: %1% ms/frame", m_stats[s_zrle_tiles].lifetime_mean());
        log().fmt_verbose("  zrle_times: %1% ms/frame", m_stats[s_zrle_ms].lifetime_mean());
    }
    // Whatever an aborted update left unsent goes with the stream.
    stream_out_nb::flush();
    buffer().clear();
    m_space = 0;
    m_sync = nullptr;
    pos = nullptr;
}

void encoder::protocol_error(const std::string &text)
{
    log().fmt_verbose("exception; proto_state:%1%; error:%2%", m_protocol_state.load(), text);
    // The failing message stays unread: without an end the next batch would
    // fail on it again, so the session ends here.
    on_stop();
}

// ---- settings ----

void encoder::apply_settings(const encoder_settings &next)
{
    static const mirn::fmt_dbg elog("encoder");
    if (next.black_screen != m_settings.black_screen) {
        // Exactly one of the two bits in 0x0C is left set afterwards: options 0x24 become 0x20
        // here and 0x28 below.
        m_options &= ~uint32_t(0x0C);
        if (!next.black_screen.empty()) {
            elog.fmt_verbose("black screen not supported");
            if (m_transport)
                m_transport->black_screen_end(0);
        }
        if (!(m_options & 0x0C))
            m_options |= 0x08;
    }
    if (next.whiteboard_timeout != m_settings.whiteboard_timeout && m_overlay0) {
        elog.fmt_verbose("setting timeout");
        try {
            // Zero and negative timeouts are raised to 1 second.
            m_overlay0->set_timeout(std::max(1, next.whiteboard_timeout));
        } catch (...) {
        }
    }
    // Stored before the driver is told, and stored as well when there is no driver.
    m_settings = next;
    if (m_driver)
        m_driver->apply_settings(m_settings);
}

// ---- client messages ----

void encoder::on_data(mirn::netbuf bytes)
{
    m_stats[s_received].add(now(), uint64_t(bytes.size()));
    // Added behind whatever an earlier batch left unread, so a message split over two batches is
    // whole once the second arrives.
    m_input.append_move(bytes);
    // fetch_sub gives the old value, so left is the number of batches still queued: with three
    // waiting, the calls see 2, 1 and 0. This comes before the stopped check so the count stays
    // right.
    const int32_t left = m_pending_batches.fetch_sub(1) - 1;
    if (m_stopped)
        return;
    // The local user is polled at most once a batch unless forced; the first input message does it
    // and the rest use the answer.
    m_activity_checked = false;
    try {
        stream_in_nb in(m_input);
        while (in.commit()) {
            if (m_protocol_state < 1 || m_protocol_state > 4) {
                log().fmt_verbose("invalid init state.");
                break;
            }
            handle_message(in);
            if (m_stopped)
                return;
        }
    } catch (const incomplete &) {
    } catch (const mirn::exception &e) {
        // Replies written before the failure still go out. The refusal text of on_security_type
        // depends on this, as that method writes it and then throws.
        try {
            flush_output();
        } catch (...) {
        }
        protocol_error(e.what() ? e.what() : "(null)");
        return;
    } catch (const std::exception &e) {
        log().fmt_verbose("exception; proto_state:%1%", m_protocol_state.load());
        on_stop();
        return;
    }
    try {
        // The replies to all messages of the batch leave together.
        flush_output();
    } catch (const mirn::exception &e) {
        protocol_error(e.what());
        return;
    }
    // Scheduling waits for the last queued batch, so requests and input already received are taken
    // in before the next update is built.
    if (left == 0) {
        if (m_requested.non_empty() && !m_update_scheduled)
            schedule_update();
        else if (m_cpu) {
            double s, u;
            try {
                m_cpu->take(now(), s, u);
            } catch (...) {
            }
        }
    }
}

void encoder::handle_message(stream_in &in)
{
    // During the handshake messages have no type byte; the state alone says what comes next.
    switch (m_protocol_state.load()) {
    case 1: {
        protocol_version v;
        read_protocol_version(in, v);
        on_client_version(v);
        return;
    }
    case 2:
        on_security_type(in.u8());
        return;
    case 3:
        on_client_init(in.u8());
        return;
    default:
        break;
    }
    const uint8_t type = in.u8();
    switch (type) {
    case msg::set_pixel_format: {
        pixel_format f;
        read_set_pixel_format(in, f);
        on_set_pixel_format(f);
        return;
    }
    case msg::set_encodings: {
        std::vector<int32_t> list;
        read_set_encodings(in, list);
        on_set_encodings(list);
        return;
    }
    case msg::update_request: {
        update_request r;
        read_update_request(in, r);
        on_update_request(r);
        const int64_t t = now();
        // Time between two update requests. It is held to 0 or more, because a negative value
        // turned unsigned would be huge.
        m_stats[s_wait].add(t, uint64_t(std::max<int64_t>(0, t - m_last_request)));
        m_last_request = t;
        log_periodic_stats(t);
        return;
    }
    case msg::key_event: {
        key_event k;
        read_key_event(in, k);
        // The event has been read by now. It must be consumed even when ignored, or the next
        // message would start in the middle of it.
        if (m_pause_state != -1) {
            log().fmt_verbose("paused - ignore keyboard event");
        } else if (m_settings.control_keyboard) {
            check_user_activity();
            if (!m_local_user_active)
                keyboard_event(k.down, k.method, k.key);
        }
        return;
    }
    case msg::pointer_event: {
        pointer_event p;
        read_pointer_event(in, p);
        on_pointer(p.mask, p.x, p.y);
        return;
    }
    case msg::client_cut_text: {
        cut_text c;
        read_cut_text(in, c, max_client_cut_text);
        on_cut_text(c);
        return;
    }
    default:
        // The length of an unknown message is unknown too, so the start of the next one cannot be
        // found and the session has to end.
        if (debug())
            log().fmt_verbose("unsupported message type: %1%", uint32_t(type));
        throw mirn::exception("unsupported message type");
    }
}

void encoder::on_client_version(const protocol_version &v)
{
    if (m_protocol_state != 1)
        throw mirn::exception("internal error - invalid protocol state");
    log().fmt_verbose("client wants %1%,%2%", v.major, v.minor);
    // A field of -1 means the version text could not be parsed.
    if (v.major == -1 || v.minor == -1) {
        log().fmt_verbose("protocol init string not valid");
        throw mirn::exception("invalid protocol string");
    }
    // One security type is offered, and it is type 1; on_security_type accepts no other.
    u8(1);
    u8(1);
    log().fmt_verbose("security type OK");
    m_protocol_state = 2;
    // Needs exactly 3.9. A client answering with another valid version, such as 3.8, goes on
    // without this capability.
    m_caps[compact] = v.major == 3 && v.minor == 9;
}

void encoder::on_security_type(uint8_t type)
{
    if (m_protocol_state != 2)
        throw mirn::exception("internal error - invalid protocol state");
    if (type == 1) {
        write_u32(*this, 0);
        log().fmt_verbose("handshake successful");
        m_protocol_state = 3;
        return;
    }
    // A non-zero result is followed by the reason as text; a zero result has none.
    write_u32(*this, 1);
    write_string(*this, "invalid authentication type!");
    log().fmt_verbose("invalid authentication type failed");
    throw mirn::exception("invalid authentication string");
}

void encoder::on_client_init(uint8_t shared)
{
    if (m_protocol_state != 3)
        throw mirn::exception("internal error - invalid protocol state");
    log().fmt_verbose("multiple clients allowed %1%", uint32_t(shared));
    // The device is opened only once the handshake has come this far. If opening throws, on_data
    // ends the session.
    m_driver->open();
    // Stays at -1 by -1 when the driver has no frame yet, because get_frame_format then fills
    // nothing.
    Rect screen{0, 0, -1, -1};
    pixel_format format;
    m_driver->get_frame_format(&screen, &format);
    for (const whiteboard_ref &o : {m_overlay0, m_overlay1})
        if (o)
            try {
                o->set_position(screen);
            } catch (...) {
            }
    if (m_overlay0)
        try {
            // The overlays did not exist when on_start applied the settings, so the starting
            // timeout is given to them here.
            m_overlay0->set_timeout(std::max(1, m_settings.whiteboard_timeout));
        } catch (...) {
        }
    if (!m_settings.whiteboard_file.empty()) {
        log().fmt_verbose("setting pointer");
        // One picture object is shared by both overlays.
        mirn::refc_obj<whiteboard_pointer> picture(new whiteboard_pointer(m_settings.whiteboard_file));
        for (const whiteboard_ref &o : {m_overlay0, m_overlay1})
            if (o)
                try {
                    o->set_pointer_picture(picture);
                } catch (...) {
                }
    }
    std::string host, domain;
    try {
        xstd::get_hostname(host, domain);
    } catch (const mirn::exception &) {
    }
    server_init init;
    init.width = uint32_t(screen.width) & 0xFFFF;
    init.height = uint32_t(screen.height) & 0xFFFF;
    init.format = format;
    // Domain OFFICE and host pc7 give the name "OFFICE\pc7". A failed lookup is tolerated, as the
    // name is only shown.
    init.name = domain + "\\" + host;
    write_server_init(*this, init);
    m_protocol_state = 4;
}

void encoder::on_set_pixel_format(const pixel_format &f)
{
    // Pixels already sent in the old format are no use to the viewer, so a real change marks the
    // whole frame as changed. Repeating the same format causes no repaint.
    const bool differs = !(f == m_client_format);
    if (differs) {
        m_translator_update_pending = true;
        m_tracker.add_changed(Region(Rect{0, 0, m_frame_state.width, m_frame_state.height}));
    }
    m_client_format = f;
    m_pixel_format_pending = true;
    if (m_driver)
        m_driver->client_format_changed();
    if (differs) {
        log().fmt_verbose("client pixel format received:");
        log().fmt_verbose("  BPP         : %1%", f.bits_per_pixel);
        log().fmt_verbose("  color depth : %1%", f.depth);
        log().fmt_verbose("  true color  : %1%", f.true_colour);
        log().fmt_verbose("  red (m/s)   : %1%/%2%", f.red_max, f.red_shift);
        log().fmt_verbose("  green (m/s) : %1%/%2%", f.green_max, f.green_shift);
        log().fmt_verbose("  blue (m/s)  : %1%/%2%", f.blue_max, f.blue_shift);
    } else {
        log().fmt_verbose("client pixel format same");
    }
}

void encoder::on_set_encodings(const std::vector<int32_t> &list)
{
    // A new list replaces the old one entirely; capabilities it does not name are switched off
    // below.
    m_preferred = 0;
    m_encodings.clear();
    log().fmt_verbose("encodings received:");
    for (int32_t e : list) {
        log().fmt_verbose("   %1%", encoding_name(e));
        m_encodings.insert(e);
        // The viewer's order decides: of ZRLE and JPG, the one listed first wins. 0 means neither
        // was listed.
        if (!m_preferred && (e == encoding::zrle || e == encoding::jpg))
            m_preferred = uint8_t(e);
    }
    auto has = [&](int32_t e) { return m_encodings.count(e) != 0; };
    m_caps[cursor_pos] = has(encoding::cursor_pos);
    m_caps[cursor] = has(encoding::cursor);
    m_caps[focus_rect] = has(encoding::focus_rect);
    m_caps[unicode_keys] = has(encoding::unicode_keys);
    m_caps[unicode_clipboard] = has(encoding::unicode_clipboard);
    m_caps[zip_clipboard] = has(encoding::zip_clipboard);
    m_caps[pixel_format_cap] = has(encoding::pixel_format);
    m_caps[update_options] = has(encoding::update_options);
    m_caps[back_buffer] = has(encoding::back_buffer);
    m_caps[accept_encodings] = has(encoding::accept_encodings);
    m_zrle_listed = has(encoding::zrle);
    m_desktop_size_listed = has(encoding::desktop_size);
    // A viewer without CopyRect gets moved areas as changed pixels, the
    // move already waiting included.
    m_tracker.copy_enabled = has(encoding::copy_rect);
    if (!m_tracker.copy_enabled && m_tracker.copied.non_empty()) {
        m_tracker.add_changed(m_tracker.copied);
        m_tracker.copied.clear();
    }
    if (m_caps[pixel_format_cap])
        m_pixel_format_pending = true;
    if (m_caps[unicode_keys] || m_caps[unicode_clipboard])
        m_unicode_pending = true;
    // Compression of the clipboard is announced through the options, so both capabilities are
    // needed.
    if (m_caps[zip_clipboard] && m_caps[update_options])
        m_options |= 0x20;
    if (m_caps[accept_encodings])
        m_accept_encodings_pending = true;
}

void encoder::on_update_request(const update_request &r)
{
    // Requests add up, so two that arrive before an update are answered together.
    m_requested.add_rect(Rect{r.x, r.y, r.width, r.height});
    if (debug())
        log().fmt_verbose("update request (inc:%5% fl:%6% foc:%7%) [%1%,%2%] by [%3%,%4%]", r.x, r.y, r.width,
                          r.height, uint32_t(r.incremental), uint32_t(r.refresh), uint32_t(!r.not_focused));
    // A plain incremental request waits for real changes. Otherwise the rectangle is marked as
    // changed, so its pixels are sent even if nothing moved: incremental 1 with refresh 1 counts
    // as a full request too.
    if (!(r.incremental && !r.refresh)) {
        m_tracker.add_changed(Region(Rect{r.x, r.y, r.width, r.height}));
        if (r.refresh)
            m_refresh_pending = true;
    }
    // These three follow the latest request and do not add up.
    m_jpeg_level = r.jpeg_level;
    m_lossy = r.lossy != 0;
    m_viewer_focused = !r.not_focused;
}

void encoder::log_periodic_stats(int64_t t)
{
    // Checked when a request arrives, so a viewer that asks for nothing produces no periodic log.
    if (t - m_last_stats_log < 51001)
        return;
    m_last_stats_log = t;
    const stats_window &enc = m_stats[s_encode], &bytes = m_stats[s_bytes];
    log().fmt_verbose("encoding stats (%1% fps):", enc.count() / 60);
    // The counts are tested first, as dividing by an empty window's 0 must not happen.
    log().fmt_verbose("  encode_times: %1% ms/frame %2% bytes/frame", enc.count() ? enc.sum() / enc.count() : 0,
                      bytes.count() ? bytes.sum() / bytes.count() : 0);
    const std::pair<int, const char *> rest[] = {{s_delay, "  delay_times: %1% ms"},
                                                 {s_wait, "  wait_times: %1% ms"},
                                                 {s_should, "  should_encode: %1% ms"},
                                                 {s_grab, "  grab_times: %1% ms"}};
    for (const auto &[i, text] : rest)
        if (m_stats[size_t(i)].sum() >= 60)
            log().fmt_verbose(text, m_stats[size_t(i)].sum() / 60);
}

void encoder::on_pointer(uint32_t mask, int32_t x, int32_t y)
{
    if (m_pause_state != -1) {
        log().fmt_verbose("paused - ignore mouse event");
        return;
    }
    const Rect &a = m_frame_state.area;
    // A negative size means no area is selected and the whole frame is the limit. Both edges count
    // as inside: an area at x 100 with width 50 takes 100 to 150.
    const bool inside = (a.width < 0 || a.height < 0)
                            ? (x <= m_frame_state.width && y <= m_frame_state.height)
                            : (a.x <= x && x <= a.x + a.width && a.y <= y && y <= a.y + a.height);
    if (!inside) {
        log().fmt_verbose("cursor outside x:%1% y:%2%", x, y);
        return;
    }
    // Either bit of 0x60 sends the event to the overlay, even when the whiteboard setting is off.
    if ((mask & 0x60) || m_settings.accept_whiteboard) {
        try {
            if (m_overlay0) {
                m_overlay0->pointer_event(mask, x, y);
                bool supported = m_overlay0->is_supported();
                if (!supported && m_overlay1)
                    supported = m_overlay1->is_supported();
                // The viewer is told once, and only if neither overlay is supported; clearing the
                // flag first keeps later events quiet.
                if (!supported && m_annotations_unsupported_pending) {
                    m_annotations_unsupported_pending = false;
                    if (m_transport)
                        m_transport->text_message("Whiteboard is not supported for this platform.");
                }
            }
        } catch (...) {
        }
    }
    if (m_settings.control_mouse) {
        check_user_activity();
        // Bit 0x20 keeps an event from the driver. A mask of 0x21 reaches the overlay alone, while
        // 0x41 reaches both.
        if (!m_local_user_active && !(mask & 0x20)) {
            if (debug())
                log().fmt_verbose("mouse_event");
            m_driver->pointer_event(mask, x, y);
        }
    }
}

void encoder::on_cut_text(const cut_text &c)
{
    // Refreshes the answer tested below, since the cut text may be the first input of its batch.
    check_user_activity();
    if (!m_settings.control_clipboard || !m_settings.clipboard_accept || m_local_user_active)
        return;
    // The compressed flag counts only if the viewer listed ZipClipboard; otherwise the text is
    // taken as it came.
    const bool zipped = m_caps[zip_clipboard] && (c.flags & 1);
    std::string utf8;
    // A text that cannot be converted leaves the clipboard as it was.
    if (convert_incoming_clipboard(c.text, m_caps[unicode_clipboard], zipped, utf8))
        m_driver->set_clipboard(utf8);
}

void encoder::keyboard_event(uint8_t down, uint32_t method, uint32_t key)
{
    if (debug())
        log().fmt_verbose("keyboard_event");
    // Only method 0 keys are tracked as held, and the releases made elsewhere use method 0 as
    // well. Other methods go straight to the driver.
    if (method == 0) {
        if (down) {
            m_pressed_keys.insert(key);
        } else {
            if (!m_pressed_keys.count(key))
                // The key itself is typed text: never logged.
                log().fmt_verbose("not pressed: %1%", std::string("(key)"));
            m_pressed_keys.erase(key);
            // Letting go of this key also releases a tab still held. The tab's release goes out
            // first, as the key's own event is sent at the end of the method.
            if (key == 0xFFE9)
                for (uint32_t tab : {0xFF09u, 0xFF89u})
                    if (m_pressed_keys.erase(tab)) {
                        if (debug())
                            log().fmt_verbose("releasing tab");
                        m_driver->key_event(false, 0, tab);
                    }
        }
    }
    m_driver->key_event(down, method, key);
}

void encoder::check_user_activity(bool force)
{
    if ((m_activity_checked && !force) || !m_driver)
        return;
    m_activity_checked = true;
    bool active;
    // In these cases the local user counts as inactive and the driver is not asked.
    if ((m_settings.disable_local && m_settings.flag14) || !m_settings.black_screen.empty())
        active = false;
    else
        active = m_driver->poll_local_pointer();
    // Only a change is reported to the transport.
    if (active == m_local_user_active)
        return;
    m_local_user_active = active;
    log().fmt_verbose("user_active %1%", active);
    if (m_transport)
        m_transport->user_active(active);
    // When the local user takes over, keys held by the viewer are let go, so they do not mix with
    // what is typed locally.
    if (active && !m_pressed_keys.empty()) {
        log().fmt_verbose("releasing keys");
        for (uint32_t key : m_pressed_keys)
            m_driver->key_event(false, 0, key);
    }
}

} // namespace kvsc
