// The start-up check of whether there is a session to connect, and the
// restore of a session from its connect file.
#include "connect_file_io.h"
#include "session.h"

#include <platform/console/console_user.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/lock_file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace qel_light {

namespace {

qeljson::element decode(const std::string &bytes)
{
    mirn::netbuf in = mirn::netbuf::from_string(bytes);
    qeljson::element e;
    e.pop(in, false);
    if (e.kind() != qeljson::element_kind::object)
        throw mirn::exception::function("connect_restore");
    return e;
}

bool user_on_console()
{
    using platform::console::on_console;
    const on_console here = platform::console::user_on_console(::getuid());
    if (here == on_console::unknown)
        mirn::errlog("user_on_console").log(0, "failed to stat console: nobody is known to be at the console");
    return here == on_console::yes;
}

} // namespace

bool session::connect_check(std::string *holder)
{
    const std::vector<std::string> args = m_config->get_vector("app_args");
    log(mirn::format("checking %1% arguments for connect", args.size()));
    const bool wait_for_console = std::find(args.begin(), args.end(), "--wait-for-console") != args.end();
    // The last argument is never taken as an option: it has no value.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.rfind("--connect", 0) != 0)
            continue;
        if (arg == "--connect") {
            m_config->set("session_params.code", args[i + 1]);
            ++i;
        } else if (arg == "--connect-restore") {
            ++i;
            connect_restore(args[i], holder, wait_for_console);
        }
    }
    return !m_config->get_map("connect_params").empty() && !m_config->get_map("session_params").empty();
}

void session::connect_restore(const std::string &argument, std::string *holder, bool wait_for_console)
{
    log(mirn::format("checking %1%", argument));
    try {
        // Made absolute but not resolved: a link in the file's place is
        // refused below, never followed.
        const std::string path =
            !argument.empty() && argument[0] == '/' ? argument : mirn::get_current_dir() + "/" + argument;
        // Only this user's own regular file: a file another user could
        // write would point this host at a relay of their choosing.
        decode(connect_file_io::read_own(path));
        std::shared_ptr<mirn::lock_file> lock;
        for (int64_t attempt = 1;; ++attempt) {
            const bool on_console = !wait_for_console || user_on_console();
            std::string who;
            if (on_console && (lock = lock_session(path, &who)))
                break;
            if (holder && on_console)
                *holder = who;
            log(mirn::format("cannot lock session: %1% %2%", on_console ? who : std::string(),
                             on_console ? std::string() : std::string("not on console")));
            m_clock->sleep(std::min<int64_t>(attempt, 10) * 500);
            // A file deleted meanwhile means the session is over: waiting
            // on would keep this host for ever.
            decode(connect_file_io::read_own(path));
        }
        // The previous owner may have rewritten it while this host waited.
        qeljson::element record = decode(connect_file_io::read_own(path));
        connect_file_set_(lock, path);
        record["session_params.__restore_connection__"].make_string() = "true";
        for (const char *member : {"session_params", "connect_params", "reconnect_params", "external_params"}) {
            const qeljson::element *sub = record.c_get(member);
            m_config->set(member, sub ? *sub : qeljson::element());
        }
        for (const char *member : {"app_on", "app_run"}) {
            qeljson::element current;
            m_config->get(member, current);
            if (const qeljson::element *sub = record.c_get(member))
                qeljson::merge_overwrite(current, *sub);
            m_config->set(member, current);
        }
    } catch (...) {
        log("deleting invalid connect file");
        // Only what is plainly a connect file of this user goes.
        if (connect_file_io::deletable_invalid(argument)) {
            try {
                mirn::delete_file(argument);
            } catch (...) {
            }
        }
    }
}

} // namespace qel_light
