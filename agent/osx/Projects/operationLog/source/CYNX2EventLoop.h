#pragma once
// The main thread's event loop of a logger program: watcher threads post
// events (a class, a kind and what the watcher saw), the main thread hands
// each to the handlers installed for its class, in posting order.
//
// Guarantees:
// - Handlers run on the thread inside run() only, one event at a time.
// - removeHandler() returns only when the handler is not running and will
//   never be called again, whatever thread calls it; called from inside a
//   handler (the main thread) it takes effect after that call returns.
// - Events posted before run() wait for it; quit() ends run() after the
//   event being handled; events still queued then are dropped.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct CYNX2Event
{
    uint32_t eventClass = 0;
    uint32_t kind = 0;
    // What the watcher knows of the event (a volume's mount entry, ...).
    std::shared_ptr<const void> detail;
};

// Four-character event classes, most significant byte first.
constexpr uint32_t fourCharCode(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

class CYNX2EventLoop
{
public:
    using Handler = std::function<void(const CYNX2Event &)>;

    // The process's loop (the program's main thread runs it).
    static CYNX2EventLoop &main();

    void post(CYNX2Event event);
    // Runs until quit(); on the calling thread.
    void run();
    void quit();

    // A handler for `eventClass`; returns its id for removeHandler.
    uint64_t addHandler(uint32_t eventClass, Handler handler);
    void removeHandler(uint64_t id);

    // Handles the queued events on the calling thread and returns (tests).
    void drain();

private:
    bool handleOne(std::unique_lock<std::mutex> &lock);

    std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<CYNX2Event> mQueue;
    std::map<uint64_t, std::pair<uint32_t, Handler>> mHandlers;
    uint64_t mNextId = 1;
    uint64_t mRunning = 0; // id of the handler being called, 0 for none
    std::thread::id mDispatcher;
    bool mQuit = false;
};
