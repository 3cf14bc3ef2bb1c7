#include "CZQSignalHandlerX.h"

#include "CZQRunner.h"
#include "CZQSystemPropertyX.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Entry
{
    int signal = 0;
    // Each runner with whether it wants a CZQSignalEvent as its context.
    std::vector<std::pair<CZQRunner *, bool>> runners;
    struct sigaction installed {};
    struct sigaction previous {};
    bool passOn = false;
    bool restoreAfterFirst = false;
};

// One record per delivery: small enough to be written atomically to a pipe.
struct Delivery
{
    int32_t signal;
    int32_t sender;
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

// Signal context: only atomics, write and sigaction/raise.
void onSignal(int signal, siginfo_t *info, void *)
{
    const int saved = errno;
    if (signal > 0 && signal < NSIG) {
        Entry *entry = sEntries[signal];
        if (entry && entry->passOn && sHandled[signal].load()) {
            passOn(*entry);
        } else {
            if (entry && entry->restoreAfterFirst && !sHandled[signal].exchange(true))
                sigaction(signal, &entry->previous, nullptr);
            if (sPipe[1] >= 0) {
                const Delivery delivery{signal, info ? static_cast<int32_t>(info->si_pid) : 0};
                ssize_t ignored = write(sPipe[1], &delivery, sizeof delivery);
                (void)ignored;
            }
        }
    }
    errno = saved;
}

void runRunners(int signal, pid_t sender);

void dispatch()
{
    for (;;) {
        // Wait in poll() rather than in read(): a sanitizer runtime may hold
        // a signal back until the thread it landed on leaves a blocking
        // read, and here that read waits for the very bytes the handler writes.
        pollfd ready{sPipe[0], POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        Delivery delivery{};
        const ssize_t n = read(sPipe[0], &delivery, sizeof delivery);
        if (n == static_cast<ssize_t>(sizeof delivery))
            runRunners(delivery.signal, delivery.sender);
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

bool install(int signal, CZQRunner *runner, bool withSender, bool restoreAfterFirst)
{
    if (signal <= 0 || signal >= NSIG || !runner)
        return false;
    std::lock_guard<std::mutex> guard(sLock);
    if (Entry *entry = sEntries[signal]) {
        entry->runners.emplace_back(runner, withSender);
        return true;
    }
    if (!startDispatcher())
        return false;
    auto *entry = new Entry;
    entry->signal = signal;
    entry->runners.emplace_back(runner, withSender);
    if (sigaction(signal, nullptr, &entry->previous) != 0) {
        delete entry;
        return false;
    }
    entry->installed = entry->previous;
    entry->installed.sa_flags |= SA_RESTART | SA_SIGINFO;
    entry->installed.sa_flags &= ~SA_RESETHAND;
    entry->installed.sa_sigaction = onSignal;
    sigemptyset(&entry->installed.sa_mask);
    sigaddset(&entry->installed.sa_mask, signal);
    // Before 10.5 the first SIGTERM only ran the runners and later ones were ignored.
    entry->passOn = signal == SIGTERM && CZQSystemPropertyX::is105orLater();
    entry->restoreAfterFirst = restoreAfterFirst && !entry->passOn;
    sHandled[signal] = false;
    sEntries[signal] = entry;
    if (sigaction(signal, &entry->installed, nullptr) != 0) {
        sEntries[signal] = nullptr;
        delete entry;
        return false;
    }
    return true;
}

void runRunners(int signal, pid_t sender)
{
    if (signal <= 0 || signal >= NSIG)
        return;
    std::vector<std::pair<CZQRunner *, bool>> runners;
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
    CZQSignalEvent event;
    event.signal = signal;
    event.sender = sender;
    for (const auto &[runner, withSender] : runners)
        runner->run(withSender ? &event : nullptr);
    if (entry->passOn)
        passOn(*entry);
}

} // namespace

bool CZQSignalHandlerX::installSignalHandler(int signal, CZQRunner *runner)
{
    return install(signal, runner, false, false);
}

bool CZQSignalHandlerX::installSenderHandler(int signal, CZQRunner *runner, bool restoreAfterFirst)
{
    return install(signal, runner, true, restoreAfterFirst);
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

void CZQSignalHandlerX::rootSignalHandler(int signal) { runRunners(signal, 0); }
