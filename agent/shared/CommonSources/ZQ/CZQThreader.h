#pragma once
// One POSIX thread that runs one CZQRunner step after step.
//
// Guarantees:
// - The thread calls the runner's run(this), then isContinue() (a 200 ms
//   pause, then the continue flag), and repeats while the flag is set; the
//   runner therefore runs at least once, and a stop request acts after the
//   current step and one pause.
// - When the loop ends, the thread itself deletes the threader (which frees
//   its registry slot and deletes the runner when the runner's
//   delete-with-thread flag is set). A threader must therefore live on the
//   heap, and nobody may touch it after runThere() without knowing that its
//   thread is still running. Whoever wants to stop the thread later keeps the
//   continue flag returned by continueFlag(): it is shared, so clearing it is
//   harmless after the threader is gone.
// - run()/runHere()/runThere() report 0, or 109 when the thread cannot be
//   created, joined or detached.
#include "CZQRunner.h"

#include <atomic>
#include <memory>
#include <pthread.h>

using CZQContinueFlag = std::shared_ptr<std::atomic<bool>>;

class CZQThreader : public CZQRunner
{
public:
    static constexpr int THREAD_ERROR = 109;

    // A threader for `runner`, continue flag set, entered in the registry.
    // Every threader of the agent is made this way.
    static CZQThreader *newCZQThreader(CZQRunner *runner);

    // Not registered (registry index -1); the default one has no runner.
    explicit CZQThreader(CZQRunner *runner);
    CZQThreader();
    ~CZQThreader() override;

    CZQThreader(const CZQThreader &) = delete;
    CZQThreader &operator=(const CZQThreader &) = delete;

    // Starts the thread: a null `mode` joins it (the runner runs exactly once
    // and the call returns after the thread has ended, the threader deleted);
    // any other value detaches it and returns at once.
    int run(void *mode) override;
    int runHere() { return run(nullptr); }
    int runThere() { return run(reinterpret_cast<void *>(1)); }

    // Sleeps 200 ms, then returns the continue flag.
    virtual bool isContinue();

    // Clears the continue flag: the thread ends after its current step.
    void stop() { mContinue->store(false); }
    bool continueSet() const { return mContinue->load(); }
    CZQContinueFlag continueFlag() const { return mContinue; }

    CZQRunner *getRunner() const { return mRunner; }
    int getIndex() const { return mIndex; }
    void setIndex(int index) { mIndex = index; }

    // The thread's body; `threader` is the CZQThreader to run.
    static void *threadTask(void *threader);

private:
    pthread_t mThread{};
    CZQContinueFlag mContinue;
    CZQRunner *mRunner = nullptr;
    int mIndex = -1;
};
