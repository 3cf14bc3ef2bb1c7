#include "jox_secret_args.h"

#include <QtUtils/qtutils_qellight.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jox_utils {

const char *const secret_args_file::file_name = "session.cmd";

bool secret_option(const std::string &word)
{
    return word == "--connect" || word == "--password" || word == "--web-login";
}

secret_args_file::~secret_args_file()
{
    remove();
}

bool secret_args_file::move(std::vector<std::string> &arguments)
{
    std::vector<std::string> kept;
    QStringList secrets;
    size_t first = arguments.size();
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (secret_option(arguments[i]) && i + 1 < arguments.size()) {
            if (first == arguments.size())
                first = kept.size();
            secrets << QString::fromStdString(arguments[i]) << QString::fromStdString(arguments[i + 1]);
            ++i;
            continue;
        }
        kept.push_back(arguments[i]);
    }
    if (secrets.isEmpty())
        return true;
    remove();

    // mkdtemp makes the folder 0700 under a name nobody can guess; the
    // sticky /tmp lets nobody else rename or remove it.
    std::string dir = mirn::system_path("/tmp/qel_session_XXXXXX");
    if (!::mkdtemp(dir.data()))
        return false;
    m_dir = dir;
    m_dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_dir_fd < 0) {
        remove();
        return false;
    }
    const int fd = ::openat(m_dir_fd, file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        remove();
        return false;
    }
    // The mode given passes the umask; the file gets exactly this one.
    const bool written =
        ::fchmod(fd, 0600) == 0 && mirn::write_whole(fd, QtUtils::toUtf8(QtUtils::cmdFileText(secrets)));
    if (::close(fd) != 0 || !written) {
        remove();
        return false;
    }
    kept.insert(kept.begin() + std::ptrdiff_t(first), {"--cmd", dir + "/" + file_name});
    arguments = std::move(kept);
    return true;
}

void secret_args_file::remove()
{
    // Through the folder's descriptor: a name swapped meanwhile is never
    // followed elsewhere.
    if (m_dir_fd >= 0) {
        ::unlinkat(m_dir_fd, file_name, 0);
        ::close(m_dir_fd);
        m_dir_fd = -1;
    }
    if (!m_dir.empty()) {
        ::rmdir(m_dir.c_str());
        m_dir.clear();
    }
}

} // namespace jox_utils
