// libFuzzer target: the HTTP header reader and what reads a 401/407 answer.
// - A header pushed whole and pushed in pieces (sizes drawn from the first
//   input byte) gives the same result: the same failure, or the same fields
//   and the same bytes behind the header.
// - A complete header written back reads back to the same header.
// - The Basic/Digest challenges of the header, the Digest answer to each and
//   the NTLM type 3 answer to its type 2 message end in a mirn::exception at
//   worst, never a crash; so does a type 3 answer to the raw bytes.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/http.h>
#include <mirn-rpt/data/http_auth.h>
#include <mirn-rpt/data/ntlm.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct reading {
    xstd::http header;
    bool done = false;
    bool failed = false;
    std::string rest;
};

// A response read without a reason is written with the code's own text.
bool same_header(const xstd::http &a, const xstd::http &b, bool written = false)
{
    return a.state == b.state && a.version == b.version && a.method == b.method && a.path == b.path &&
           a.status == b.status && (a.reason == b.reason || (written && a.reason.empty())) && a.fields == b.fields;
}

void answer_challenges(const xstd::http &response)
{
    for (bool proxy : {false, true}) {
        xnet::http_challenges challenges;
        try {
            challenges = xnet::get_http_auth(response, proxy);
        } catch (const mirn::exception &) {
            continue;
        }
        for (const auto &[scheme, parameters] : challenges) {
            if (scheme != "digest")
                continue;
            for (bool integrity : {false, true}) {
                if (!xnet::can_digest_auth(parameters, integrity))
                    continue;
                xstd::http request = xstd::get_http_request("GET", "/a", 1, 1);
                const std::string client_nonce = "0123456789abcdef";
                try {
                    xnet::set_digest_auth(request, proxy, parameters, "user", "secret", integrity, "body",
                                          &client_nonce);
                } catch (const mirn::exception &) {
                }
            }
        }
        xstd::http request = xstd::get_http_request("GET", "/a", 1, 1);
        try {
            xnet::set_ntlm_ff_auth3(request, proxy, response, "DOMAIN", "user", "secret");
        } catch (const mirn::exception &) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const unsigned plan = data[0];
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    const bool request = (plan & 1) == 0;

    reading whole;
    whole.header.request = request;
    try {
        mirn::netbuf rest;
        whole.done = whole.header.push(mirn::netbuf::from_string(bytes), rest);
        whole.rest = rest.to_string();
    } catch (const mirn::exception &) {
        whole.failed = true;
    }

    reading split;
    split.header.request = request;
    unsigned state = plan * 2654435761u + 7;
    for (std::size_t at = 0; at < bytes.size() && !split.failed;) {
        state = state * 1103515245u + 12345u;
        std::size_t step = 1 + (state >> 16) % (plan & 2 ? 4 : 200);
        if (step > bytes.size() - at)
            step = bytes.size() - at;
        try {
            mirn::netbuf rest;
            split.done = split.header.push(mirn::netbuf::from_string(bytes.substr(at, step)), rest);
            split.rest += rest.to_string();
        } catch (const mirn::exception &) {
            split.failed = true;
        }
        at += step;
    }
    QEL_FUZZ_CHECK(whole.failed == split.failed);
    if (!whole.failed) {
        QEL_FUZZ_CHECK(whole.done == split.done);
        QEL_FUZZ_CHECK(same_header(whole.header, split.header));
        QEL_FUZZ_CHECK(whole.rest == split.rest);
    }

    if (whole.done) {
        mirn::netbuf written;
        whole.header.pop(written);
        reading again;
        again.header.request = request;
        mirn::netbuf rest;
        QEL_FUZZ_CHECK(again.header.push(written, rest));
        QEL_FUZZ_CHECK(rest.size() == 0);
        QEL_FUZZ_CHECK(same_header(whole.header, again.header, true));
        try {
            (void)whole.header.content_length();
        } catch (const mirn::exception &) {
        }
        answer_challenges(whole.header);
    }

    static const unsigned char client_challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    (void)xnet::ntlm_type3_message(bytes, "DOMAIN", "user", "secret", "host", client_challenge);
    return 0;
}
