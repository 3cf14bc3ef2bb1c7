#pragma once
// The process-wide registry of thread wrappers, so that a program can ask all
// of its threads to stop at once. It never owns the threaders: a threader
// frees its slot when it is deleted. All operations are mutually exclusive
// under one process-wide lock.
#include <chrono>

class CZQThreader;

class CZQThreadMan
{
public:
    static constexpr int GROWTH = 32;

    // Puts the threader in the lowest free slot (growing the table by 32 free
    // slots when none is free) and stores the slot in the threader.
    static void registerThread(CZQThreader *threader);
    // Lowest free slot without growing, -1 when full; the index is not stored
    // in the threader.
    static int enterNewThread(CZQThreader *threader);
    // Frees the slot; an index outside the table frees nothing.
    static void forgetThread(int index);
    // Clears the continue flag of every registered threader; waits for none.
    static void stopAllThreads();
    // Slots taken now.
    static int threadCount();
    // Waits until at most `count` slots are taken, for at most `timeout`;
    // false when more still are. A threader leaves its slot as the last
    // thing it does, so after true the work of the threads that left is
    // over (a program or test about to end waits so before its static
    // objects go).
    static bool waitForThreadCount(int count, std::chrono::milliseconds timeout);

    // Current number of slots, free ones included.
    static int tableSize();
};
