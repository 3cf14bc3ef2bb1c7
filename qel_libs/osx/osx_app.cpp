#include "osx_app.h"

#include <platform/appkit/appkit.h>
#include <platform/appkit/quit_event.h>
#include <platform/appkit/running_application.h>

#include <mirn-rpt/core/exception.h>

namespace osx {

osx_app_impl::osx_app_impl(std::unique_ptr<platform::appkit::running_application> app) : m_app(std::move(app)) {}

osx_app_impl::~osx_app_impl() = default;

std::string osx_app_impl::get_name()
{
    return m_app->localized_name();
}

void osx_app_impl::terminate()
{
    m_app->terminate();
}

bool osx_app_impl::is_terminated()
{
    return m_app->is_terminated();
}

int osx_app_impl::get_pid()
{
    return m_app->process_identifier();
}

mirn::refc_obj<osx_app_impl> get_app_with_pid(int pid)
{
    auto app = platform::appkit::running_application::open(pid);
    if (!app)
        throw mirn::exception("App with pid " + std::to_string(pid) + " does not exist");
    return mirn::refc_obj<osx_app_impl>(new osx_app_impl(std::move(app)));
}

} // namespace osx

void osx_enable_dock_toolbar()
{
    platform::appkit::set_activation_policy_regular();
}

void osx_app_put_top()
{
    platform::appkit::transform_to_foreground();
    platform::appkit::activate_ignoring_other_apps();
}

void hide_dock_icon()
{
    platform::appkit::transform_to_ui_element();
}

void set_osx_icon()
{
    platform::appkit::set_dock_icon("icon.icns");
}

void install_quit_handler(int (*handler)(const void *event, void *reply, intptr_t refcon))
{
    if (platform::appkit::install_quit_event_handler(handler, 0) != 0)
        throw 1;
}
