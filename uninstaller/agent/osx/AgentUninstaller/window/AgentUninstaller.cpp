#include "AgentUninstaller.h"

#include "CYNX2DeviceSettings.h"
#include "CYNX2UninstallJob.h"
#include "UninstallTexts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <syslog.h>
#include <thread>

using uninstall::Text;

namespace {

QString q(const std::string &text) { return QString::fromStdString(text); }
QString q(const char *text) { return QString::fromUtf8(text); }

// The process-wide language flag, set by the action button before the worker starts.
std::atomic<bool> lang_jp{false};

} // namespace

struct AgentUninstaller::Impl
{
    Options options;
    QPointer<QWidget> window;
    QProgressBar *progressBarOutlet = nullptr;
    QPushButton *execOutlet = nullptr;
    QPushButton *endOutlet = nullptr;
    QLabel *msgOutlet = nullptr;
    QLabel *resOutlet = nullptr;
    QPointer<QMessageBox> sheet;
    std::shared_ptr<std::atomic<bool>> workerRunning = std::make_shared<std::atomic<bool>>(false);
    AgentUninstaller *owner = nullptr;

    bool japanese() const
    {
        const QString name = options.locale.empty() ? QLocale::system().name() : q(options.locale);
        return name.startsWith("ja");
    }
};

namespace {

// The worker's window changes, carried to the GUI thread.
class WindowView : public uninstall::UninstallView
{
public:
    explicit WindowView(AgentUninstaller::Impl *impl) : mWindow(impl->window), mImpl(impl) {}

    void addProgress(int delta) override
    {
        post([delta](AgentUninstaller::Impl *i) { i->progressBarOutlet->setValue(i->progressBarOutlet->value() + delta); });
    }
    void setProgress(int value) override { post([value](AgentUninstaller::Impl *i) { i->progressBarOutlet->setValue(value); }); }
    void setProgressVisible(bool visible) override
    {
        post([visible](AgentUninstaller::Impl *i) { i->progressBarOutlet->setVisible(visible); });
    }
    void setResult(const std::string &text) override
    {
        post([text](AgentUninstaller::Impl *i) { i->resOutlet->setText(q(text)); });
    }
    void setResultVisible(bool visible) override
    {
        post([visible](AgentUninstaller::Impl *i) { i->resOutlet->setVisible(visible); });
    }
    void setMessage(const std::string &text) override
    {
        post([text](AgentUninstaller::Impl *i) { i->msgOutlet->setText(q(text)); });
    }
    void setExecEnabled(bool enabled) override
    {
        post([enabled](AgentUninstaller::Impl *i) { i->execOutlet->setEnabled(enabled); });
    }
    void setEndEnabled(bool enabled) override
    {
        post([enabled](AgentUninstaller::Impl *i) { i->endOutlet->setEnabled(enabled); });
    }

private:
    template <typename F> void post(F change)
    {
        QPointer<QWidget> window = mWindow;
        AgentUninstaller::Impl *impl = mImpl;
        QMetaObject::invokeMethod(
            qApp, [window, impl, change] {
                if (window)
                    change(impl);
            },
            Qt::QueuedConnection);
    }
    QPointer<QWidget> mWindow;
    AgentUninstaller::Impl *mImpl;
};

} // namespace

namespace {

// Qt ends a program that finds no display to open with a fatal message and
// an abort (status 134); the uninstaller says why and exits 1 instead.
void startupMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QByteArray text = message.toLocal8Bit();
    if (type == QtFatalMsg) {
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "VelmoMacAgentUninstaller: there is no display to show its window on (DISPLAY %s%s%s); run "
                     "it in a graphical session.\n",
                     display && *display ? "is \"" : "is not set", display && *display ? display : "",
                     display && *display ? "\"" : "");
        std::_Exit(1);
    }
    std::fprintf(stderr, "%s\n", text.constData());
}

} // namespace

void AgentUninstaller::makeApplication(int &argc, char **argv)
{
    if (qApp)
        return;
    const QtMessageHandler previous = qInstallMessageHandler(startupMessage);
    new QApplication(argc, argv);
    qInstallMessageHandler(previous);
}

int AgentUninstaller::exec() { return QApplication::exec(); }

AgentUninstaller::AgentUninstaller(Options options) : mImpl(std::make_unique<Impl>())
{
    mImpl->options = std::move(options);
    mImpl->owner = this;
    const bool jp = mImpl->japanese();
    QWidget *window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle("VelmoMacAgentUninstaller");
    window->setMinimumWidth(560);
    mImpl->window = window;
    mImpl->msgOutlet = new QLabel(window);
    mImpl->msgOutlet->setWordWrap(true);
    mImpl->resOutlet = new QLabel(window);
    mImpl->resOutlet->setVisible(false);
    mImpl->progressBarOutlet = new QProgressBar(window);
    mImpl->progressBarOutlet->setRange(0, 100);
    mImpl->progressBarOutlet->setValue(0);
    mImpl->progressBarOutlet->setVisible(false);
    mImpl->endOutlet = new QPushButton(q(jp ? "終了" : "Quit"), window);
    mImpl->execOutlet = new QPushButton(q(uninstall::text(Text::Continue, jp)), window);
    mImpl->execOutlet->setDefault(true);

    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(mImpl->endOutlet);
    buttons->addWidget(mImpl->execOutlet);
    auto *layout = new QVBoxLayout(window);
    layout->addWidget(mImpl->msgOutlet);
    layout->addWidget(mImpl->resOutlet);
    layout->addWidget(mImpl->progressBarOutlet);
    layout->addLayout(buttons);

    QObject::connect(mImpl->execOutlet, &QPushButton::clicked, window, [this] { processStart(); });
    QObject::connect(mImpl->endOutlet, &QPushButton::clicked, window, [this] { pressEnd(); });
}

