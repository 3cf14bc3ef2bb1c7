#pragma once
// mirn::translation_recorder: collects the translation sources of a running
// user interface (each text with its context, options, renderings, place on
// a screenshot and translations at hand), checks every text against what
// was recorded under the same key, keeps info, warning and error lines for
// the translator, and writes everything as one translationSources XML
// document.
//
// Guarantees: record never throws for bad input; what happened is told in
// `messages` (an empty text or one that does not convert is not stored, a
// clash keeps the first source). All text reaches the document through the
// library's XML writers, escaped. finish does not clear the recorder: a
// second finish writes the same document and repeats the warnings. One
// thread at a time; no lock.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/tr_engine.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mirn {

class xml_sax_events;

// The text rendered to translator form with shortcuts stripped and white
// space cleaned; false when the text does not convert.
struct tr_simplified {
    std::string text;
};
bool cstring_to_simplified(tr_simplified& out, const tr_cstring& source);

// What a recording is of, given by its owner.
struct translation_recorder_header {
    std::string module_name;
    std::string program_name;
    std::string plugin_name;
    std::string version;
    std::string platform;
    std::string translation_version;
    bool temporary = false;
};

// The recorder's own header fields come first; the owner fills them.
class translation_recorder : public translation_recorder_header {
public:
    using header = translation_recorder_header;
    struct ctx_data {
        std::string importance;
    };
    // A place on a screenshot; an empty file name means no place.
    struct imagepos {
        std::string file;
        int32_t x = 0;
        int32_t y = 0;
        int32_t w = 0;
        int32_t h = 0;
    };
    struct source {
        std::string context;
        std::string cString;
        std::string alias;
        std::string nullTranslation;
        std::string forTranslator;
        std::string simplified;
        std::string output;
        std::string comment;
        std::string importance;
        imagepos image;
        std::map<std::string, std::string> fromTranslator;
    };

    explicit translation_recorder(bool expect_images) : expect_images(expect_images) {}

    bool empty() const { return sources.empty(); }
    // Records one text; defaults may be null, as may the place and the
    // translations.
    void record(const std::string& raw, const imagepos* image, const char* default_context,
                const char* default_comment, const char* default_output,
                const std::map<std::string, std::string>* translations);
    // Keeps only the placed sources of a key that has any; warns about keys
    // without a place when images are expected.
    void cleanup();
    void dump_records(netbuf& out) const;
    void dump_record(std::string& out, const source& s, bool with_image, bool with_translations) const;
    void finish(netbuf& out, std::vector<std::string>* messages_out, std::vector<source>* sources_out);

    std::map<std::string, ctx_data> contexts;
    std::map<std::string, std::vector<source>> sources;
    std::vector<std::string> messages;
    bool expect_images;

private:
    void write_record(xml_sax_events& w, const source& s, bool with_image, bool with_translations) const;
};

} // namespace mirn
