// The access history model: the reader over small files (depths, nested
// markup, repeated keys, empty and stray elements), grouping and
// finalising, kinds, status words, failure counts, the texts through the
// translator with their exact source texts, and record times.
#include "qt_app.h"
#include "shell_root.h"

#include <qel_ondurix/control/jox_save_event.h>
#include <qel_ondurix/settings/jox_history.h>

#include <support/log_capture.h>

#include <QCoreApplication>
#include <QTranslator>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char *const k_history_context = "history";

// Answers only the history context, with a short marked form of every
// source text the model may use, so a source text that differs by one
// byte shows up as the untranslated source.
class marking_translator : public QTranslator {
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        static const std::map<std::string, const char *> forms = {
            {"canceled", "CANCELED"},
            {"failed", "FAILED"},
            {"control", "CONTROL"},
            {"ok", "OK"},
            {"size", "SIZE"},
            {"[]Desktop access: <_arg _T=\"status\">%1</_arg>", "D[%1]"},
            {"[]Desktop access: <_arg _T=\"status\">%1</_arg> (failed password attempts: <_arg "
             "_T=\"failed_nr\">%2</_arg>)",
             "D[%1|%2]"},
            {"[]File access: \"<_arg _T=\"base\">%1</_arg>\"", "F[%1]"},
            {"[]File access (failed password attempts: <_arg _T=\"failed_nr\">%1</_arg>)", "F!%1"},
            {"[]Action execute: \"<_arg _T=\"action\">%1</_arg>\"", "A[%1]"},
            {"[]Action execute: \"<_arg _T=\"action\">%1</_arg>\" (failed password attempts: <_arg "
             "_T=\"failed_nr\">%2</_arg>)",
             "A[%1|%2]"},
            {"[](user: <_arg _T=\"user\">%1</_arg>)", "U(%1)"},
            {"[](address: <_arg _T=\"address\">%1</_arg>)", "@(%1)"},
            {"[]<_arg _T=\"fop\">%1</_arg> : <_arg _T=\"location\">%2</_arg>", "%1:%2"},
            {"[]executing \"<_arg _T=\"what\">%1</_arg>\" with arguments: \"<_arg _T=\"args\">%2</_arg>\"",
             "X[%1|%2]"},
            {"[]<_arg _T=\"op\">%1</_arg> : <_arg _T=\"status\">%2</_arg>", "%1=%2"},
            {"[](result: <_arg _T=\"op\" >%1</_arg>)", "R(%1)"},
        };
        if (std::string(context) != k_history_context)
            return QString();
        auto found = forms.find(source);
        return found == forms.end() ? QString() : QString::fromUtf8(found->second);
    }
    bool isEmpty() const override { return false; }
};

class HistoryModel : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        ondurix_test::qt_app();
        QCoreApplication::installTranslator(&translator);
    }
    void TearDown() override
    {
        QCoreApplication::removeTranslator(&translator);
        shell_root::TearDown();
    }
    void put_history(const char *content) const
    {
        std::filesystem::remove(install + "/sessions.xml");
        if (content)
            write(install + "/sessions.xml", content);
    }
    marking_translator translator;
};

// One event element of the file from its fields, in the given order.
std::string history_event(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string line = "<event>";
    for (const auto &[key, value] : fields)
        line += "<" + key + ">" + value + "</" + key + ">";
    return line + "</event>\n";
}

struct expected_entry {
    std::string session;
    std::string kind;
    std::string summary;
    int failed_attempts;
    bool accessed;
    // record index -> its text; -1 is the summary again
    std::map<int, std::string> texts;
    // record index, key -> value
    std::map<std::pair<int, std::string>, std::string> values;
};

struct history_case {
    const char *what;
    std::string content; // "-" for no file
    std::vector<std::string> session_ids;
    std::set<std::string> users;
    std::set<std::string> kinds;
    std::vector<expected_entry> entries;
};

const std::string k_desktop_five = history_event({{"session", "d"}, {"id", "connect"}, {"status", "failed"}})
    + history_event({{"session", "d"}, {"id", "connect"}, {"status", "failed"}, {"username", "ann"}})
    + history_event({{"session", "d"}, {"id", "connect"}, {"status", "ok"}, {"address", "10.0.0.7"}})
    + history_event({{"session", "d"}, {"id", "code"}, {"status", "ok"}})
    + history_event({{"session", "d"}, {"id", "light"}, {"status", "ok"}});

