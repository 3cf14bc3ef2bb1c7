#include <qel_light/plugins/port_forward/pf_rules.h>

#include "../back_to_back.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pf_rules_test {

using element = qeljson::element;
using namespace plugin_port_forward;

element json(const std::string &text)
{
    element e;
    element::parse_json(e, text.data(), text.size());
    return e;
}

// Switches one flag for a test's life, then back to the product's value.
class flag_state {
public:
    flag_state(const char *description, bool on) : m_flag(mirn_flag_init_system()->find(description))
    {
        if (m_flag)
            m_flag->set(false, on);
    }
    ~flag_state()
    {
        if (m_flag)
            m_flag->set(true, false);
    }
    explicit operator bool() const { return m_flag != nullptr; }

private:
    flag::item_api *m_flag;
};

std::string default_ssh(const std::string &key)
{
    if (key == "port_forward.ssh_schema")
        return k_default_ssh_schema;
    if (key == "port_forward.rdp_schema")
        return "rdp://localhost:{PORT}";
    return std::string();
}

class PortForwardRules : public ::testing::Test {
protected:
    void SetUp() override { builtin_test::start_layer(); }
};

TEST_F(PortForwardRules, ProductFlagsAreOn)
{
    for (const flag::item *f : {&flag_update_simple_connects, &flag_use_transport_acks, &flag_expose_active_tunnels,
                                &flag_fix_tunnel_hash_v2, &flag_fix_tunnel_hash_v3, &flag_schema_username,
                                &flag_ssh_no_wait, &flag_default_ssh_schema, &flag_listen_rule_on_accept})
        EXPECT_TRUE(f->enabled()) << f->description();
}

struct schema_case {
    const char *input;
    const char *expected; // the whole result, or the error text
    bool fails;
};

