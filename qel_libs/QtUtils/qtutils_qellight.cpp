#include "qtutils_qellight.h"

#include "qtutils_util.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QtUtils {

namespace {

const mirn::errlog s_log("QelLight");

void logText(const QString &text)
{
    s_log.log(1, toUtf8(text));
}

bool forbidden(const QString &text)
{
    return text.contains(QChar(0)) || text.contains(QChar('\n')) || text.contains(QChar('\r'));
}

bool bare(const QString &arg)
{
    for (const QChar c : arg) {
        const ushort u = c.unicode();
        const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
        if (!alnum && !QStringLiteral("-_./=:,+%").contains(c))
            return false;
    }
    return true;
}

QString quoted(const QString &arg)
{
    if (arg.isEmpty())
        return QStringLiteral("\"\"");
    if (bare(arg))
        return arg;
    QString out = QStringLiteral("'");
    for (const QChar c : arg) {
        if (c == QChar('\''))
            out += QStringLiteral("'\\''");
        else
            out += c;
    }
    return out + QChar('\'');
}

// The option names whose values stay out of log lines.
bool secretOption(const QString &arg)
{
    static const QRegularExpression name(QStringLiteral("^--?[A-Za-z0-9_-]*(password|passwd|key|token|secret|web-login)"),
                                         QRegularExpression::CaseInsensitiveOption);
    return name.match(arg).hasMatch();
}

// One argument of the command-line file: in double quotes, a double quote
// written as backslash and double quote.
QString cmdFileArg(const QString &arg)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : arg) {
        if (c == QChar('"'))
            out += QStringLiteral("\\\"");
        else
            out += c;
    }
    return out + QChar('"');
}

bool unquotable(const QString &path, const QString &chars)
{
    for (const QChar c : chars)
        if (path.contains(c))
            return true;
    return false;
}

std::mutex s_waitMutex;
std::function<void(std::chrono::milliseconds)> s_wait;

// 1: parsed, the two values in a and b. Like "%d %d", without its
// undefined overflow: a value outside int does not parse.
bool parsePair(const char *text, int &a, int &b)
{
    const char *p = text;
    for (int *out : {&a, &b}) {
        char *end = nullptr;
        errno = 0;
        const long value = std::strtol(p, &end, 10);
        if (end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return false;
        *out = static_cast<int>(value);
        p = end;
    }
    return true;
}

} // namespace

bool splitArgs(const QString &line, QStringList *out)
{
    QStringList args;
    QString current;
    bool inArg = false;
    const int n = line.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        if (c == QChar(' ') || c == QChar('\t') || c == QChar('\n')) {
            if (inArg)
                args << current;
            current.clear();
            inArg = false;
            continue;
        }
        inArg = true;
        if (c == QChar('\'')) {
            const int close = line.indexOf(QChar('\''), i + 1);
            if (close < 0)
                return false;
            current += line.mid(i + 1, close - i - 1);
            i = close;
        } else if (c == QChar('"')) {
            int j = i + 1;
            for (; j < n && line.at(j) != QChar('"'); ++j) {
                // Inside double quotes a backslash only escapes what the
                // shell gives a meaning there.
                if (line.at(j) == QChar('\\') && j + 1 < n && QStringLiteral("\"\\$`").contains(line.at(j + 1)))
                    ++j;
                current += line.at(j);
            }
            if (j >= n)
                return false;
            i = j;
        } else if (c == QChar('\\')) {
            if (i + 1 >= n)
                return false;
            current += line.at(++i);
        } else {
            current += c;
        }
    }
    if (inArg)
        args << current;
    *out = args;
    return true;
}

QString cmdFileText(const QStringList &args)
{
    QStringList line;
    for (const QString &arg : args)
        line << cmdFileArg(arg);
    return line.join(QChar(' ')) + QChar('\n');
}

QString maskedArgs(const QStringList &args)
{
    QStringList shown;
    bool hideNext = false;
    for (const QString &arg : args) {
        if (hideNext) {
            shown << QStringLiteral("***");
            hideNext = false;
            continue;
        }
        const int eq = arg.indexOf(QChar('='));
        if (arg.startsWith(QChar('-')) && secretOption(eq < 0 ? arg : arg.left(eq))) {
            if (eq < 0) {
                shown << arg;
                hideNext = true;
            } else {
                shown << arg.left(eq + 1) + QStringLiteral("***");
            }
            continue;
        }
        shown << arg;
    }
    return shown.join(QChar(' '));
}

QelLight::QelLight(QByteArray bytes) : program(std::move(bytes))
{
    clearArgs();
}

QelLight::~QelLight()
{
    emit done(ok);
}

void QelLight::clearArgs()
{
    args = QStringLiteral("--wait-for-exit");
    secretArgs.clear();
}