TEST_F(HistoryModel, EdgeCasesOverSmallFiles)
{
    const history_case cases[] = {
        {"no file", "-", {}, {}, {}, {}},
        {"an empty file", "", {}, {}, {}, {}},
        {"events without fields are ignored, text directly inside one too",
         "<event></event>\n<event/>\n<event>stray</event>\n", {}, {}, {}, {}},
        {"an event without a session belongs to the empty id; text beside its fields is no value",
         "<event>stray<id>connect</id>more<status>failed</status></event>\n",
         {""},
         {""},
         {"connect"},
         {{"", "connect", "D[CANCELED]", 1, false, {{0, "connect=FAILED"}}, {{{0, "session"}, ""}}}}},
        {"markup nested in a field is kept as text; attributes of events and fields are not",
         "<event n=\"1\"><session s=\"x\">m</session><action>tool</action>"
         "<file>a<b k=\"1&amp;2&lt;&quot;\">c<!--n--></b>d<!--gone--><e/></file></event>\n",
         {"m"},
         {""},
         {"action"},
         {{"m", "action", "A[tool]", 0, false, {},
           {{{0, "file"}, "a<b k=\"1&amp;2&lt;&quot;\">c<!--n--></b>d<e/>"}, {{0, "session"}, "m"}, {{0, "n"}, ""},
            {{0, "s"}, ""}}}}},
        {"the later of two fields of one name wins",
         history_event({{"session", "k"}, {"id", "connect"}, {"status", "ok"}, {"status", "failed"}}),
         {"k"},
         {""},
         {"connect"},
         {{"k", "connect", "D[CANCELED]", 1, false, {}, {{{0, "status"}, "failed"}}}}},
        {"a desktop access after two refused connects reached the session program, one failure shown",
         k_desktop_five,
         {"d"},
         {"ann"},
         {"connect"},
         {{"d", "connect", "D[CONTROL|1] U(ann) @(10.0.0.7)", 1, true,
           {{-1, "D[CONTROL|1] U(ann) @(10.0.0.7)"}, {0, "connect=FAILED"}, {3, "code=OK"}, {4, "light=OK"}},
           {{{5, "id"}, ""}, {{99, "status"}, ""}}}}},
        {"an address without a user name is not shown",
         history_event({{"session", "a"}, {"id", "connect"}, {"status", "ok"}, {"address", "h"}}),
         {"a"},
         {""},
         {"connect"},
         {{"a", "connect", "D[FAILED]", 0, false, {}, {}}}},
        {"the kind and the action's name come from the first record that decides them",
         history_event({{"session", "u"}, {"id", "auth"}, {"status", "failed"}, {"username", "bob"}})
             + history_event({{"session", "u"}, {"id", "exec"}, {"status", "ok"}, {"action", "back%2up"},
                              {"args", "-x"}, {"result", "0"}}),
         {"u"},
         {"bob"},
         {"", "action"},
         {{"u", "action", "A[back%2up|1] U(bob)", 1, true, {{0, "X[|]"}, {1, "exec=OK R(0)"}}, {}}}},
        {"an action's start and result texts",
         history_event({{"session", "x"}, {"id", "start"}, {"status", "ok"}, {"action", "backup"}, {"args", "-a b"}})
             + history_event({{"session", "x"}, {"id", "exec"}, {"status", "ok"}, {"action", "other"},
                              {"result", "done"}}),
         {"x"},
         {""},
         {"action"},
         {{"x", "action", "A[backup]", 0, true, {{0, "X[backup|-a b]"}, {1, "exec=OK R(done)"}}, {}}}},
        {"file accesses with and without refused passwords; an action key wins over a file key",
         history_event({{"session", "f1"}, {"id", "auth"}, {"status", "failed"}, {"file", "/s/a"}})
             + history_event({{"session", "f1"}, {"id", "file-size"}, {"status", "ok"}, {"file", "/s/a"},
                              {"base", "/s"}, {"username", "cy"}, {"address", "h2"}})
             + history_event({{"session", "f2"}, {"id", "file-size"}, {"status", "failed"}, {"file", "/t/b"},
                              {"base", "/t"}})
             + history_event({{"session", "f3"}, {"id", "file-get"}, {"status", "ok"}, {"file", "/u"},
                              {"action", "act"}}),
         {"f1", "f2", "f3"},
         {"", "cy"},
         {"action", "file"},
         {{"f1", "file", "F!1 U(cy) @(h2)", 1, true, {{0, "auth=FAILED"}, {1, "SIZE:/s/a"}}, {}},
          {"f2", "file", "F[/t]", 0, false, {{0, "SIZE:/t/b"}}, {}},
          {"f3", "action", "A[act]", 0, false, {{0, "X[act|]"}}, {}}}},
        {"records of an entry that was already finalised change neither its summary nor the users",
         history_event({{"session", "A"}, {"id", "connect"}, {"status", "ok"}, {"username", "ann"}})
             + history_event({{"session", "B"}, {"id", "exec"}, {"status", "ok"}, {"action", "t"}})
             + history_event({{"session", "A"}, {"id", "light"}, {"status", "ok"}, {"username", "zed"}}),
         {"A", "B"},
         {"", "ann"},
         {"action", "connect"},
         {{"A", "connect", "D[FAILED] U(ann)", 0, true, {{-1, "D[FAILED] U(ann)"}, {1, "light=OK"}},
           {{{1, "username"}, "zed"}}},
          {"B", "action", "A[t]", 0, true, {}, {}}}},
        {"a stray end tag closes nothing and the reading goes on",
         "</event></x>" + history_event({{"session", "s"}, {"id", "connect"}, {"status", "ok"}}),
         {"s"},
         {""},
         {"connect"},
         {{"s", "connect", "D[FAILED]", 0, false, {}, {}}}},
        {"content the parser gives up on keeps what came before, finalised",
         history_event({{"session", "p"}, {"id", "connect"}, {"status", "ok"}, {"username", "pat"}}) + "<"
             + std::string(9000, 'n') + ">",
         {"p"},
         {"pat"},
         {"connect"},
         {{"p", "connect", "D[FAILED] U(pat)", 0, false, {}, {}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_history(c.content == "-" ? nullptr : c.content.c_str());
        qel_jox::history h;
        h.users.insert("left from before");
        h.read_history(k_history_context);
        EXPECT_EQ(h.session_ids, c.session_ids);
        EXPECT_EQ(h.users, c.users);
        EXPECT_EQ(h.kinds, c.kinds);
        EXPECT_EQ(h.sessions.size(), c.entries.size());
        for (const auto &x : c.entries) {
            SCOPED_TRACE("session " + x.session);
            ASSERT_EQ(h.sessions.count(x.session), 1u);
            const qel_jox::history::entry &e = h.sessions.at(x.session);
            EXPECT_EQ(e.kind, x.kind);
            EXPECT_EQ(e.summary.toStdString(), x.summary);
            EXPECT_EQ(e.failed_attempts, x.failed_attempts);
            EXPECT_EQ(e.accessed, x.accessed);
            EXPECT_EQ(h.get_text(k_history_context, x.session, -1).toStdString(), x.summary);
            for (const auto &[index, text] : x.texts)
                EXPECT_EQ(h.get_text(k_history_context, x.session, index).toStdString(), text) << index;
            for (const auto &[where, value] : x.values)
                EXPECT_EQ(e.value(where.first, where.second), value) << where.first << " " << where.second;
        }
    }
}

TEST_F(HistoryModel, EntryFieldsFollowTheirRecords)
{
    put_history((history_event({{"session", "s"}, {"id", "auth"}, {"status", "ok"}, {"username", ""},
                                {"address", "h1"}, {"file", "/a"}})
                 + history_event({{"session", "s"}, {"id", "auth"}, {"status", "ok"}, {"username", "u2"},
                                  {"address", "h2"}, {"action", "run"}, {"base", "/b"}})
                 + history_event({{"session", "s"}, {"id", "exec"}, {"status", "failed"}, {"action", "late"}}))
                    .c_str());
    qel_jox::history h;
    h.read_history(k_history_context);
    const qel_jox::history::entry &e = h.sessions.at("s");
    EXPECT_EQ(e.records.size(), 3u);
    EXPECT_EQ(e.username, "u2");
    EXPECT_EQ(e.address, "h1");
    EXPECT_EQ(e.base, "/b");
    EXPECT_EQ(e.kind, "file"); // the first record decided it
    EXPECT_EQ(e.action, "");
    EXPECT_EQ(e.result_index, -2);
    EXPECT_EQ(e.search_values, (std::set<std::string>{"/a", "h1", "h2", "late", "run", "u2"}));
    EXPECT_EQ(e.status_text, QString());
}

TEST_F(HistoryModel, ReadsWhatTheServiceWrites)
{
    // The service's own lines, values escaped, with the keys it always adds.
    std::string content;
    for (const auto &fields : std::vector<std::map<std::string, std::string>>{
             {{"id", "connect"}, {"status", "failed"}, {"session", "w"}, {"username", "a<b&c> \"d\""},
              {"address", "[::1]:5"}, {"grid_conf", "Grid\\g"}, {"MAC", "aa"}},
             {{"id", "light"}, {"status", "ok"}, {"session", "w"}, {"username", "a<b&c> \"d\""}}})
        content += qel_jox::save_event::line(fields, 1551702896) + "\n";
    put_history(content.c_str());
    qel_jox::history h;
    h.read_history(k_history_context);
    ASSERT_EQ(h.session_ids, std::vector<std::string>{"w"});
    const qel_jox::history::entry &e = h.sessions.at("w");
    EXPECT_EQ(e.username, "a<b&c> \"d\"");
    EXPECT_EQ(e.value(0, "grid_conf"), "Grid\\g");
    EXPECT_EQ(e.value(0, "MAC"), "aa");
    EXPECT_EQ(e.time(1), 1551702896);
    EXPECT_EQ(e.summary.toStdString(), "D[CONTROL] U(a<b&c> \"d\") @([::1]:5)");
}

TEST_F(HistoryModel, RecordTimesWithOffsetsAndUnreadableTimes)
{
    const struct {
        const char *time; // null: no "time" field
        int64_t seconds;
    } rows[] = {
        {"2019-03-04 12:34:56 +00:00", 1551702896},
        {"2019-03-04 12:34:56 +01:30", 1551702896 - 5400},
        {"2019-03-04 12:34:56 -01:30", 1551702896 + 5400},
        {"2019-03-04 12:34:56 -00:30", 1551702896 - 1800}, // an hour part of 00 counts as positive
        {"1970-01-01 00:00:00 +00:00", 0},
        {"yesterday", 0},
        {nullptr, 0},
    };
    std::string content;
    for (const auto &r : rows) {
        std::vector<std::pair<std::string, std::string>> fields = {{"session", "t"}, {"id", "connect"},
                                                                   {"status", "ok"}};
        if (r.time)
            fields.emplace_back("time", r.time);
        content += history_event(fields);
    }
    put_history(content.c_str());
    mirn_test::log_capture log;
    qel_jox::history h;
    h.read_history(k_history_context);
    const qel_jox::history::entry &e = h.sessions.at("t");
    ASSERT_EQ(e.records.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(e.time(int(i)), rows[i].seconds) << (rows[i].time ? rows[i].time : "no time");
    EXPECT_EQ(e.time(int(std::size(rows))), 0);
    std::vector<std::string> bad, done;
    for (const std::string &line : log.taken()) {
        if (line.find("read_sessions: 2 history records without a valid time") != std::string::npos)
            bad.push_back(line);
        if (line.find("read_sessions: done reading history") != std::string::npos)
            done.push_back(line);
    }
    EXPECT_EQ(bad.size(), 1u);
    EXPECT_EQ(done.size(), 1u);
}

TEST_F(HistoryModel, EveryReadStartsFromNothing)
{
    put_history(k_desktop_five.c_str());
    qel_jox::history h;
    h.read_history(k_history_context);
    h.read_history(k_history_context);
    ASSERT_EQ(h.session_ids, std::vector<std::string>{"d"});
    EXPECT_EQ(h.sessions.at("d").records.size(), 5u);
    EXPECT_EQ(h.sessions.at("d").failed_attempts, 1);
    EXPECT_EQ(h.get_text(k_history_context, "unknown", -1), QString());
    put_history(nullptr);
    h.read_history(k_history_context);
    EXPECT_TRUE(h.sessions.empty() && h.session_ids.empty() && h.users.empty() && h.kinds.empty());
}

} // namespace
