/*
 * Supplies the helper's fixed names, paths and command rules, and holds the two parts that act on
 * the system: the idle counter that leads to the service's removal and the set-up of the sessions
 * folder. Commands come from the package definitions in daemon_impl and are resolved against the
 * folder of the running program. The counter is the object's only changing state and is atomic.
 * Paths are worked out anew on each call.
 */
#include "installation.h"

#include "daemon_impl.h"
#include "daemon_package.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace daemon_service {

namespace {

class kvsc_installation : public installation {
public:
    std::string ipc_name() const override { return "kvsc_daemon_jox"; }
    std::string service_name(std::string &description) const override
    {
        description = "KVSC Daemon for Qel Ondurix";
        return "kvsc_daemon_jox";
    }
    bool command_allowed(const std::string &command) const override { return command != "install"; }
    void program_name(std::string &name) const override { name = "kvsc_daemon"; }
    bool is_local_package(const std::string &package_id) const override { return package_id == "local"; }
    bool verify_package(const std::string &) const override
    {
        mirn::fmt_dbg("daemon").fmt_verbose("package verification is not available, refusing the package");
        return false;
    }
    bool get_command(const std::string &package_id, const std::string &command_id,
                     std::map<std::string, std::string> &parameters, std::string &executable,
                     std::vector<std::string> &args) const override
    {
        const qeljson::element definition = daemon_impl::get_package_command(package_id, command_id);
        std::string binary;
        if (!daemon_impl::parse_package_command(definition, parameters, binary, args))
            return false;
        // Reached only when the definition parsed, so executable is untouched on false.
        // package_dir ignores the id, which means the binary is looked for beside the running
        // program whatever the package.
        executable = package_dir(package_id) + "/" + binary;
        return true;
    }
    std::string program_dir() const override { return mirn::dirname(mirn::get_exe_path()); }
    std::string package_dir(const std::string &) const override { return program_dir(); }
    std::string sessions_dir() const override { return mirn::system_path("/Library/QelRuntime/sessions"); }

    int64_t idle_check() override
    {
        // fetch_sub returns the old value. From 2 the first check leaves 1 and returns 600000; the
        // second leaves 0 and requests the removal. A further check without a reset leaves -1,
        // which is not 0, so the removal is not requested twice.
        if (m_idle.fetch_sub(1) - 1 != 0)
            return idle_delay_ms;
        mirn::fmt_dbg("daemon").fmt_verbose("scheduling service remove");
        daemon_impl::remove_service(true);
        return 0;
    }
    // Back to the starting value, so a full delay lies again between the next check and a removal.
    void reset_idle() override { m_idle = 2; }
    int32_t idle_counter() const override { return m_idle.load(); }

    void prepare_sessions_dir() override
    {
        const std::string dir = sessions_dir();
        const std::string parent = mirn::dirname(dir);
        std::vector<std::string> created;
        // Only the folders listed in created get their mode set below; parents not in the list
        // keep theirs.
        mirn::create_directory_tree(parent, mirn::system_root().size(), &created);
        // The parents are 0755 whatever the caller's umask.
        for (const std::string &d : created)
            if (::chmod(d.c_str(), 0755) != 0)
                throw mirn::exception::system_error_context("prepare_sessions_dir", "chmod", d);
        // EEXIST is accepted so that the call can be repeated. It does not tell what holds the
        // name; the open below finds that out.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw mirn::exception::system_error_context("prepare_sessions_dir", "mkdir", dir);
        // Owner and mode are changed through a descriptor of the folder
        // itself, never by name: whoever could swap the name for a link
        // between a check and a change gets nothing changed elsewhere.
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // These are the errors for a name held by a file or a link, given O_DIRECTORY and
            // O_NOFOLLOW; they get a message of their own in place of the system error.
            if (errno == ENOTDIR || errno == ELOOP)
                throw mirn::exception("sessions folder is not a folder: " + dir);
            throw mirn::exception::system_error_context("prepare_sessions_dir", "open", dir);
        }
        // Closes the descriptor on every way out, including the throws below.
        struct closer {
            int fd;
            ~closer() { ::close(fd); }
        } hold{fd};
        struct stat st{};
        if (::fstat(fd, &st) != 0)
            throw mirn::exception::system_error_context("prepare_sessions_dir", "fstat", dir);
        if (!S_ISDIR(st.st_mode))
            throw mirn::exception("sessions folder is not a folder: " + dir);
        // Every user's session host writes its connect file here: sticky,
        // so nobody removes or replaces another user's file, and root's.
        if (::geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0)
            throw mirn::exception::system_error_context("prepare_sessions_dir", "chown", dir);
        // The mask drops the file type bits and keeps the sticky bit, so a fresh 0755 folder is
        // changed and one already at 01777 is left alone. The mode comes after the owner: when
        // root runs this, the folder is opened to all users only once it is root's.
        if ((st.st_mode & 07777) != 01777 && ::fchmod(fd, 01777) != 0)
            throw mirn::exception::system_error_context("prepare_sessions_dir", "chmod", dir);
    }

private:
    std::atomic<int32_t> m_idle{2};
};

} // namespace

installation &installation::get()
{
    static kvsc_installation the;
    return the;
}

} // namespace daemon_service
