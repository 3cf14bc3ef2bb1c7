#pragma once
// daemon_service::installation: the fixed names, folders and rules of the
// restart helper that its service, agent, client and installer ask for,
// and the idle count-down after which the service removes itself.
//
// One instance per process (get(), made on first use, thread-safe). Paths
// are under the system root. The idle counter starts at 2; idle_check and
// reset_idle change it atomically and may be called from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace daemon_service {

class installation {
public:
    static installation &get();
    virtual ~installation() = default;

    virtual std::string ipc_name() const = 0;
    // Sets the description and returns the service's name.
    virtual std::string service_name(std::string &description) const = 0;
    virtual bool command_allowed(const std::string &command) const = 0;
    virtual void program_name(std::string &name) const = 0;
    virtual bool is_local_package(const std::string &package_id) const = 0;
    // Whether the package file may be installed; nothing is trusted here
    // until packages can be checked against a signing key.
    virtual bool verify_package(const std::string &package_path) const = 0;
    // The installed package's command: its parameters, the absolute
    // executable (package directory + "/" + "binary") and the arguments;
    // false when the package or the command is not there.
    virtual bool get_command(const std::string &package_id, const std::string &command_id,
                             std::map<std::string, std::string> &parameters, std::string &executable,
                             std::vector<std::string> &args) const = 0;
    virtual std::string program_dir() const = 0;
    virtual std::string package_dir(const std::string &package_id) const = 0;
    virtual std::string sessions_dir() const = 0;
    // Milliseconds until the next check; 0 once the removal was requested.
    virtual int64_t idle_check() = 0;
    virtual void reset_idle() = 0;
    // Creates the sessions folder, root's and 1777 (each user's session
    // host puts its own files there), with missing parents 0755. Throws
    // mirn::exception when it cannot, or when the path is taken by
    // something that is not a plain folder.
    virtual void prepare_sessions_dir() = 0;

    // The idle counter, for diagnosis and tests.
    virtual int32_t idle_counter() const = 0;
};

// Milliseconds between the first idle check and the removal.
constexpr int64_t idle_delay_ms = 600000;

} // namespace daemon_service
