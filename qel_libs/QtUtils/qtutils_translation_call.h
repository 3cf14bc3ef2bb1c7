#pragma once
// QtUtils::translation_call: one translate request of the Qt user interface
// (context after alias lookup, the raw translation string, the
// disambiguation and a placeholder suffix), with the two ways of answering
// it: the engine's translation (normal mode) and the marked, numbered text
// of the capture mode.
//
// The call counter of the capture mode and the default output kind are
// process-wide and belong to the main thread, as do all translate calls of
// the user interface; they take no lock.
#include <mirn-rpt/app/translation_recorder.h>
#include <mirn-rpt/data/tr_engine.h>

#include <QString>

#include <cstdint>
#include <string>

namespace QtUtils {

// The output kind of every engine and recorder call ("gui").
extern std::string g_translations_default_output;

struct translation_call {
    // Null pointers leave their field empty; the context is replaced by its
    // alias from mapContext when it has one.
    translation_call(const char *context, const char *source_text, const char *comment, const char *suffix);

    // The engine's translation in the language; on any failure the
    // untranslated text with the engine's substitutions. Never throws.
    QString tr_engine_translation(const mirn::tr_engine &engine, const std::string &language) const;
    // The capture mode's text: placeholders %0..%9 (+ suffix) become _0_..
    // _9_, a call number " (n)" is appended unless the text is a shortcut,
    // and the result is rendered untranslated with shortcut markers
    // stripped. `hints` receives " (_1_=%1)"-style hints when there are any.
    QString recorder_translation(QString &hints) const;
    // "Ctrl", "Alt", "Shift", "+", or a text beginning with Ctrl, Alt or Shift.
    static bool is_shortcut(const std::string &text);
    // Records this call's source into the recorder at the place (may be null).
    void record(mirn::translation_recorder &recorder, const mirn::translation_recorder::imagepos *image) const;

    std::string context;
    std::string source_text;
    std::string comment;
    std::string suffix;
};

// The capture mode's call counter (tests read it to predict numbers).
uint64_t translation_call_count();

} // namespace QtUtils
