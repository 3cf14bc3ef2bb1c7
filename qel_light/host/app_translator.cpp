#include "app_translator.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/tr_engine_packet.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_light::host {

app_translator::app_translator(const std::string &folder, std::string language, bool record,
                               std::string record_directory)
    : m_language(std::move(language)), m_record(record), m_record_directory(std::move(record_directory))
{
    try {
        mirn::netbuf data;
        mirn::get_file(data, folder + "/translations");
        mirn_packet<mirn::tr_engine>::pop(data, m_engine);
    } catch (...) {
        m_engine = mirn::tr_engine();
    }
    if (m_record)
        return;
    try {
        std::string text;
        mirn::get_file(text, folder + "/substitutes.txt");
        m_engine.substitutions = ::cgi_parse_param(text, '&', '=');
    } catch (...) {
        m_engine.substitutions.clear();
    }
}

void app_translator::translate(std::string &out, const std::string &context, const std::string &raw)
{
    if (m_record) {
        std::lock_guard lock(m_record_mutex);
        // The record may fall back to the shared temporary directory: never
        // through a link, never into another user's file.
        const int fd = ::open(record_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat st{};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
                const std::string entry = "\n::\n" + context + "\n::\n" + raw + "\n;;\n";
                (void)!::write(fd, entry.data(), entry.size());
            }
            ::close(fd);
        }
    }
    mirn::tr_cstring source;
    std::string output = "gui";
    try {
        mirn::tr_options options;
        mirn::extract_cstring_from_raw(raw, source, options, context.c_str(), nullptr, "gui");
        output = mirn::cstring_output(options);
        out = m_engine.translate(output, mirn::cstring_context(options), source, m_language, true);
        return;
    } catch (...) {
    }
    try {
        std::string plain;
        if (mirn::null_translation(plain, source, output.c_str(), true)) {
            out = plain;
            return;
        }
    } catch (...) {
    }
    out = raw;
}

} // namespace qel_light::host
