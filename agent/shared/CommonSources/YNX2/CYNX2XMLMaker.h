#pragma once
// Builder of one agent XML document: the frame (root "ynx2" with "ver" then
// "type"), its records and fields, and the save under a time-stamped name.
//
// Naming: makeXMLFileName() puts the local time as YYMMDDhhmmss and a
// three-digit process-wide counter (000 to 099, then 000 again) in front of
// the base's last ".". Bases start with a dot (".operation.log") so the file
// is hidden while it is written; a ".operation" in the file name loses its
// dot once the file is complete, which makes it visible to the daemon.
//
// Guarantees of saveXML(): a file written earlier is never overwritten by a
// stamped save (names are created exclusively; a taken name moves on to the
// next counter value); a file that could not be written completely is
// removed and never renamed; on false the written name stays as it was.
//
// Operations catch every exception and report failure by their result (false
// or null). A maker is a single-threaded object; the counter is shared by
// every maker of the process.
#include "CZQClock.h"

#include <string>
#include <vector>

namespace Poco::XML {
class Document;
class Element;
} // namespace Poco::XML

// One attribute for addXMLElementAndAttr, set in list order.
struct attrPair
{
    std::string name;
    std::string value;
};

class CYNX2XMLMaker
{
public:
    CYNX2XMLMaker(const std::string &type, const std::string &version, const std::string &basePath);
    CYNX2XMLMaker();
    virtual ~CYNX2XMLMaker();

    CYNX2XMLMaker(const CYNX2XMLMaker &) = delete;
    CYNX2XMLMaker &operator=(const CYNX2XMLMaker &) = delete;

    // A new document (any previous one is released first).
    virtual bool init();
    // Appends a field to `parent`, or first a new record named `recordTag` to
    // the root when `parent` is null; returns the record.
    virtual Poco::XML::Element *addXMLElement(const std::string &recordTag, const std::string &fieldTag,
                                              const std::string &value, Poco::XML::Element *parent);
    // Appends a field to `parent` (the root when null); returns the element
    // appended to.
    virtual Poco::XML::Element *addXMLElement1(const std::string &fieldTag, const std::string &value,
                                               Poco::XML::Element *parent);
    virtual Poco::XML::Element *addXMLElementAndAttr(const std::string &fieldTag, const std::string &value,
                                                     const std::vector<attrPair> &attributes,
                                                     Poco::XML::Element *parent);
    // true: write to the base path itself (replacing it); false: to a new
    // stamped name.
    virtual bool saveXML(bool toBasePath);
    // Why the last saveXML() returned false (an errno value: EEXIST when every
    // name of this second was taken); 0 after one that wrote.
    int getLastSaveError() const { return mSaveError; }
    virtual std::string getWritedLogFileName();
    virtual std::string makeXMLFileName(const std::string &base);

    // Releases `document` and every node below it; when it is this maker's
    // own document the maker forgets it (init() makes a new one).
    void releaseMeAndAppendeds(Poco::XML::Document *document);

    Poco::XML::Document *getDocument() const { return mDocument; }
    Poco::XML::Element *getRoot() const { return mRoot; }

    // The name a finished file gets: the first ".operation" of the last path
    // component loses its dot; other paths stay as they are.
    static std::string visibleName(const std::string &path);

    // Tests fix the time in file names and the counter.
    void setClock(const CZQClock *clock) { mClock = clock ? clock : &CZQClock::system(); }
    static void setFileCounter(int counter);

private:
    bool saveStamped();
    bool saveToBase();

    std::string mType;
    std::string mVersion;
    std::string mBasePath;
    std::string mWrittenName;
    int mSaveError = 0;
    Poco::XML::Document *mDocument = nullptr;
    Poco::XML::Element *mRoot = nullptr;
    const CZQClock *mClock = &CZQClock::system();
};
