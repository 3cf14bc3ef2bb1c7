#include "YNX2AutoUpdateUnzip.h"

#include "YNX2AutoUpdateUtil.h"

#include <Poco/Logger.h>

#include <unzip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

Poco::Logger &debugLogger()
{
    return Poco::Logger::get("DebugLogger");
}

void report(const std::string &text)
{
    debugLogger().fatal(text);
}

bool writeAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// True when a folder on the way from the archive's directory to `target`
// (the last name excluded) is a link or no folder at all: writing there
// could land outside the directory, so such an entry is skipped.
bool passesThroughLink(const std::string &zipPath, const std::string &target)
{
    const size_t base = zipPath.rfind('/');
    if (base == std::string::npos || target.compare(0, base + 1, zipPath, 0, base + 1) != 0)
        return true;
    for (size_t slash = target.find('/', base + 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
        if (slash + 1 == target.size())
            break;
        struct stat st{};
        if (::lstat(target.substr(0, slash).c_str(), &st) != 0)
            return false; // missing: the creation below fails on its own
        if (!S_ISDIR(st.st_mode))
            return true;
    }
    return false;
}

} // namespace

bool YNX2AutoUpdateUnzip::isAcceptableName(const std::string &name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

void YNX2AutoUpdateUnzip::doDecompress(const std::string &zipPath)
{
    if (zipPath.empty()) {
        report("In doDecompress(): Invalid argument.");
        return;
    }
    unzFile zip = unzOpen(zipPath.c_str());
    if (!zip) {
        report("In doDecompress(): Cannot open zip archive");
        return;
    }
    doExtract(zip, zipPath);
    unzCloseCurrentFile(zip);
    unzClose(zip);
}

void YNX2AutoUpdateUnzip::doExtract(void *zip, const std::string &zipPath)
{
    unz_global_info info{};
    if (unzGetGlobalInfo(zip, &info) != UNZ_OK) {
        report("In doExtract(): Cause of Zipfile in unzGetGlobalInfo");
        return;
    }
    for (uLong i = 0; i < info.number_entry; ++i) {
        if (i > 0 && unzGoToNextFile(zip) != UNZ_OK) {
            report("In doExtract(): Cause of Zipfile in unzGoToNextFile");
            return;
        }
        if (doExtractCurrentFile(zip, zipPath) != 0)
            return;
    }
}

int YNX2AutoUpdateUnzip::doExtractCurrentFile(void *zip, const std::string &zipPath)
{
    char nameBuffer[NAME_BUFFER];
    unz_file_info info{};
    const int got = unzGetCurrentFileInfo(zip, &info, nameBuffer, sizeof nameBuffer, nullptr, 0, nullptr, 0);
    if (got != UNZ_OK) {
        report("In doExtract(): Cause of Zipfile in unzGetCurrentFileInfo");
        return got;
    }
    // minizip cuts a long name to the buffer without saying so; a cut name
    // could name another file than the archive meant, so it is refused.
    if (info.size_filename >= sizeof nameBuffer) {
        report("In doExtractCurrentFile(): Refused entry name longer than the buffer");
        return NAME_REFUSED;
    }
    const std::string name(nameBuffer, info.size_filename);
    if (!isAcceptableName(name)) {
        report("In doExtractCurrentFile(): Refused entry name " + name);
        return NAME_REFUSED;
    }
    std::string target;
    YNX2AutoUpdateUtil::makeSpecifiedPath(zipPath, name, target, true);
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
        report("In doExtract(): Failed search in dirIntoExtractPath");
        return NO_DIRECTORY_PART;
    }
    if (passesThroughLink(zipPath, target)) {
        report("In doExtractCurrentFile(): Skipped entry through a link " + name);
        return 0;
    }
    if (slash + 1 == target.size()) {
        ::mkdir(target.c_str(), 0755);
        return 0;
    }

    int result = unzOpenCurrentFilePassword(zip, nullptr);
    if (result != UNZ_OK) {
        report("In doExtractCurrentFile(): Cause of Zipfile in unzOpenCurrentFilePassword");
        return result;
    }
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0 && ::unlink(target.c_str()) != 0) {
        unzCloseCurrentFile(zip);
        return REMOVE_FAILED;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        report("In doExtractCurrentFile(): Error opening " + target + ".");
        result = 0;
    } else {
        char line[NAME_BUFFER];
        std::snprintf(line, sizeof line, "Extracting: %s", name.c_str());
        debugLogger().trace(line);
        std::vector<char> buffer(CHUNK);
        for (;;) {
            const int n = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
            if (n < 0) {
                report("In doExtractCurrentFile(): Zipfile in unzReadCurrentFile");
                result = n;
                break;
            }
            if (n == 0) {
                result = 0;
                break;
            }
            if (!writeAll(fd, buffer.data(), static_cast<size_t>(n))) {
                report("In doExtractCurrentFile(): Error in writing extracted file");
                result = WRITE_FAILED;
                break;
            }
        }
        ::close(fd);
    }
    const int closed = unzCloseCurrentFile(zip);
    if (result == 0 && closed != UNZ_OK) {
        report("In doExtractCurrentFile(): Zipfile in unzCloseCurrentFile");
        return closed;
    }
    return result;
}
