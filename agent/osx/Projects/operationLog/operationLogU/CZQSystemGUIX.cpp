#include "CZQSystemGUIX.h"

#include "CZQX11WindowList.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<CZQWindowListSource *> sSource{nullptr};

bool isOneOf(const std::string &value, std::initializer_list<const char *> list)
{
    for (const char *item : list)
        if (value == item)
            return true;
    return false;
}
} // namespace

std::string CZQWindowListSource::processPath(pid_t pid)
{
    if (pid <= 0)
        return std::string();
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    std::string path(exe, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

bool CZQWindowListSource::walkWindows(const std::function<bool(const CZQWindowInfo &)> &visit)
{
    std::vector<CZQWindowInfo> windows;
    if (!copyWindowList(windows))
        return false;
    for (const CZQWindowInfo &window : windows)
        if (visit(window))
            break;
    return true;
}

void CZQSystemGUIX::setWindowListSource(CZQWindowListSource *source) { sSource = source; }

CZQWindowListSource &CZQSystemGUIX::windowListSource()
{
    if (CZQWindowListSource *source = sSource.load())
        return *source;
    return CZQX11WindowList::shared();
}

std::string CZQSystemGUIX::bundlePathOf(const std::string &executable)
{
    if (executable.empty() || executable[0] != '/')
        return std::string();
    // The innermost bundle: a helper application inside another one is its
    // own application.
    size_t end = executable.rfind('/');
    while (end != std::string::npos && end > 0) {
        const std::string folder = executable.substr(0, end);
        const size_t slash = folder.rfind('/');
        const std::string name = folder.substr(slash + 1);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
            return folder;
        end = slash;
    }
    return std::string();
}

std::string CZQSystemGUIX::findTopMostWindow(std::string &ownerPath)
{
    std::string title;
    try {
        std::string path;
        TFindTopMost finder(title, path);
        finder.findTargetWindow();
        if (!title.empty())
            ownerPath = path;
    } catch (...) {
        title.clear();
    }
    return title;
}

std::string CZQSystemGUIX::findOwnerProcess(Point &point)
{
    std::string owner;
    try {
        TFindByCoordinate finder(point.h, point.v, owner);
        finder.findTargetWindow();
    } catch (...) {
        owner.clear();
    }
    return owner;
}

TFindTopMost::TFindTopMost(std::string &title, std::string &ownerPath)
    : mExceptionOwners{"Window Server", "Dock", "通知センター"}, mTitle(title), mOwnerPath(ownerPath)
{
}

bool TFindTopMost::isTargetWindow(const CZQWindowInfo &window) const
{
    if (!window.name)
        return false;
    if (window.layer && *window.layer == CZQSystemGUIX::STATUS_WINDOW_LAYER)
        return false;
    if (isOneOf(*window.name, {"Item-0", "DisplaysExtra", "EjectExtra", ""}))
        return false;
    if (!window.ownerName || window.ownerName->empty())
        return false;
    for (const std::string &owner : mExceptionOwners)
        if (*window.ownerName == owner)
            return false;
    return true;
}

void TFindTopMost::foundWindow(const CZQWindowInfo &window)
{
    mTitle = window.name.value_or(std::string());
    mOwnerPath = getOwnerPath(window);
}

std::string TFindTopMost::getOwnerPath(const CZQWindowInfo &window) const
{
    return window.ownerPid ? pidToPath(*window.ownerPid) : std::string();
}

std::string TFindTopMost::pidToPath(int pid)
{
    return CZQSystemGUIX::bundlePathOf(CZQSystemGUIX::windowListSource().processPath(pid));
}

bool TFindByCoordinate::isTargetWindow(const CZQWindowInfo &window) const
{
    return window.bounds && window.bounds->contains(mX, mY) && !isExceptionWindow(window);
}

bool TFindByCoordinate::isExceptionWindow(const CZQWindowInfo &window)
{
    if (!window.ownerName)
        return true;
    if (*window.ownerName == "Dock")
        return window.name.value_or(std::string()) != "Magic Mirror";
    if (*window.ownerName == "Window Server")
        return window.name && *window.name == "Desktop";
    return false;
}

void TFindByCoordinate::foundWindow(const CZQWindowInfo &window) { mOwnerName = window.ownerName.value_or(std::string()); }
