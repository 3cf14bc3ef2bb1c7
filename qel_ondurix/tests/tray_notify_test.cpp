// The tray mode's consent dialog, shown for real on a private X server:
// its texts from the arguments, "Custom.ini" and the translator, the
// countdown, the keys and buttons and the exit codes.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/tray/tray_icon_notify.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace ondurix_test {
namespace {

struct dialog_args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    explicit dialog_args(std::vector<std::string> w) : words(std::move(w))
    {
        words.insert(words.begin(), "tray");
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
    }
    int argc() const { return int(words.size()); }
};

std::string text_of(const tray_icon_notify &d)
{
    return d.text().toStdString();
}

// The dialog of run_tray_notify once it shows; `act` answers it.
int answered(const std::vector<std::string> &words, const std::string &shot,
             const std::function<void(tray_icon_notify *)> &act)
{
    dialog_args a(words);
    QTimer::singleShot(0, [&] {
        tray_icon_notify *shown = nullptr;
        window_wait([&] {
            shown = qobject_cast<tray_icon_notify *>(QApplication::activeModalWidget());
            return shown && shown->isVisible();
        });
        if (!shown) {
            ADD_FAILURE() << "no dialog";
            QApplication::closeAllWindows();
            return;
        }
        window_wait([&] { return shown->windowHandle()->isExposed(); });
        if (!shot.empty()) {
            EXPECT_TRUE(window_screenshot(shown, shot)) << shot;
        }
        act(shown);
    });
    return qel_jox::run_tray_notify(a.argc(), a.argv.data());
}

class TrayNotify : public shell_root {};

void texts_from_arguments_and_custom_ini(const std::string &install)
{
    jox_main::install_translator(false);
    struct row {
        const char *what;
        std::vector<std::string> words;
        std::string custom_ini;
        bool confirm;
        int answer;
        std::vector<std::string> shown, hidden;
    } rows[] = {
        {"operator text is escaped",
         {"confirm", "<b>Bob</b>", "30", "true", "50% & <i>more</i>"},
         "",
         true,
         0,
         {"&lt;b&gt;Bob&lt;/b&gt; wants to connect to this machine.<br", "rejected in 30 seconds",
          "<br/><br/>Message from user: 50&#37; &amp; &lt;i&gt;more&lt;/i&gt;"},
         {"[]", "<_arg", "<b>Bob"}},
        {"mode words are exact", {"Confirm", "Ann", "12", "true", "hi"}, "", false, 1,
         {"Ann wants to connect", "accepted in 12 seconds"}, {"Message from user", "Click Allow"}},
        {"only true rejects", {"confirm", "Ann", "10", "True"}, "", true, 1, {"allowed in 10 seconds"}, {"Message"}},
        {"defaults", {"notify"}, "", false, 1, {"N/A wants", "in 10 seconds"}, {}},
        {"an empty sixth word hides the configured message",
         {"confirm", "Ann", "10", "false", ""},
         "[tray]\ndefault_user_message = Be nice\n",
         true,
         1,
         {},
         {"Message from user"}},
        {"the configured message shows without one",
         {"confirm", "Ann", "10", "false"},
         "[tray]\ndefault_user_message = Be nice\nmerge = %1% -- %2%\n",
         true,
         1,
         {"seconds. -- Message from user: Be nice"},
         {}},
        {"a present empty key is an empty text", {"notify", "Ann", "10", "false", "ignored"},
         "[tray]\nnotify =\n", false, 1, {}, {"Ann", "ignored"}},
    };
    for (const row &r : rows) {
        std::filesystem::remove(install + "/Custom.ini");
        if (!r.custom_ini.empty())
            std::ofstream(install + "/Custom.ini") << r.custom_ini;
        dialog_args a(r.words);
        tray_icon_notify d(a.argc(), a.argv.data());
        EXPECT_EQ(d.confirm_mode(), r.confirm) << r.what;
        EXPECT_EQ(d.default_answer(), r.answer) << r.what;
        EXPECT_EQ(d.textFormat(), Qt::RichText) << r.what;
        EXPECT_TRUE(d.windowFlags() & Qt::WindowStaysOnTopHint) << r.what;
        for (const auto &s : r.shown)
            EXPECT_NE(text_of(d).find(s), std::string::npos) << r.what << ": " << s << " in " << text_of(d);
        for (const auto &s : r.hidden)
            EXPECT_EQ(text_of(d).find(s), std::string::npos) << r.what << ": " << s << " in " << text_of(d);
        if (r.words == std::vector<std::string>{"notify", "Ann", "10", "false", "ignored"}) {
            EXPECT_EQ(text_of(d), "") << r.what;
        }
    }
}

