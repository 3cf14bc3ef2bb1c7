#pragma once
// Questions about the windows on the screen, answered by walking the list of
// viewable windows from front to back: the front-most ordinary window with
// its owner's bundle, and the owner of the front-most window under a point.
//
// Guarantees: both queries keep no state between calls, never throw, and may
// run on several threads at once (each thread gets its own connection to the
// window system). A failure gives an empty result.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

struct CZQWindowRect
{
    double x = 0, y = 0, width = 0, height = 0;
    // Half-open: the right and bottom edges lie outside.
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// One entry of the window list; a value the window system does not give is
// absent.
struct CZQWindowInfo
{
    std::optional<int64_t> layer;
    std::optional<std::string> name;
    std::optional<std::string> ownerName;
    std::optional<int32_t> ownerPid;
    std::optional<CZQWindowRect> bounds;
};

// The source of the window list, front-most first. The default is the X
// display of $DISPLAY; tests install a fake.
class CZQWindowListSource
{
public:
    virtual ~CZQWindowListSource() = default;
    // false when no list can be had.
    virtual bool copyWindowList(std::vector<CZQWindowInfo> &windows) = 0;
    // Hands the windows front to back to `visit` until it returns true; a
    // source may then skip reading the windows behind. false when no list
    // can be had.
    virtual bool walkWindows(const std::function<bool(const CZQWindowInfo &)> &visit);
    // The executable of a process; empty when unknown.
    virtual std::string processPath(pid_t pid);
};

// A QuickDraw point: vertical first.
struct Point
{
    int16_t v = 0;
    int16_t h = 0;
};

class CZQSystemGUIX
{
public:
    static constexpr int64_t STATUS_WINDOW_LAYER = 25;

    // The title of the top-most ordinary window, or empty; `ownerPath`
    // receives its owner's bundle path when one is found and is otherwise
    // left as it was.
    static std::string findTopMostWindow(std::string &ownerPath);
    // The owner name of the front-most window under `point`, or empty.
    static std::string findOwnerProcess(Point &point);

    // The nearest "*.app" folder enclosing `executable`; empty when none.
    static std::string bundlePathOf(const std::string &executable);

    // Null: the X display.
    static void setWindowListSource(CZQWindowListSource *source);
    static CZQWindowListSource &windowListSource();
};

// The walk; Policy derives from WindowFinder<Policy> and gives
// isTargetWindow and foundWindow.
template <class Policy>
class WindowFinder
{
public:
    void findTargetWindow()
    {
        Policy &policy = static_cast<Policy &>(*this);
        CZQSystemGUIX::windowListSource().walkWindows([&](const CZQWindowInfo &window) {
            if (!window.layer || *window.layer == CZQSystemGUIX::STATUS_WINDOW_LAYER)
                return false;
            if (!policy.isTargetWindow(window))
                return false;
            policy.foundWindow(window);
            return true;
        });
    }
};

class TFindTopMost : public WindowFinder<TFindTopMost>
{
public:
    TFindTopMost(std::string &title, std::string &ownerPath);
    bool isTargetWindow(const CZQWindowInfo &window) const;
    void foundWindow(const CZQWindowInfo &window);
    std::string getOwnerPath(const CZQWindowInfo &window) const;
    static std::string pidToPath(int pid);

private:
    std::vector<std::string> mExceptionOwners;
    std::string &mTitle;
    std::string &mOwnerPath;
};

class TFindByCoordinate : public WindowFinder<TFindByCoordinate>
{
public:
    TFindByCoordinate(double x, double y, std::string &ownerName) : mX(x), mY(y), mOwnerName(ownerName) {}
    bool isTargetWindow(const CZQWindowInfo &window) const;
    static bool isExceptionWindow(const CZQWindowInfo &window);
    void foundWindow(const CZQWindowInfo &window);

private:
    double mX;
    double mY;
    std::string &mOwnerName;
};
