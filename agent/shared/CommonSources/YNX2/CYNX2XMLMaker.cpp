#include "CYNX2XMLMaker.h"

#include "CYNX2XMLWriter.h"
#include "CZQDateUtils.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/Text.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kCounterValues = 100;

std::atomic<int> &fileCounter()
{
    static std::atomic<int> counter{0};
    return counter;
}

int takeCounter()
{
    int value = fileCounter().load();
    while (!fileCounter().compare_exchange_weak(value, value < kCounterValues - 1 ? value + 1 : 0)) {
    }
    return value;
}

bool exists(const std::string &path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// The name a hidden file gets once its writer makes it visible by dropping
// the leading dot (the asset collector does so itself); "" when not hidden.
std::string dotless(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart >= path.size() || path[nameStart] != '.')
        return std::string();
    return path.substr(0, nameStart) + path.substr(nameStart + 1);
}

// Moves `from` to `to` unless `to` exists; false with errno set otherwise.
bool renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the flag: a hard link fails the same way on a
    // taken name.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

std::string randomSuffix()
{
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::string();
    char text[17];
    for (size_t i = 0; i < sizeof bytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(text, 16);
}

} // namespace

CYNX2XMLMaker::CYNX2XMLMaker(const std::string &type, const std::string &version, const std::string &basePath)
    : mType(type), mVersion(version), mBasePath(basePath)
{
}

CYNX2XMLMaker::CYNX2XMLMaker() = default;

CYNX2XMLMaker::~CYNX2XMLMaker()
{
    releaseMeAndAppendeds(mDocument);
}

void CYNX2XMLMaker::releaseMeAndAppendeds(Poco::XML::Document *document)
{
    if (!document)
        return;
    if (document == mDocument) {
        mDocument = nullptr;
        mRoot = nullptr;
    }
    // The document's nodes hold no references of ours (each is released right
    // after it is appended), so releasing the document frees the tree.
    document->release();
}

bool CYNX2XMLMaker::init()
{
    try {
        releaseMeAndAppendeds(mDocument);
        Poco::AutoPtr<Poco::XML::Document> document = new Poco::XML::Document;
        Poco::AutoPtr<Poco::XML::Element> root = document->createElement("ynx2");
        root->setAttribute("ver", mVersion);
        root->setAttribute("type", mType);
        document->appendChild(root);
        mRoot = root.get();
        mDocument = document.duplicate();
        return true;
    } catch (...) {
        mRoot = nullptr;
        return false;
    }
}

Poco::XML::Element *CYNX2XMLMaker::addXMLElement(const std::string &recordTag, const std::string &fieldTag,
                                                 const std::string &value, Poco::XML::Element *parent)
{
    if (!mDocument || !mRoot)
        return nullptr;
    try {
        Poco::XML::Element *record = parent;
        if (!record) {
            Poco::AutoPtr<Poco::XML::Element> created = mDocument->createElement(recordTag);
            mRoot->appendChild(created);
            record = created.get();
        }
        if (!addXMLElement1(fieldTag, value, record))
            return nullptr;
        return record;
    } catch (...) {
        return nullptr;
    }
}

Poco::XML::Element *CYNX2XMLMaker::addXMLElement1(const std::string &fieldTag, const std::string &value,
                                                  Poco::XML::Element *parent)
{
    return addXMLElementAndAttr(fieldTag, value, {}, parent);
}

Poco::XML::Element *CYNX2XMLMaker::addXMLElementAndAttr(const std::string &fieldTag, const std::string &value,
                                                        const std::vector<attrPair> &attributes,
                                                        Poco::XML::Element *parent)
{
    if (!mDocument || !mRoot)
        return nullptr;
    try {
        Poco::XML::Element *target = parent ? parent : mRoot;
        Poco::AutoPtr<Poco::XML::Element> field = mDocument->createElement(fieldTag);
        Poco::AutoPtr<Poco::XML::Text> text = mDocument->createTextNode(value);
        field->appendChild(text);
        for (const attrPair &attribute : attributes)
            field->setAttribute(attribute.name, attribute.value);
        target->appendChild(field);
        return target;
    } catch (...) {
        return nullptr;
    }
}

