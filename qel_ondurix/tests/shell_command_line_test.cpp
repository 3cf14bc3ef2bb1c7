// The command line before any mode: the help lists every mode and word one
// a line, an unknown first word is refused with status 2, and every other
// command line goes on to the modes.
#include <qel_ondurix/shell/jox_command_line.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

namespace {

TEST(ShellCommandLine, HelpListsEveryWordOnALineOfItsOwn)
{
    for (const char *help : {"--help", "-h", "help"}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(jox_main::check_command_line({help}), 0) << help;
        const std::string out = testing::internal::GetCapturedStdout();
        for (const jox_main::command_word &w : jox_main::command_words()) {
            if (!*w.word)
                continue;
            EXPECT_NE(out.find("\n  " + std::string(w.word) + " "), std::string::npos) << w.word;
        }
    }
}

// A word as both tables name it: its first token, "..." and options cut.
std::string bare(std::string item)
{
    item = item.substr(0, item.find(' '));
    if (const auto dots = item.find("..."); dots != std::string::npos)
        item.erase(dots);
    return item;
}

// The README's table of command words: word -> who ("root" or "any").
std::map<std::string, std::string> readme_who()
{
    std::ifstream in(QEL_README);
    std::map<std::string, std::string> out;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0)
            in_section = line == "## GUI modes and command words";
        if (!in_section || line.rfind("| `", 0) != 0)
            continue;
        const auto first = line.find(" | ", 1);
        const auto second = line.find(" | ", first + 3);
        const std::string who = line.substr(first + 3, second - first - 3);
        const std::string items = line.substr(2, first - 2);
        for (size_t at = items.find('`'); at != std::string::npos; at = items.find('`', items.find('`', at + 1) + 1))
            out[bare(items.substr(at + 1, items.find('`', at + 1) - at - 1))] = who;
    }
    return out;
}

TEST(ShellCommandLine, TheReadmeAndTheHelpAgreeOnWhoMayRunEachWord)
{
    const std::map<std::string, std::string> readme = readme_who();
    ASSERT_GT(readme.size(), 20u) << QEL_README;
    for (const jox_main::command_word &w : jox_main::command_words()) {
        if (!*w.word)
            continue;
        const auto found = readme.find(bare(w.word));
        ASSERT_NE(found, readme.end()) << w.word << " is not in the README's table";
        EXPECT_EQ(found->second, w.who) << w.word;
    }
}

TEST(ShellCommandLine, OnlyAnUnknownFirstWordIsRefused)
{
    struct row {
        std::vector<std::string> words;
        int status;
    };
    const row rows[] = {
        {{}, -1},
        {{"service"}, -1},
        {{"tray", "confirm", "Bob", "10", "false"}, -1},
        {{"lang=de", "overview"}, -1},
        {{"lang=de"}, -1},
        {{"grant_silent", "T"}, -1},
        {{"clean_silent"}, -1},
        {{"shutdown_silent"}, -1},
        {{"show_history"}, -1},
        {{"toggle_status"}, -1},
        {{"/setup", "/tmp/x"}, -1},
        {{"overview", "--help"}, -1},
        {{"bogus"}, 2},
        {{"--version"}, 2},
        {{"lang=de", "bogus"}, 2},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(jox_main::check_command_line(r.words), r.status) << (r.words.empty() ? "" : r.words.back());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), r.status != 2) << err;
    }
}

} // namespace

#include <qel_ondurix/gui/jox_main_gui.h>

#include <QStringList>

namespace {

TEST(ShellCommandLine, TheRightsMessageNamesTheAction)
{
    const struct {
        QStringList words;
        const char *says;
    } rows[] = {
        {{"toggle_status"}, "Switching Qel Ondurix on or off"},
        {{"lang=en", "toggle_status"}, "Switching Qel Ondurix on or off"},
        {{"shutdown"}, "Exiting Qel Ondurix"},
        {{"lang=en", "show_history"}, "The access history"},
        {{"lang=en", "change_overview"}, "The overview settings"},
        {{}, "Qel Ondurix Settings can only be started"},
        {{"lang=en"}, "Qel Ondurix Settings can only be started"},
        {{"grant_desktop"}, "Qel Ondurix Settings can only be started"},
    };
    for (const auto &r : rows)
        EXPECT_TRUE(jox_main::admin_rights_text(r.words).contains(r.says)) << r.says;
}

} // namespace