void QelLight::addArg(const QString &arg)
{
    if (forbidden(arg))
        throw mirn::exception::function("addArg");
    if (!args.isEmpty())
        args += QChar(' ');
    args += quoted(arg);
}

void QelLight::addArg(const QString &option, const QString &value)
{
    if (forbidden(option) || forbidden(value))
        throw mirn::exception::function("addArg");
    addArg(option);
    addArg(value);
}

void QelLight::addRawArgs(const QString &text)
{
    if (!args.isEmpty())
        args += QChar(' ');
    args += text;
}

void QelLight::addSecretArg(const QString &option, const QString &value)
{
    if (forbidden(option) || forbidden(value) || option.endsWith(QChar('\\')) || value.endsWith(QChar('\\')))
        throw mirn::exception::function("addSecretArg");
    secretArgs << option << value;
}

void QelLight::start()
{
    auto *thread = new QelLightThread(this, program, programPath, args, secretArgs, ownOutputFile);
    connect(thread, &QObject::destroyed, this, &QObject::deleteLater);
    connect(thread, &QelLightThread::code, this, &QelLight::code);
    connect(thread, &QelLightThread::processAlive, this, &QelLight::setOk);
    connect(thread, &QelLightThread::status, this, &QelLight::status);
    thread->start(QThread::InheritPriority);
}

bool QelLight::startProcess(const QFileInfo &info, const QString &line)
{
    const QString path = QDir::toNativeSeparators(info.absoluteFilePath());
    QStringList argv;
    if (!splitArgs(line, &argv)) {
        logText(QStringLiteral("refusing to start %1: the argument line does not split").arg(path));
        return false;
    }
    logText(QStringLiteral("starting %1 %2").arg(path, maskedArgs(argv)));
    return QProcess::startDetached(path, argv);
}

bool QelLight::handOver(long uid)
{
    return !m_launch || m_launch->handOver(uid);
}

void QelLight::setOk()
{
    ok = true;
}

QelLightThread::QelLightThread(QelLight *owner, QByteArray bytes, QString path, QString line, QStringList secrets,
                               bool ownOutputFile)
    : program(std::move(bytes)), programPath(std::move(path)), args(std::move(line)), secretArgs(std::move(secrets)),
      launcher(owner), m_ownOutputFile(ownOutputFile)
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

QelLightThread::~QelLightThread()
{
    wait();
    if (programFile)
        delete programFile.data();
    // Through the folder's descriptor: names under a folder that someone
    // moved or replaced meanwhile are never followed elsewhere.
    if (m_dirFd >= 0) {
        for (const std::string &name : m_files)
            ::unlinkat(m_dirFd, name.c_str(), 0);
        ::close(m_dirFd);
        ::rmdir(m_dir.c_str());
    }
}

QString QelLightThread::folderPath(const char *name) const
{
    return QFile::decodeName((m_dir + "/" + name).c_str());
}

