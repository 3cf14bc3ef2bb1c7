#pragma once
// Whether this process runs in the session at the graphical console: the
// console user (platform/console) is the process's own user. When nobody
// can tell who is at the console it logs "Unable to get session
// dictionary." (tag "running_as_console_user") and answers false; with
// nobody but a greeter there it answers false.
namespace daemon_impl {

bool running_as_console_user();

} // namespace daemon_impl
