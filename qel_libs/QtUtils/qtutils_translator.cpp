/*
 * Answers Qt's translation requests from a copied engine and keeps the shown language in step with
 * the user's request. Both useEngine and setLanguage lead to apply, which resolves the language,
 * publishes a copy under a mutex for other threads and then emits the signals that make connected
 * objects fetch their texts again. The alias table and the menu filling stand beside that path.
 */
#include <QtUtils/qtutils_translator.h>

#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/language_selection.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <mutex>

namespace QtUtils {

namespace {

std::map<std::string, std::string> &aliases()
{
    static std::map<std::string, std::string> table;
    return table;
}

// A copy of the language in use for other threads, set after each
// resolution on the main thread.
std::mutex g_shown_language_mutex;
std::string g_shown_language;

} // namespace

std::string currentLanguageCode()
{
    if (translationRecorderEnabled())
        return "en";
    std::lock_guard<std::mutex> l(g_shown_language_mutex);
    return g_shown_language.empty() ? "en" : g_shown_language;
}

const std::map<std::string, std::string> &contextAliases() { return aliases(); }

void mapContext(const char *context, const char *alias)
{
    // A null context shares the entry of the empty string, and a null alias is stored as an empty
    // one, because a std::string cannot be built from a null pointer.
    aliases()[context ? context : ""] = alias ? alias : "";
}

QString forceDirection(bool rtl, const QString &text)
{
    if (text.isEmpty())
        return text;
    return QChar(rtl ? 0x202B : 0x202A) + text + QChar(0x202C);
}

TrEngineTranslator *TrEngineTranslator::get()
{
    static TrEngineTranslator *instance = new TrEngineTranslator();
    return instance;
}

void useTrEngine(const mirn::tr_engine &engine, bool flag) { TrEngineTranslator::get()->useEngine(engine, flag); }

// The count is dropped, so a text is looked up the same way for 1 item and for 5.
QString TrEngineTranslator::translate(const char *context, const char *sourceText, const char *disambiguation,
                                      int) const
{
    return translate(context, sourceText, disambiguation);
}

QString TrEngineTranslator::translate(const char *context, const char *sourceText, const char *disambiguation) const
{
    return translation_call(context, sourceText, disambiguation, nullptr).tr_engine_translation(engine, language);
}

void TrEngineTranslator::clean_lang(bool flag, bool &flipped)
{
    std::string code;
    if (engine.get_language(requestedLanguage, &code, nullptr, nullptr, nullptr, nullptr))
        language = code;
    else
        mirn::match_system(language, engine, true, flag, nullptr);
    flipped = QApplication::layoutDirection() != Qt::LeftToRight;
    if (flipped)
        QApplication::setLayoutDirection(Qt::LeftToRight);
}

void TrEngineTranslator::apply(bool flag)
{
    bool flipped = false;
    clean_lang(flag, flipped);
    {
        // The lock must end before the signals are emitted: a slot that calls currentLanguageCode
        // would otherwise block on this same non-recursive mutex.
        std::lock_guard<std::mutex> l(g_shown_language_mutex);
        g_shown_language = language;
    }
    emit retranslateUi();
    if (flipped)
        emit retranslateFlipUi();
}

void TrEngineTranslator::useEngine(const mirn::tr_engine &source, bool flag)
{
    engine.sequence = source.sequence;
    engine.tables = source.tables;
    engine.aliases = source.aliases;
    engine.languages = source.languages;
    engine.substitutions = source.substitutions;
    // The request set before the first engine arrives waits in requestedLanguage and is resolved
    // by the apply below.
    if (!installed) {
        installed = true;
        QCoreApplication::installTranslator(this);
    }
    apply(flag);
}

void TrEngineTranslator::setLanguage(std::string requested)
{
    requestedLanguage = std::move(requested);
    if (installed)
        apply(false);
}

void TrEngineTranslator::translateUi(QObject *object, bool now)
{
    if (object == nullptr)
        return;
    // Connected by name, so an object needs only a slot called retranslateUi, not a common base
    // class. A second call for the same object adds a second connection, and the slot then runs
    // twice per signal.
    connect(this, SIGNAL(retranslateUi()), object, SLOT(retranslateUi()));
    if (now)
        QMetaObject::invokeMethod(object, "retranslateUi");
}

QString TrEngineTranslator::chooserEntry(bool rtl, const std::string &native, const std::string &name)
{
    // For "Deutsch" and "German" this gives "Deutsch (German)"; the inner left-to-right run keeps
    // the brackets around the name when the entry itself runs right to left.
    return forceDirection(rtl, fromUtf8(native) + " " + forceDirection(false, "(" + fromUtf8(name) + ")"));
}

void TrEngineTranslator::fillMenu(QMenu *menu, bool checkable)
{
    std::vector<std::string> entries;
    engine.get_languages_nice(entries, 100);
    std::string system;
    mirn::match_system(system, engine, true, false, nullptr);
    for (const auto &entry : entries) {
        if (entry == "-") {
            menu->addSeparator();
            continue;
        }
        std::string code, name, native;
        bool rtl = false;
        if (!engine.get_language(entry, &code, &name, &native, nullptr, &rtl))
            continue;
        QAction *action = menu->addAction(chooserEntry(rtl, native, name));
        if (checkable) {
            action->setCheckable(true);
            action->setChecked(code == language);
        }
        action->setProperty("lang", fromUtf8(code));
        // The system's own language is marked by an empty object name, while its "lang" property
        // still holds the code.
        action->setObjectName(code == system ? QString() : fromUtf8(code));
    }
}

} // namespace QtUtils
