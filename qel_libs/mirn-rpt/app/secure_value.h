#pragma once
// Secret values of the application (a connection's user password) kept in
// the keychain instead of the configuration store: one generic-password
// item per (service, key), service "Tevrin" when the caller names none.
//
// Any thread may call. An empty key throws mirn::exception named after the
// operation; every keychain failure is logged under "secure_storage" with
// the key and the status text (never the value) and reads as "" or false.
// An item whose value is empty counts as absent.
#include <string>

#include <mirn-rpt/data/config_store.h>

namespace xstd {

// The stored value, "" when there is none.
std::string get_secure_value(StorageLocation location, const std::string &key, const char *service = nullptr);
// Stores the value; an empty value deletes the item instead.
bool set_secure_value(StorageLocation location, const std::string &key, const std::string &value,
                      const char *service = nullptr);
// True when a non-empty item was found and deleted.
bool delete_secure_value(StorageLocation location, const std::string &key, const char *service = nullptr);
// True when an item is found and its value is not empty.
bool exists_secure_value(StorageLocation location, const std::string &key, const char *service = nullptr);

} // namespace xstd
