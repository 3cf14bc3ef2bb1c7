#include "jox_grant_running.h"

#include "jox_gui.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <QtUtils/qtutils_translator.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <atomic>


void Ui_grantAccessRunning::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("grantAccessRunning");
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setModal(true);
    dialog->resize(301, 115);
    dialog->setMinimumSize(225, 115);
    dialog->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    dialog->setSizeGripEnabled(false);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    const QMargins margins = verticalLayout->contentsMargins();
    verticalLayout->setContentsMargins(15, margins.top(), margins.right(), margins.bottom());
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    label = new QLabel(dialog);
    label->setObjectName("label");
    label->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(label);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    retranslateUi(dialog);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_grantAccessRunning::retranslateUi(QDialog *dialog)
{
    const char *context = "grantAccessRunning";
    dialog->setWindowTitle(QCoreApplication::translate(context, "Allow Qel Ondurix Remote Access"));
    label->setText(QCoreApplication::translate(context, "Allow remote access in progress. Please wait ..."));
}

namespace qel_jox {

namespace {

struct state {
    std::atomic<int> count{0};
    bool shown = false;
    bool connected = false;
};

state &current()
{
    static state s;
    return s;
}

QPointer<GlobalGrantRunning> &the_window()
{
    static QPointer<GlobalGrantRunning> w;
    return w;
}

const mirn::fmt_dbg &grant_log()
{
    static const mirn::fmt_dbg l("GlobalGrantRunning");
    return l;
}

// The window exists only where widgets can: a service or a test program
// with a plain core application counts grants without one.
void show_window(bool)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        grant_log().fmt_verbose("no widget application: no window");
        return;
    }
    if (!the_window())
        the_window() = new GlobalGrantRunning(gui(false));
}

void remove_window()
{
    if (GlobalGrantRunning *w = the_window()) {
        the_window() = nullptr;
        w->hide();
        w->deleteLater(); // may be inside its own reject()
    }
}

// The close button only once the link broke; the window is shown again so
// that the new flags take effect.
void set_window_form(bool connected)
{
    GlobalGrantRunning *w = the_window();
    if (!w)
        return;
    Qt::WindowFlags flags = (w->windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool;
    if (connected)
        flags &= ~Qt::WindowCloseButtonHint;
    else
        flags |= Qt::WindowCloseButtonHint;
    w->setWindowFlags(flags);
    w->show();
}

} // namespace

void GlobalGrantRunning::retranslateUi() { ui.retranslateUi(this); }

GlobalGrantRunning::GlobalGrantRunning(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    setWindowFlags(((windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool) & ~Qt::WindowCloseButtonHint);
    adjustSize();
    show();
}

void GlobalGrantRunning::reject()
{
    if (!(windowFlags() & Qt::WindowCloseButtonHint)) {
        grant_log().fmt_verbose("close ignored while the server link is up");
        return;
    }
    running(false);
}

GlobalGrantRunning::hooks_t &GlobalGrantRunning::hooks()
{
    static hooks_t h;
    static bool made = false;
    if (!made) {
        made = true;
        reset();
    }
    return h;
}

void GlobalGrantRunning::reset()
{
    hooks_t &h = hooks();
    h.show = &show_window;
    h.remove = &remove_window;
    h.set_form = &set_window_form;
    remove_window();
    state &s = current();
    s.count = 0;
    s.shown = false;
    s.connected = false;
}

void GlobalGrantRunning::running(bool run)
{
    state &s = current();
    if (!run) {
        s.count = 0;
        if (s.shown) {
            s.shown = false;
            hooks().remove();
        }
        return;
    }
    s.count.fetch_add(1);
    if (!s.shown) {
        s.shown = true;
        hooks().show(s.connected);
    }
}

void GlobalGrantRunning::enable(bool connected)
{
    state &s = current();
    s.connected = connected;
    if (s.shown)
        hooks().set_form(connected);
}

int GlobalGrantRunning::count() { return current().count.load(); }

bool GlobalGrantRunning::shown() { return current().shown; }

bool GlobalGrantRunning::focusable() { return current().connected; }

GlobalGrantRunning *GlobalGrantRunning::window() { return the_window(); }

} // namespace qel_jox
