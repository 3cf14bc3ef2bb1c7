#pragma once
// A throw-away certificate authority for the stand-in peers (manager server,
// TLS peer) and their tests.
//
// makeTestPki() writes into `dir` a fresh CA ("ca.pem") and four server leaves,
// each as "<name>.pem" (certificate) and "<name>.key" (private key, mode 0600):
//   localhost   issued by the CA for localhost and 127.0.0.1, valid now
//   expired     issued by the CA for localhost, expired yesterday
//   selfsigned  signed by its own key for localhost
//   wronghost   issued by the CA for another host name only
// Keys are new on every call; nothing here is ever committed or reused.
#include <string>
#include <vector>

namespace manager_server {

struct TestPkiOptions
{
    // RSA 2048 keys for the CA and every leaf instead of P-256: DHE and the
    // plain RSA suites need an RSA leaf.
    bool rsa = false;
};

bool makeTestPki(const std::string &dir, std::string &error);
bool makeTestPki(const std::string &dir, std::string &error, const TestPkiOptions &options);

// The leaf names above, in that order.
const std::vector<std::string> &testPkiLeaves();

} // namespace manager_server
