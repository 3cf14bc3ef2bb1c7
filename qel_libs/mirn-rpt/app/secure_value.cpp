#include <mirn-rpt/app/secure_value.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include "platform/keychain/keychain.h"

namespace xstd {

namespace {

namespace kc = platform::keychain;

const char *service_of(const char *service) { return service ? service : "Tevrin"; }

void log_failure(const char *what, const std::string &key, kc::status s)
{
    mirn::errlog("secure_storage")
        .log(0, mirn::format(std::string("keychain ") + what + " for %1% failed with message: %2%", key,
                             kc::status_text(s)));
}

void check_key(const std::string &key, const char *operation)
{
    if (key.empty())
        throw mirn::exception::function(operation);
}

} // namespace

std::string get_secure_value(StorageLocation, const std::string &key, const char *service)
{
    check_key(key, "get_secure_value");
    std::string value;
    const kc::status s = kc::find(service_of(service), key, value);
    if (s != kc::ok) {
        log_failure("query", key, s);
        return "";
    }
    return value;
}

bool set_secure_value(StorageLocation location, const std::string &key, const std::string &value,
                      const char *service)
{
    check_key(key, "set_secure_value");
    if (value.empty())
        return delete_secure_value(location, key, service);
    std::string old;
    const kc::status found = kc::find(service_of(service), key, old);
    if (found != kc::ok)
        log_failure("query", key, found);
    if (found == kc::refused)
        return false;
    const kc::status s = kc::store(service_of(service), key, value);
    if (s != kc::ok) {
        log_failure(found == kc::ok ? "update" : "set", key, s);
        return false;
    }
    return true;
}

bool delete_secure_value(StorageLocation location, const std::string &key, const char *service)
{
    check_key(key, "delete_secure_value");
    if (!exists_secure_value(location, key, service))
        return false;
    const kc::status s = kc::remove(service_of(service), key);
    if (s != kc::ok) {
        log_failure("update", key, s);
        return false;
    }
    return true;
}

bool exists_secure_value(StorageLocation, const std::string &key, const char *service)
{
    check_key(key, "exists_secure_value");
    std::string value;
    const kc::status s = kc::find(service_of(service), key, value);
    if (s != kc::ok) {
        log_failure("query", key, s);
        return false;
    }
    return !value.empty();
}

} // namespace xstd
