#pragma once
// The uninstaller's window and its controller: a progress bar, the action
// button ("Continue", then "Uninstall"), the end button, the message line and
// the result line, with English or Japanese texts by the locale.
//
// Contract:
// - Lives on the GUI thread, which must run an application's event loop
//   (makeApplication); every method is called on that thread.
// - The action button asks for confirmation on a sheet first; only the
//   retitled button starts the worker, and both buttons are disabled before
//   it starts, so at most one uninstall runs at a time.
// - The worker's changes to the window arrive on the GUI thread; a worker
//   that outlives the window changes nothing.
// Qt stays inside the .cpp file.
#include <functional>
#include <memory>
#include <string>

class AgentUninstaller
{
public:
    struct Options
    {
        std::string helperTool;                 // <bundle>/Contents/Resources/HelperTool
        std::function<void(int seconds)> pause; // empty: really pause
        std::string locale;                     // empty: the system's locale
    };
    struct State
    {
        std::string execTitle, message, result;
        bool execEnabled = false, endEnabled = false, progressVisible = false, resultVisible = false;
        bool sheetShown = false;
        int progress = 0;
    };

    // The process's application object (made once; offscreen when asked by
    // QT_QPA_PLATFORM).
    static void makeApplication(int &argc, char **argv);
    static int exec();

    explicit AgentUninstaller(Options options);
    ~AgentUninstaller();
    AgentUninstaller(const AgentUninstaller &) = delete;
    AgentUninstaller &operator=(const AgentUninstaller &) = delete;

    void show();
    // The action button's action.
    void processStart();
    // The sheet's dismissal: 1 for the default button ("Yes, uninstall now").
    void errorAlertSheetDidEnd(int returnCode);
    // Clicks a button of the open sheet, as the user would.
    bool answerSheet(bool yes);
    void pressEnd();

    State state() const;
    // Runs the event loop until the worker has ended (false at the time-out).
    bool waitForWorker(int timeoutMs);
    // A picture of the window (and of the open sheet, when `sheet`).
    bool saveScreenshot(const std::string &path, bool sheet = false) const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};
