#pragma once
// The loggers of the user-side program, by slot. The supervision loop
// switches them in slot order every pass; the removable-media check runs
// right after the system logger's slot.
//
// Joining: a logger registers itself once, from its own source file, with a
// static registrar (the program and its tests link the whole library):
//
//     static CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::Clipboard,
//         "CollectClipboardOperationLog", &wantedFunction,
//         &CYNX2OperationLoggerAction<CYNX2ClipboardLogX>::accessor,
//         &CYNX2OperationLoggerAction<CYNX2ClipboardLogX>::destroy);
//
// The functions are called on the loop's thread only. A slot nobody filled
// is passed over; a later registration replaces an earlier one.
#include <chrono>
#include <vector>

class CZQStartEndThread;

enum class CYNX2UserLoggerSlot { Clipboard, System, Application, Print, ActiveWindow };

struct CYNX2UserLoggerEntry
{
    CYNX2UserLoggerSlot slot;
    const char *word;               // logged when the logger starts
    bool (*wanted)();               // the logger's switch
    CZQStartEndThread *(*action)(); // its action singleton (created on first use)
    void (*destroy)();              // deletes the singleton
};

class CYNX2UserLoggerRegistry
{
public:
    static void registerLogger(const CYNX2UserLoggerEntry &entry);
    // The registered loggers in slot order.
    static std::vector<CYNX2UserLoggerEntry> entries();
};

struct CYNX2UserLoggerRegistrar
{
    CYNX2UserLoggerRegistrar(CYNX2UserLoggerSlot slot, const char *word, bool (*wanted)(),
                             CZQStartEndThread *(*action)(), void (*destroy)())
    {
        CYNX2UserLoggerRegistry::registerLogger({slot, word, wanted, action, destroy});
    }
};

// The life of a logger that runs on its action's thread. A logger holds one
// and arms it from run() with the context it was given: the thread passes its
// threader, a direct call passes null and is not counted. The thread deletes
// the logger when it ends, so the count falls to zero once every logger
// thread is gone; ending the loggers waits for that, so none is still inside
// a library (Xlib, libcups) when the process tears those down at exit.
class CYNX2LoggerThreadLife
{
public:
    CYNX2LoggerThreadLife() = default;
    CYNX2LoggerThreadLife(const CYNX2LoggerThreadLife &) = delete;
    CYNX2LoggerThreadLife &operator=(const CYNX2LoggerThreadLife &) = delete;
    ~CYNX2LoggerThreadLife();

    // Called on the logger's own thread only.
    void arm(void *context);

    // Waits until no armed logger is alive; false when `limit` passed first.
    static bool waitNone(std::chrono::milliseconds limit);
    static int alive();

private:
    bool mArmed = false;
};
