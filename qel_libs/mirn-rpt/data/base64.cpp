#include "base64.h"

#include "xstd_format.h"

#include <mirn-rpt/core/exception.h>

namespace xstd {

const char *base64_encoding = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

mirn::netbuf encode_base64(const char *bytes, unsigned long count, const char *alphabet)
{
    mirn::netbuf out;
    unsigned long groups = (count + 2) / 3;
    if (groups == 0)
        return out;
    if (groups > 2147483647ul / 4)
        throw mirn::exception::function("encode_base64");
    char *o = out.allocate_back(int(groups * 4));
    auto in = reinterpret_cast<const unsigned char *>(bytes);
    unsigned long i = 0;
    for (; i + 3 <= count; i += 3) {
        *o++ = alphabet[in[i] >> 2];
        *o++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *o++ = alphabet[((in[i + 1] & 15) << 2) | (in[i + 2] >> 6)];
        *o++ = alphabet[in[i + 2] & 63];
    }
    unsigned long left = count - i;
    if (left == 2) {
        *o++ = alphabet[in[i] >> 2];
        *o++ = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
        *o++ = alphabet[(in[i + 1] & 15) << 2];
        *o++ = alphabet[64];
    } else if (left == 1) {
        *o++ = alphabet[in[i] >> 2];
        *o++ = alphabet[(in[i] & 3) << 4];
        *o++ = alphabet[64];
        *o++ = alphabet[64];
    }
    return out;
}

mirn::netbuf encode_base64(const mirn::netbuf &bytes, const char *alphabet)
{
    const char *data;
    int length;
    bytes.whole(data, length);
    return encode_base64(data, length > 0 ? (unsigned long)length : 0ul, alphabet);
}

namespace {
[[noreturn]] void decode_error() { exception_gen::thr("/xstd/base64/decode", "Decode error"); }
} // namespace

void decode_base64(std::string &text, const char *alphabet)
{
    unsigned char reverse[256] = {};
    for (int i = 0; i < 64; ++i)
        reverse[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i + 1);
    const char pad = alphabet[64];
    size_t out = 0;
    size_t groups = text.size() / 4;
    for (size_t g = 0; g < groups; ++g) {
        const char *c = text.data() + 4 * g;
        unsigned d0 = reverse[static_cast<unsigned char>(c[0])];
        unsigned d1 = reverse[static_cast<unsigned char>(c[1])];
        if (!d0 || !d1)
            decode_error();
        --d0;
        --d1;
        bool last = g + 1 == groups && text.size() == 4 * groups;
        if (c[2] == pad) {
            if (c[3] != pad || !last)
                decode_error();
            text[out++] = char((d0 << 2) | (d1 >> 4));
            break;
        }
        unsigned d2 = reverse[static_cast<unsigned char>(c[2])];
        if (!d2)
            decode_error();
        --d2;
        if (c[3] == pad) {
            if (!last)
                decode_error();
            text[out++] = char((d0 << 2) | (d1 >> 4));
            text[out++] = char(((d1 << 4) | (d2 >> 2)) & 0xff);
            break;
        }
        unsigned d3 = reverse[static_cast<unsigned char>(c[3])];
        if (!d3)
            decode_error();
        --d3;
        text[out++] = char((d0 << 2) | (d1 >> 4));
        text[out++] = char(((d1 << 4) | (d2 >> 2)) & 0xff);
        text[out++] = char(((d2 << 6) | d3) & 0xff);
    }
    text.resize(out);
}

} // namespace xstd
