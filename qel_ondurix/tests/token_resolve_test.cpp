// Token resolution on a test connection: the login or the join token, the
// token list's first entry, exactly one answer per request, and no
// credential left in the store.
#include "ctrl_connection_support.h"

#include <qel_ondurix/connection/jox_rpc_resolve.h>

#include <mirn-rpt/data/config_store.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace token_resolve_tests {

using namespace ondurix_test;
using map_list = std::vector<std::map<std::string, std::string>>;

class token_receiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> tokens;

public Q_SLOTS:
    void token(QString t) { tokens.push_back(t.toStdString()); }
};

class TokenResolveTest : public qt_connection_test {
protected:
    mirn::refc_obj<qel_jox::control_rpc_notification> sink(test_connection *rpc)
    {
        std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
        return rpc->notify;
    }
    // Plays the server's side on the request's connection until it ends.
    void serve(test_connection *rpc, bool login_ok, const map_list &tokens)
    {
        auto s = sink(rpc);
        ASSERT_TRUE(s);
        s->protocol_ok("g1", "srv", "relay.example");
        run_until([] { return false; }, 50);
        if (login_ok)
            s->login(true);
        s->update_token_list(tokens);
        run_until([] { return false; }, 50);
        s->broken();
    }
    // Every file below the system root and the home folder that holds the
    // text.
    std::vector<std::string> files_holding(const std::string &text)
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file()) {
                std::ifstream in(e.path(), std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)), {});
                if (bytes.find(text) != std::string::npos)
                    out.push_back(e.path().string());
            }
        return out;
    }
    token_receiver parent;
};

TEST_F(TokenResolveTest, LoginTakesTheFirstTokenAndLeavesNoCredentialBehind)
{
    const qel_jox::connection_def def = stored_def("srv", xstd::user);
    qel_jox::resolve_user_token(&parent, def, "anna", "pw-42-secret");
    ASSERT_EQ(started.size(), 1u);
    test_connection *rpc = last();
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, def.get_user_conf() + "\\username"), "anna");
    serve(rpc, true, {{{"token", "first"}}, {{"token", "second"}}});
    ASSERT_TRUE(run_until([&] { return !parent.tokens.empty(); }, 5000));
    EXPECT_EQ(parent.tokens, std::vector<std::string>{"first"});
    const std::vector<std::string> sent = rpc->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "login"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "get_list"), 1);
    mirn::netbuf p = rpc->packet("get_list");
    std::set<std::string> lists;
    mirn_packet<std::set<std::string>>::pop(p, lists);
    EXPECT_EQ(lists, std::set<std::string>{"token_list"});
    EXPECT_GE(std::count(sent.begin(), sent.end(), "stop_connection"), 1) << "the list ends the connection";
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, def.get_user_conf() + "\\username"), "");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, def.get_user_conf() + "\\password"), "");
    EXPECT_TRUE(files_holding("pw-42-secret").empty());
    run_until([] { return false; }, 50);
    EXPECT_EQ(parent.tokens.size(), 1u) << "one answer per request";
}

TEST_F(TokenResolveTest, EveryFailureAnswersOnceWithAnEmptyToken)
{
    struct row {
        const char *name, *user, *password, *join;
        bool login_ok;
        map_list tokens;
        const char *request;
    } rows[] = {
        {"empty password", "anna", "", "", false, {}, nullptr},
        {"empty user", "", "pw", "", false, {}, nullptr},
        {"refused", "anna", "pw", "", false, {}, "login"},
        {"no tokens", "anna", "pw", "", true, {}, "login"},
        {"unknown code", "", "", "J-77", false, {}, "resolve_code"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        parent.tokens.clear();
        started.clear();
        const qel_jox::connection_def def = stored_def("srv", xstd::user);
        if (*r.join)
            qel_jox::resolve_join_token(&parent, def, r.join);
        else
            qel_jox::resolve_user_token(&parent, def, r.user, r.password);
        ASSERT_EQ(started.size(), 1u);
        serve(last(), r.login_ok, r.tokens);
        ASSERT_TRUE(run_until([&] { return !parent.tokens.empty(); }, 5000));
        EXPECT_EQ(parent.tokens, std::vector<std::string>{""});
        const std::vector<std::string> sent = last()->sent();
        for (const char *command : {"login", "resolve_code"})
            EXPECT_EQ(std::count(sent.begin(), sent.end(), command), r.request && !strcmp(r.request, command) ? 1 : 0)
                << command;
    }
}

TEST_F(TokenResolveTest, JoinTokenAndLoginRequestsEachAnswerForThemselves)
{
    const qel_jox::connection_def def = stored_def("srv", xstd::user);
    qel_jox::resolve_join_token(&parent, def, "J-55");
    qel_jox::resolve_user_token(&parent, def, "anna", "pw");
    ASSERT_EQ(started.size(), 2u);
    serve(started[1], true, {{{"token", "from login"}}});
    ASSERT_TRUE(run_until([&] { return parent.tokens.size() == 1; }, 5000));
    serve(started[0], false, {{{"token", "from code"}, {"x", "y"}}});
    ASSERT_TRUE(run_until([&] { return parent.tokens.size() == 2; }, 5000));
    EXPECT_EQ(parent.tokens, (std::vector<std::string>{"from login", "from code"}));
    mirn::netbuf p = started[0]->packet("resolve_code");
    std::string code;
    mirn_packet<std::string>::pop(p, code);
    EXPECT_EQ(code, "J-55");
}

// Two logins of one definition at once: the one that ends first neither
// takes the other's credentials away nor leaves any behind.
TEST_F(TokenResolveTest, TwoLoginsOfOneDefinitionEachLogInWithTheirOwnCredentials)
{
    const qel_jox::connection_def def = stored_def("srv", xstd::user);
    qel_jox::resolve_user_token(&parent, def, "anna", "pw-anna-1");
    qel_jox::resolve_user_token(&parent, def, "bert", "pw-bert-2");
    ASSERT_EQ(started.size(), 2u);
    serve(started[1], true, {{{"token", "bert's"}}});
    ASSERT_TRUE(run_until([&] { return parent.tokens.size() == 1; }, 5000));
    serve(started[0], true, {{{"token", "anna's"}}});
    ASSERT_TRUE(run_until([&] { return parent.tokens.size() == 2; }, 5000));
    EXPECT_EQ(parent.tokens, (std::vector<std::string>{"bert's", "anna's"}));
    const std::vector<std::string> sent = started[0]->sent();
    ASSERT_EQ(std::count(sent.begin(), sent.end(), "login"), 1);
    const std::string login = started[0]->packet("login").to_string();
    EXPECT_NE(login.find("anna"), std::string::npos);
    EXPECT_NE(login.find("pw-anna-1"), std::string::npos);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, def.get_user_conf() + "\\username"), "");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, def.get_user_conf() + "\\password"), "");
}

} // namespace token_resolve_tests

#include "token_resolve_test.moc"
