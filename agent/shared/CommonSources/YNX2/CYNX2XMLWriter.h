#pragma once
// The one serialiser of the agent's XML documents: it fixes the bytes every
// agent file has (the declaration, CR LF line ends, one tab per level,
// empty-element tags, the five entities, and broken UTF-8 or control bytes in
// text turned into spaces so that the manager server receives well-formed
// text). It walks the DOM tree itself and writes piece by piece through a C
// stream; nothing is built up for the whole document.
//
// writeNode() returns true only when every byte reached the file and the file
// was closed without error. On a write failure the file is removed, so a
// truncated document never survives to be renamed to its visible name.
//
// One writer is used by one thread for one file.
#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace Poco::XML {
class Node;
}

class CYNX2XMLWriter
{
public:
    static constexpr mode_t DEFAULT_MODE = 0600;

    CYNX2XMLWriter(const std::string &path, const Poco::XML::Node *node);
    ~CYNX2XMLWriter();

    CYNX2XMLWriter(const CYNX2XMLWriter &) = delete;
    CYNX2XMLWriter &operator=(const CYNX2XMLWriter &) = delete;

    // Exclusive: the file must not exist yet (it is never overwritten); a
    // failure then leaves getLastError() at EEXIST. Otherwise an existing
    // regular file is truncated. Links are never followed and only regular
    // files are written.
    void setExclusive(bool exclusive) { mExclusive = exclusive; }
    void setMode(mode_t mode) { mMode = mode; }

    bool writeNode();
    // errno of the failure of the last writeNode(), 0 after success.
    int getLastError() const { return mLastError; }

    // The steps of writeNode(). `parentFlag` is the parent's "start tag
    // closed" flag (null for none); handler returns 1 for an element.
    int handler(const Poco::XML::Node *node, int depth, bool *parentFlag);
    void handler_startDocument();
    void handler_startElement(const std::string &name, int depth, const Poco::XML::Node *node);
    void handler_endElement(const std::string &name, int depth, bool flag, int count);
    void textData(const Poco::XML::Node *text, bool *parentFlag);
    // Writes bytes [start, start + length) with the five characters escaped
    // and control bytes other than TAB, LF and CR as spaces.
    void characters(const char *bytes, size_t start, size_t length);
    // Bytes [start, start + length) with every byte of a broken UTF-8
    // sequence (and every byte no sequence starts with) as a space.
    static std::string checkUTF8Fix(const char *bytes, size_t start, size_t length);
    // Writes to the open file; nothing when no file is open.
    void outputFile(const std::string &text);

private:
    void write(const char *data, size_t size);
    void writeIndent(int depth);
    bool finish(bool ok);

    std::string mPath;
    const Poco::XML::Node *mNode;
    FILE *mFile = nullptr;
    bool mExclusive = false;
    bool mWriteFailed = false;
    int mLastError = 0;
    mode_t mMode = DEFAULT_MODE;
    std::string mScratch;
};
