/*
 * Reads the system version from a property list with expat, looks up the host name and loads
 * dynamic libraries. The version file is read whole into memory, parsed through the callbacks of
 * plist_reader and handed up through read_entries and read_product_version. The version functions
 * turn a missing or unusable file into fixed numbers, while the xstd functions report failure by
 * throwing. Nothing is cached, so a changed file shows at the next call.
 */
#include "platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

namespace mirn {

namespace {

// Collects the strings stored in the plist's top-level dictionary (plist >
// dict > key, string); nested dictionaries and other kinds are skipped.
struct plist_reader {
    // Number of elements open now: start raises it first and end lowers it last, so both callbacks
    // see the same depth for the same element.
    int depth = 0;
    int dict_depth = -1;       // depth of the top-level dict's children
    bool in_key = false;
    bool in_string = false;
    // True from the end of a key to the next element beside it, so a string counts only when it
    // directly follows its key.
    bool want_value = false;
    std::string text;
    std::string key;
    std::map<std::string, std::string> entries;

    static void start(void *self, const XML_Char *name, const XML_Char **)
    {
        auto *r = static_cast<plist_reader *>(self);
        std::string n = name;
        ++r->depth;
        // The root element is at depth 1 and its dict at 2, so the keys and values to collect are
        // at depth 3. A key inside a nested dict is at depth 4 or more and fails the comparison
        // below.
        if (r->dict_depth < 0 && n == "dict" && r->depth == 2) {
            r->dict_depth = 3;
            return;
        }
        if (r->depth != r->dict_depth)
            return;
        r->text.clear();
        if (n == "key") {
            r->in_key = true;
            r->want_value = false;
        } else if (n == "string" && r->want_value) {
            r->in_string = true;
        } else {
            // A value of another kind, such as an integer or a nested dict, uses up its key;
            // otherwise a later string could be stored under that key.
            r->want_value = false;
        }
    }
    static void end(void *self, const XML_Char *)
    {
        auto *r = static_cast<plist_reader *>(self);
        if (r->depth == r->dict_depth) {
            if (r->in_key) {
                r->in_key = false;
                r->want_value = true;
                r->key = r->text;
            } else if (r->in_string) {
                r->in_string = false;
                r->want_value = false;
                // The first of a repeated key counts; a version file is small.
                if (r->entries.size() < 256)
                    r->entries.emplace(r->key, r->text);
            }
        }
        --r->depth;
    }
    static void chars(void *self, const XML_Char *s, int len)
    {
        auto *r = static_cast<plist_reader *>(self);
        // expat may deliver the text of one element in several pieces, so they are joined here.
        // The size is checked before the append, so the text can pass 4096 by part of one piece.
        if ((r->in_key || r->in_string) && r->text.size() < 4096)
            r->text.append(s, size_t(len));
    }
};

using version_file = system_version_file;

version_file read_entries(std::map<std::string, std::string> &entries)
{
    const std::string path = system_path("/System/Library/CoreServices/SystemVersion.plist");
    struct stat st{};
    // Only a path that does not exist counts as missing. After any other stat failure the open and
    // read below are still tried, and an exception from them gives unreadable.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return version_file::missing;
    std::string bytes;
    try {
        xfile f(path, xfile::read_binary, true);
        // A version file is a few hundred bytes; anything far larger is not one.
        while (bytes.size() < (1u << 20) && f.read(bytes)) {
        }
    } catch (const exception &) {
        return version_file::unreadable;
    }
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return version_file::unreadable;
    plist_reader reader;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &plist_reader::start, &plist_reader::end);
    XML_SetCharacterDataHandler(parser, &plist_reader::chars);
    // The final 1 tells expat that this is the whole document, so an empty or cut-off file is a
    // parse error and not a wait for more data.
    bool ok = XML_Parse(parser, bytes.data(), int(bytes.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok)
        return version_file::unreadable;
    entries = std::move(reader.entries);
    return version_file::found;
}

version_file read_product_version(std::string &version)
{
    std::map<std::string, std::string> entries;
    const version_file file = read_entries(entries);
    if (file != version_file::found)
        return file;
    auto it = entries.find("ProductVersion");
    // A file that parses but has no such key is treated like a broken one, so the caller falls
    // back to the same numbers.
    if (it == entries.end())
        return version_file::unreadable;
    version = it->second;
    return version_file::found;
}

// Value of the digits at the start of the piece: "15b3" gives 15, while "" and "b3" give 0. The
// result is never negative.
int leading_number(const std::string &piece)
{
    int value = 0;
    for (char c : piece) {
        // The limit is tested before multiplying: the largest value let through, 100000000,
        // becomes at most 1000000009, which still fits a 32-bit int.
        if (c < '0' || c > '9' || value > 100000000)
            break;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

system_version_file read_system_version(std::map<std::string, std::string> &entries)
{
    return read_entries(entries);
}

std::string platform() { return "mac"; }

int os_version_osx(int &major, int &minor)
{
    std::string version;
    const version_file file = read_product_version(version);
    if (file == version_file::found) {
        std::vector<std::string> pieces;
        tokenize(&pieces, version, '.');
        // Absent pieces count as 0, so "12.6" sets 12 and 6 and returns 0.
        major = pieces.size() > 0 ? leading_number(pieces[0]) : 0;
        minor = pieces.size() > 1 ? leading_number(pieces[1]) : 0;
        return pieces.size() > 2 ? leading_number(pieces[2]) : 0;
    }
    if (file == version_file::missing) {
        // No Linux machine has the file: count as the newest release whose
        // behaviour the half tells apart, so version gates take their
        // current branches. Tests reach older ones with a fixture file.
        major = 10;
        minor = 15;
        return 7;
    }
    // A file that is there but unusable: no version service stands behind
    // it here, so the values a failing query leaves.
    major = 10;
    minor = 4;
    return 0;
}

std::string os_version_osx()
{
    int major, minor;
    int patch = os_version_osx(major, minor);
    // The remainders keep each number inside its own byte, so a large patch cannot carry into
    // minor. 12.6.1 gives 786432 + 1536 + 1, printed as 0xc0601.
    unsigned value = unsigned(major % 256) * 65536 + unsigned(minor % 256) * 256 + unsigned(patch % 256);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace mirn

namespace xstd {

void get_hostname(std::string &host, std::string &domain)
{
    char name[512];
    if (gethostname(name, sizeof name) != 0)
        throw mirn::exception::function("get_hostname");
    // gethostname need not terminate a name it had to cut short.
    name[sizeof name - 1] = 0;
    std::string full = name;
    // "a.b.c" gives host "a" and domain "b.c". Without a dot, find returns npos, and substr then
    // takes the whole name as the host.
    size_t dot = full.find('.');
    host = full.substr(0, dot);
    domain = dot == std::string::npos ? std::string() : full.substr(dot + 1);
}

auto_lib::auto_lib(const char *path, bool change_directory)
{
    std::string previous;
    if (change_directory) {
        // The change of directory is best effort: when a step fails, loading goes on from the
        // directory then current. If previous is still empty, there is nothing to go back to.
        try {
            previous = mirn::get_current_dir();
            std::string dir = mirn::expand_filename(path);
            dir.erase(dir.rfind('/') + 1);
            mirn::change_current_dir(dir);
        } catch (const mirn::exception &) {
        }
    }
    m_handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!m_handle) {
        // The error text is fetched at once, before another dl call can replace it, and dlerror
        // may return null.
        const char *error = dlerror();
        mirn::errlog("dlopen").log(0, mirn::format("error loading %1%: %2%", path, error ? error : ""));
    }
    if (!previous.empty()) {
        try {
            mirn::change_current_dir(previous);
        } catch (const mirn::exception &) {
        }
    }
    // Thrown only after the old directory has been restored, so a failed load does not leave the
    // process elsewhere.
    if (!m_handle)
        throw mirn::exception::function("auto_lib");
}

auto_lib::~auto_lib()
{
    if (m_handle)
        dlclose(m_handle);
}

} // namespace xstd
