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
