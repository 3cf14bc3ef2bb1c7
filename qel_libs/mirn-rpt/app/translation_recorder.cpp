#include <mirn-rpt/app/translation_recorder.h>

#include <mirn-rpt/app/language_selection.h>
#include <mirn-rpt/app/xml_write_buffer.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/tr_filter.h>
#include <mirn-rpt/data/xml_write_string.h>

namespace mirn {

namespace {

const char* const sep = " /// ";

void key_element(xml_sax_events& w, const char* name, const std::string& value)
{
    w.xml_sax_element_begin(name);
    w.xml_sax_element_children();
    w.xml_sax_text(value);
    w.xml_sax_element_end(name);
    w.xml_sax_text("\n");
}

bool with_output_in_key() { return mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id(); }

} // namespace

bool cstring_to_simplified(tr_simplified& out, const tr_cstring& source)
{
    std::string text = source.body;
    if (!cstring_to_tsource_(text, true, true))
        return false;
    out.text = std::move(text);
    return true;
}

void translation_recorder::record(const std::string& raw, const imagepos* image, const char* default_context,
                                  const char* default_comment, const char* default_output,
                                  const std::map<std::string, std::string>* translations)
{
    source s;
    tr_cstring cs;
    tr_options options;
    extract_cstring_from_raw(raw, cs, options, default_context, default_comment, default_output);
    s.cString = cs.body;
    s.alias = cstring_alias(options);
    s.context = cstring_context(options);
    s.output = cstring_output(options);
    s.importance = cstring_importance(options);
    s.comment = cstring_comment(options);
    if (image != nullptr)
        s.image = *image;
    if (s.cString.empty()) {
        messages.push_back("error: empty cString in context [" + s.context + "]");
        return;
    }
    s.nullTranslation = raw;
    if (!null_translation(s.nullTranslation, default_output, false))
        s.nullTranslation = raw;
    tr_for_translator for_translator;
    tr_simplified simplified;
    if (!cstring_to_for_translator(for_translator, cs) || !cstring_to_simplified(simplified, cs)) {
        messages.push_back("error: cannot convert [" + s.cString + "] to translation source");
        return;
    }
    s.forTranslator = for_translator.text;
    s.simplified = simplified.text;
    for (const char* raw_marker : {"%1", "{{", "{!", "[["}) {
        if (s.forTranslator.find(raw_marker) != std::string::npos) {
            messages.push_back("warning: translator will see raw (unchecked) arguments [" + s.forTranslator + "]");
            break;
        }
    }
    if (s.context.empty())
        messages.push_back("warning: empty context for [" + s.cString + "]");
    if (translations != nullptr)
        s.fromTranslator = *translations;

    const std::string lead = (with_output_in_key() ? s.output + sep : std::string()) + s.context + sep;
    const std::string key = lead + s.cString;
    auto found = sources.find(key);
    if (found == sources.end()) {
        messages.push_back("info: added translation source for [" + lead + s.forTranslator + "]");
        sources[key].push_back(std::move(s));
        return;
    }
    std::string stored, fresh;
    dump_record(stored, found->second.front(), false, false);
    dump_record(fresh, s, false, false);
    if (stored != fresh) {
        messages.push_back("error: translation clash [" + stored + "] != [" + fresh + "]");
        return;
    }
    std::string full;
    dump_record(full, s, true, true);
    for (const auto& other : found->second) {
        std::string text;
        dump_record(text, other, true, true);
        if (text == full)
            return;
    }
    found->second.push_back(std::move(s));
}

void translation_recorder::cleanup()
{
    for (auto& entry : sources) {
        auto& list = entry.second;
        bool placed = false;
        for (const auto& s : list)
            placed = placed || !s.image.file.empty();
        if (placed) {
            std::vector<source> kept;
            for (auto& s : list)
                if (!s.image.file.empty())
                    kept.push_back(std::move(s));
            list = std::move(kept);
        } else if (expect_images) {
            messages.push_back("warning: no image for [" + entry.first + "]");
        }
    }
}

void translation_recorder::write_record(xml_sax_events& w, const source& s, bool with_image,
                                        bool with_translations) const
{
    w.xml_sax_text("\n");
    w.xml_sax_element_begin("translationSource");
    w.xml_sax_element_children();
    key_element(w, "context", s.context);
    key_element(w, "cString", s.cString);
    key_element(w, "alias", s.alias);
    key_element(w, "nullTranslation", s.nullTranslation);
    key_element(w, "forTranslator", s.forTranslator);
    key_element(w, "simplified", s.simplified);
    key_element(w, "output", s.output);
    key_element(w, "importance", s.importance);
    key_element(w, "comment", s.comment);
    if (with_image) {
        const bool placed = !s.image.file.empty();
        auto number = [placed](int32_t v) { return placed ? std::to_string(v) : std::string(); };
        w.xml_sax_element_begin("image");
        w.xml_sax_element_attribute("file", s.image.file);
        w.xml_sax_element_attribute("x", number(s.image.x));
        w.xml_sax_element_attribute("y", number(s.image.y));
        w.xml_sax_element_attribute("w", number(s.image.w));
        w.xml_sax_element_attribute("h", number(s.image.h));
        w.xml_sax_element_end_empty();
    }
    if (with_translations) {
        for (const auto& t : s.fromTranslator) {
            if (t.first == "en" || t.second == s.cString)
                continue;
            w.xml_sax_element_begin("fromTranslator");
            w.xml_sax_element_attribute("languageCode", t.first);
            w.xml_sax_element_children();
            w.xml_sax_text(t.second);
            w.xml_sax_element_end("fromTranslator");
        }
    }
    w.xml_sax_element_end("translationSource");
    w.xml_sax_text("\n");
}

void translation_recorder::dump_record(std::string& out, const source& s, bool with_image,
                                       bool with_translations) const
{
    xml_write_string w(&out);
    write_record(w, s, with_image, with_translations);
}

void translation_recorder::dump_records(netbuf& out) const
{
    xml_write_buffer w(&out);
    w.xml_sax_element_begin("translationSources");
    w.xml_sax_element_attribute("moduleName", module_name);
    w.xml_sax_element_attribute("programName", program_name);
    w.xml_sax_element_attribute("pluginName", plugin_name);
    w.xml_sax_element_attribute("version", version);
    w.xml_sax_element_attribute("platform", platform);
    w.xml_sax_element_attribute("translationVersion", translation_version);
    w.xml_sax_element_attribute("temporary", temporary ? "1" : "");
    w.xml_sax_element_children();
    w.xml_sax_element_begin("contexts");
    w.xml_sax_element_children();
    for (const auto& c : contexts) {
        w.xml_sax_element_begin("context");
        w.xml_sax_element_attribute("name", c.first);
        w.xml_sax_element_children();
        key_element(w, "importance", c.second.importance);
        w.xml_sax_element_end("context");
    }
    w.xml_sax_element_end("contexts");
    for (const auto& entry : sources)
        for (const auto& s : entry.second)
            write_record(w, s, true, true);
    w.xml_sax_element_end("translationSources");
}

void translation_recorder::finish(netbuf& out, std::vector<std::string>* messages_out,
                                  std::vector<source>* sources_out)
{
    cleanup();
    dump_records(out);
    if (messages_out != nullptr)
        *messages_out = messages;
    if (sources_out != nullptr)
        for (const auto& entry : sources)
            sources_out->insert(sources_out->end(), entry.second.begin(), entry.second.end());
}

} // namespace mirn
