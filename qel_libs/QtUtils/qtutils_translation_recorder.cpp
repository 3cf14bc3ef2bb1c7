/*
 * Turns every translate request into a marked text and remembers which request produced it, so
 * that a later snapshot can trace displayed text back to its source. Requests enter through
 * translate, are stored in calls under the marked text, and stay there for the status windows,
 * which borrow the map. The event filter tracks the window under the pointer and turns the
 * snapshot keys into posted tasks; qt_snapshot then picks the target and opens a status window.
 * Clipboard text takes the same path by being translated first.
 */
#include <QtUtils/qtutils_translation_recorder.h>

#include <QtUtils/qtutils_executor.h>
#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translation_status.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/data/files.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDockWidget>
#include <QEvent>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QSplashScreen>

#include <atomic>

namespace QtUtils {

namespace {

bool is_main_or_dialog(QObject *object)
{
    return object->inherits("QMainWindow") || object->inherits("QDialog");
}

bool is_top_level_kind(QObject *object)
{
    return object->inherits("QDockWidget") || object->inherits("QMenu") || object->inherits("QSplashScreen");
}

// Qt's control modifier is the Command key on macOS, so one test serves both.
constexpr Qt::KeyboardModifiers snapshot_modifiers = Qt::ShiftModifier | Qt::ControlModifier;

} // namespace

QString lastSavedTranslations()
{
    return QSettings("Tevrin", "Qel Translations").value("translations").toString();
}

void setLastSavedTranslations(const QString &path)
{
    QSettings("Tevrin", "Qel Translations").setValue("translations", path);
}

TranslationRecorder::TranslationRecorder(const mirn::translation_recorder::header &header_,
                                         const std::map<std::string, mirn::translation_recorder::ctx_data> &contexts_)
    : header(header_), contexts(contexts_)
{
}

TranslationRecorder::~TranslationRecorder()
{
    for (translation_call *call : calls)
        delete call;
}

namespace {
// Atomic because translationRecorderEnabled may be asked from another thread than the one that
// installs the recorder.
std::atomic<bool> g_recorder_enabled{false};
} // namespace

TranslationRecorder *enableTranslationRecorder(const mirn::translation_recorder::header &header,
                                               const std::map<std::string, mirn::translation_recorder::ctx_data> &contexts,
                                               void *)
{
    auto *recorder = new TranslationRecorder(header, contexts);
    QCoreApplication::instance()->installEventFilter(recorder);
    // Qt asks the translator installed last first, so from here on the recorder answers before any
    // translator installed earlier.
    QCoreApplication::installTranslator(recorder);
    g_recorder_enabled = true;
    return recorder;
}

bool translationRecorderEnabled() { return g_recorder_enabled; }

QString TranslationRecorder::translate(const char *context, const char *sourceText, const char *disambiguation,
                                       int) const
{
    return translate2(context, sourceText, disambiguation, nullptr);
}

QString TranslationRecorder::translate2(const char *context, const char *sourceText, const char *comment,
                                        const char *suffix) const
{
    auto *call = new translation_call(context, sourceText, comment, suffix);
    QString hints;
    const QString text = call->recorder_translation(hints);
    // The map key leaves out the hints, while the caller gets them appended. The third numbered
    // request, for "Open %1", is stored as "Open _1_ (3)" and shown as "Open _1_ (3) (_1_=%1)", so
    // the shown text still contains its key. The call belongs to add_trans from here on and may
    // already be deleted when it returns.
    add_trans(text, call);
    return text + hints;
}

void TranslationRecorder::add_trans(const QString &text, translation_call *call) const
{
    // Numbered texts differ from each other; repeats come from shortcuts, which carry no number.
    if (calls.contains(text)) {
        delete call;
        return;
    }
    calls.insert(text, call);
}

void TranslationRecorder::snapshot_(TranslationRecorder *recorder, int mode, int) { recorder->qt_snapshot(mode); }

void TranslationRecorder::qt_snapshot(int mode)
{
    // Mode 2 leaves the target null on purpose, which makes the status window list the recorded
    // texts without a picture. In modes 0 and 1 null means that no window was entered yet or that
    // it has been destroyed since, because QPointer clears itself.
    QWidget *target = mode == 0 ? last_window.data() : mode == 1 ? last_top_level.data() : nullptr;
    if ((mode == 0 || mode == 1) && target == nullptr) {
        QMessageBox box(QMessageBox::Information, "Translation recorder",
                        "Cannot take snapshot, mouse pointer is probably not over any translatable windows...?",
                        QMessageBox::Ok);
        box.exec();
        return;
    }
    if (calls.isEmpty())
        return;
    // Not kept anywhere: the status window deletes itself when it is closed.
    auto *status = new TranslationStatus(this);
    status->do_qt_snapshot(target, &calls);
}

void TranslationRecorder::takeSnapshot(QObject *object)
{
    if (object == nullptr)
        return;
    if (is_main_or_dialog(object)) {
        last_window = static_cast<QWidget *>(object);
        qt_snapshot(0);
    } else if (is_top_level_kind(object)) {
        last_top_level = static_cast<QWidget *>(object);
        qt_snapshot(1);
    }
}

void TranslationRecorder::createFromClipboard()
{
    const QStringList lines = QApplication::clipboard()->text(QClipboard::Clipboard).split("\n");
    QPixmap image;
    int first = 0;
    // The first line is tried as the path of a PNG file only when another line follows it. If
    // loading fails, first stays 0 and the line is treated as text like the rest.
    if (lines.size() >= 2 && !lines.front().isEmpty()) {
        QPixmap loaded;
        if (loaded.load(lines.front().trimmed(), "PNG")) {
            image = loaded;
            first = 1;
        }
    }
    QStringList texts;
    for (int i = first; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const std::string source = toUtf8(lines[i].trimmed());
        // Translating the line stores a call for it, which is what lets the status window match
        // the returned text afterwards.
        const QString shown = translate("", source.c_str(), nullptr, -1);
        if (!shown.isEmpty())
            texts.push_back(shown);
    }
    if (calls.isEmpty())
        return;
    auto *status = new TranslationStatus(this);
    status->do_dummy_snapshot(image, &calls, texts);
}

void TranslationRecorder::emit_save()
{
    const QString last = lastSavedTranslations();
    std::string directory;
    if (!last.isEmpty()) {
        directory = mirn::dirname(toUtf8(last));
    } else {
        try {
            directory = mirn::desktop_dir();
        } catch (...) {
            // An empty directory makes each listening window build a path directly below the root,
            // which saveData refuses with an error message.
            directory.clear();
        }
    }
    emit save(fromUtf8(directory));
}

bool TranslationRecorder::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // The comparison is exact, so the same keys with Alt held as well do not trigger a
        // snapshot.
        if (key->modifiers() == snapshot_modifiers) {
            const int mode = key->key() == Qt::Key_W ? 0 : key->key() == Qt::Key_T ? 1 : key->key() == Qt::Key_A ? 2 : -1;
            if (mode >= 0) {
                // The recorder could be gone by the time the task runs; the QPointer then turns
                // the task into a no-op.
                QPointer<TranslationRecorder> self(this);
                exe_in_thread(QCoreApplication::instance()->thread()).post([self, mode] {
                    if (self)
                        snapshot_(self.data(), mode, 0);
                });
                return true;
            }
        }
        return false;
    }
    if (event->type() == QEvent::Enter && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        // Entering an ordinary child widget changes neither pointer, so both keep naming the last
        // matching widget while the pointer moves over its contents. A dialog can set both, since
        // its window flags include Qt::Window.
        if (is_main_or_dialog(widget))
            last_window = widget;
        if (is_top_level_kind(widget) || (widget->windowFlags() & Qt::Window) || (widget->windowFlags() & 0x08))
            last_top_level = widget;
    }
    return false;
}

} // namespace QtUtils
