#pragma once
// The public keys a signed definition is checked with, and the check that
// picks one by the definition's "signature_key".
//
// A release build trusts the production key alone: a definition that asks
// for the development key is refused. Only a build configured with
// -DQEL_DEVELOPMENT_KEYS=ON also trusts the development key and the project's
// test key for such definitions.
#include <map>
#include <string>
#include <vector>

namespace mirn {

// The production key blob (519 bytes).
std::string kv_production_key();
// The keys a definition with signature_key=development may be signed with;
// empty in a release build.
std::vector<std::string> kv_development_keys();
// kv_verify with the key kv_verify_get_key chooses.
bool kv_verify_trusted(const std::map<std::string, std::string> &entries, const std::string *payload = nullptr);

} // namespace mirn
