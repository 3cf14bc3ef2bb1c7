#pragma once
// QtUtils::QelLight: starts a session client program (given as its bytes or
// as the path of a file) detached and follows its status FIFO until the
// program stops reporting.
//
// Guarantees:
// - No shell runs: the base `startProcess` splits the quoted argument line
//   itself (single quotes, double quotes, backslash) and executes that
//   vector. A derived launcher still gets the whole line and starts the
//   program its own way.
// - Every file of a launch lives in one fresh 0700 folder under the system
//   root's /tmp ("QelLight_FIFO_" and six characters): the status FIFO
//   "fifo" (0600), the program file written from bytes (0700), the code
//   output file (0600) and the command-line file (0600), all made new and
//   never through a link. A program given by path is neither changed nor
//   removed. The FIFO goes once reading has ended, the rest and the folder
//   with the launch. A folder path holding a quote, a backslash, "$" or a
//   backquote ends the launch before anything starts, since such a path
//   cannot sit in the quotes of the line.
// - The folder and its files belong to the launcher's user until a derived
//   launcher that runs the program as another user hands them over with
//   `handOver` (from its `startProcess`): then that user and root alone
//   can enter the folder, and only that user can open its files. A folder
//   once handed over is never handed to a second user (its names are the
//   first user's to change), and only the FIFO made for the launch is read.
// - Secrets never go on the command line (which every user can read): they
//   are written to the command-line file handed over with "--cmd". Log
//   lines mask the values of password, key and token options.
// - Signals: `code`, `status` and the alive report reach the launcher on its
//   own thread, in the order the lines were read, before `done`. `done(ok)`
//   comes from the launcher's destructor: true when the program wrote at
//   least one status line. After `start()` the launcher deletes itself.
// - A program that never opens the FIFO is let go after 15 s; nothing here
//   ever kills the started program.
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

class QFileInfo;

namespace QtUtils {

// Splits a line quoted as `QelLight::addArg` writes it (and as a POSIX
// shell reads it, without any expansion) into its arguments. False on an
// open quote or a trailing backslash.
bool splitArgs(const QString &line, QStringList *out);
// The arguments joined by blanks for a log line, the value of every
// password, key or token option written as "***".
QString maskedArgs(const QStringList &args);

class QelLightThread;

class QelLight : public QObject {
    Q_OBJECT
public:
    explicit QelLight(QByteArray program);
    ~QelLight() override;

    // The line becomes "--wait-for-exit"; the secrets are dropped.
    void clearArgs();
    // One argument, quoted for the line; one holding NUL, LF or CR throws
    // and leaves the line unchanged.
    void addArg(const QString &arg);
    void addArg(const QString &option, const QString &value);
    // Appended after one blank, as given: the caller quotes.
    void addRawArgs(const QString &text);
    // An option with a secret value, for the owner-only command-line file.
    // Throws on NUL, LF or CR, or on a trailing backslash (the file's
    // quoting cannot carry one), and keeps nothing then.
    void addSecretArg(const QString &option, const QString &value);
    // Once per launcher.
    void start();

    QByteArray program;
    QString programPath;
    QString args;
    QStringList secretArgs;
    // False when the caller hands the program an output file of its own
    // (a viewer writes its session words there): the line then carries
    // that one alone, since a program given two takes the last.
    bool ownOutputFile = true;
    bool ok = false;

    // Starts the program with the completed line; runs on the launch
    // thread. True when it was started.
    virtual bool startProcess(const QFileInfo &info, const QString &line);

protected:
    // Gives the files of the launch under way to `uid`, for a program that
    // runs as that user; true when they are that user's (also when there is
    // no launch under way, as for a program started by path alone). Called
    // from `startProcess` on the launch thread.
    bool handOver(long uid);

private:
    friend class QelLightThread;
    // The launch whose startProcess call is running; only the launch
    // thread sets and reads it.
    QelLightThread *m_launch = nullptr;

signals:
    void status(bool connected, bool streaming, bool viewing);
    void code(QString code);
    void done(bool ok);

public slots:
    void setOk();
};

class QelLightThread : public QThread {
    Q_OBJECT
public:
    QelLightThread(QelLight *launcher, QByteArray program, QString programPath, QString args,
                   QStringList secretArgs = QStringList(), bool ownOutputFile = true);
    ~QelLightThread() override;

    // " --notification-file '<fifo>'" and, with an output file,
    // " --output-file \"<output>\"".
    QString addNotificationArgs(const QString &fifoPath);
    // Reads status lines until end of file or the end bit.
    void handle(FILE *fifo);

    QByteArray program;
    QString programPath;
    QString args;
    QStringList secretArgs;
    QPointer<QFile> programFile;
    QString outputPath;
    QString cmdPath;
    bool alive = false;
    QelLight *launcher;

    // The launch folder's files to `uid` (see QelLight::handOver).
    bool handOver(long uid);

signals:
    void code(QString code);
    void status(bool connected, bool streaming, bool viewing);
    void processAlive(bool alive);

protected:
    void run() override;

private:
    // A new file of the launch folder, made with its final mode; -1 on
    // failure.
    int createInFolder(const char *name, mode_t mode);
    QString folderPath(const char *name) const;

    bool m_ownOutputFile;
    std::string m_dir;   // the launch folder; empty until made
    int m_dirFd = -1;    // open on it while the launch lives
    std::vector<std::string> m_files; // names made in it, the FIFO first
};

// Frees a reader blocked in opening the FIFO when the program never opens
// it: after the release delay it opens the FIFO for writing (non-blocking)
// and closes it. Starts itself; deletes itself on the main thread.
class FifoTimeout : public QThread {
    Q_OBJECT
public:
    explicit FifoTimeout(std::string fifoPath);

    // Replaces the 15 s wait (tests); null takes the plain sleep back.
    static void setReleaseWait(std::function<void(std::chrono::milliseconds)> wait);

    std::string fifoPath;

protected:
    void run() override;
};

} // namespace QtUtils
