#pragma once
// The file-operation logger of the root program: reads file-system events in
// the kernel device's byte form (CFSEventEncoder.h) from an event source and
// writes CREATE, COPY, RENAME, MOVE, MOVE_TO_TRASH, DELETE and DELETE_TRASH
// records into the program's document, leaving out what the ignore list
// names. A copy is a created file or folder whose name agrees with an entry
// of the copied-file lists, seen at its later owner or Finder-information
// change.
//
// The process behind an event is taken as the event carries it (the source
// reads it when it takes the event): the name is never looked up later from
// the pid, which may by then belong to another process. The record does not
// carry it: the manager's record has five fields.
//
// Guarantees:
// - sMutex is held for the processing of one read; the document mutex is
//   taken inside it for each record (lock order: sMutex, then the document's).
// - A read is processed whole or up to the first event it cannot trust: a
//   dropped-events record is skipped, an event type above 10 drops the rest
//   of the read, an event cut off by the end of the read is dropped, unknown
//   argument types are skipped by their length.
// - The ignore patterns are compiled once per read.
// - The creation list waiting for copies is bounded by age and size; a
//   copied folder's contents are walked without following links and only to
//   a bounded depth.
#include "CYNX2FSEventSource.h"
#include "CYNX2OperationLoggerX.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <regex.h>
#include <string>
#include <vector>

class CZQClock;
class CYNX2OperationLogIgnoreDirectory;

class CYNX2FileSystemLogX : public CYNX2OperationLoggerX
{
public:
    static constexpr const char *FS_LOG_TAG = "ynx2_operation_files";
    static constexpr const char *FS_LOG_COMMAND_TAG = "command";
    static constexpr const char *FS_LOG_COMMAND_RENAME = "RENAME";
    static constexpr const char *FS_LOG_COMMAND_COPY = "COPY";
    static constexpr const char *FS_LOG_COMMAND_MOVE = "MOVE";
    static constexpr const char *FS_LOG_COMMAND_DELETE = "DELETE";
    static constexpr const char *FS_LOG_COMMAND_MOVE_TO_TRASH = "MOVE_TO_TRASH";
    static constexpr const char *FS_LOG_COMMAND_EMPTY_TRASH = "DELETE_TRASH";
    static constexpr const char *FS_LOG_COMMAND_CREATE = "CREATE";
    static constexpr const char *FS_LOG_DATE_TAG = "collected";
    static constexpr const char *FS_LOG_DIFTIME_TAG = "utc_diftime";
    static constexpr const char *FS_LOG_SOURCE_PATH_TAG = "source_path";
    static constexpr const char *FS_LOG_TARGET_PATH_TAG = "target_path";

    static constexpr size_t READ_SIZE = 0x20000;
    static constexpr int64_t CANDIDATE_MAX_AGE = 600; // seconds a creation waits for its copy event
    static constexpr size_t CANDIDATE_MAX_COUNT = 4096;
    static constexpr int FOLDER_MAX_DEPTH = 32;
    static constexpr size_t FOLDER_MAX_ITEMS = 10000;

    static std::mutex sMutex;

    struct YetCopyCandidate
    {
        int64_t time = 0;
        int kind = 0; // -5 created file, -6 created folder
        std::string path;
    };

    // The ignore patterns of one read, each compiled once.
    class Ignores
    {
    public:
        explicit Ignores(const std::list<std::string> &patterns);
        ~Ignores();
        Ignores(const Ignores &) = delete;
        Ignores &operator=(const Ignores &) = delete;
        bool matches(const std::string &path) const;

    private:
        struct Pattern
        {
            std::string text;
            bool compiled = false;
            regex_t regex{};
        };
        std::vector<Pattern> mPatterns;
    };

    // The logger with the platform's event source (see CYNX2FSEventSource).
    static CZQRunner *newLogger();
    // `source` null: no events (tests drive processFSE directly).
    explicit CYNX2FileSystemLogX(std::unique_ptr<CYNX2FSEventSource> source = nullptr);
    ~CYNX2FileSystemLogX() override;

    // Reads and processes until the thread's continue flag is cleared; the
    // source's failure value when it cannot be opened. Clears the flag.
    int run(void *context) override;

    void processFSE(const char *bytes, size_t count);
    void processFSE(const std::string &bytes) { processFSE(bytes.data(), bytes.size()); }

    static bool isIgnoreDirectory(const std::string &path, const Ignores &ignores) { return ignores.matches(path); }
    // The whole `text` matches `pattern`: "*" any run, "?" any one character,
    // the rest compared without regard to letter case.
    static bool strmatch(const std::string &pattern, const std::string &text);
    // Whether `path` lies in a trash; `home` is the session's login home.
    static bool isTrash(const std::string &path, const std::string &home);

    // The session's login home (read once per session by the program).
    static void setLoginHome(const std::string &home);
    static std::string loginHome();

    // Replaces the patterns used by processFSE (tests); otherwise the ignore
    // file is read before each read.
    void setIgnoreFile(const std::string &path);
    // The clock of the creation list; null: the wall clock.
    void setClock(const CZQClock *clock) { mClock = clock; }
    size_t candidateCount() const { return mCandidates.size(); }

private:
    void outputFSE(uint32_t type, const std::vector<std::string> &paths, const std::string &date,
                   const std::string &processName);
    bool isCopy(uint32_t type, const std::string &path, std::string &source, bool &folder);
    void addFolderContents(const std::string &date, const std::string &source, const std::string &target);
    void addAsXML(const std::string &command, const std::string &date, const std::string &source,
                  const std::string &target);
    void pruneCandidates(int64_t now);
    int64_t now() const;

    std::unique_ptr<CYNX2FSEventSource> mSource;
    std::unique_ptr<CYNX2OperationLogIgnoreDirectory> mIgnoreList;
    const Ignores *mIgnores = nullptr; // the current read's
    std::deque<YetCopyCandidate> mCandidates;
    const CZQClock *mClock = nullptr;
    // Taken when the logger is made, so the reading thread asks nothing of
    // the system's version.
    const bool mFinderCopiesOnly;
};

// Whether a created path may be a copy of a listed (copied) one: both folders
// or both not, and the listed name without its extension agrees with the
// created name over the shorter of the two lengths.
class CYNX2CopySourceDetectorX
{
public:
    static bool isConformName(const std::string &copied, const std::string &created);
};
