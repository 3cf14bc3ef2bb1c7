/*
 * Answers one translate request either through the engine or, in capture mode, with the source
 * text made recognisable on screen. The constructor copies the request and resolves the context
 * alias once; both answers and record then work from those copies. The capture answer takes its
 * number from a process-wide counter, so two requests for the same source give different texts.
 */
#include <QtUtils/qtutils_translation_call.h>

#include <QtUtils/qtutils_translator.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/language_selection.h>

namespace QtUtils {

std::string g_translations_default_output = "gui";

namespace {

uint64_t g_call_counter = 0;

std::string text_of(const char *text) { return text != nullptr ? std::string(text) : std::string(); }

void replace_all(std::string &text, const std::string &pattern, const std::string &marker, bool &replaced)
{
    replaced = false;
    // The search resumes behind the inserted marker, so inserted text is never matched again. The
    // pattern must not be empty.
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + marker.size())) {
        text.replace(at, pattern.size(), marker);
        replaced = true;
    }
}

// The result points into the argument and must not outlive it.
const char *or_null(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

uint64_t translation_call_count() { return g_call_counter; }

translation_call::translation_call(const char *context_, const char *source_text_, const char *comment_,
                                   const char *suffix_)
    : context(text_of(context_)), source_text(text_of(source_text_)), comment(text_of(comment_)),
      suffix(text_of(suffix_))
{
    const auto &aliases = contextAliases();
    // One lookup only: an alias that has an alias of its own is not followed further.
    auto alias = aliases.find(context);
    if (alias != aliases.end())
        context = alias->second;
}

QString translation_call::tr_engine_translation(const mirn::tr_engine &engine, const std::string &language) const
{
    try {
        return fromUtf8(engine.translate(source_text, context.c_str(), g_translations_default_output.c_str(),
                                         language, true));
    } catch (...) {
        std::string text = source_text;
        mirn::null_translation(text, g_translations_default_output.c_str(), false);
        return fromUtf8(engine.substitute(text));
    }
}

bool translation_call::is_shortcut(const std::string &text)
{
    if (text == "Ctrl" || text == "Alt" || text == "Shift" || text == "+")
        return true;
    for (const char *prefix : {"Ctrl", "Alt", "Shift"})
        if (text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

QString translation_call::recorder_translation(QString &hints) const
{
    std::string text = source_text;
    std::string hint;
    // With an empty suffix and the counter at 6, "%1 of %2" becomes "_1_ of _2_" here and "_1_ of
    // _2_ (7)" below, with the hint " (_1_=%1) (_2_=%2)".
    for (int i = 0; i <= 9; ++i) {
        const std::string digit(1, char('0' + i));
        const std::string pattern = "%" + digit + suffix;
        const std::string marker = "_" + digit + "_";
        bool replaced = false;
        replace_all(text, pattern, marker, replaced);
        if (replaced)
            hint += " (" + marker + "=" + pattern + ")";
    }
    // A shortcut keeps its text and uses up no number, so repeated requests for it give equal
    // results.
    if (!is_shortcut(text))
        text += " (" + std::to_string(++g_call_counter) + ")";
    mirn::null_translation(text, g_translations_default_output.c_str(), true);
    if (!is_shortcut(text) && !hint.empty())
        hints = fromUtf8(hint);
    return fromUtf8(text);
}

void translation_call::record(mirn::translation_recorder &recorder,
                              const mirn::translation_recorder::imagepos *image) const
{
    recorder.record(source_text, image, or_null(context), or_null(comment), g_translations_default_output.c_str(),
                    nullptr);
}

} // namespace QtUtils
