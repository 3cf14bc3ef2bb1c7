#include "CYNX2DSObjCHelper.h"

#include "CZQPropertyListX.h"
#include "KavdelFileIO.h"
#include "CZQSystemRoot.h"
#include "CZQUserAccountX.h"

#include <algorithm>
#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kRecordDir = "/var/db/dslocal/nodes/Default/users";
constexpr size_t kMaxRecordBytes = 4u * 1024 * 1024;

bool isLocalNode(const std::string &path)
{
    return path == CYNX2DSObjCHelper::LOCAL_NODE || path == CYNX2DSObjCHelper::NETINFO_LOCAL_NODE;
}

// A record name becomes a file name: nothing that could leave the folder.
bool isSafeName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}


// The record folder, created 0700 when missing; -1 when it is a link or no
// folder.
int openRecordDir(bool create)
{
    const std::string dir = CZQSystemRoot::path(kRecordDir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // Parents are the system's own; only the last levels may be missing.
        std::string partial;
        for (size_t at = 1; at <= dir.size(); ++at) {
            if (at == dir.size() || dir[at] == '/') {
                partial = dir.substr(0, at);
                ::mkdir(partial.c_str(), 0700);
            }
        }
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

std::string temporaryName(const std::string &name)
{
    unsigned char random[8];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        std::random_device device; // O_EXCL keeps even a guessed name from being taken over
        for (unsigned char &c : random)
            c = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string suffix;
    for (unsigned char c : random) {
        suffix += digits[c >> 4];
        suffix += digits[c & 15];
    }
    return "." + name + "." + suffix;
}

} // namespace

std::optional<CYNX2DSObjCHelper> CYNX2DSObjCHelper::initWithPath(const std::string &nodePath)
{
    if (!isLocalNode(nodePath))
        return std::nullopt;
    return CYNX2DSObjCHelper();
}

std::string CYNX2DSObjCHelper::recordDirectory() { return CZQSystemRoot::path(kRecordDir); }

bool CYNX2DSObjCHelper::openRecord(const std::string &userName)
{
    if (mOpen || !isSafeName(userName))
        return false;
    CZQUserAccount account;
    if (!CZQUserAccountX::byName(userName, account))
        return false;

    Attributes attributes;
    kavdel_io::Fd dir(openRecordDir(false));
    if (dir.get() >= 0) {
        kavdel_io::Fd file(::openat(dir.get(), (userName + ".plist").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.get() < 0 && errno != ENOENT)
            return false;
        if (file.get() >= 0) {
            struct stat st{};
            std::string bytes;
            CZQPropertyListX record;
            if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !kavdel_io::readAll(file.get(), bytes, kMaxRecordBytes) ||
                !CZQPropertyListX::parse(bytes, record) || !record.isDictionary())
                return false;
            for (const auto &[name, values] : record.entries()) {
                std::vector<std::string> texts;
                for (size_t i = 0; values.isArray() && i < values.size(); ++i)
                    texts.push_back(values.at(i)->text());
                if (values.isString())
                    texts.push_back(values.text());
                attributes.emplace_back(name, std::move(texts));
            }
        }
    } else if (errno != ENOENT) {
        return false;
    }
    mAttributes = std::move(attributes);
    mRecordName = userName;
    mOpen = true;
    return true;
}

bool CYNX2DSObjCHelper::closeRecord()
{
    if (!mOpen)
        return false;
    mOpen = false;
    mRecordName.clear();
    mAttributes.clear();
    return true;
}

std::optional<std::string> CYNX2DSObjCHelper::getAttributeValueInOpenedRecord(const std::string &attribute) const
{
    if (!mOpen)
        return std::nullopt;
    for (const auto &[name, values] : mAttributes)
        if (name == attribute)
            return values.empty() ? std::nullopt : std::optional<std::string>(values.front());
    return std::nullopt;
}

bool CYNX2DSObjCHelper::removeAttributeInOpenedRecord(const std::string &attribute)
{
    if (!mOpen)
        return false;
    Attributes changed = mAttributes;
    auto gone = std::remove_if(changed.begin(), changed.end(), [&](const auto &entry) { return entry.first == attribute; });
    if (gone == changed.end())
        return true;
    changed.erase(gone, changed.end());
    return save(changed);
}

bool CYNX2DSObjCHelper::removeAttributeValueInOpenedRecord(const std::string &attribute)
{
    if (!mOpen)
        return false;
    Attributes changed = mAttributes;
    for (auto &[name, values] : changed) {
        if (name == attribute) {
            if (values.empty())
                return true;
            values.clear();
            return save(changed);
        }
    }
    return true;
}

bool CYNX2DSObjCHelper::addAttributeInOpenedRecord(const std::string &attribute, const std::string &value)
{
    if (!mOpen)
        return false;
    Attributes changed = mAttributes;
    auto it = std::find_if(changed.begin(), changed.end(), [&](const auto &entry) { return entry.first == attribute; });
    if (it == changed.end())
        changed.emplace_back(attribute, std::vector<std::string>{value});
    else
        it->second.push_back(value);
    return save(changed);
}

bool CYNX2DSObjCHelper::save(const Attributes &changed)
{
    CZQPropertyListX record = CZQPropertyListX::dictionary();
    for (const auto &[name, values] : changed) {
        CZQPropertyListX array = CZQPropertyListX::array();
        for (const std::string &value : values)
            array.append(CZQPropertyListX::string(value));
        record.set(name, std::move(array));
    }
    const std::string bytes = record.toXML();

    kavdel_io::Fd dir(openRecordDir(true));
    if (dir.get() < 0)
        return false;
    const std::string finalName = mRecordName + ".plist";
    const std::string temporary = temporaryName(mRecordName);
    kavdel_io::Fd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        return false;
    bool ok = kavdel_io::writeAll(file.get(), bytes) && ::fsync(file.get()) == 0;
    ok = ok && ::renameat(dir.get(), temporary.c_str(), dir.get(), finalName.c_str()) == 0;
    if (!ok) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    mAttributes = changed;
    return true;
}

std::optional<std::vector<std::string>> CYNX2DSObjCHelper::getUserNames(const std::string &nodePath)
{
    if (!isLocalNode(nodePath))
        return std::nullopt;
    std::vector<std::string> names;
    for (const CZQUserAccount &account : CZQUserAccountX::listUsers())
        if (account.name != GUEST_USER)
            names.push_back(account.name);
    if (names.empty())
        return std::nullopt;
    return names;
}
