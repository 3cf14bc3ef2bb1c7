// The access history: golden lines, which records are written, how the
// file is opened and what a failure leaves.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_save_event.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using ondurix_test::control_conn_test;
using qel_jox::save_event;

time_t fixed_now() { return 1551702896; } // 2019-03-04 12:34:56 UTC

class SaveEvent : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        saved_now = save_event::g_now;
        save_event::g_now = &fixed_now;
        def = stored_def("gridA");
    }
    void TearDown() override
    {
        save_event::g_now = saved_now;
        control_conn_test::TearDown();
    }
    time_t (*saved_now)() = nullptr;
    qel_jox::connection_def def{xstd::system};
};

TEST_F(SaveEvent, GoldenLinesInKeyOrderWithEscapingAndNoRecordWithoutStatus)
{
    const struct {
        const char *what;
        std::map<std::string, std::string> extra;
        const char *line; // "" when nothing is written
    } rows[] = {
        {"filter refusal: MAC first, markup escaped, control byte dropped",
         {{"MAC", "aa:bb"}, {"status", "failed"}, {"reason", "filters"}, {"username", "a<b&c>\"'"},
          {"address", std::string("x\x01y", 3)}},
         "<event><MAC>aa:bb</MAC><address>xy</address><grid_address>relay.example</grid_address>"
         "<grid_conf>Grid\\gridA</grid_conf><id>connect</id><reason>filters</reason><status>failed</status>"
         "<time>2019-03-04 12:34:56 +00:00</time><username>a&lt;b&amp;c&gt;\"'</username></event>\n"},
        {"a line feed in a value splits the record over two lines",
         {{"status", "ok"}, {"args", "12\n34"}, {"auth", ""}},
         "<event><args>12\n34</args><auth></auth><grid_address>relay.example</grid_address>"
         "<grid_conf>Grid\\gridA</grid_conf><id>connect</id><status>ok</status>"
         "<time>2019-03-04 12:34:56 +00:00</time></event>\n"},
        {"empty status", {{"status", ""}, {"reason", "auth"}}, ""},
        {"no status", {{"reason", "auth"}}, ""},
    };
    for (const auto &r : rows) {
        std::filesystem::remove(install + "/sessions.xml");
        {
            save_event e("connect", def, true);
            for (const auto &[k, v] : r.extra)
                e.fields[k] = v;
        }
        EXPECT_EQ(history(), r.line) << r.what;
        EXPECT_EQ(std::filesystem::exists(install + "/sessions.xml"), *r.line != 0) << r.what;
    }
}

TEST_F(SaveEvent, AuthAndInfoSetTheirKeys)
{
    const struct {
        qel_jox::string_map map;
        const char *type;
    } auth_rows[] = {
        {{{"chmd5", "x"}, {"plain", "y"}}, "chmd5"},
        {{{"plain", "y"}}, "plain"},
        {{{"native", "1"}}, "none"},
    };
    for (const auto &r : auth_rows) {
        save_event e("connect", def, false);
        e.auth(r.map);
        EXPECT_EQ(e.fields["auth_type"], r.type);
    }
    save_event e("connect", def, false);
    e.info({{"username", "anna"}, {"address", "10.0.0.9"}, {"session", "p1"}, {"other", "x"}});
    e.info({{"username", "bob"}});
    EXPECT_EQ(e.fields["username"], "bob");
    EXPECT_EQ(e.fields["address"], "");
    EXPECT_EQ(e.fields["session"], "");
    EXPECT_EQ(e.fields.count("other"), 0u);
    EXPECT_EQ(e.fields["id"], "connect");
    EXPECT_EQ(e.fields["grid_conf"], "Grid\\gridA");
    EXPECT_EQ(e.fields["grid_address"], "relay.example");
}

TEST_F(SaveEvent, RecordsAppendInOrderToTheInstallationFileCreatedReadableByAll)
{
    const mode_t old_mask = ::umask(077);
    const std::string elsewhere = root + "/tmp";
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(elsewhere.c_str()), 0);
    for (const char *id : {"first", "second"}) {
        save_event e(id, def, true);
        e.fields["status"] = "ok";
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    ::umask(old_mask);

    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/sessions.xml"));
    const std::string text = history();
    const size_t first = text.find("<id>first</id>"), second = text.find("<id>second</id>");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    struct stat st {};
    ASSERT_EQ(::stat((install + "/sessions.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The session code lets its reader join the session: the history every
// user reads never holds it; the writer's own file does, owner-only even
// when an older one was readable.
TEST_F(SaveEvent, TheSessionCodeStaysOutOfTheSharedHistory)
{
    write(install + "/session_codes.xml", "");
    ASSERT_EQ(::chmod((install + "/session_codes.xml").c_str(), 0644), 0);
    {
        save_event e("code", def, true);
        e.fields["status"] = "ok";
        e.fields["code"] = "483-902-117";
        e.fields["session"] = "peer1";
    }
    const std::string shared = history(), own = read(install + "/session_codes.xml");
    EXPECT_EQ(shared.find("483-902-117"), std::string::npos) << shared;
    EXPECT_NE(shared.find("<id>code</id>"), std::string::npos) << shared;
    EXPECT_NE(shared.find("<session>peer1</session>"), std::string::npos) << shared;
    EXPECT_NE(own.find("<code>483-902-117</code><grid_address>"), std::string::npos) << own;
    EXPECT_NE(own.find("<session>peer1</session>"), std::string::npos) << own;
    struct stat st {};
    ASSERT_EQ(::stat((install + "/session_codes.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((install + "/sessions.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SaveEvent, ALinkInPlaceOfTheFileIsRefusedAndTheFailureLogged)
{
    const std::string target = root + "/tmp/target";
    write(target, "kept\n");
    std::filesystem::create_symlink(target, install + "/sessions.xml");
    mirn_test::log_capture log;
    {
        save_event e("connect", def, true);
        e.fields["status"] = "ok";
    }
    EXPECT_EQ(read(target), "kept\n");
    EXPECT_TRUE(log.wait("cannot save event to: sessions.xml", 10000));
}

TEST_F(SaveEvent, TheConnectionRecordsAnEventDecidedOutsideAHandler)
{
    auto c = make(def);
    c.rpc->co_save_jox_event("peer-9", "light", "failed");
    const std::string text = history();
    EXPECT_NE(text.find("<id>light</id>"), std::string::npos) << text;
    EXPECT_NE(text.find("<session>peer-9</session><status>failed</status>"), std::string::npos) << text;
}

} // namespace
