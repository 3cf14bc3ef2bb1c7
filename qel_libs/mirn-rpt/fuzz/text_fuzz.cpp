// libFuzzer target: the decoders and parsers that read outside text (Base64,
// hex, UTF-8/16/32, percent-decoding, query strings, key=value maps, command
// lines, the system version file's parser stays in its own test). Bad input
// must give a mirn::exception or a lenient result, never a crash; round trips
// through the encoders must give the input back.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unicode.h>
#include <mirn-rpt/data/xstd_text.h>

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    std::string b64 = text;
    try {
        xstd::decode_base64(b64, xstd::base64_encoding);
    } catch (const mirn::exception &) {
    }
    std::string encoded = xstd::encode_base64(text.data(), text.size()).to_string();
    xstd::decode_base64(encoded);
    if (encoded != text)
        abort();

    std::string hex = text;
    try {
        xstd::dehexcode(hex);
    } catch (const mirn::exception &) {
    }
    std::string h = xstd::hexcode(text);
    xstd::dehexcode(h);
    if (h != text)
        abort();

    std::wstring wide;
    xstd::llvm_convert_utf8_to_w(text, wide);
    std::string utf8;
    xstd::llvm_convert_w_to_utf8(wide, utf8);
    std::wstring again;
    xstd::llvm_convert_utf8_to_w(utf8, again);
    if (again != wide)
        abort();
    for (int cp = 1; cp <= 6; ++cp) {
        std::wstring w = xstd::to_wide(cp, text);
        (void)xstd::from_wide(cp, w);
    }
    (void)xstd::to_utf16le(text);

    (void)urldecode(text, true);
    (void)cgi_parse_param(text, '&', '=');
    std::string path, query, fragment;
    cgi_parse_path_param(text, &path, &query, &fragment, true);
    std::map<std::string, std::string> map;
    try {
        parse_map(map, text);
    } catch (const mirn::exception &) {
    }
    std::vector<std::string> args;
    mirn::parse_cmdline(text, args, size > 0 && (data[0] & 1));
    mirn::netbuf js;
    mirn::js_string_append(js, text, true, size > 0 && (data[0] & 2));
    return 0;
}
