#include "rpt_httpt_password.h"

namespace mirn {

namespace {

class c_rpt_httpt_password : public httpt_auth_engine::i_httpt_password {
public:
    explicit c_rpt_httpt_password(const object<httpt_password> &provider) : m_provider(provider) {}

    executor get_executor() override { return scheduler_pool(); }

    void get_credentials(bool again, const std::string &proxy, std::string &user, std::string &password) override
    {
        m_provider->ask(again, proxy, user, password);
    }

private:
    object<httpt_password> m_provider;
};

} // namespace

refc_obj<httpt_auth_engine::i_httpt_password> rpt_httpt_password(const object<httpt_password> &provider)
{
    return refc_obj<httpt_auth_engine::i_httpt_password>(new c_rpt_httpt_password(provider));
}

} // namespace mirn
