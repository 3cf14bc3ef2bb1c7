#include "qtutils_http_auth.h"

#include "qtutils_util.h"

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <QSettings>

#include <mutex>

namespace {

const char *const service = "AutoTransport HTTP proxy passwords";

const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg *l = new mirn::fmt_dbg("HTTP authentication");
    return *l;
}

std::recursive_mutex &lookup_lock()
{
    static std::recursive_mutex *m = new std::recursive_mutex;
    return *m;
}

// Hex text to bytes; false for an odd length or a bad digit.
bool from_hex(const std::string &text, std::string &bytes)
{
    if (text.size() % 2 != 0)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    bytes = text;
    xstd::dehexcode(bytes);
    return true;
}

std::string saved_record(const std::string &key)
{
    std::string value;
    try {
        value = xstd::get_secure_value(xstd::system, key, service);
    } catch (const mirn::exception &) {
        // The keychain refuses an empty key: nothing saved there.
    }
    if (!value.empty())
        return value;
    QSettings settings("Tevrin", service);
    return QtUtils::toUtf8(settings.value(QtUtils::fromUtf8(key)).toString());
}

} // namespace

bool http_authentication_show_dialog(http_authentication_dialog_data &record, int show_dialog, const char *realm,
                                     void (*user_fn)(void *, const char *), void *user_ctx,
                                     void (*password_fn)(void *, const char *), void *password_ctx)
{
    const std::string where = realm ? realm : "";
    log().fmt_verbose("request in realm [%1%], show_dialog=%2%", where, show_dialog);
    std::lock_guard<std::recursive_mutex> l(lookup_lock());
    record.remember = true;
    std::string packet;
    if (!from_hex(saved_record(xstd::hexcode(where)), packet) || packet.empty())
        return true;
    std::string user, password;
    bool remember = false;
    try {
        mirn_packet<std::string>::pop(packet, password);
        mirn_packet<std::string>::pop(packet, user);
        mirn_packet<bool>::pop(packet, remember);
    } catch (const mirn::exception &) {
        return true;
    }
    record.user = user;
    record.password = password;
    record.remember = remember;
    if (!remember || show_dialog != 0)
        return true;
    log().fmt_verbose("trying saved account [%1%][%2%]", where, user);
    user_fn(user_ctx, user.c_str());
    password_fn(password_ctx, password.c_str());
    return false;
}

bool http_auth_cache_only(void *, int show_dialog, const char *realm, void (*user_fn)(void *, const char *),
                          void *user_ctx, void (*password_fn)(void *, const char *), void *password_ctx)
{
    http_authentication_dialog_data record;
    if (http_authentication_show_dialog(record, show_dialog, realm, user_fn, user_ctx, password_fn, password_ctx)) {
        log().fmt_verbose("cache only access, failed");
        return false;
    }
    return true;
}

namespace QtUtils {

namespace {

class saved_credentials : public mirn::httpt_password {
public:
    void ask(bool again, std::string proxy, std::string &user, std::string &password) override
    {
        auto keep = [](void *ctx, const char *text) { *static_cast<std::string *>(ctx) = text; };
        if (!http_auth_cache_only(nullptr, again ? 1 : 0, proxy.c_str(), keep, &user, keep, &password))
            throw mirn::exception::function("http_auth_cache_only");
    }
};

} // namespace

mirn::object<mirn::httpt_password> saved_proxy_credentials()
{
    return mirn::object<mirn::httpt_password>(new saved_credentials);
}

} // namespace QtUtils