AgentUninstaller::~AgentUninstaller()
{
    delete mImpl->window.data();
}

void AgentUninstaller::show() { mImpl->window->show(); }

void AgentUninstaller::pressEnd()
{
    // Closing the last window quits the program.
    mImpl->window->close();
}

void AgentUninstaller::processStart()
{
    const std::string locale = mImpl->options.locale.empty() ? QLocale::system().name().toStdString() : mImpl->options.locale;
    lang_jp = mImpl->japanese();
    const bool jp = lang_jp;
    syslog(LOG_NOTICE, "%s", locale.c_str());
    syslog(LOG_NOTICE, "===========================");
    syslog(LOG_NOTICE, "langflag:%d", jp ? 1 : 0);

    const QString title = mImpl->execOutlet->text();
    if (title == q("Continue") || title == q("続ける")) {
        auto *sheet = new QMessageBox(mImpl->window);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setText(q(uninstall::text(Text::SheetMessage, jp)));
        sheet->setInformativeText(QString());
        QPushButton *yes = sheet->addButton(q(uninstall::text(Text::SheetYes, jp)), QMessageBox::AcceptRole);
        sheet->addButton(q(uninstall::text(Text::SheetCancel, jp)), QMessageBox::RejectRole);
        sheet->setDefaultButton(yes);
        QObject::connect(sheet, &QMessageBox::buttonClicked, mImpl->window,
                         [this, yes](QAbstractButton *chosen) { errorAlertSheetDidEnd(chosen == yes ? 1 : 0); });
        mImpl->sheet = sheet;
        sheet->open();
        return;
    }

    mImpl->execOutlet->setEnabled(false);
    mImpl->endOutlet->setEnabled(false);
    mImpl->msgOutlet->setText(q(uninstall::text(Text::Uninstalling, jp)));
    mImpl->progressBarOutlet->setRange(0, 100);

    uninstall::UninstallSetup setup;
    setup.helperTool = mImpl->options.helperTool;
    setup.launchdPrefix = CYNX2DeviceSettings::LAUNCHD_PREFIX;
    setup.pause = mImpl->options.pause;
    setup.japanese = jp;
    auto view = std::make_shared<WindowView>(mImpl.get());
    auto running = mImpl->workerRunning;
    *running = true;
    std::thread([view, setup, running] {
        uninstall::CYNX2UninstallJob(*view, setup).run();
        *running = false;
    }).detach();
}

void AgentUninstaller::errorAlertSheetDidEnd(int returnCode)
{
    if (returnCode != 1)
        return;
    const bool jp = lang_jp;
    mImpl->progressBarOutlet->setVisible(true);
    mImpl->execOutlet->setText(q(uninstall::text(Text::Uninstall, jp)));
    mImpl->msgOutlet->setText(q(uninstall::text(Text::StartUninstall, jp)));
}

bool AgentUninstaller::answerSheet(bool yes)
{
    QMessageBox *sheet = mImpl->sheet;
    if (!sheet)
        return false;
    for (QAbstractButton *button : sheet->buttons()) {
        if (sheet->buttonRole(button) == (yes ? QMessageBox::AcceptRole : QMessageBox::RejectRole)) {
            button->click();
            QApplication::processEvents();
            return true;
        }
    }
    return false;
}

AgentUninstaller::State AgentUninstaller::state() const
{
    QApplication::processEvents();
    State s;
    s.execTitle = mImpl->execOutlet->text().toStdString();
    s.message = mImpl->msgOutlet->text().toStdString();
    s.result = mImpl->resOutlet->text().toStdString();
    s.execEnabled = mImpl->execOutlet->isEnabled();
    s.endEnabled = mImpl->endOutlet->isEnabled();
    s.progressVisible = !mImpl->progressBarOutlet->isHidden();
    s.resultVisible = !mImpl->resOutlet->isHidden();
    s.sheetShown = mImpl->sheet && mImpl->sheet->isVisible();
    s.progress = mImpl->progressBarOutlet->value();
    return s;
}

bool AgentUninstaller::waitForWorker(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (*mImpl->workerRunning) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    // The worker's last changes are queued behind its end.
    QApplication::processEvents();
    QApplication::processEvents();
    return true;
}

bool AgentUninstaller::saveScreenshot(const std::string &path, bool sheet) const
{
    QApplication::processEvents();
    QWidget *what = sheet && mImpl->sheet ? static_cast<QWidget *>(mImpl->sheet.data()) : mImpl->window.data();
    return what && what->grab().save(q(path), "PNG");
}
