#pragma once
// Running applications and this process's appearance: osx::get_app_with_pid
// watches another running program; the dock, front and icon helpers set
// how this process shows itself (platform::appkit).
//
// An application object is reference counted (mirn::refc_obj) and may be
// polled from any thread; the dock helpers belong to the main thread.
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::appkit {
class running_application;
}

namespace osx {

class osx_application_ifc : public mirn::refc_obj_class {
public:
    virtual std::string get_name() = 0;
    virtual void terminate() = 0;
    virtual bool is_terminated() = 0;
    virtual int get_pid() = 0;
};

class osx_app_impl : public osx_application_ifc {
public:
    explicit osx_app_impl(std::unique_ptr<platform::appkit::running_application> app);
    ~osx_app_impl() override;

    std::string get_name() override;
    void terminate() override;
    bool is_terminated() override;
    int get_pid() override;

private:
    std::unique_ptr<platform::appkit::running_application> m_app;
};

// Throws mirn::exception "App with pid <pid> does not exist" when no
// program runs under that id.
mirn::refc_obj<osx_app_impl> get_app_with_pid(int pid);

} // namespace osx

// Dock icon and menu bar (the regular activation policy).
void osx_enable_dock_toolbar();
// A foreground application, activated ignoring other applications.
void osx_app_put_top();
// A user-interface element: no dock icon.
void hide_dock_icon();
// The dock icon becomes the resource image "icon.icns".
void set_osx_icon();

// The handler of the quit-application event (event class "aevt", id
// "quit", reference constant 0). Throws the int 1 when it cannot be
// installed.
void install_quit_handler(int (*handler)(const void *event, void *reply, intptr_t refcon));
