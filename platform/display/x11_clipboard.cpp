#include "x11_clipboard.h"
#include "x11_native.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::display {

struct clipboard::state {
    Display *dpy = nullptr;
    Window window = 0;
    Atom selection = 0, targets = 0, utf8 = 0, incr = 0, property = 0;
    int fixes_event = 0;
    std::atomic<int64_t> count{0};
    // Owner changes that made our window the owner: what set_text waits
    // for, since another client's change may be counted in between.
    std::atomic<int64_t> own{0};
    std::thread thread;
    std::atomic<bool> stop{false};
    // The server went away: the display is kept from Xlib from then on.
    std::atomic<bool> lost{false};
    int wake[2] = {-1, -1};

    std::mutex mutex;
    std::condition_variable cv;
    // Work for the thread, one at a time.
    std::function<void()> job;
    // What set_text asked for last, and what we answer requests with: the
    // latter is taken up when the server says we own the selection and
    // dropped when it says we lost it, both in the server's order, so a loss
    // that happened before our latest take-over never empties its text.
    std::string text;
    std::string served;
    // The pending read.
    bool reading = false, read_done = false, read_ok = false;
    size_t read_cap = 0;
    std::string read_result;
    // An incremental (INCR) transfer in progress; the thread's own.
    bool incr_active = false;
    std::string incr_text;

    static const mirn::fmt_dbg &log()
    {
        static const mirn::fmt_dbg l("clipboard");
        return l;
    }

    void finish_read(bool ok, std::string out)
    {
        incr_active = false;
        incr_text.clear();
        std::lock_guard lock(mutex);
        if (reading) {
            read_done = true;
            read_ok = ok;
            read_result = std::move(out);
            cv.notify_all();
        }
    }

    bool still_reading()
    {
        std::lock_guard lock(mutex);
        return reading && !read_done;
    }

    void refuse_too_large(uint64_t size)
    {
        log().fmt_verbose("clipboard transfer too large: %1% bytes, cap %2%", size, uint64_t(read_cap));
        finish_read(false, {});
    }

