#include "CYNX2XMLWriter.h"

#include <Poco/DOM/AutoPtr.h>
#include <Poco/DOM/Attr.h>
#include <Poco/DOM/NamedNodeMap.h>
#include <Poco/DOM/Node.h>
#include <Poco/DOM/Text.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct Utf8Row
{
    unsigned char leadLow, leadHigh;
    int length;
    unsigned char low[5], high[5]; // ranges of bytes 2 to 6
};

// The first row whose lead-byte range holds the byte applies.
constexpr Utf8Row kUtf8Rows[] = {
    {0x00, 0x7F, 1, {}, {}},
    {0xC2, 0xDF, 2, {0x80}, {0xBF}},
    {0xE0, 0xE0, 3, {0xA0, 0x80}, {0xBF, 0xBF}},
    {0xE1, 0xEF, 3, {0x80, 0x80}, {0xBF, 0xBF}},
    {0xF0, 0xF0, 4, {0x90, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF1, 0xF3, 4, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF4, 0xF4, 4, {0x80, 0x80, 0x80}, {0x8F, 0xBF, 0xBF}},
    {0xF5, 0xF7, 4, {0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF}},
    {0xF8, 0xFB, 5, {0x80, 0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF, 0xBF}},
    {0xFC, 0xFD, 6, {0x80, 0x80, 0x80, 0x80, 0x80}, {0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
};

const Utf8Row *findRow(unsigned char lead)
{
    for (const Utf8Row &row : kUtf8Rows) {
        if (lead >= row.leadLow && lead <= row.leadHigh)
            return &row;
    }
    return nullptr;
}

const char *entityFor(unsigned char c)
{
    switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

bool needsEscape(unsigned char c)
{
    return c < 0x20 ? (c != '\t' && c != '\n' && c != '\r') : entityFor(c) != nullptr;
}

} // namespace

CYNX2XMLWriter::CYNX2XMLWriter(const std::string &path, const Poco::XML::Node *node)
    : mPath(path), mNode(node)
{
}

CYNX2XMLWriter::~CYNX2XMLWriter()
{
    if (mFile)
        std::fclose(mFile);
}

bool CYNX2XMLWriter::writeNode()
{
    mLastError = 0;
    mWriteFailed = false;
    if (!mNode) {
        mLastError = EINVAL;
        return false;
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mExclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(mPath.c_str(), flags, mMode);
    if (fd < 0) {
        mLastError = errno;
        return false;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        mLastError = EINVAL;
        ::close(fd);
        return false;
    }
    mFile = ::fdopen(fd, "wb");
    if (!mFile) {
        mLastError = errno;
        ::close(fd);
        ::unlink(mPath.c_str());
        return false;
    }
    static thread_local char buffer[1 << 16];
    std::setvbuf(mFile, buffer, _IOFBF, sizeof buffer);

    bool ok = true;
    try {
        handler(mNode, 0, nullptr);
        outputFile(kLineEnd);
    } catch (...) {
        // A DOM that cannot be walked leaves an incomplete file.
        mLastError = EINVAL;
        ok = false;
    }
    return finish(ok);
}

bool CYNX2XMLWriter::finish(bool ok)
{
    if (std::fflush(mFile) != 0 && !mWriteFailed) {
        mWriteFailed = true;
        mLastError = errno;
    }
    if (std::fclose(mFile) != 0 && !mWriteFailed) {
        mWriteFailed = true;
        mLastError = errno;
    }
    mFile = nullptr;
    if (ok && !mWriteFailed)
        return true;
    ::unlink(mPath.c_str());
    return false;
}

void CYNX2XMLWriter::write(const char *data, size_t size)
{
    if (!mFile || mWriteFailed || size == 0)
        return;
    if (std::fwrite(data, 1, size, mFile) != size) {
        mWriteFailed = true;
        mLastError = errno ? errno : EIO;
    }
}

void CYNX2XMLWriter::outputFile(const std::string &text)
{
    write(text.data(), text.size());
}

void CYNX2XMLWriter::writeIndent(int depth)
{
    static const std::string tabs(64, '\t');
    while (depth > 0) {
        const int n = depth < 64 ? depth : 64;
        write(tabs.data(), static_cast<size_t>(n));
        depth -= n;
    }
}

int CYNX2XMLWriter::handler(const Poco::XML::Node *node, int depth, bool *parentFlag)
{
    using Poco::XML::Node;
    switch (node->nodeType()) {
    case Node::DOCUMENT_NODE:
        handler_startDocument();
        for (const Node *child = node->firstChild(); child; child = child->nextSibling())
            handler(child, depth, nullptr);
        return 0;
    case Node::TEXT_NODE:
        textData(node, parentFlag);
        return 0;
    case Node::ELEMENT_NODE: {
        if (parentFlag && !*parentFlag) {
            write(">", 1);
            *parentFlag = true;
        }
        bool ownFlag = false;
        const std::string &name = node->nodeName();
        handler_startElement(name, depth, node);
        int count = 0;
        for (const Node *child = node->firstChild(); child; child = child->nextSibling())
            count += handler(child, depth + 1, &ownFlag);
        handler_endElement(name, depth, ownFlag, count);
        return 1;
    }
    default:
        return 0;
    }
}

void CYNX2XMLWriter::handler_startDocument()
{
    write(kDeclaration, sizeof kDeclaration - 1);
}

void CYNX2XMLWriter::handler_startElement(const std::string &name, int depth, const Poco::XML::Node *node)
{
    write(kLineEnd, 2);
    writeIndent(depth);
    write("<", 1);
    outputFile(name);
    if (!node->hasAttributes())
        return;
    Poco::AutoPtr<Poco::XML::NamedNodeMap> attributes = node->attributes();
    const unsigned long count = attributes->length();
    for (unsigned long i = 0; i < count; ++i) {
        const Poco::XML::Node *attribute = attributes->item(i);
        write(" ", 1);
        outputFile(attribute->nodeName());
        write("=\"", 2);
        // Attribute values get the same UTF-8 repair as text: one broken byte
        // would otherwise make the whole document unreadable to the server.
        const std::string &value = attribute->getNodeValue();
        const std::string fixed = checkUTF8Fix(value.data(), 0, value.size());
        characters(fixed.data(), 0, fixed.size());
        write("\"", 1);
    }
}

void CYNX2XMLWriter::handler_endElement(const std::string &name, int depth, bool flag, int count)
{
    if (!flag) {
        write("/>", 2);
        write(kLineEnd, 2);
        return;
    }
    if (count > 0) {
        write(kLineEnd, 2);
        writeIndent(depth);
    }
    write("</", 2);
    outputFile(name);
    write(">", 1);
}

void CYNX2XMLWriter::textData(const Poco::XML::Node *text, bool *parentFlag)
{
    const std::string &data = text->getNodeValue();
    if (data.empty())
        return;
    if (parentFlag && !*parentFlag) {
        write(">", 1);
        *parentFlag = true;
    }
    const std::string fixed = checkUTF8Fix(data.data(), 0, data.size());
    characters(fixed.data(), 0, fixed.size());
}

void CYNX2XMLWriter::characters(const char *bytes, size_t start, size_t length)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes) + start;
    size_t runStart = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        if (!needsEscape(c))
            continue;
        write(reinterpret_cast<const char *>(data + runStart), i - runStart);
        if (const char *entity = entityFor(c))
            write(entity, std::strlen(entity));
        else
            write(" ", 1);
        runStart = i + 1;
    }
    write(reinterpret_cast<const char *>(data + runStart), length - runStart);
}

std::string CYNX2XMLWriter::checkUTF8Fix(const char *bytes, size_t start, size_t length)
{
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes) + start;
    std::string result;
    result.reserve(length);
    size_t p = 0;
    while (p < length) {
        // Plain ASCII runs are copied as they are.
        size_t run = p;
        while (run < length && data[run] < 0x80)
            ++run;
        if (run > p) {
            result.append(reinterpret_cast<const char *>(data + p), run - p);
            p = run;
            continue;
        }
        const Utf8Row *row = findRow(data[p]);
        if (!row) {
            result.push_back(' ');
            ++p;
            continue;
        }
        const size_t n = static_cast<size_t>(row->length);
        const size_t available = n < length - p ? n : length - p;
        bool valid = available == n;
        for (size_t k = 1; valid && k < n; ++k) {
            const unsigned char c = data[p + k];
            valid = c >= row->low[k - 1] && c <= row->high[k - 1];
        }
        if (valid)
            result.append(reinterpret_cast<const char *>(data + p), n);
        else
            result.append(available, ' ');
        p += n;
    }
    return result;
}