int QelLightThread::createInFolder(const char *name, mode_t mode)
{
    const int fd = ::openat(m_dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    m_files.push_back(name);
    // The mode given passes the umask; the file gets it whole.
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool QelLightThread::handOver(long uid)
{
    if (m_dirFd < 0 || uid < 0)
        return false;
    const uid_t owner = uid_t(uid);
    struct stat st {};
    if (::fstat(m_dirFd, &st) != 0)
        return false;
    if (st.st_uid == owner)
        return true;
    // A folder already given to one user is that user's to change: its
    // names may now lead anywhere, so it is never handed on to another.
    // A start for another user needs a launch folder of its own.
    if (st.st_uid != ::geteuid())
        return false;
    // The files first: the folder is entered by its new owner only once
    // everything in it is theirs.
    for (const std::string &name : m_files)
        if (::fchownat(m_dirFd, name.c_str(), owner, gid_t(-1), AT_SYMLINK_NOFOLLOW) != 0)
            return false;
    return ::fchown(m_dirFd, owner, gid_t(-1)) == 0;
}

QString QelLightThread::addNotificationArgs(const QString &fifoPath)
{
    QString text = QStringLiteral(" --notification-file '%1'").arg(fifoPath);
    if (!outputPath.isEmpty())
        text += QStringLiteral(" --output-file \"%1\"").arg(QDir::toNativeSeparators(outputPath));
    return text;
}

void QelLightThread::handle(FILE *fifo)
{
    char piece[79];
    while (std::fgets(piece, sizeof piece, fifo)) {
        int a = 0, b = 0;
        if (!parsePair(piece, a, b))
            continue;
        if (!alive) {
            alive = true;
            emit processAlive(true);
        }
        if (a & 0x8000)
            return;
        if (a == 1)
            emit code(QString::number(b));
        else if (a >= 2 && b <= 15)
            emit status((a & 2) != 0, (a & 4) != 0, (a & 8) != 0);
    }
}

void QelLightThread::run()
{
    const QString prefix = QStringLiteral("%1_QelLight").arg(QCoreApplication::applicationName());
    if (program.isEmpty() && (programPath.isEmpty() || !QFile::exists(programPath)))
        return;

    std::string dirTemplate = mirn::system_path("/tmp/QelLight_FIFO_XXXXXX");
    std::vector<char> dir(dirTemplate.begin(), dirTemplate.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data()))
        return;
    m_dir = dir.data();
    m_dirFd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_dirFd < 0) {
        ::rmdir(m_dir.c_str());
        m_dir.clear();
        return;
    }
    // Every path of the line lies in this folder, in single or double
    // quotes.
    static const QString forbidden = QStringLiteral("'\"\\$`");
    if (unquotable(QFile::decodeName(m_dir.c_str()), forbidden)) {
        logText(QStringLiteral("refusing a launch folder that cannot be quoted: %1").arg(QFile::decodeName(m_dir.c_str())));
        return;
    }

    if (!program.isEmpty()) {
        const std::string name = toUtf8(prefix + QStringLiteral(".bin"));
        const int fd = createInFolder(name.c_str(), 0700);
        if (fd < 0)
            return;
        programFile = new QFile(folderPath(name.c_str()));
        qint64 done = 0;
        while (done < program.size()) {
            const ssize_t n = ::write(fd, program.constData() + done, size_t(program.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fd);
        if (done != program.size())
            return;
    } else {
        programFile = new QFile(programPath);
    }
    const QFileInfo info(*programFile);

    if (m_ownOutputFile) {
        const std::string name = toUtf8(prefix + QStringLiteral(".out"));
        const int fd = createInFolder(name.c_str(), 0600);
        if (fd >= 0) {
            ::close(fd);
            outputPath = folderPath(name.c_str());
        }
    }

    QString secretsArg;
    if (!secretArgs.isEmpty()) {
        const std::string name = toUtf8(prefix + QStringLiteral(".cmd"));
        const int fd = createInFolder(name.c_str(), 0600);
        if (fd < 0)
            return;
        cmdPath = folderPath(name.c_str());
        const std::string bytes = toUtf8(cmdFileText(secretArgs));
        const bool written = mirn::write_whole(fd, bytes);
        ::close(fd);
        if (!written)
            return;
        secretsArg = QStringLiteral(" --cmd \"%1\"").arg(QDir::toNativeSeparators(cmdPath));
    }

    // The FIFO made here stays referenced (an O_PATH descriptor, neither
    // reader nor writer) for the whole launch: its inode number cannot be
    // reused, so a FIFO the user puts in its place is told apart by its
    // identity.
    struct stat made {};
    if (::mkfifoat(m_dirFd, "fifo", 0600) != 0 || ::fchmodat(m_dirFd, "fifo", 0600, 0) != 0)
        return;
    const int pinned = ::openat(m_dirFd, "fifo", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pinned < 0 || ::fstat(pinned, &made) != 0 || !S_ISFIFO(made.st_mode)) {
        if (pinned >= 0)
            ::close(pinned);
        ::unlinkat(m_dirFd, "fifo", 0);
        return;
    }
    m_files.insert(m_files.begin(), "fifo");
    const std::string fifo = m_dir + "/fifo";
    const QString line = args + secretsArg + addNotificationArgs(QFile::decodeName(fifo.c_str()));
    launcher->m_launch = this;
    const bool started = launcher->startProcess(info, line);
    launcher->m_launch = nullptr;
    if (started) {
        new FifoTimeout(fifo);
        const int fd = ::openat(m_dirFd, "fifo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // Only the FIFO made here is read: one the user put in its place
        // could hold this thread for as long as its writer likes.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == made.st_dev &&
            st.st_ino == made.st_ino) {
            if (FILE *in = ::fdopen(fd, "r")) {
                handle(in);
                std::fclose(in);
            } else {
                ::close(fd);
            }
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(pinned);
    ::unlinkat(m_dirFd, "fifo", 0);
    m_files.erase(m_files.begin());
}

FifoTimeout::FifoTimeout(std::string path) : fifoPath(std::move(path))
{
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    start();
}

void FifoTimeout::setReleaseWait(std::function<void(std::chrono::milliseconds)> wait)
{
    std::lock_guard lock(s_waitMutex);
    s_wait = std::move(wait);
}

void FifoTimeout::run()
{
    std::function<void(std::chrono::milliseconds)> wait;
    {
        std::lock_guard lock(s_waitMutex);
        wait = s_wait;
    }
    const std::chrono::milliseconds delay(15000);
    if (wait)
        wait(delay);
    else
        std::this_thread::sleep_for(delay); // resumes after a signal
    const int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

} // namespace QtUtils