    void post(std::function<void()> fn)
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !job; });
        job = std::move(fn);
        const char c = 1;
        (void)!::write(wake[1], &c, 1);
    }

    void answer(const XSelectionRequestEvent &req)
    {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom prop = req.property != None ? req.property : req.target;
        std::string mine;
        {
            std::lock_guard lock(mutex);
            mine = served;
        }
        if (req.target == targets) {
            const Atom list[] = {targets, utf8, XA_STRING};
            XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(list), 3);
            reply.property = prop;
        } else if (req.target == utf8 || req.target == XA_STRING) {
            XChangeProperty(dpy, req.requestor, prop, req.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(mine.data()), int(mine.size()));
            reply.property = prop;
        }
        XSendEvent(dpy, req.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
        XFlush(dpy);
    }

    void received(const XSelectionEvent &ev)
    {
        bool ok = false;
        std::string out;
        if (ev.property != None) {
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char *data = nullptr;
            // At most cap bytes (+1 to tell a longer text) in one read.
            const long words = long((read_cap + 4) / 4);
            if (XGetWindowProperty(dpy, window, property, 0, words, True, AnyPropertyType, &type, &format, &n, &after,
                                   &data) == Success) {
                if (type == incr) {
                    // The value is the owner's lower bound of the size.
                    const uint64_t hint = (format == 32 && n >= 1 && data) ? *reinterpret_cast<unsigned long *>(data)
                                                                            : 0;
                    if (data)
                        XFree(data);
                    // Reading it deleted the property, which asks the owner
                    // for the first chunk (deleting again could remove that
                    // chunk unread); each chunk arrives as a new value.
                    if (hint > read_cap) {
                        refuse_too_large(hint);
                        return;
                    }
                    incr_active = true;
                    incr_text.clear();
                    XFlush(dpy);
                    return;
                }
                if (format == 8 && after == 0 && n <= read_cap) {
                    out.assign(reinterpret_cast<char *>(data), n);
                    ok = true;
                } else if (format == 8) {
                    log().fmt_verbose("clipboard transfer too large: %1% bytes, cap %2%", uint64_t(n) + after,
                                      uint64_t(read_cap));
                }
            }
            if (data)
                XFree(data);
            XDeleteProperty(dpy, window, property);
        }
        finish_read(ok, std::move(out));
    }

    // A new value of our property during an INCR transfer: the next chunk,
    // or the end when it is empty.
    void incr_chunk()
    {
        if (!still_reading()) {
            // The reader timed out: the owner's further chunks are not
            // asked for.
            incr_active = false;
            incr_text.clear();
            return;
        }
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        const size_t room = read_cap - incr_text.size();
        const long words = long((room + 4) / 4);
        const bool got = XGetWindowProperty(dpy, window, property, 0, words, True, AnyPropertyType, &type, &format,
                                            &n, &after, &data) == Success;
        std::string chunk;
        if (got && data && format == 8)
            chunk.assign(reinterpret_cast<char *>(data), n);
        if (data)
            XFree(data);
        if (!got || format != 8) {
            log().fmt_verbose("clipboard transfer broken");
            finish_read(false, {});
            return;
        }
        if (after > 0 || chunk.size() > room) {
            refuse_too_large(uint64_t(incr_text.size()) + chunk.size() + after);
            return;
        }
        if (chunk.empty()) {
            std::string text = std::move(incr_text);
            finish_read(true, std::move(text));
            return;
        }
        incr_text += chunk;
        XFlush(dpy);  // the deletion asks for the next chunk
    }

    // Looked at before each call that reads the socket: a loss found by Xlib
    // inside a call goes through its I/O error path, which ends the process
    // unless the exit handler returns and then unlocks the display twice.
    bool gone()
    {
        if (lost)
            return true;
        if (!server_gone(dpy))
            return false;
        static const mirn::fmt_dbg log("clipboard");
        log.fmt_verbose("X connection lost");
        mark_io_error(dpy);
        lost = true;
        end_read();
        return true;
    }

    // A pending read ends empty: nobody is left to answer it.
    void end_read()
    {
        std::lock_guard lock(mutex);
        if (reading) {
            read_done = true;
            cv.notify_all();
        }
    }

    void loop()
    {
        while (!stop) {
            // Past the loss the socket stays readable: only the wake pipe.
            const bool live = !gone();
            pollfd p[2] = {{wake[0], POLLIN, 0}, {live ? ConnectionNumber(dpy) : -1, POLLIN, 0}};
            if (!live || XPending(dpy) == 0)
                poll(p, 2, 200);
            if (p[0].revents & POLLIN) {
                char buf[16];
                (void)!::read(wake[0], buf, sizeof buf);
            }
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex);
                fn.swap(job);
            }
            if (fn) {
                // Past the loss, work is dropped unrun.
                if (!gone())
                    fn();
                else
                    end_read();
                cv.notify_all();
            }
            // Events still queued from a server that is gone are dropped:
            // nobody can answer or be asked any more, and the count stays
            // what it was when the loss was found.
            while (!gone()) {
                if (XPending(dpy) == 0)
                    break;
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type == SelectionRequest) {
                    answer(ev.xselectionrequest);
                } else if (ev.type == SelectionClear) {
                    std::lock_guard lock(mutex);
                    served.clear();
                } else if (ev.type == SelectionNotify) {
                    received(ev.xselection);
                } else if (ev.type == PropertyNotify) {
                    const XPropertyEvent &p = ev.xproperty;
                    if (incr_active && p.window == window && p.atom == property && p.state == PropertyNewValue)
                        incr_chunk();
                } else if (ev.type == fixes_event + XFixesSelectionNotify) {
                    {
                        std::lock_guard lock(mutex);
                        ++count;
                        if (reinterpret_cast<const XFixesSelectionNotifyEvent &>(ev).owner == window) {
                            served = text;
                            ++own;
                        }
                    }
                    cv.notify_all();
                }
            }
        }
        // Closed on this thread: a server lost inside a call leaves the
        // display locked for the thread that made the call, so another
        // thread's XCloseDisplay would wait for it for good.
        if (!gone())
            XDestroyWindow(dpy, window);
        XCloseDisplay(dpy);
        dpy = nullptr;
    }
};

