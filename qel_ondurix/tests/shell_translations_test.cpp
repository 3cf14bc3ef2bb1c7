// The translation store: which data replaces the installed file, what a
// failed write leaves, the GUI checker's downloaded file beside the
// executable, and the automatic rounds on a clock the test sets.
#include "shell_root.h"

#include <qel_ondurix/shell/jox_translations.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/tr_engine_packet.h>
#include <support/log_capture.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

using ondurix_test::shell_root;

int64_t g_now = 0;
int64_t test_now() { return g_now; }

// Translation data with the sequence and, unless `table` is false, one
// finished text that tells versions of the same sequence apart.
std::string tr_data(const std::string &sequence, bool table = true, const std::string &text = "Speichern")
{
    mirn::tr_engine e;
    e.sequence = sequence;
    if (table)
        e.tables["gui"]["ctx"]["Save"]["de"] = text;
    std::string out;
    mirn_packet<mirn::tr_engine>::push(out, e);
    return out;
}

class TranslationStore : public shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        qel_jox::translations_reset();
        m_clock = qel_jox::g_translations_now;
        qel_jox::g_translations_now = &test_now;
    }
    void TearDown() override
    {
        qel_jox::g_translations_now = m_clock;
        qel_jox::translations_reset();
        shell_root::TearDown();
    }
    std::string installed() const { return install + "/translations/translations"; }
    std::string downloaded() const { return install + "/qel_jox_tr.dat"; }
    std::string sequence_in(const std::string &path) const
    {
        mirn::tr_engine e;
        std::string bytes = read(path);
        mirn_packet<mirn::tr_engine>::pop(bytes, e);
        return e.sequence;
    }
    int64_t (*m_clock)() = nullptr;
    static std::vector<std::string> entries(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(TranslationStore, OnlyValidNewerDataReplacesTheInstalledFile)
{
    const std::string garbage = "\x05garbage";
    mirn::tr_engine empty_table;
    empty_table.sequence = "9";
    empty_table.tables["gui"];
    std::string no_first_table;
    mirn_packet<mirn::tr_engine>::push(no_first_table, empty_table);
    const struct {
        const char *name;
        const char *installed; // sequence, null: no file
        std::string data;
        bool accepted;
        std::string sequence_after;
        bool written;
    } cases[] = {
        {"first data", nullptr, tr_data("5"), true, "5", true},
        {"same sequence", "5", tr_data("5", true, "Sichern"), true, "5", false},
        {"older", "5", tr_data("4"), true, "5", false},
        {"extending the installed one", "5", tr_data("50"), true, "50", true},
        {"bytes compare unsigned", "a", tr_data("\x80"), true, "\x80", true},
        {"an unsigned byte stays greater", "\x80", tr_data("b"), true, "\x80", false},
        {"no sequence", "5", tr_data(""), false, "5", false},
        {"no table", "5", tr_data("6", false), false, "5", false},
        {"an empty first table", "5", no_first_table, false, "5", false},
        {"not translation data", "5", garbage, false, "5", false},
    };
    for (const auto &c : cases) {
        qel_jox::translations_reset();
        std::filesystem::remove(installed());
        const std::string before = c.installed ? tr_data(c.installed) : std::string();
        if (c.installed)
            write(installed(), before);
        EXPECT_EQ(qel_jox::translations_set(c.data), c.accepted) << c.name;
        EXPECT_EQ(qel_jox::translations_seq(), c.sequence_after) << c.name;
        EXPECT_EQ(read(installed()), c.written ? c.data : before) << c.name;
        qel_jox::translations_reset();
        EXPECT_EQ(qel_jox::translations_seq(), c.sequence_after) << c.name << " (from the file)";
    }
    EXPECT_EQ(entries(install + "/translations"), std::vector<std::string>{"translations"});
}

TEST_F(TranslationStore, AFailedWriteIsRefusedAndKeepsFileAndCache)
{
    // As root no mode stops a write, so each step is made to fail by what
    // stands in the way: a file where the folder belongs (no temporary file
    // can be made) or a folder where the file belongs (the rename fails).
    const struct {
        const char *name;
        void (*block)(const std::string &install);
    } cases[] = {
        {"temporary file", [](const std::string &dir) {
             std::filesystem::remove_all(dir + "/translations");
             write(dir + "/translations", "not a folder");
         }},
        {"rename", [](const std::string &dir) {
             std::filesystem::remove(dir + "/translations/translations");
             std::filesystem::create_directories(dir + "/translations/translations");
         }},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(install + "/translations");
        qel_jox::translations_reset();
        ASSERT_TRUE(qel_jox::translations_set(tr_data("3"))) << c.name;
        c.block(install);
        mirn_test::log_capture log;
        EXPECT_FALSE(qel_jox::translations_set(tr_data("4"))) << c.name;
        EXPECT_TRUE(log.has("cannot save translations")) << c.name;
        EXPECT_EQ(qel_jox::translations_seq(), "3") << c.name;
        if (std::filesystem::is_directory(install + "/translations")) {
            EXPECT_EQ(entries(install + "/translations"), std::vector<std::string>{"translations"}) << c.name;
        }
    }
}

TEST_F(TranslationStore, CheckerKeepsTheNewestDataBesideTheExecutable)
{
    const struct {
        const char *name;
        const char *installed, *downloaded; // null: no file
        std::string saved;                    // "": no save
        qel_jox::translations_upgrade after;
        bool file_written;
    } cases[] = {
        {"nothing stored", nullptr, nullptr, "", {"", "", "", ""}, false},
        {"downloaded older", "5", "3", "", {"5", "3", "5", ""}, false},
        {"downloaded newer", "5", "7", "", {"5", "7", "7", "7"}, false},
        {"saving newer data", "5", nullptr, tr_data("6"), {"5", "", "6", "6"}, true},
        {"saving data no newer than the installed", "5", nullptr, tr_data("5"), {"5", "", "5", ""}, false},
        {"saving data no newer than the downloaded", "5", "7", tr_data("6"), {"5", "7", "7", "7"}, false},
        {"saving data without a table", "5", nullptr, tr_data("6", false), {"5", "", "5", ""}, false},
        {"saving what does not decode", "5", nullptr, "\x05garbage", {"5", "", "5", ""}, false},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(installed());
        std::filesystem::remove(downloaded());
        if (c.installed)
            write(installed(), tr_data(c.installed));
        if (c.downloaded)
            write(downloaded(), tr_data(c.downloaded));
        qel_jox::translations_upgrade u;
        u.init();
        if (!c.saved.empty())
            u.save(c.saved);
        EXPECT_EQ(u.installed, c.after.installed) << c.name;
        EXPECT_EQ(u.downloaded, c.after.downloaded) << c.name;
        EXPECT_EQ(u.current, c.after.current) << c.name;
        EXPECT_EQ(u.pending, c.after.pending) << c.name;
        EXPECT_EQ(u.path(), c.after.pending.empty() ? "" : mirn::expand_filename(downloaded())) << c.name;
        if (c.file_written)
            EXPECT_EQ(read(downloaded()), c.saved) << c.name;
        else
            EXPECT_EQ(std::filesystem::exists(downloaded()), c.downloaded != nullptr) << c.name;
    }
}

TEST_F(TranslationStore, CheckerIgnoresTheWorkingDirectoryAndStoresNothingWhereItCannotWrite)
{
    // The GUI works in the shared temporary folder: a file planted there must
    // never count as downloaded data.
    const std::string work = root + "/tmp/work";
    std::filesystem::create_directories(work);
    write(work + "/qel_jox_tr.dat", tr_data("9"));
    write(installed(), tr_data("5"));
    const std::string before = mirn::get_current_dir();
    ASSERT_EQ(::chdir(work.c_str()), 0);
    qel_jox::translations_upgrade u;
    u.init();
    EXPECT_EQ(u.downloaded, "");
    EXPECT_EQ(u.pending, "");
    mirn::tr_engine engine;
    qel_jox::translations_get(engine, true);
    EXPECT_EQ(engine.sequence, "");

    std::filesystem::create_directories(downloaded()); // nothing can be renamed there
    mirn_test::log_capture log;
    u.save(tr_data("6"));
    EXPECT_TRUE(log.has("cannot save translation data"));
    EXPECT_FALSE(log.has("saved"));
    EXPECT_EQ(u.current, "5");
    EXPECT_EQ(u.pending, "");
    EXPECT_EQ(u.path(), "");
    EXPECT_EQ(read(work + "/qel_jox_tr.dat"), tr_data("9"));
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST_F(TranslationStore, RoundIsDueWhenAskedForOrAWeekAwayEitherWay)
{
    const int64_t last = 1700000000;
    const struct {
        const char *name;
        std::string auto_upgrade, read_now;
        int64_t now;
        bool defined, due;
    } cases[] = {
        {"neither set", "", "", last + 10 * 604800, false, false},
        {"asked for without automatic upgrades", "", "x", last, false, true},
        {"asked for within the week", std::to_string(last), "x", last + 1, true, true},
        {"exactly a week", std::to_string(last), "", last + 604800, true, false},
        {"a week and a second", std::to_string(last), "", last + 604801, true, true},
        {"clock set back a week and a second", std::to_string(last), "", last - 604801, true, true},
        {"clock set back a day", std::to_string(last), "", last - 86400, true, false},
    };
    for (const auto &c : cases) {
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade", c.auto_upgrade, xstd::file);
        xstd::set_config_string_ex(xstd::system, "qelondurix::read_trans", c.read_now, xstd::file);
        g_now = c.now;
        EXPECT_EQ(qel_jox::translations_auto_defined(), c.defined) << c.name;
        EXPECT_EQ(qel_jox::translations_auto_check(), c.due) << c.name;
    }
}

TEST_F(TranslationStore, FirstEndOfARoundOverSeveralServersEndsIt)
{
    const struct {
        const char *name;
        std::string auto_upgrade; // before the round
        std::string auto_upgrade_after;
    } cases[] = {
        {"automatic upgrades on", "1000", "700000"},
        {"asked for alone", "", ""},
    };
    for (const auto &c : cases) {
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade", c.auto_upgrade, xstd::file);
        xstd::set_config_string_ex(xstd::system, "qelondurix::read_trans", "1", xstd::file);
        g_now = 700000;
        // Each server's answer checks again before it is stored.
        for (const char *sequence : {"2", "3"}) {
            ASSERT_TRUE(qel_jox::translations_auto_check()) << c.name;
            EXPECT_TRUE(qel_jox::translations_set(tr_data(sequence))) << c.name;
        }
        qel_jox::translations_auto_end();
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "qelondurix::read_trans"), "") << c.name;
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade"), c.auto_upgrade_after)
            << c.name;
        // The second server's end comes later and finds the round over.
        xstd::set_config_string_ex(xstd::system, "qelondurix::read_trans", "again", xstd::file);
        g_now = 800000;
        qel_jox::translations_auto_end();
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "qelondurix::read_trans"), "again") << c.name;
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade"), c.auto_upgrade_after)
            << c.name;
        EXPECT_EQ(qel_jox::translations_seq(), "3") << c.name;
    }
}

TEST_F(TranslationStore, InitMarksNowAsTheLastRound)
{
    g_now = 1234567;
    qel_jox::translations_auto_init();
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade"), "1234567");
    EXPECT_FALSE(qel_jox::translations_auto_check());
}

} // namespace
