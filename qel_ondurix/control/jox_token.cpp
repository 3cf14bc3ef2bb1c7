#include "jox_token.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/compress.h>

#include <algorithm>

namespace jox {

namespace {

void replace_all(std::string &text, char from, char to) { std::replace(text.begin(), text.end(), from, to); }

// Every entry it can read, the last pushed first, until the packet ends or
// breaks.
void pop_entries(mirn::netbuf &packet, string_map &out)
{
    try {
        uint64_t count = 0;
        mirn_packet<uint64_t>::pop(packet, count);
        count = std::min<uint64_t>(count, token_max_entries);
        for (uint64_t i = 0; i < count; ++i) {
            std::string value, key;
            mirn_packet<std::string>::pop(packet, value);
            mirn_packet<std::string>::pop(packet, key);
            out.emplace(std::move(key), std::move(value));
        }
    } catch (const mirn::exception &) {
    }
}

} // namespace

std::string encode_token_data(const string_map &data)
{
    mirn::netbuf packet;
    mirn_packet<string_map>::push(packet, data);
    mirn::zlib_compress deflate(false);
    mirn::netbuf compressed;
    deflate.push(compressed, packet);
    deflate.finish(compressed);
    return "z" + xstd::encode_base64(compressed).to_string();
}

std::string encode_token_data_url(const string_map &data)
{
    std::string text = encode_token_data(data);
    replace_all(text, '+', '.');
    replace_all(text, '/', '_');
    replace_all(text, '=', '-');
    return text;
}

string_map decode_token_data(const std::string &token)
{
    string_map out;
    const size_t first = token.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos || token[first] != 'z')
        return out;
    const size_t last = token.find_last_not_of(" \t\r\n\f\v");
    std::string text = token.substr(first + 1, last - first);
    replace_all(text, '-', '=');
    replace_all(text, '_', '/');
    replace_all(text, '.', '+');
    mirn::netbuf packet;
    try {
        xstd::decode_base64(text);
        mirn::zlib_decompress inflate(false, token_max_inflated);
        inflate.push(packet, text.data(), (unsigned long)text.size());
    } catch (const mirn::exception &) {
        // A stream cut or capped part-way still gives what it inflated.
    }
    pop_entries(packet, out);
    return out;
}

namespace share {

void push_share_info(mirn::netbuf &packet, access a, auth how, const std::string &name)
{
    static const char *const words[] = {"ro", "drop", "full"};
    if (!name.empty())
        mirn_packet<std::string>::push(packet, name);
    mirn_packet<std::string>::push(packet, std::string(words[a >= read_only && a <= full ? a : read_only]));
    mirn_packet<bool>::push(packet, how == anonymous);
}

} // namespace share

} // namespace jox