TEST_F(TrayNotify, TextsFromArgumentsAndCustomIni)
{
    RUN_WITH_WINDOWS([this] { texts_from_arguments_and_custom_ini(install); });
}

void countdown_ends_with_the_default()
{
    jox_main::install_translator(false);
    struct row {
        const char *reject_default;
        int result;
    } rows[] = {{"false", QDialog::Accepted}, {"true", QDialog::Rejected}};
    for (const row &r : rows) {
        dialog_args a({"confirm", "Ann", "2", r.reject_default});
        tray_icon_notify d(a.argc(), a.argv.data());
        d.show();
        std::vector<int> counts;
        for (int tick = 0; tick < 3; ++tick) {
            counts.push_back(d.remaining_seconds());
            EXPECT_TRUE(d.isVisible()) << "still counting at " << d.remaining_seconds();
            d.update_timer();
        }
        EXPECT_EQ(counts, (std::vector<int>{2, 1, 0}));
        EXPECT_NE(text_of(d).find("in 0 seconds"), std::string::npos);
        d.update_timer();
        EXPECT_FALSE(d.isVisible()) << "ended on the tick after 0";
        EXPECT_EQ(d.result(), r.result) << r.reject_default;
    }
}

TEST_F(TrayNotify, CountsDownAndEndsWithTheDefault) { RUN_WITH_WINDOWS(&countdown_ends_with_the_default); }

void keys_buttons_and_exit_codes()
{
    jox_main::install_translator(false);
    // A key goes where the user's would: to the widget with the focus.
    auto press = [](int key) {
        return [key](tray_icon_notify *d) {
            QApplication::setActiveWindow(d);
            QWidget *focus = QApplication::focusWidget();
            EXPECT_NE(focus, nullptr);
            QTest::keyClick(focus ? focus : d, Qt::Key(key));
        };
    };
    auto click = [](QMessageBox::StandardButton which) {
        return [which](tray_icon_notify *d) { QTest::mouseClick(d->button(which), Qt::LeftButton); };
    };
    auto close = [](tray_icon_notify *d) { d->close(); };
    struct row {
        const char *what;
        std::vector<std::string> words;
        std::string shot;
        std::function<void(tray_icon_notify *)> act;
        int exit_code;
    } rows[] = {
        {"Allow", {"confirm", "<b>Bob</b>", "60", "true", "please"}, "consent-confirm", click(QMessageBox::Ok), 1},
        {"Reject", {"confirm", "Bob", "60", "false"}, "", click(QMessageBox::Cancel), 0},
        {"Return presses Reject", {"confirm", "Bob", "60", "false"}, "",
         [press](tray_icon_notify *d) {
             QApplication::setActiveWindow(d);
             EXPECT_EQ(QApplication::focusWidget(), d->button(QMessageBox::Cancel)) << "Reject has the focus";
             press(Qt::Key_Return)(d);
         },
         0},
        {"Escape in confirm", {"confirm", "Bob", "60", "false"}, "", press(Qt::Key_Escape), 0},
        {"notify closed", {"notify", "<b>Bob</b>", "60", "false"}, "consent-notify", close, 1},
        {"notify Escape", {"notify", "Bob", "60"}, "", press(Qt::Key_Escape), 1},
    };
    for (const row &r : rows)
        EXPECT_EQ(answered(r.words, r.shot, r.act), r.exit_code) << r.what;
}

TEST_F(TrayNotify, KeysButtonsAndExitCodes) { RUN_WITH_WINDOWS(&keys_buttons_and_exit_codes); }

} // namespace
} // namespace ondurix_test