std::string CYNX2XMLMaker::makeXMLFileName(const std::string &base)
{
    const std::string stamp =
        CZQDateUtils::dateValueToString(static_cast<time_t>(mClock->now()), CZQDateUtils::YYMMDDHHMMSS,
                                        CZQDateUtils::AS_LOCAL_TIME);
    char counter[8];
    std::snprintf(counter, sizeof counter, "%03d", takeCounter());
    const std::string insert = stamp + counter;
    const std::string::size_type dot = base.rfind('.');
    if (dot == std::string::npos)
        return base + insert;
    return base.substr(0, dot) + insert + base.substr(dot);
}

void CYNX2XMLMaker::setFileCounter(int counter)
{
    fileCounter().store(counter >= 0 && counter < kCounterValues ? counter : 0);
}

std::string CYNX2XMLMaker::visibleName(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string::size_type nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string::size_type found = path.find(".operation", nameStart);
    if (found == std::string::npos)
        return path;
    return path.substr(0, found) + path.substr(found + 1);
}

bool CYNX2XMLMaker::saveXML(bool toBasePath)
{
    mSaveError = 0;
    if (!mDocument) {
        mSaveError = EINVAL;
        return false;
    }
    try {
        return toBasePath ? saveToBase() : saveStamped();
    } catch (...) {
        mSaveError = EIO;
        return false;
    }
}

bool CYNX2XMLMaker::saveStamped()
{
    // Each attempt takes the next counter value, so a full round of the
    // counter within one second ends in failure rather than an overwrite.
    for (int attempt = 0; attempt < kCounterValues; ++attempt) {
        const std::string target = makeXMLFileName(mBasePath);
        const std::string visible = visibleName(target);
        const std::string shown = dotless(visible);
        if ((visible != target && exists(visible)) || (!shown.empty() && exists(shown)))
            continue;
        CYNX2XMLWriter writer(target, mDocument);
        writer.setExclusive(true);
        if (!writer.writeNode()) {
            if (writer.getLastError() == EEXIST)
                continue;
            mSaveError = writer.getLastError();
            return false;
        }
        if (visible != target && !renameNoReplace(target, visible)) {
            const int error = errno;
            ::unlink(target.c_str());
            if (error == EEXIST)
                continue;
            mSaveError = error;
            return false;
        }
        mWrittenName = visible;
        return true;
    }
    mSaveError = EEXIST;
    return false;
}

bool CYNX2XMLMaker::saveToBase()
{
    // A fixed-name file (runtime.conf) is replaced in one step: written under
    // a fresh hidden name beside it, then renamed over it, so a reader never
    // sees it half written and a failed write leaves the old one.
    const std::string visible = visibleName(mBasePath);
    const std::string::size_type slash = visible.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : visible.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? visible : visible.substr(slash + 1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string suffix = randomSuffix();
        if (suffix.empty()) {
            mSaveError = EIO;
            return false;
        }
        const std::string temporary = dir + "." + name + "." + suffix + ".tmp";
        CYNX2XMLWriter writer(temporary, mDocument);
        writer.setExclusive(true);
        if (!writer.writeNode()) {
            if (writer.getLastError() == EEXIST)
                continue;
            mSaveError = writer.getLastError();
            return false;
        }
        if (::rename(temporary.c_str(), visible.c_str()) != 0) {
            mSaveError = errno;
            ::unlink(temporary.c_str());
            return false;
        }
        mWrittenName = visible;
        return true;
    }
    mSaveError = EEXIST;
    return false;
}

std::string CYNX2XMLMaker::getWritedLogFileName()
{
    return mWrittenName;
}
