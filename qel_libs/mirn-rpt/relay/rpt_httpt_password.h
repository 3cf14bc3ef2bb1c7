#pragma once
// The application's proxy credentials as the password provider of the proxy
// authentication engine. The provider's executor is the scheduler pool, so a
// question that waits for the user never blocks a network or connection
// thread; exceptions of ask() (a refusal) pass to the engine's owner.
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/net/httpt_auth_engine.h>

#include <string>

namespace mirn {

// Supplied by the application: answers with the user name and password for
// a proxy address ("host:port"); `again` when the last answer was refused.
// May block; throws to refuse.
class httpt_password {
public:
    virtual ~httpt_password() = default;
    virtual void ask(bool again, std::string proxy, std::string &user, std::string &password) = 0;
};

refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(const object<httpt_password> &provider);

} // namespace mirn
