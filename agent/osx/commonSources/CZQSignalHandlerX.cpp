#include "CZQSignalHandlerX.h"

#include "CZQRunner.h"
#include "CZQSystemPropertyX.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Entry
{
    int signal = 0;
    std::vector<CZQRunner *> runners;
    struct sigaction installed {};
    struct sigaction previous {};
    bool passOn = false;
};

std::mutex sLock;            // guards the entry list (never taken in signal context)
Entry *sEntries[NSIG] = {};  // written before the signal is routed here
std::atomic<bool> sHandled[NSIG];
std::vector<struct sigaction> sIgnoringSignals;
int sPipe[2] = {-1, -1};

void passOn(const Entry &entry)
{
    sigaction(entry.signal, &entry.previous, nullptr);
    if (entry.previous.sa_flags & SA_SIGINFO) {
        if (entry.previous.sa_sigaction)
            entry.previous.sa_sigaction(entry.signal, nullptr, nullptr);
    } else if (entry.previous.sa_handler == SIG_DFL) {
        raise(entry.signal);
    } else if (entry.previous.sa_handler != SIG_IGN && entry.previous.sa_handler) {
        entry.previous.sa_handler(entry.signal);
    }
}

// Signal context: only atomics, write and (for a repeated SIGTERM) sigaction/raise.
void onSignal(int signal)
{
    const int saved = errno;
    if (signal > 0 && signal < NSIG) {
        Entry *entry = sEntries[signal];
        if (entry && entry->passOn && sHandled[signal].load())
            passOn(*entry);
        else if (sPipe[1] >= 0) {
            const unsigned char byte = static_cast<unsigned char>(signal);
            ssize_t ignored = write(sPipe[1], &byte, 1);
            (void)ignored;
        }
    }
    errno = saved;
}

void dispatch()
{
    for (;;) {
        // Wait in poll() rather than in read(): a sanitizer runtime may hold
        // a signal back until the thread it landed on leaves a blocking
        // read, and here that read waits for the very byte the handler writes.
        pollfd ready{sPipe[0], POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        unsigned char byte = 0;
        const ssize_t n = read(sPipe[0], &byte, 1);
        if (n == 1)
            CZQSignalHandlerX::rootSignalHandler(byte);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

bool startDispatcher()
{
    if (sPipe[0] >= 0)
        return true;
    if (pipe2(sPipe, O_CLOEXEC) != 0)
        return false;
    // The handler must never block on a full pipe.
    fcntl(sPipe[1], F_SETFL, fcntl(sPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(dispatch).detach();
    return true;
}

} // namespace

bool CZQSignalHandlerX::installSignalHandler(int signal, CZQRunner *runner)
{
    if (signal <= 0 || signal >= NSIG || !runner)
        return false;
    std::lock_guard<std::mutex> guard(sLock);
    if (Entry *entry = sEntries[signal]) {
        entry->runners.push_back(runner);
        return true;
    }
    if (!startDispatcher())
        return false;
    auto *entry = new Entry;
    entry->signal = signal;
    entry->runners.push_back(runner);
    if (sigaction(signal, nullptr, &entry->previous) != 0) {
        delete entry;
        return false;
    }
    entry->installed = entry->previous;
    entry->installed.sa_flags &= ~SA_SIGINFO;
    entry->installed.sa_flags |= SA_RESTART;
    entry->installed.sa_handler = onSignal;
    // Before 10.5 the first SIGTERM only ran the runners and later ones were ignored.
    entry->passOn = signal == SIGTERM && CZQSystemPropertyX::is105orLater();
    sHandled[signal] = false;
    sEntries[signal] = entry;
    if (sigaction(signal, &entry->installed, nullptr) != 0) {
        sEntries[signal] = nullptr;
        delete entry;
        return false;
    }
    return true;
}

void CZQSignalHandlerX::ignoreThisSignal(int signal)
{
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0)
        return;
    action.sa_flags &= ~SA_SIGINFO;
    action.sa_handler = SIG_IGN;
    {
        std::lock_guard<std::mutex> guard(sLock);
        sIgnoringSignals.push_back(action);
    }
    sigaction(signal, &action, nullptr);
}

void CZQSignalHandlerX::rootSignalHandler(int signal)
{
    if (signal <= 0 || signal >= NSIG)
        return;
    std::vector<CZQRunner *> runners;
    Entry *entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(sLock);
        entry = sEntries[signal];
        if (!entry)
            return;
        runners = entry->runners;
    }
    if (entry->passOn && sHandled[signal].exchange(true)) {
        passOn(*entry);
        return;
    }
    for (CZQRunner *runner : runners)
        runner->run(nullptr);
    if (entry->passOn)
        passOn(*entry);
}
