#include "jox_command_line.h"

#include <algorithm>
#include <cstdio>

namespace jox_main {

const std::vector<command_word> &command_words()
{
    static const std::vector<command_word> words = {
        {"", "root", "no word: the settings window (a single instance per user)"},
        {"service", "root", "the background service, as launchd starts it"},
        {"install [update]", "root", "installs the service and the session monitor (exit status below)"},
        {"uninstall", "root", "removes them again (exit status below)"},
        {"sudo <words...>", "any", "runs the program again as root with the words"},
        {"tray [confirm|notify ...]", "any", "the menu-bar tray; with consent words the local user's question"},
        {"light_dialog <parameters>", "any", "the session program's drop window"},
        {"quit", "any", "asks the running settings window to quit (exit 1 when none runs)"},
        {"overview", "any", "the end-user overview window"},
        {"about", "any", "the About dialog"},
        {"translations <file> [true]", "root", "stores translation data from the file"},
        {"lang=<code>", "any", "first word only: the language of this run"},
        {"/verysilent", "any", "a silent run: no window, no message box"},
        {"/silent", "any", "as /verysilent"},
        {"/setup <dir>", "any", "adds the words of <dir>/_cmdline.txt, then starts the overview"},
        {"clean...", "any", "ends operator access of the servers that ask for it (\"..._silent\": silently)"},
        {"grant <token>", "any", "grants a server access with the token"},
        {"grant_silent <token>", "any", "the same without a window"},
        {"grant_password <password>", "any", "the password of the next grant"},
        {"grant_desktop", "any", "the settings window's Basic page"},
        {"grant_file", "root", "the File Sharing page"},
        {"show_history", "root", "the access history"},
        {"change_overview", "root", "the Basic page's overview settings"},
        {"toggle_status", "root", "switches remote access on or off"},
        {"share <path>", "any", "adds a file share of that folder"},
        {"share_edit <id>", "root", "edits a file share"},
        {"share_delete <id>", "root", "removes a file share"},
        {"user_edit <id>", "any", "edits a remote user"},
        {"user_delete <id>", "any", "removes a remote user"},
        {"shutdown", "any", "switches to offline mode after a question (\"shutdown_silent\": without)"},
        {"password <password>", "any", "sets the computer's password when it has none"},
        {"manage_password <password>", "any", "the management password of this run"},
        {"record <folder>", "any", "where session recordings go"},
        {"description <text>", "any", "the description of the next grant"},
        {"tags <a;b>", "any", "the tags of the next grant"},
        {"tag <tag>", "any", "one tag of the next grant"},
        {"show", "any", "brings the settings window to the front"},
    };
    return words;
}

std::string usage_text()
{
    std::string text = "usage: QelOndurix [word...]\n"
                       "The remote-access application: one program for every role, chosen by its first word.\n"
                       "A word marked root needs administrator rights (the tray and the overview reach them\n"
                       "through QelOndurixStarter). The GUI modes need a graphical login session.\n";
    for (const command_word &w : command_words()) {
        std::string word = *w.word ? w.word : "(none)";
        word.resize(std::max<std::size_t>(word.size(), 28), ' ');
        text += "  " + word + " " + w.who + (std::string(w.who) == "any" ? "   " : "  ") + w.what + "\n";
    }
    text += "  --help, -h, help             this text\n"
            "Exit status of install and uninstall: 1 done; 3 a step failed (each failed step is named\n"
            "on standard error and in the log); 0 not run with administrator rights, nothing changed.\n"
            "An unknown word exits 2.\n";
    return text;
}

namespace {

bool known(const std::string &word)
{
    for (const char *prefix : {"lang=", "clean", "grant", "share", "shutdown"})
        if (word.rfind(prefix, 0) == 0)
            return true;
    for (const command_word &w : command_words()) {
        const std::string entry = w.word;
        if (entry.substr(0, entry.find(' ')) == word)
            return true;
    }
    return false;
}

} // namespace

int check_command_line(const std::vector<std::string> &words)
{
    if (words.empty())
        return -1;
    const std::string &first = words[0];
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    // A language word goes before the word it applies to.
    const std::string &word = first.rfind("lang=", 0) == 0 && words.size() > 1 ? words[1] : first;
    if (known(word))
        return -1;
    std::fprintf(stderr, "QelOndurix: unknown word \"%s\" (QelOndurix --help lists the modes and words)\n",
                 word.c_str());
    return 2;
}

} // namespace jox_main