TEST_F(PortForwardRules, SchemaOperation)
{
    const schema_case cases[] = {
        {R"({"url":"ssh://localhost"})",
         R"({"local":{"execute":["/usr/bin/open","-W","-n","ssh://localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},"times":1,"url":"ssh://localhost:22","watch_execute":0})",
         false},
        {R"({"url":"ssh://alice@localhost"})",
         R"({"local":{"execute":["/usr/bin/open","-W","-n","ssh://alice@localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},"times":1,"url":"ssh://alice@localhost:22","user":"alice","watch_execute":0})",
         false},
        {R"({"url":"rdp://localhost","via":"RDP","no_write":1,"stop_on_close":0})",
         R"({"local":{"execute":["rdp://localhost:{PORT}"]},"no_write":1,"remote":{"addr":"localhost","port":3389},"url":"rdp://localhost:3389","via":"RDP"})",
         false},
        {R"({"url":"ssh://localhost","port":23})",
         R"({"local":{"execute":["/usr/bin/open","-W","-n","ssh://localhost:{PORT}"]},"remote":{"addr":"localhost","port":23},"times":1,"url":"ssh://localhost:23","watch_execute":0})",
         false},
        {R"({"schema":"rdp","addr":"10.0.0.5","port":3390,"watch_execute":1})",
         R"({"local":{"execute":["rdp://localhost:{PORT}"]},"remote":{"addr":"10.0.0.5","port":3390},"url":"rdp://10.0.0.5:3390","watch_execute":1})",
         false},
        {R"({"url":"ssh://localhost:22","port":23})", "url does not match schema parameters", true},
        {R"({"url":"ssh://localhost","schema":"rdp"})", "url does not match schema parameters", true},
        {R"({"url":"ssh://localhost","addr":"otherhost"})", "url does not match schema parameters", true},
        {R"({"url":"ssh://bob@localhost","user":"alice"})", "url does not match user parameters", true},
        {R"({"url":"ssh://localhost","user":"alice"})", "url does not match user parameters", true},
        {R"({"url":"vnc://localhost"})", "unsupported schema", true},
        {R"({"schema":"telnet","addr":"localhost"})", "unsupported schema", true},
        {R"({"url":"ssh://-oProxyCommand=x@localhost"})", "invalid user name", true},
        {R"({"schema":"ssh","user":"a b"})", "invalid user name", true},
    };
    for (const schema_case &c : cases) {
        SCOPED_TRACE(c.input);
        try {
            const element r = schema(&default_ssh, json(c.input));
            EXPECT_FALSE(c.fails);
            EXPECT_EQ(r.to_javascript(), c.expected);
        } catch (const mirn::exception &e) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(e.description(), c.expected);
        }
    }
}

TEST_F(PortForwardRules, SchemaFlagsOffChangeTheResult)
{
    {
        flag_state users("2018-10-17 add support for schema username", false);
        ASSERT_TRUE(users);
        EXPECT_EQ(schema(&default_ssh, json(R"({"url":"rdp://localhost"})")).to_javascript(),
                  R"({"local":{"execute":["rdp://localhost:{PORT}"]},"remote":{"addr":"localhost","port":3389}})");
    }
    {
        flag_state wait("2018-10-17 dont wait for process exit with ssh schema", false);
        ASSERT_TRUE(wait);
        EXPECT_EQ(schema(nullptr, json(R"({"url":"ssh://localhost"})")).to_javascript(),
                  R"({"local":{"execute":["ssh://localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},"times":1,"url":"ssh://localhost:22"})");
    }
}

struct hash_case {
    const char *rule;
    const char *v2_flag_off_v3_flag; // which flag is off: "", "v2", "v3"
    const char *hash;
};

TEST_F(PortForwardRules, RuleHashOfItsHashForm)
{
    const hash_case cases[] = {
        {R"({"url":"ssh://localhost:22","via":"SSH","no_write":1,"hash":"x"})", "", "2f65803d2cadc1b382b2b4547c141631"},
        {R"({"remote":{"addr":"localhost","port":80},"name":"x","via":"V","no_write":1,"listen_ports":"ipv4:1"})", "",
         "94dfb62962a212f97c37b7f84f36c7c8"},
        {R"({"remote":{"addr":"localhost","port":80},"name":"x","via":"V","no_write":1})", "v3",
         "07d998cc5a4a641281a6b7b5fe00d132"},
        {R"({"remote":{"addr":"localhost","port":80},"name":"x","via":"V","no_write":1,"hash":"h"})", "v2",
         "9bcde3ae4d8ae81935d1a1eeed72dc31"},
    };
    for (const hash_case &c : cases) {
        SCOPED_TRACE(c.rule);
        const std::string off = c.v2_flag_off_v3_flag;
        flag_state v2("2018-10-04 fix tunnel hash v2", off != "v2");
        flag_state v3("2018-10-17 fix tunnel hash v3", off != "v3");
        EXPECT_EQ(rule_hash(json(c.rule)), c.hash);
    }
}

TEST_F(PortForwardRules, LocalAddresses)
{
    const std::pair<const char *, bool> cases[] = {{"localhost", true},  {"127.0.0.1", true}, {"127.9.8.7", true},
                                                   {"::1", true},        {"192.0.2.1", false}, {"", false},
                                                   {"Localhost", false}, {"localhost.", false}};
    for (const auto &[text, local] : cases)
        EXPECT_EQ(fp_port_addr::is_localhost(text), local) << text;
}

TEST_F(PortForwardRules, ListGivesDefaultsAndTheComputersSavedRules)
{
    xstd::delete_config_storage(xstd::user, k_store_group);
    EXPECT_EQ(list("", &default_ssh, false, false).to_javascript(), "{}");
    const element defaults = list("", &default_ssh, true, true);
    ASSERT_TRUE(defaults.c_get("_ssh_schema") && defaults.c_get("_rdp_schema"));
    EXPECT_EQ(defaults.object_value()->size(), 2u);
    EXPECT_EQ(*defaults.c_get("_ssh_schema.hash")->string_value(), "2f65803d2cadc1b382b2b4547c141631");
    EXPECT_EQ(*defaults.c_get("_ssh_schema.remote.port")->number_value(), 22);
    EXPECT_EQ(*defaults.c_get("_rdp_schema.via")->string_value(), "RDP");

    // Saving: defaults are not saved, a URL rule is saved as its "url" only
    // under the computer's prefix.
    EXPECT_EQ(save_rule("office-mac", json(R"({"url":"ssh://localhost:22"})")), "");
    EXPECT_EQ(save_rule("", json(R"({"url":"rdp://localhost:3390"})")), "");
    const std::string name = save_rule("office-mac", json(R"({"url":"rdp://localhost:3390","via":"RDP"})"));
    EXPECT_EQ(name, "r_3656e3d9_cb29ada6");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, std::string(k_store_group) + "\\" + name),
              R"({"url":"rdp://localhost:3390"})");
    // Another computer's rule and a value that does not parse.
    xstd::set_config_string_ex(xstd::user, std::string(k_store_group) + "\\r_00000000_11111111",
                               R"({"url":"rdp://elsewhere:1"})", xstd::file);
    xstd::set_config_string_ex(xstd::user, std::string(k_store_group) + "\\r_3656e3d9_badbadba", "{not json",
                               xstd::file);

    const element listed = list("office-mac", &default_ssh, false, false);
    EXPECT_EQ(listed.to_javascript(),
              R"({"r_3656e3d9_cb29ada6":{"hash":"cb29ada6d74062610f6c5d98a727bfbd","url":"rdp://localhost:3390"}})");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, std::string(k_store_group) + "\\r_3656e3d9_badbadba"), "");
    xstd::delete_config_storage(xstd::user, k_store_group);
}

TEST_F(PortForwardRules, OlderHashFormsNameAndListDifferently)
{
    flag_state v2("2018-10-04 fix tunnel hash v2", false);
    ASSERT_TRUE(v2);
    EXPECT_EQ(saved_prefix("office-mac"), "r_f7ccf9bb6d419553a58b35d3_");
    const element defaults = list("", &default_ssh, true, false);
    EXPECT_EQ(defaults.object_value()->size(), 1u);
    ASSERT_TRUE(defaults.c_get("ssh_schema"));
    EXPECT_EQ(defaults.c_get("ssh_schema.hash"), nullptr);
}

TEST_F(PortForwardRules, ComputerIdentifierFallsBackToTheHostName)
{
    std::map<std::string, std::string> state{{"sysinfo.simple.host", "peer-host"}};
    auto read = [&](const std::string &k) { return state.count(k) ? state[k] : std::string(); };
    EXPECT_EQ(computer_id(read), "peer-host");
    state["jox_co_id"] = "co-17";
    EXPECT_EQ(computer_id(read), "co-17");
}

TEST_F(PortForwardRules, UserNames)
{
    const std::pair<const char *, bool> cases[] = {{"alice", true},        {"a.b_c-9", true}, {"-oProxyCommand", false},
                                                   {"", false},            {"al ice", false}, {"al;ice", false},
                                                   {"ali\xc3\xa7" "e", false}};
    for (const auto &[name, ok] : cases)
        EXPECT_EQ(valid_user_name(name), ok) << name;
}

} // namespace pf_rules_test
