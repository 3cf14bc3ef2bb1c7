// libFuzzer target: a rule from outside (JSON text, or a URL when the bytes
// start with "url:") through the schema operation. It fails with
// mirn::exception or gives a rule whose user name could not be read as an
// option and whose hash is 32 lower-case hexadecimal digits.
#include <qel_light/plugins/port_forward/pf_rules.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace plugin_port_forward;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    qeljson::element input;
    try {
        if (text.rfind("url:", 0) == 0)
            input["url"].make_string() = text.substr(4);
        else
            qeljson::element::parse_json(input, text.data(), text.size());
    } catch (const mirn::exception &) {
        return 0;
    }
    auto settings = [](const std::string &key) {
        return key == "port_forward.ssh_schema" ? std::string(k_default_ssh_schema) : std::string();
    };
    qeljson::element rule;
    try {
        rule = schema(settings, input);
    } catch (const mirn::exception &) {
        return 0;
    }
    if (const qeljson::element *user = rule.c_get("user"))
        QEL_FUZZ_CHECK(user->string_value() && valid_user_name(*user->string_value()));
    const std::string hash = rule_hash(rule);
    QEL_FUZZ_CHECK(hash.size() == 32 && hash.find_first_not_of("0123456789abcdef") == std::string::npos);
    return 0;
}
