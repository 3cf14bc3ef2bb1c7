#pragma once
// QtUtils::TranslationRecorder: the translator's capture mode. Installed in
// place of the normal translator, it answers every translate request with
// the untranslated text marked by a unique call number and placeholder
// hints, remembers which call produced which displayed text, and on the
// snapshot keys (Ctrl+Shift, on macOS Command+Shift, with W: the window
// under the pointer, T: the top-level widget or popup, A: every recorded
// text) opens a status window that photographs the window and records the
// sources found in it.
//
// Guarantees: everything runs on the application's main thread and takes no
// lock. A snapshot key is consumed by the filter and the snapshot runs
// later as a task of the main thread's executor, never inside the filter.
// `calls` only grows and owns its calls; the recorder lives until the
// process ends.
#include <mirn-rpt/app/translation_recorder.h>

#include <QMap>
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <QWidget>

#include <map>
#include <string>

namespace QtUtils {

struct translation_call;

class TranslationRecorder : public QTranslator {
    Q_OBJECT
public:
    using calls_t = QMap<QString, translation_call *>;

    TranslationRecorder(const mirn::translation_recorder::header &header,
                        const std::map<std::string, mirn::translation_recorder::ctx_data> &contexts);
    ~TranslationRecorder() override;

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override;
    QString translate2(const char *context, const char *sourceText, const char *comment, const char *suffix) const;
    // Keeps the first call stored under a text; a later one is deleted.
    void add_trans(const QString &text, translation_call *call) const;

    // 0: the last main window or dialog; 1: the last top-level widget or
    // popup; 2: every recorded text without an image.
    void qt_snapshot(int mode);
    static void snapshot_(TranslationRecorder *recorder, int mode, int);
    // Emits save with the directory of the last saved zip, else the desktop.
    void emit_save();

    bool eventFilter(QObject *watched, QEvent *event) override;

    QPointer<QWidget> last_window;
    QPointer<QWidget> last_top_level;
    mutable calls_t calls;
    mirn::translation_recorder::header header;
    std::map<std::string, mirn::translation_recorder::ctx_data> contexts;

signals:
    void save(QString directory);

public slots:
    void createFromClipboard();
    void takeSnapshot(QObject *object);
};

// Creates the recorder, installs it as the application's event filter and
// then as its translator; the pointer is not used. Returns the recorder.
TranslationRecorder *enableTranslationRecorder(const mirn::translation_recorder::header &header,
                                               const std::map<std::string, mirn::translation_recorder::ctx_data> &contexts,
                                               void *unused);
// Whether enableTranslationRecorder has run in this process (any thread).
bool translationRecorderEnabled();

// The settings of the capture mode: organisation "Tevrin", application
// "Qel Translations"; key "translations" holds the last saved zip's path.
QString lastSavedTranslations();
void setLastSavedTranslations(const QString &path);

} // namespace QtUtils
