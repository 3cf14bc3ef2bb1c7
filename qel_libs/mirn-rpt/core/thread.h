#pragma once
// mirn::thread: the base of every thread the library starts, with the
// process-wide thread bookkeeping.
//
// Contract: run() is the body, called once on a new detached POSIX thread
// after detach() has finished its bookkeeping. `done` is posted when run()
// returns; an auto-delete thread then deletes itself on its own thread, so
// its owner must not touch it after detach(). Otherwise the owner destroys it
// and the destructor waits for the body to finish. A thread starts at most
// once; a failed start is logged, counted in the shared start-up error
// counter and thrown ("detach").
#include "semaphore.h"

#include <pthread.h>

#include <cstdint>
#include <string>

namespace mirn {

class thread {
public:
    enum priority { normal = 0 };

    thread(bool auto_delete, const std::string &name, int number);
    virtual ~thread();
    thread(const thread &) = delete;
    thread &operator=(const thread &) = delete;

    void detach(priority p = normal);
    // Returns once the body is not running (at once when it never started).
    void synchronize();
    const std::string &name() const { return m_name; }

protected:
    virtual void run() = 0;

private:
    static void *starter(void *self);

    std::string m_name;
    semaphore m_done;
    bool m_auto_delete;
    bool m_started;
    pthread_t m_handle{};
};

// Thread bookkeeping; the start-up runs it once, later calls reset nothing
// that is in use.
void init_thread();
// The counter of failed thread starts (the host's when bound).
extern int32_t *thread_startup_error;
// Library threads whose body has not finished, and the highest seen.
int32_t running_threads();
int32_t max_running_threads();

uint64_t get_current_thread_id();
void print_threads(bool on);

} // namespace mirn
