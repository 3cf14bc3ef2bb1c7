#pragma once
// app_translator: the process translator of the session host. It resolves
// the session layer's and the plug-ins' texts through the translation
// engine loaded at start-up and, in record mode, appends every text it is
// asked for to "translations.txt" in the instance directory.
//
// The engine is filled before the translator is shared and only read
// afterwards; recording appends under a lock of its own.
#include <mirn-rpt/core/tr_callback.h>
#include <mirn-rpt/data/tr_engine.h>

#include <mutex>
#include <string>

namespace qel_light::host {

class app_translator : public mirn::tr_callback {
public:
    // Reads "translations" and, unless recording, "substitutes.txt" from
    // `folder`; missing or broken files leave the engine empty.
    app_translator(const std::string &folder, std::string language, bool record,
                   std::string record_directory);

    void translate(std::string &out, const std::string &context, const std::string &raw) override;
    std::string translate(const std::string &context, const std::string &raw)
    {
        std::string out;
        translate(out, context, raw);
        return out;
    }
    const std::string &get_language() const { return m_language; }
    // Where record mode writes: an absolute path, never the current
    // directory.
    std::string record_path() const { return m_record_directory + "/translations.txt"; }

private:
    mirn::tr_engine m_engine;
    std::string m_language;
    bool m_record;
    std::string m_record_directory;
    std::mutex m_record_mutex;
};

} // namespace qel_light::host