clipboard::clipboard(const char *display) : m(std::make_unique<state>())
{
    install_handlers();
    m->dpy = XOpenDisplay(display);
    if (!m->dpy)
        throw mirn::exception("cannot open X display");
    // A server that goes away during a call marks the clipboard lost
    // instead of ending the process.
    XSetIOErrorExitHandler(
        m->dpy, [](Display *, void *lost) { static_cast<std::atomic<bool> *>(lost)->store(true); }, &m->lost);
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(m->dpy, &ev, &err)) {
        XCloseDisplay(m->dpy);
        throw mirn::exception("XFixes missing");
    }
    int major = 5, minor = 0;
    XFixesQueryVersion(m->dpy, &major, &minor);
    m->fixes_event = ev;
    m->window = XCreateSimpleWindow(m->dpy, DefaultRootWindow(m->dpy), -10, -10, 1, 1, 0, 0, 0);
    m->selection = XInternAtom(m->dpy, "CLIPBOARD", False);
    m->targets = XInternAtom(m->dpy, "TARGETS", False);
    m->utf8 = XInternAtom(m->dpy, "UTF8_STRING", False);
    m->incr = XInternAtom(m->dpy, "INCR", False);
    m->property = XInternAtom(m->dpy, "KVSC_CLIPBOARD", False);
    // Property changes carry the chunks of incremental transfers.
    XSelectInput(m->dpy, m->window, PropertyChangeMask);
    XFixesSelectSelectionInput(m->dpy, m->window, m->selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(m->dpy, False);
    if (pipe2(m->wake, O_CLOEXEC) != 0) {
        XCloseDisplay(m->dpy);
        throw mirn::exception::system_error("clipboard", "pipe2");
    }
    m->thread = std::thread([s = m.get()] { s->loop(); });
}

clipboard::~clipboard()
{
    m->stop = true;
    const char c = 1;
    (void)!::write(m->wake[1], &c, 1);
    m->thread.join();
    ::close(m->wake[0]);
    ::close(m->wake[1]);
}

int64_t clipboard::change_count() const { return m->count.load(); }

void clipboard::set_text(const std::string &utf8)
{
    if (m->lost)
        return;
    int64_t before;
    {
        std::lock_guard lock(m->mutex);
        m->text = utf8;
        before = m->own.load();
    }
    m->post([s = m.get()] {
        XSetSelectionOwner(s->dpy, s->selection, s->window, CurrentTime);
        XSync(s->dpy, False);
    });
    // Our own owner change is counted before we return, so it never comes
    // back as a change made by someone else. The bound only guards against a
    // server that stopped answering: a loaded one may take seconds.
    std::unique_lock lock(m->mutex);
    m->cv.wait_for(lock, std::chrono::seconds(10), [&] { return m->own.load() > before || m->lost.load(); });
}

bool clipboard::read_text(std::string &utf8, int timeout_ms, size_t cap)
{
    if (m->lost)
        return false;
    {
        std::lock_guard lock(m->mutex);
        m->reading = true;
        m->read_done = m->read_ok = false;
        m->read_cap = cap;
        m->read_result.clear();
    }
    m->post([s = m.get()] {
        // What is left of an earlier transfer is not this read's.
        s->incr_active = false;
        s->incr_text.clear();
        XDeleteProperty(s->dpy, s->window, s->property);
        if (XGetSelectionOwner(s->dpy, s->selection) == None) {
            std::lock_guard lock(s->mutex);
            s->read_done = true;  // read_ok stays false: nobody to ask
            return;
        }
        XConvertSelection(s->dpy, s->selection, s->utf8, s->property, s->window, CurrentTime);
        XFlush(s->dpy);
    });
    std::unique_lock lock(m->mutex);
    const bool done = m->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return m->read_done; });
    m->reading = false;
    if (!done || !m->read_ok)
        return false;
    utf8 = std::move(m->read_result);
    return true;
}

} // namespace platform::display
