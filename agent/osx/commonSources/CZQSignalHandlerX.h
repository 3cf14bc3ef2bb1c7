#pragma once
// One common route for the signals a program handles: runners registered for
// a signal run, in registration order, each time it arrives.
//
// Guarantees:
// - The installed handler only writes the signal number to a self-pipe; the
//   runners run on one dispatcher thread of this class, never in signal
//   context, so they may take locks, log and allocate. Signals are handled one
//   at a time, in arrival order.
// - SIGTERM is handled once: the first one runs its runners, then the
//   disposition that was in force before is reinstalled and the signal passed
//   on to it (the default one ends the process). A SIGTERM that arrives while
//   the runners still run is passed on at once, from the handler itself.
// - Any other signal runs its runners on every delivery and is never passed
//   on, unless it was registered to restore its old disposition after the
//   first delivery.
// - Registration happens at start-up; runners are borrowed and never deleted.
#include <csignal>
#include <sys/types.h>

class CZQRunner;

// What a runner registered with installSenderHandler gets as its run()
// context: the signal and the process that sent it (0 when unknown).
struct CZQSignalEvent
{
    int signal = 0;
    pid_t sender = 0;
};

class CZQSignalHandlerX
{
public:
    // Registers `runner` for `signal` and routes the signal to this class.
    // False when the disposition cannot be read or set.
    static bool installSignalHandler(int signal, CZQRunner *runner);

    // As installSignalHandler, with the runner given a CZQSignalEvent* as its
    // context. `restoreAfterFirst`: the first delivery also reinstalls the
    // disposition that was in force before (from the handler itself), so the
    // next delivery of that signal gets the old behaviour. A signal has one
    // mode: the first registration for it decides.
    static bool installSenderHandler(int signal, CZQRunner *runner, bool restoreAfterFirst);

    // Makes the process ignore `signal`.
    static void ignoreThisSignal(int signal);

    // Runs the runners of `signal` (and passes SIGTERM on); called on the
    // dispatcher thread, or directly by a test.
    static void rootSignalHandler(int signal);
};
