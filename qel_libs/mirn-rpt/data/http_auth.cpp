#include "http_auth.h"

#include "base64.h"
#include "crypto_hash.h"
#include "crypto_random.h"
#include "hex.h"
#include "xstd_format.h"

#include <mirn-rpt/core/strings.h>

#include <cctype>
#include <strings.h>

namespace xnet {
namespace {

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(std::tolower((unsigned char)c));
    return text;
}

std::string md5_hex(const std::string &text)
{
    return xstd::hexcode(xstd::get_md5(text));
}

std::string param(const std::map<std::string, std::string> &challenge, const char *name)
{
    auto it = challenge.find(name);
    return it == challenge.end() ? std::string() : it->second;
}

[[noreturn]] void parse_error()
{
    xstd::exception_gen::thr("/xnet/http_auth/parse", "Parse error");
}

void parse_challenge(const std::string &value, http_challenges &out)
{
    size_t space = value.find(' ');
    if (space == std::string::npos) {
        out[lower(value)];
        return;
    }
    std::map<std::string, std::string> &params = out[lower(value.substr(0, space))];
    std::string rest = value.substr(space + 1);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t eq = rest.find('=', pos);
        if (eq == std::string::npos)
            parse_error();
        std::string name = lower(rest.substr(pos, eq - pos));
        pos = eq + 1;
        if (pos >= rest.size()) {
            params[name] = std::string();
            break;
        }
        if (rest[pos] == '"') {
            size_t close = rest.find('"', pos + 1);
            if (close == std::string::npos)
                parse_error();
            params[name] = rest.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            if (pos < rest.size()) {
                if (rest[pos] != ',')
                    parse_error();
                ++pos;
            }
        } else {
            size_t comma = rest.find(',', pos);
            if (comma == std::string::npos) {
                params[name] = rest.substr(pos);
                pos = rest.size();
            } else {
                params[name] = rest.substr(pos, comma - pos);
                pos = comma + 1;
            }
        }
        if (pos < rest.size() && rest[pos] == ' ')
            ++pos;
    }
}

std::vector<std::string> qop_pieces(const std::map<std::string, std::string> &challenge)
{
    std::vector<std::string> pieces;
    get_tokens(&pieces, lower(param(challenge, "qop")), ',');
    return pieces;
}

bool offers(const std::vector<std::string> &pieces, const char *qop)
{
    for (const std::string &p : pieces)
        if (p == qop)
            return true;
    return false;
}

} // namespace

std::string get_field_authenticate(bool proxy)
{
    return proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
}

std::string get_field_authorization(bool proxy)
{
    return proxy ? "Proxy-Authorization" : "Authorization";
}

http_challenges get_http_auth(const xstd::http &response, bool proxy)
{
    const std::string field = get_field_authenticate(proxy);
    http_challenges out;
    for (const auto &[name, values] : response.fields) {
        if (name.size() != field.size() || strncasecmp(name.data(), field.data(), name.size()) != 0)
            continue;
        for (const std::string &value : values)
            parse_challenge(value, out);
    }
    return out;
}

void set_basic_auth(xstd::http &request, bool proxy, const std::string &user, const std::string &password)
{
    if (user.find(':') != std::string::npos)
        xstd::exception_gen::thr("/xnet/set_basic_auth", "Username cannot contain ':'");
    std::string plain = user + ":" + password;
    request.set_field(get_field_authorization(proxy),
                      "Basic " + xstd::encode_base64(plain.data(), plain.size()).to_string());
}

bool can_digest_auth(const std::map<std::string, std::string> &challenge, bool allow_auth_int)
{
    std::string algorithm = lower(param(challenge, "algorithm"));
    if (!algorithm.empty() && algorithm != "md5" && algorithm != "md5-sess")
        return false;
    std::vector<std::string> pieces = qop_pieces(challenge);
    if (pieces.empty())
        return algorithm != "md5-sess";
    return offers(pieces, "auth") || (allow_auth_int && offers(pieces, "auth-int"));
}

void set_digest_auth(xstd::http &request, bool proxy, const std::map<std::string, std::string> &challenge,
                     const std::string &user, const std::string &password, bool allow_auth_int,
                     const std::string &body, const std::string *client_nonce)
{
    if (user.find('"') != std::string::npos)
        xstd::exception_gen::thr("/xnet/set_digest_auth", "Username cannot contain double quote");
    if (!can_digest_auth(challenge, allow_auth_int))
        xstd::exception_gen::thr("/xnet/set_digest_auth", "Cannot perform digest authorization");
    std::vector<std::string> pieces = qop_pieces(challenge);
    std::string qop;
    if (offers(pieces, "auth"))
        qop = "auth";
    if (allow_auth_int && offers(pieces, "auth-int"))
        qop = "auth-int";
    const std::string nc = "00000001";
    bool session = lower(param(challenge, "algorithm")) == "md5-sess";
    std::string cnonce;
    if (!qop.empty()) {
        if (client_nonce) {
            cnonce = *client_nonce;
        } else {
            // The client nonce guards against chosen-plaintext replies, so it
            // comes from the cryptographic generator.
            std::string bytes;
            xstd::crypto_random_bytes(bytes, 16, true);
            cnonce = xstd::hexcode(bytes);
        }
    }
    std::string realm = param(challenge, "realm");
    std::string nonce = param(challenge, "nonce");
    std::string ha1 = digest_ha1(user, realm, password, session, nonce, cnonce);
    bool integrity = qop == "auth-int";
    std::string ha2 = digest_ha2(request.method, request.path, integrity, integrity ? md5_hex(body) : std::string());
    std::string response = digest_response(ha1, ha2, nonce, qop, nc, cnonce);

    auto quoted = [](const char *name, const std::string &value) { return std::string(name) + "\"" + value + "\""; };
    std::vector<std::string> parts;
    parts.push_back(quoted("username=", user));
    parts.push_back(quoted("realm=", realm));
    if (!qop.empty())
        parts.push_back(quoted("qop=", qop));
    parts.push_back(quoted("algorithm=", session ? "MD5-sess" : "MD5"));
    parts.push_back(quoted("uri=", request.path));
    parts.push_back(quoted("nonce=", nonce));
    if (!qop.empty()) {
        parts.push_back("nc=" + nc);
        parts.push_back(quoted("cnonce=", cnonce));
    }
    parts.push_back(quoted("response=", response));
    if (challenge.count("opaque"))
        parts.push_back(quoted("opaque=", param(challenge, "opaque")));
    if (challenge.count("charset"))
        parts.push_back("charset=" + param(challenge, "charset"));
    request.set_field(get_field_authorization(proxy), "Digest " + join_tokens(", ", parts));
}

std::string digest_ha1(const std::string &user, const std::string &realm, const std::string &password,
                       bool session, const std::string &nonce, const std::string &client_nonce)
{
    std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
    if (session)
        ha1 = md5_hex(ha1 + ":" + nonce + ":" + client_nonce);
    return ha1;
}

std::string digest_ha2(const std::string &method, const std::string &uri, bool integrity,
                       const std::string &body_hash)
{
    std::string text = method + ":" + uri;
    if (integrity)
        text += ":" + body_hash;
    return md5_hex(text);
}

std::string digest_response(const std::string &ha1, const std::string &ha2, const std::string &nonce,
                            const std::string &qop, const std::string &nonce_count,
                            const std::string &client_nonce)
{
    std::string text = ha1 + ":" + nonce;
    if (!qop.empty())
        text += ":" + nonce_count + ":" + client_nonce + ":" + qop;
    return md5_hex(text + ":" + ha2);
}

} // namespace xnet
