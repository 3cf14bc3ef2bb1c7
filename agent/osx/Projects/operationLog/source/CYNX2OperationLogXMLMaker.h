#pragma once
// The operation-log document of a logger program: one header
// ("ynx2_operation_logs": pc_name, user_name, os_name, ipv4address) and the
// records every logger adds, written as operation<YYMMDDhhmmss><NNN>.log
// beside the base path once a record limit or the save timer says so.
//
// Guarantees:
// - sMutex, one process-wide non-recursive mutex, guards the document: every
//   record is added, counted and (at the limit) saved under one hold.
//   saveXML(true) is called with it held, saveXML(false) and init() without.
// - A document that holds only its header is never written.
// - A save that cannot find a free name (a hundred saves within one second
//   took every counter value) waits for the next second and tries once more,
//   so the records are kept rather than dropped.
// - A save that cannot write (a full disk, a folder gone) keeps the document
//   and its records for the next save, which writes them all; the record
//   limit then tries again only after another limit's worth of records. Past
//   kKeptRecordsBound records a failed save drops them, with a line that says
//   how many.
// - After every written save the released document is never touched again
//   and a new one begins; a record added while a save runs waits for it and
//   lands in the new document.
#include "CYNX2XMLMaker.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CYNX2OperationLogXMLMaker : public CYNX2XMLMaker
{
public:
    static constexpr const char *HEADER_TAG = "ynx2_operation_logs";
    static constexpr const char *SAVED_TEXT = "[OperationLogU] Saved operation log as XML.";
    static constexpr const char *SAVE_FAILED_TEXT = "[OperationLogU] ### Failed to save operation log as XML.";

    struct Header
    {
        std::string pcName;
        std::string userName;
        std::string osName;
        std::string ipv4Address;
    };
    // Computes the header of a new document; `userOverride` is the creator's
    // user name (empty for none). Called under sMutex.
    using HeaderSource = std::function<Header(const std::string &userOverride)>;

    static std::mutex sMutex;
    static constexpr uint64_t kKeptRecordsBound = 20000;

    // `userName` null or empty: the console user at each new document.
    CYNX2OperationLogXMLMaker(const std::string &type, const std::string &version, const std::string &basePath,
                              const char *userName);
    ~CYNX2OperationLogXMLMaker() override;

    bool init() override;
    // Begins a new document; the caller holds sMutex (or no other thread can
    // reach the maker yet).
    bool initOnly();
    Poco::XML::Element *addXMLElement(const std::string &recordTag, const std::string &fieldTag,
                                      const std::string &value, Poco::XML::Element *parent) override;
    // Counts the record just added and saves at the limit; caller holds sMutex.
    void incliment_save();
    // Writes the document when it holds a record and begins a new one.
    // `locked`: the caller already holds sMutex.
    bool saveXML(bool locked) override;

    bool isDirty() const { return mDirty; }
    uint64_t getRecordCount() const { return mCount; }

    // The header's values as a fresh machine reads them: host name, console
    // user, sw_vers, the system profiler's network report.
    static Header systemHeader(const std::string &userOverride);
    // Tests and benchmarks replace the header's source (null: the system's).
    static void setHeaderSource(HeaderSource source);
    // How a save waits for the next second of the file-name clock (tests
    // move their own clock); null: the wall clock.
    void setNextSecondWait(std::function<void()> wait) { mNextSecondWait = std::move(wait); }

private:
    bool saveLocked();

    std::string mUserOverride;
    bool mDirty = false;
    uint64_t mCount = 0;
    uint64_t mKeptSince = 0; // the count at the last failed save; 0: none failed
    std::function<void()> mNextSecondWait;
};
