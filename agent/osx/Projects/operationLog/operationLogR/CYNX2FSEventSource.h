#pragma once
// Where the file-operation logger's events come from, in place of a clone of
// the kernel's /dev/fsevents: each read hands out whole events in that
// device's byte form (CFSEventEncoder.h). Types: create file 0, create
// folder 7, delete 1, rename 3 (old path, new path), close after writing 4,
// attribute change 8.
//
// The Linux backends watch the system root (the whole machine without one):
// as root with fanotify (a filesystem mark per local file system, events by
// directory handle and name, renames whole, the causing pid), otherwise, or
// where fanotify is refused, with inotify, recursively, a rename paired from
// its two halves by cookie. inotify knows no process: its events carry pid 0
// and no process name. Single reader thread; open() before the first
// read (a second open() of an open source does nothing).
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

class CYNX2FSEventSource
{
public:
    virtual ~CYNX2FSEventSource() = default;
    // 0 when events can be read; a negative failure value otherwise.
    virtual int open() = 0;
    // Waits up to `timeoutMs` for events and copies whole events (at most
    // `size` bytes) into `buffer`; 0 when none came, -1 on failure.
    virtual ssize_t read(char *buffer, size_t size, int timeoutMs) = 0;
    virtual void close() = 0;

    // The machine's source, watching `top` (empty: the system root, else "/").
    static std::unique_ptr<CYNX2FSEventSource> newPlatformSource(const std::string &top = std::string());
    static std::unique_ptr<CYNX2FSEventSource> newInotifySource(const std::string &top);
    // Needs root (CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH); open() fails
    // otherwise, or when no local file system holds `top`. Each event
    // carries its process's name (fse::ARG_PROCESS_NAME), empty when the
    // process was gone by the time the event was read; `processNames` false
    // leaves the argument out (to measure what the lookup costs).
    static std::unique_ptr<CYNX2FSEventSource> newFanotifySource(const std::string &top, bool processNames = true);
};
