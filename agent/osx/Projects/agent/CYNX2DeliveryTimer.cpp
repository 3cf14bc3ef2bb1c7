#include "CYNX2DeliveryTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2CodeSignature.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2NetSender.h"
#include "CYNX2Settings.h"
#include "CYNX2TrustedFolder.h"
#include "CYNX2XMLCreater.h"
#include "CZQFindFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<bool> CYNX2DeliveryTimer::fileget{false};

CYNX2DeliveryTimer *CYNX2DeliveryTimer::newCYNX2DeliveryTimer(TimerDateList &list)
{
    return new CYNX2DeliveryTimer(list);
}

CYNX2DeliveryTimer::CYNX2DeliveryTimer(TimerDateList &list) : CYNX2DateTimer(list) {}

CYNX2DeliveryTimer::~CYNX2DeliveryTimer() = default;

std::string CYNX2DeliveryTimer::taggedName(const std::string &reply)
{
    const std::string open = "<filename>", close = "</filename>";
    const size_t begin = reply.find(open);
    const size_t end = reply.find(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin + open.size())
        return std::string();
    return reply.substr(begin + open.size(), end - begin - open.size());
}

std::string CYNX2DeliveryTimer::fileNameOf(const std::string &reply)
{
    std::string name = taggedName(reply);
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    return name;
}

bool CYNX2DeliveryTimer::isAcceptableName(const std::string &name)
{
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '-')
        return false;
    for (unsigned char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain)
            return false;
    }
    return true;
}

int CYNX2DeliveryTimer::fireTask(int)
{
    if (fileget)
        return 0;
    CYNX2AgentLog::information("[DeliveryFile] get Deliverly File to server.");
    std::string url;
    try {
        CYNX2Settings::getCYNX2Settings()->getServer(url);
    } catch (...) {
        return 0;
    }
    CYNX2AgentLog::information("[DeliveryFile] Send to " + url + ".");
    const std::string infoType = REQUEST_DELIVERYINFO;
    CYNX2NetSenderForDelivery info(url, infoType, nullptr, 0);
    const int r1 = info.run(nullptr);
    CYNX2AgentLog::error("[DeliveryFile] GET_DELIVERY_FILE_NAME returns " + std::to_string(r1) + ".");
    if (r1 != 0) {
        CYNX2AgentLog::information("[DeliveryFile] No new file to deliveryFile.");
        return 0;
    }
    // The name goes into a path and a request: one that is not a plain file
    // name as the server sent it (a path, shell characters) is refused.
    const std::string raw = taggedName(info.getReply());
    const std::string name = fileNameOf(info.getReply());
    CYNX2AgentLog::information("[DeliveryFile] GET_DELIVERY_FILE_NAME " + name + ".");
    if (name.empty() || name == "." || name == "..") {
        fileget = true;
        return 0;
    }
    if (raw != name || !isAcceptableName(name)) {
        CYNX2AgentLog::error("[DeliveryFile] Refused the file name " + raw + ".");
        fileget = true;
        return 0;
    }

    const std::string dir = CYNX2Settings::getLastDeliveryFileDir();
    CZQFindFiles finder("*", false);
    finder.iterateDir(dir);
    const std::vector<std::string> existing = finder.getList();
    for (const std::string &have : existing) {
        if (have == name) {
            CYNX2AgentLog::information("[DeliveryFile] have a file already = " + name + ".");
            fileget = true;
            return 0;
        }
    }

    std::string document;
    if (!CYNX2XMLCreater::typeFilename("deliveryfile", name, document)) {
        fileget = true;
        return 0;
    }
    std::fprintf(stderr, "deliveryfile[%s].\n", document.c_str());
    std::fflush(stderr);
    const std::string fileType = REQUEST_DELIVERYFILE;
    CYNX2NetSenderForDelivery data(url, fileType, document.data(), static_cast<int64_t>(document.size()));
    const int r2 = data.run(nullptr);
    CYNX2AgentLog::error("[DeliveryFile] GET_DELIVERYFILE_DATA returns " + std::to_string(r2) + ".");
    if (r2 == 0) {
        CYNX2AgentLog::information("[DeliveryFile] Downloaded deliveryFile.");
        const std::string &body = data.getReply();
        saveNewData(name, existing, body.data(), static_cast<int64_t>(body.size()));
    }
    fileget = true;
    return 0;
}

void CYNX2DeliveryTimer::saveNewData(const std::string &name, const std::vector<std::string> &existing,
                                     const char *bytes, int64_t length)
{
    const std::string dir = CYNX2Settings::getLastDeliveryFileDir();
    std::string problem;
    if (!isAcceptableName(name)) {
        CYNX2AgentLog::error("[DeliveryFile] Refused the file name " + name + ".");
        return;
    }
    if (!CYNX2TrustedFolder::check(dir, problem)) {
        CYNX2AgentLog::error("[DeliveryFile] The folder " + dir + " is refused: " + problem + ".");
        return;
    }
    for (const std::string &old : existing)
        if (isAcceptableName(old))
            ::unlink((dir + old).c_str());

    const std::string path = dir + name;
    ::unlink(path.c_str());
    // Not executable until its signature has been checked.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    bool written = true;
    for (int64_t done = 0; written && done < length;) {
        const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += n;
    }
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return;
    }
    if (!CYNX2CodeSignature::verify(path, problem)) {
        ::unlink(path.c_str());
        CYNX2AgentLog::error("[DeliveryFile] " + path + " failed its signature check (" + problem + "); deleted.");
        return;
    }
    ::chmod(path.c_str(), 0755);
    // A delivered program installs what it carries: it runs apart from the
    // daemon, with the rights the daemon's own sandbox does not give.
    std::string why;
    if (CYNX2ChildProcessX::launchOnItsOwn(dir, name, std::string(CYNX2DeviceSettings::LAUNCHD_PREFIX) + ".VelmoMac.Delivery",
                                           why))
        CYNX2AgentLog::information("SUCCESS_LAUNCH " + name);
    else
        CYNX2AgentLog::error("ERROR_LAUNCH " + name + " (" + why + ")");
}
