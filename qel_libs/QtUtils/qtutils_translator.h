#pragma once
// QtUtils::TrEngineTranslator: the process's one QTranslator, answering
// every Qt translation request from its own copy of the base library's
// translation engine in the language in use; it picks that language from
// the user's setting or the system's preferred languages, tells windows to
// retranslate when it changes and fills language menus. Also the context
// alias table and the direction-mark wrapping of texts.
//
// Guarantees: get, useEngine, setLanguage, fillMenu and translateUi belong
// to the main thread. translate reads the engine and the language without a
// lock; they change only in useEngine and setLanguage. The application's
// layout is always kept left to right: a right-to-left language is laid out
// left to right, and retranslateFlipUi() follows retranslateUi() whenever
// the resolution had to set the direction back.
#include <mirn-rpt/data/tr_engine.h>

#include <QTranslator>

#include <map>
#include <string>

class QMenu;

namespace QtUtils {

class TrEngineTranslator : public QTranslator {
    Q_OBJECT
public:
    // The instance, made at the first call; neither installed nor given an
    // engine by this.
    static TrEngineTranslator *get();

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override;
    virtual QString translate(const char *context, const char *sourceText, const char *disambiguation) const;

    // Copies the engine, installs the translator the first time, resolves
    // the language and retranslates.
    void useEngine(const mirn::tr_engine &engine, bool flag);
    // Stores the request; once installed, resolves and retranslates.
    void setLanguage(std::string language);
    // The requested language when the engine knows it (by code or name),
    // else the system match or "en"; `flipped` tells whether the layout
    // direction had to be set back to left to right.
    void clean_lang(bool flag, bool &flipped);

    void translateUi(QObject *object, bool now);
    void fillMenu(QMenu *menu, bool checkable);
    static QString chooserEntry(bool rtl, const std::string &native, const std::string &name);

    std::string requestedLanguage;
    std::string language;
    bool installed = false;
    mirn::tr_engine engine;

signals:
    void retranslateUi();
    void retranslateFlipUi();

private:
    TrEngineTranslator() = default;
    void apply(bool flag);
};

void useTrEngine(const mirn::tr_engine &engine, bool flag);
// The code of the language the user interface is shown in, for peers that
// ask for it (a control connection's "language"): the translator's language
// once an engine is in use, else "en"; "en" as well in the capture mode,
// whose texts are the untranslated sources. Any thread; it never makes the
// translator.
std::string currentLanguageCode();
// U+202B (rtl) or U+202A before the text and U+202C after it; an empty text
// stays empty.
QString forceDirection(bool rtl, const QString &text);
// Sets the alias of a context, replacing an earlier one.
void mapContext(const char *context, const char *alias);
// The alias table (main thread).
const std::map<std::string, std::string> &contextAliases();

} // namespace QtUtils
