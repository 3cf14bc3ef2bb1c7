// The settings window's helpers: labels filled from text maps, the list
// rows a refresh keeps or removes, the service installation thread and the
// window's feature flags.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/settings/delete_items.h>
#include <qel_ondurix/settings/jox_update_label.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/set_jox_status2.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_main.h>

#include <mirn-rpt/core/flag.h>
#include <net/net_test_support.h>

#include <QLabel>
#include <QTest>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ondurix_test::window_wait;

void companion_label_cases()
{
    const std::map<std::string, std::string> texts{
        {"two", "%2 before %1"}, {"two_1", "one"}, {"two_2", "two"},
        {"fed", "<%1>"}, {"fed_1", "%2 stays"}, {"fed_2", "never"},
        {"missing", "a %1 %3 b"}, {"missing_1", "x"},
        {"percent", "100% %10"}, {"percent_1", "no"},
    };
    const struct {
        const char *key;
        const char *fallback;
        const char *text; // null: hidden with its old text
    } cases[] = {
        {"two", "", "two before one"},
        {"fed", "", "<%2 stays>"},
        {"missing", "", "a x  b"},
        {"percent", "", "100% %10"},
        {"absent", "the fallback", "the fallback"},
        {"absent", "", nullptr},
    };
    QWidget window;
    QLabel label("old", &window);
    window.show();
    for (const auto &c : cases) {
        label.setText("old");
        label.show();
        qel_jox::update_label(&label, texts, c.key, "test", c.fallback);
        if (c.text) {
            EXPECT_EQ(label.text().toStdString(), c.text) << c.key;
            EXPECT_TRUE(label.isVisible()) << c.key;
        } else {
            EXPECT_EQ(label.text().toStdString(), "old") << c.key;
            EXPECT_FALSE(label.isVisible()) << c.key;
        }
    }
    // A hidden label stays hidden when it gets a text.
    label.hide();
    qel_jox::update_label(&label, texts, "two", "test", "");
    EXPECT_FALSE(label.isVisible());
}

TEST(UpdateLabel, PlaceholdersFallbackAndHiding) { RUN_WITH_WINDOWS(&companion_label_cases); }

QLineEditAction *list_row(QWidget *parent, QVBoxLayout *layout, const char *marker, QVariant mark, const QString &text,
                     QVariant value)
{
    auto *edit = new QLineEditAction(parent, 0);
    edit->setText(text);
    edit->setProperty(marker, mark);
    edit->setProperty("value", value);
    layout->addWidget(edit);
    return edit;
}

void companion_refresh_cases()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    QPointer<QLineEditAction> a = list_row(&window, layout, "shares", true, "/a", "id-a");
    QPointer<QLineEditAction> b = list_row(&window, layout, "shares", true, "/b", "id-b");
    QPointer<QLineEditAction> twin = list_row(&window, layout, "shares", true, "/b", "id-b");
    QPointer<QLineEditAction> other_list = list_row(&window, layout, "connection", true, "/a", "id-a");
    QPointer<QLineEditAction> text_mark = list_row(&window, layout, "shares", "true", "/c", "id-c");
    QPointer<QLineEditAction> number_value = list_row(&window, layout, "shares", true, "/d", 7);
    auto *plain = new QLabel("not a row", &window);
    layout->addWidget(plain);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Every stored item has its row: nothing goes.
    {
        delete_items items("shares", layout);
        EXPECT_EQ(items.marked(), 4);
        EXPECT_TRUE(items.keep("/a", "id-a"));
        EXPECT_TRUE(items.keep("/b", "id-b"));
        EXPECT_TRUE(items.keep("/b", "id-b"));
        EXPECT_FALSE(items.keep("/b", "id-b"));
        // Only a text value matches.
        EXPECT_FALSE(items.keep("/d", "7"));
    }
    EXPECT_TRUE(window_wait([&] { return number_value.isNull(); }));
    EXPECT_FALSE(a.isNull());
    EXPECT_FALSE(b.isNull());
    EXPECT_FALSE(twin.isNull());
    EXPECT_FALSE(other_list.isNull());
    EXPECT_FALSE(text_mark.isNull());

    // A row whose text changed is replaced: the old one goes, and keep()
    // tells the caller to add the new one.
    {
        delete_items items("shares", layout);
        EXPECT_TRUE(items.keep("/a", "id-a"));
        EXPECT_FALSE(items.keep("/b renamed", "id-b"));
        EXPECT_TRUE(items.keep("/b", "id-b"));
    }
    EXPECT_TRUE(window_wait([&] { return b.isNull() != twin.isNull(); }));
    EXPECT_EQ(layout->count(), 5);
    EXPECT_FALSE(a.isNull());
    EXPECT_EQ(layout->indexOf(plain), 4);
    EXPECT_FALSE(other_list.isNull());
}

TEST(DeleteItems, KeepsWantedRowsAndRemovesTheRest) { RUN_WITH_WINDOWS(&companion_refresh_cases); }

TEST(SetJoxStatus2, InstallsOnceOnItsOwnThread)
{
    net_test::library();
    auto saved = jox_main::hooks().service_update;
    std::mutex mutex;
    std::vector<bool> calls;
    std::thread::id ran_on;
    std::atomic<bool> done{false};
    jox_main::hooks().service_update = [&](bool install) {
        {
            std::lock_guard<std::mutex> l(mutex);
            calls.push_back(install);
            ran_on = std::this_thread::get_id();
        }
        done = true;
        return true;
    };
    const int before = mirn::running_threads();
    new set_jox_status2;
    EXPECT_TRUE(net_test::eventually([&] { return done.load() && mirn::running_threads() == before; }));
    jox_main::hooks().service_update = saved;
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

using SettingsFlags = ondurix_test::shell_root;

TEST_F(SettingsFlags, DescriptionsAsWrittenAndOnUnlessOverridden)
{
    const struct {
        flag::item *item;
        const char *description;
    } rows[] = {
        {&qel_jox::flag_enable_native_authentication, "2017-12-11 enable native authentication"},
        {&qel_jox::flag_enable_headless_mode, "2017-12-28 enable headless mode"},
        {&qel_jox::flag_native_authentication_server, "2018-08-08 get native authentication from server"},
        {&qel_jox::flag_disable_recording_browse,
         "2018-07-27 disable browse button for recording path if session recording is disabled"},
        {&qel_jox::flag_mail_template_customization,
         "2018-08-12 add customization for mail template for file access invitation"},
        {&qel_jox::flag_disable_lock_and_native_old,
         "2018-09-12 disable lock_computer and native_only on osx 10.09 and less"},
        {&qel_jox::flag_show_alias_and_tags, "2018-07-04 show alias and tags"},
        {&qel_jox::flag_show_authentication, "2018-07-04 show authentication"},
        {&qel_jox::flag_remove_login_from_grant, "2017-11-17 remove login from grant access dialog"},
    };
    flag::init_item_api *registry = mirn_flag_init_system();
    for (const auto &r : rows) {
        EXPECT_STREQ(r.item->description(), r.description);
        EXPECT_TRUE(r.item->enabled()) << r.description;
        flag::item_api *record = registry->find(r.description);
        ASSERT_NE(record, nullptr) << r.description;
        record->set(false, false);
        EXPECT_FALSE(r.item->enabled()) << r.description;
        record->set(true, false);
        EXPECT_TRUE(r.item->enabled()) << r.description;
    }
}

} // namespace
