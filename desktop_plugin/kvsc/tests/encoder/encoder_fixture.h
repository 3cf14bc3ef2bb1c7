#pragma once
// Test pieces for the encoder: a recording transport, a captured log and a
// small viewer that decodes what the encoder sends into a picture.
#include <kvsc/encoder.h>
#include <kvsc/jpeg.h>
#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/zrle.h>

#include <mirn-rpt/core/errlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvsc_test {

class recording_transport : public kvsc::encoder_ifc::transport {
public:
    void send(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(m);
        received += bytes.to_string();
        cv.notify_all();
    }
    void close() override
    {
        std::lock_guard<std::mutex> l(m);
        closed = true;
        cv.notify_all();
    }
    void text_message(const std::string &text) override { note("text " + text); }
    void user_active(bool active) override { note(std::string("user_active ") + (active ? "1" : "0")); }
    void notify() override {}
    void black_screen_end(uint64_t v) override { note("black_screen_end " + std::to_string(v)); }
    void desktop_driver_up(uint32_t id) override { note("driver_up " + std::to_string(id)); }
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        note("region " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
             std::to_string(h));
    }
    void pause(int32_t reason) override { note("pause " + std::to_string(reason)); }

    void note(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
    }
    // Waits until pred() holds (under the lock) or the time-out passes.
    template <class P>
    bool wait(P pred, int64_t ms = 5000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
    }
    bool wait_bytes(size_t n, int64_t ms = 5000)
    {
        return wait([&] { return received.size() >= n; }, ms);
    }
    std::string take()
    {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        out.swap(received);
        return out;
    }
    std::vector<std::string> events_copy()
    {
        std::lock_guard<std::mutex> l(m);
        return events;
    }

    std::mutex m;
    std::condition_variable cv;
    std::string received;
    std::vector<std::string> events;
    bool closed = false;
};

// Lines logged while it lives.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::vector<std::string> lines() const;
    bool has(const std::string &fragment) const;
    size_t count(const std::string &fragment) const;
};

// The viewer end of a connection, strict about what it reads.
class mini_viewer {
public:
    explicit mini_viewer(bool compact = true) : m_compact(compact) {}
    // Feeds server bytes; returns the number of complete updates read.
    int feed(const std::string &bytes);
    std::vector<uint32_t> picture;  // 0xFF000000 | RGB
    int32_t width = 0, height = 0;
    kvsc::pixel_format format;  // in force
    std::vector<kvsc::rect_header> last_rects;
    std::set<int32_t> encodings_seen;  // of every rectangle so far
    std::vector<std::string> cut_texts;
    uint32_t last_options = 0;
    bool handshake_done = false;

private:
    bool read_one(kvsc::stream_in &in);
    bool m_compact;
    std::string m_buffer;
    int m_state = 0;  // 0 version, 1 security list, 2 result, 3 init, 4 messages
    mirn::refc_obj<kvsc::stream_decompress> m_inflate;
    kvsc::jpeg_decompressor m_jpeg;
};

} // namespace kvsc_test
