// The end-user overview window on a private X server: its form, the pages
// and their help topics, the grid choice, the status folder watch and the
// refresh throttle, the overview table's rows and clicks, the share and
// connection menus, and the settings program started through the starter.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/overview/overview_actions.h>
#include <qel_ondurix/overview/ui_overview.h>
#include <qel_ondurix/settings/jox_history.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_timers.h>
#include <support/log_capture.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTranslator>
#include <QUrl>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;
using string_map = std::map<std::string, std::string>;

// Short marks for the table's patterns, so a source text that differs by
// one byte shows up untranslated; other texts stay their sources.
class overview_marks : public QTranslator {
public:
    // Returns a null string for a text that is not listed. Qt takes that as "no translation here"
    // and falls back to the source text, so plain labels such as "Remote Access" stay as written.
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        // Keyed by std::string so that lookup compares contents; with char pointers as keys it
        // would compare addresses. Where a pattern numbers its arguments out of order, as in the
        // permission one, the short form keeps that order: "%2: %1".
        static const std::map<std::string, const char *> forms = {
            {"[]<_arg _T=\"fullname\">%1</_arg> (<_arg _T=\"user\">%2</_arg> at <_arg _T=\"grid\">%3</_arg>)",
             "%1 (%2 at %3)"},
            {"[]<_arg _T=\"fullname\">%1</_arg> (<_arg _T=\"user\">%2</_arg>)", "%1 (%2)"},
            {"[]<_arg _T=\"user\">%1</_arg> (at <_arg _T=\"grid\">%2</_arg>)", "%1 (at %2)"},
            {"[]<_arg _T=\"user\">%1</_arg>", "%1"},
            {"[]This computer description: <_arg _T=\"description\">%1</_arg><br/>Last Access Time: <_arg "
             "_T=\"time\">%2</_arg><br/>Last ccessed From: <_arg _T=\"acc\">%3</_arg>",
             "d=%1<br/>t=%2<br/>a=%3"},
            {"[]<_arg _T=\"perm\">%2</_arg>: <_arg _T=\"rights\">%1</_arg>", "%2: %1"},
            {"[]Public folder: <_arg _T=\"users\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)", "Public folder: %1 (%2)"},
            {"[]Hard disk drives: <_arg _T=\"disks\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)",
             "Hard disk drives: %1 (%2)"},
            {"[]<_arg _T=\"loc\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)", "%1 (%2)"},
            {"[]Desktop access: <_arg _T=\"status\">%1</_arg>", "D[%1]"},
            {"[](user: <_arg _T=\"user\">%1</_arg>)", "U(%1)"},
            {"[](address: <_arg _T=\"address\">%1</_arg>)", "@(%1)"},
        };
        // The same source may occur in another context. Only the "overview" context is shortened,
        // everything else takes the fallback.
        if (std::string(context) != "overview")
            return QString();
        const auto found = forms.find(source);
        return found == forms.end() ? QString() : QString::fromUtf8(found->second);
    }
};

// Builds one session record as a single line. The fields are a vector of pairs, not a map, so they
// are written in the order given. Keys and values go in unescaped, so a value must not contain
// markup characters. A call with session "only" and status "ok" gives an event element holding
// those two elements in that order.
std::string overview_event(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string line = "<event>";
    for (const auto &[key, value] : fields)
        line += "<" + key + ">" + value + "</" + key + ">";
    return line + "</event>\n";
}

// Switches one flag, found by its full description text. ASSERT_NE returns from this helper alone:
// with an unknown description the test is marked failed, but the caller goes on with its next
// statement. Call it before a window is built, as the bodies do, so the constructor sees the
// value.
void set_overview_flag(const char *description, bool on)
{
    flag::item_api *item = mirn_flag_init_system()->find(description);
    ASSERT_NE(item, nullptr) << description;
    item->set(false, on);
}

// Fixture for the overview tests. A test first writes the store entries and files it needs, then
// hands one of the body methods to RUN_WITH_WINDOWS. Programs the window starts are replaced by
// recorders under the test's root, and the helpers read back what those recorded.
class Overview : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        // The base goes first because the paths below are built from root and install.
        shell_root::SetUp();
        // The two directories receive the recorders' output: starter_runs reads from the first,
        // opened from the second.
        std::filesystem::create_directories(root + "/fake");
        std::filesystem::create_directories(root + "/var/log");
        // The recorder takes the starter's file name, so a start of the settings program ends up
        // as a line of arguments that starter_runs can read.
        std::filesystem::copy_file(ARGV_RECORDER, install + "/QelOndurixStarter");
        // copy_file creates no directories and refuses to overwrite, so usr/bin must be there by
        // now and must not yet hold a file named open.
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
    }

    // Runs in the window process, before any window.
    static void window_process_setup()
    {
        // Static because installTranslator keeps only the pointer. A local translator would be
        // destroyed at the end of this method while Qt went on asking it for texts.
        static overview_marks translator;
        QCoreApplication::installTranslator(&translator);
        // The common starting point of all bodies: no computers tab, no maximize button.
        // grids_body turns these two off again afterwards to get the account pane.
        set_overview_flag("2017-11-17 remove my computers tab in overview", true);
        set_overview_flag("2017-12-04 remove maximize button", true);
        set_overview_flag("2018-08-12 add customization for mail template for file access invitation", true);
    }

    // Writes one value at system level and in file form, which makes it visible to the window
    // process when the test itself wrote it.
    static void sys(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    }
    // A grid entry of the store; system entries are listed.
    static void grid(xstd::StorageLocation location, const std::string &conf, const string_map &settings)
    {
        // Each setting becomes an entry of its own below the grid's name, for example
        // "Grid\beta\grid_id".
        for (const auto &[name, value] : settings)
            xstd::set_config_string_ex(location, "Grid\\" + conf + "\\" + name, value, xstd::file);
        // Goes to the system level even when the settings above went to the user level, so the
        // grids alpha and beta have entries in both places.
        sys("Grid\\" + conf + "\\listed", "1");
    }
    // A granted grid with its access entries and the stored client records.
    static void granted_grid(const std::string &conf, const std::string &id, const std::set<std::string> &entries,
                             const std::vector<string_map> &records)
    {
        // Access entries and client records are stored as serialized packets, each in one string.
        // The two are independent: an entry may lack a record, which is how the "N/A" row in
        // table_body comes about.
        std::string access;
        mirn_packet<std::set<std::string>>::push(access, entries);
        std::string list;
        mirn_packet<std::vector<string_map>>::push(list, records);
        // The address is derived from the grid's name, so "one" gets "one.example".
        grid(xstd::system, conf,
             {{"grid_id", id}, {"Qel Ondurix::address", conf + ".example"}, {"Qel Ondurix::access", access},
              {"Qel Ondurix::connections", list}});
    }
    // Stores a share field by field below "fs_" and its id. A field left out of the map does not
    // exist in the store at all, which differs from an empty one; the tests use this for shares
    // without a root or permission.
    static void share(const std::string &id, const string_map &fields)
    {
        for (const auto &[name, value] : fields)
            sys("Qel Ondurix\\fs_" + id + "\\" + name, value);
    }

    // The starter's recorded runs, one argument vector per run.
    std::vector<std::vector<std::string>> starter_runs() const
    {
        // Before the first run there is no file. The stream then fails to open, the loop is
        // skipped and the result is empty, so callers can poll this method right after a click.
        std::vector<std::vector<std::string>> runs;
        std::ifstream in(root + "/fake/argv_recorder.args");
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> args;
            size_t at = 0;
            // Cuts at each tab; the step to the character after the tab happens only once the
            // piece is stored. For "a<tab>b" the loop stores "a" and the line below stores "b".
            // Two tabs in a row give an empty argument, so none is lost.
            for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
                args.push_back(line.substr(at, tab - at));
            args.push_back(line.substr(at));
            runs.push_back(args);
        }
        return runs;
    }
    // The argument vector a run of the settings program must have, in the form starter_runs
    // returns it: the program's path, the language, then the words for the task. With "share_edit"
    // and "folder" that makes four arguments.
    std::vector<std::string> settings_run(const std::vector<std::string> &words) const
    {
        std::vector<std::string> args = {install + "/QelOndurix", "lang=en"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }
    // What the default handler was asked to open, once it was.
    std::string opened() const
    {
        const std::string path = root + "/var/log/open.args";
        // The handler is a separate process, so its file shows up some time after the click.
        window_wait([&] { return std::filesystem::exists(path); });
        const std::string text = read(path);
        // Removing the record makes the next call wait for a new one. If it stayed, window_body
        // would read the first page's topic again on every later page.
        std::filesystem::remove(path);
        return text;
    }

    static std::unique_ptr<qel_jox::OverView> shown_window()
    {
        auto window = std::make_unique<qel_jox::OverView>(nullptr, nullptr);
        window->show();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return the window. The caller owns the window, and it closes when the pointer goes out
        // of scope.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }
    // Column 1 and 2 texts of every row ("" for none), "-" for a separator.
    static std::vector<std::pair<std::string, std::string>> rows(QTableWidgetFixed *table)
    {
        // Flattens the table into text pairs so that a whole table can be compared at once. A cell
        // widget in column 1 marks a separator. Action icons are cell widgets too, but sit in
        // column 2, so their rows keep the text of column 1 and have "" for the second.
        std::vector<std::pair<std::string, std::string>> out;
        for (int r = 0; r < table->rowCount(); ++r) {
            if (table->cellWidget(r, 1)) {
                out.emplace_back("-", "");
                continue;
            }
            const auto text = [&](int c) {
                // A cell that was never filled has no item, so the pointer is checked before its
                // text is read.
                QTableWidgetItem *item = table->item(r, c);
                return item ? item->text().toStdString() : std::string();
            };
            out.emplace_back(text(1), text(2));
        }
        return out;
    }
    // Finds the topmost match, which matters for repeated texts: "File Sharing" is both a status
    // row and a section title, and "Add" occurs in two sections. The result is null when nothing
    // matches, and a rebuild of the table may invalidate it.
    static QTableWidgetItem *item_with_text(QTableWidgetFixed *table, const QString &text, int column)
    {
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, column) && table->item(r, column)->text() == text)
                return table->item(r, column);
        return nullptr;
    }
    static void click_item(QTableWidgetFixed *table, QTableWidgetItem *item)
    {
        ASSERT_NE(item, nullptr);
        // Sends a real mouse click, so the whole path from the event to the window's slot is
        // covered. The viewport is the target because it receives the table's mouse events, and
        // visualItemRect gives its coordinates relative to that viewport.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualItemRect(item).center());
    }

    // The bodies run through RUN_WITH_WINDOWS and each begins with window_process_setup, so
    // translator and flags are in place before the first widget exists.
    void form_body();
    void window_body();
    void grids_body();
    void watch_body();
    void table_body();
    void reader_body();
    void clicks_body();
    void menus_body();
};

// ---- the form

void Overview::form_body()
{
    window_process_setup();
    // A dialog that already has a name must keep it through setupUi; the unnamed dialog further
    // down must get "overview".
    QDialog named;
    named.setObjectName("mine");
    Ui_overview kept;
    kept.setupUi(&named);
    EXPECT_EQ(named.objectName(), "mine");

    QDialog dialog;
    Ui_overview ui;
    ui.setupUi(&dialog);
    EXPECT_EQ(dialog.objectName(), "overview");
    EXPECT_EQ(dialog.minimumSize(), QSize(560, 520));
    EXPECT_EQ(dialog.windowTitle(), "Qel Ondurix Overview");
    EXPECT_EQ(dialog.styleSheet(), QString(Ui_overview::style_sheet));

    // The array order is also the expected order of the stacked pages, since the loop compares
    // entry i with page i.
    const struct {
        QWidget *page;
        const char *name, *sel, *sel_next, *help; // null: no such property
    } pages[] = {
        {ui.sel_computers_widget_login, "sel_computers_widget_login", "computers", "overview", "login"},
        {ui.sel_computers_widget_wait, "sel_computers_widget_wait", "computers", "desktop", "connecting"},
        {ui.sel_computers_widget_list, "sel_computers_widget_list", "computers", "desktop", "computers"},
        {ui.page, "page", nullptr, nullptr, nullptr},
        {ui.sel_overview_widget, "sel_overview_widget", "overview", nullptr, "info"},
    };
    // Stops here on a wrong count, so that the loop does not look up pages that do not exist.
    ASSERT_EQ(ui.widget_selector->count(), 5);
    for (int i = 0; i < 5; ++i) {
        const auto &p = pages[i];
        EXPECT_EQ(ui.widget_selector->widget(i), p.page) << p.name;
        EXPECT_EQ(p.page->objectName(), p.name);
        // QObject::property returns an invalid QVariant for a name that was never set, which is
        // how the null entries tell "absent" from "empty".
        const auto property = [&](const char *name) { return p.page->property(name); };
        const std::pair<const char *, const char *> expected[] = {{"sel", p.sel}, {"sel_next", p.sel_next},
                                                                  {"help", p.help}};
        for (const auto &[name, value] : expected) {
            if (value)
                EXPECT_EQ(property(name), QVariant(QString(value))) << p.name << " " << name;
            else
                EXPECT_FALSE(property(name).isValid()) << p.name << " " << name;
        }
    }
    // setupUi itself must leave the first page current. Which page a user sees first is decided
    // later by the window, as window_body and grids_body check.
    EXPECT_EQ(ui.widget_selector->currentWidget(), ui.sel_computers_widget_login);

    const struct {
        QWidget *widget;
        const char *property;
    } styled[] = {{ui.sel_computers, "btnSel"},   {ui.sel_overview, "btnSel"},   {ui.login, "btnGreen"},
                  {ui.addThisComputer, "btnGreen"}, {ui.sendInvitation, "btnGray"}, {ui.pushButton, "topMenu"},
                  {ui.pushButton_2, "topButton"}, {ui.pt1, "topButton"},         {ui.comps_search, "searchField"},
                  {ui.widget_selector, "backpane"}};
    for (const auto &s : styled)
        EXPECT_EQ(s.widget->property(s.property), QVariant(QString("true"))) << s.property;

    const struct {
        QTableWidgetFixed *table;
        int columns;
        std::vector<std::string> headers;
        Qt::ScrollBarPolicy horizontal;
    } tables[] = {
        {ui.connect_computers, 7, {"", "My Computers", "Address", "Status", "Tags", "Action", ""}, Qt::ScrollBarAsNeeded},
        {ui.ov_overview, 4, {"-", "1", "2", "-"}, Qt::ScrollBarAlwaysOff},
    };
    for (const auto &t : tables) {
        // Guards the header loop, which dereferences the header item of each expected column.
        ASSERT_EQ(t.table->columnCount(), t.columns);
        for (int c = 0; c < t.columns; ++c)
            EXPECT_EQ(t.table->horizontalHeaderItem(c)->text().toStdString(), t.headers[size_t(c)]);
        EXPECT_EQ(t.table->selectionMode(), QAbstractItemView::NoSelection);
        EXPECT_EQ(t.table->editTriggers(), QAbstractItemView::NoEditTriggers);
        EXPECT_TRUE(t.table->alternatingRowColors());
        EXPECT_FALSE(t.table->showGrid());
        EXPECT_FALSE(t.table->verticalHeader()->isVisible());
        // The dialog has not been shown, so isVisible would be false whatever the form says.
        // isVisibleTo asks whether the header would show if the table did.
        EXPECT_TRUE(t.table->horizontalHeader()->isVisibleTo(t.table));
        EXPECT_EQ(t.table->horizontalScrollBarPolicy(), t.horizontal);
    }

    // The tab order, and Return in either login field clicks "Log in".
    QWidget *const order[] = {ui.sel_computers, ui.sel_overview,      ui.server,         ui.username,
                              ui.password,      ui.remember,          ui.login,          ui.comps_search,
                              ui.connect_computers, ui.addThisComputer, ui.sendInvitation, ui.pushButton,
                              ui.pushButton_2,  ui.ov_overview};
    // Between two of them the chain may pass through their inner widgets.
    const std::set<QWidget *> in_order(std::begin(order), std::end(order));
    // Checks neighbouring pairs, so the last widget serves only as an expected successor; where
    // focus goes after it is not tested.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        QWidget *next = order[i]->nextInFocusChain();
        // The focus chain is a ring. Widgets outside the list are skipped, and coming back to the
        // starting widget ends the walk, so a listed widget missing from the chain cannot make the
        // loop run forever.
        while (next != order[i] && !in_order.count(next))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
    }
    EXPECT_TRUE(ui.login->isDefault());
    EXPECT_EQ(ui.label_2->buddy(), ui.username);

    dialog.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The keys are sent to a shown and active dialog, because a field can only hold the keyboard
    // focus while its window is active.
    QSignalSpy clicks(ui.login, &QPushButton::clicked);
    // Once per key, though "Log in" is the default button too.
    dialog.activateWindow();
    // activateWindow is a request to the window system; setActiveWindow makes the dialog active
    // inside Qt as well.
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(window_wait([&] { return dialog.isActiveWindow(); }));
    for (QLineEdit *field : {ui.username, ui.password}) {
        field->setFocus();
        ASSERT_TRUE(window_wait([&] { return field->hasFocus(); }));
        // Starts the count anew for each field. The expected 1 would be 2 if both the field's own
        // Return handling and the dialog's default button clicked "Log in".
        clicks.clear();
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(clicks.count(), 1) << field->objectName().toStdString();
    }
    EXPECT_TRUE(window_screenshot(&dialog, "overview_form_login"));
}

TEST_F(Overview, FormNamesPagesTablesAndTabOrder) { RUN_WITH_WINDOWS([this] { form_body(); }); }

// ---- the window: pages, focus, help, flags

void Overview::window_body()
{
    window_process_setup();
    auto window = shown_window();
    qel_jox::OverView &w = *window;
    // The account pane is off: the overview page, without server choice.
    EXPECT_FALSE(w.ui.sel_computers->isVisible());
    EXPECT_EQ(w.ui.widget_selector->currentWidget(), w.ui.sel_overview_widget);
    EXPECT_TRUE(w.ui.sel_overview->isChecked());
    EXPECT_EQ(w.current_widget(), "overview");
    EXPECT_FALSE(w.ui.server->isVisibleTo(&w));
    EXPECT_FALSE(w.ui.label_server->isVisibleTo(&w));
    EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
    // Column 2 holds the values, links and history times. at() throws when no width was set for
    // the column, so a missing entry fails here too.
    EXPECT_EQ(w.ui.ov_overview->column_widths.at(2), 120);
    EXPECT_FALSE(w.ui.ov_overview->horizontalHeader()->isVisibleTo(w.ui.ov_overview));
    // No grid configured: nothing was written under "Grid".
    EXPECT_FALSE(std::filesystem::exists(xstd::get_config_dir_ex(xstd::user, "Grid")));
    EXPECT_FALSE(w.ui.forgot_password->isVisibleTo(&w)) << "no custom texts";

    // The help icon appears a moment later, as the help image.
    EXPECT_TRUE(window_wait([&] { return w.ui.help_1->isVisible(); }));
    // Type 3 is what a help icon has. table_body checks that the table's own action icons keep
    // type 0 when the help icons appear.
    EXPECT_EQ(w.ui.help_1->type(), 3);
    EXPECT_TRUE(window_screenshot(&w, "overview_window_overview"));

    // Help topics, Ctrl+Tab and focus on each page.
    const struct {
        // The topic is "overview-" followed by the page's "help" property from the form, so
        // "login" gives "overview-login". The last member is the page that next_tab must lead to
        // from this one.
        QWidget *page;
        const char *topic;
        QWidget *after_tab;
    } pages[] = {
        {w.ui.sel_computers_widget_login, "overview-login", w.ui.sel_overview_widget},
        {w.ui.sel_computers_widget_wait, "overview-connecting", w.ui.sel_computers_widget_login},
        {w.ui.sel_computers_widget_list, "overview-computers", w.ui.sel_computers_widget_login},
        {w.ui.sel_overview_widget, "overview-info", w.ui.sel_computers_widget_login},
    };
    for (const auto &p : pages) {
        const std::string name = p.page->objectName().toStdString();
        // Set explicitly in each round, because next_tab at the end of the previous round moved to
        // another page.
        w.set_pane(p.page);
        ASSERT_EQ(w.ui.widget_selector->currentWidget(), p.page) << name;
        EXPECT_EQ(w.ui.sel_computers->isChecked(), p.page != w.ui.sel_overview_widget) << name;
        // Showing a page marks it as started. Other tests reset or inspect this mark to tell a
        // first showing from a repeated one.
        EXPECT_EQ(p.page->property("started"), QVariant(true)) << name;
        QTest::mouseClick(w.ui.help_1, Qt::LeftButton);
        const std::string open = opened();
        // The ampersand on both sides makes this an exact match of the parameter; a longer topic
        // that merely starts with the same words would not pass.
        EXPECT_NE(open.find(std::string("&topic=") + p.topic + "&"), std::string::npos) << name << ": " << open;
        w.next_tab();
        EXPECT_EQ(w.ui.widget_selector->currentWidget(), p.after_tab) << name;
    }

    // The login page's focus: the password once a user name is there.
    w.set_pane(w.ui.sel_overview_widget);
    w.ui.username->setText("ann");
    // The loop above has already shown the login page and so marked it started. Clearing the mark
    // makes the next set_pane treat the page as new, now with a user name in place.
    w.ui.sel_computers_widget_login->setProperty("started", false);
    w.activateWindow();
    // hasFocus is true only in the active window, so the window has to be active before either
    // focus check.
    QApplication::setActiveWindow(&w);
    EXPECT_TRUE(window_wait([&] { return w.isActiveWindow(); }));
    w.set_pane(w.ui.sel_computers_widget_login);
    EXPECT_TRUE(window_wait([&] { return w.ui.password->hasFocus(); }));
    // The list page was started in the loop and its mark is not reset, yet its search field must
    // get the focus.
    w.set_pane(w.ui.sel_computers_widget_list);
    EXPECT_TRUE(window_wait([&] { return w.ui.comps_search->hasFocus(); }));
    EXPECT_TRUE(window_screenshot(&w, "overview_window_list_page"));
}

TEST_F(Overview, PagesHelpTopicsNextTabAndFocus) { RUN_WITH_WINDOWS([this] { window_body(); }); }

// ---- grids and the stored login

void Overview::grids_body()
{
    window_process_setup();
    // Has to come after window_process_setup, which turns both flags on, and before the window is
    // built.
    set_overview_flag("2017-11-17 remove my computers tab in overview", false);
    set_overview_flag("2017-12-04 remove maximize button", false);
    // The temporary QSettings object is destroyed at the end of the statement, which writes the
    // value out before the window looks for the saved grid. "beta" is chosen because it is not the
    // first entry, so a default choice would not pass.
    QSettings(QCoreApplication::organizationName(), QtUtils::applicationName()).setValue("overview#grid", "beta");
    {
        // The inner block destroys this window before the saved grid is changed and a second
        // window is built.
        auto window = shown_window();
        qel_jox::OverView &w = *window;
        EXPECT_TRUE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
        ASSERT_EQ(w.ui.server->count(), 2);
        EXPECT_TRUE(w.ui.server->isVisible());
        EXPECT_EQ(w.ui.server->currentText(), "beta") << "the saved grid is current";
        // The account pane: the login page with the stored user name only.
        EXPECT_TRUE(w.ui.sel_computers->isVisible());
        EXPECT_EQ(w.ui.widget_selector->currentWidget(), w.ui.sel_computers_widget_login);
        // "bob" is stored only under the grid beta, so this also shows that the login data came
        // from the current grid.
        EXPECT_EQ(w.ui.username->text(), "bob");
        EXPECT_TRUE(w.ui.password->text().isEmpty());
        EXPECT_FALSE(w.ui.remember->isChecked());
        EXPECT_EQ(w.comp_list, nullptr);
        EXPECT_TRUE(window_screenshot(&w, "overview_window_login"));

        // The address is stored; the switch and the options live in memory.
        const std::string key = "Grid\\beta";
        EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key + "\\Qel Ondurix::address"), "beta.example");
        // Starts as file so that the expected memory can only come from the call, which reports
        // through this argument where it found the value.
        xstd::StorageType where = xstd::file;
        EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key + "\\Qel Ondurix::enabled", &where), "true");
        EXPECT_EQ(where, xstd::memory);
        EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key + "\\Qel Ondurix::connect_options", &where), "opts-b");
        EXPECT_EQ(where, xstd::memory);
        // Looks for the entry on disk as well: a value held in memory must leave no file behind.
        EXPECT_FALSE(std::filesystem::exists(xstd::get_config_dir_ex(xstd::user, key + "\\Qel Ondurix::enabled")));

        // Index 0 is alpha. After init_conf the choice must be saved, so that the next window
        // would start with it, and the grid's address must be readable at user level.
        w.ui.server->setCurrentIndex(0);
        w.init_conf();
        EXPECT_EQ(QSettings(QCoreApplication::organizationName(), QtUtils::applicationName())
                      .value("overview#grid")
                      .toString(),
                  "alpha");
        EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Grid\\alpha\\Qel Ondurix::address"), "alpha.example");
    }
    // A saved grid that is gone leaves the first one current.
    QSettings(QCoreApplication::organizationName(), QtUtils::applicationName()).setValue("overview#grid", "gone");
    // The saved name "gone" matches neither grid, so the choice falls to index 0.
    auto window = shown_window();
    EXPECT_EQ(window->ui.server->currentText(), "alpha");
}

TEST_F(Overview, GridChoiceStoredLoginAndAccountPane)
{
    grid(xstd::user, "alpha", {{"grid_id", "GA"}, {"Qel Ondurix::address", "alpha.example"}});
    // Only beta has connect options and a user name. Finding "opts-b" or "bob" in the window
    // therefore proves that beta was read and not alpha.
    grid(xstd::user, "beta",
         {{"grid_id", "GB"}, {"Qel Ondurix::address", "beta.example"}, {"Qel Ondurix::connect_options", "opts-b"},
          {"Users\\overview\\username", "bob"}});
    RUN_WITH_WINDOWS([this] { grids_body(); });
}

// ---- the status folder watch and the refresh throttle

void Overview::watch_body()
{
    window_process_setup();
    auto window = shown_window();
    qel_jox::OverView &w = *window;
    QTableWidgetFixed *table = w.ui.ov_overview;
    // Looks the row up again on each call, because a rebuild may replace the items and a kept
    // pointer could dangle. Without the row it returns "", which equals neither "enabled" nor
    // "disabled".
    const auto remote_access = [&] {
        QTableWidgetItem *label = item_with_text(table, "Remote Access", 1);
        return label ? table->item(label->row(), 2)->text().toStdString() : std::string();
    };
    EXPECT_EQ(remote_access(), "enabled");

    // The service replaces a marker: temporary name, then rename.
    sys("Qel Ondurix\\enabled", "false");
    const std::string status = root + "/Library/QelRuntime/status/";
    write(status + "overview.tmp", "1");
    // The rename stays within one directory, so the final name appears in a single step with its
    // content already there.
    std::filesystem::rename(status + "overview.tmp", status + "overview");
    EXPECT_TRUE(window_wait([&] { return remote_access() == "disabled"; }, 10000));

    // A change while another page is shown rebuilds and marks the overview
    // page not started, so showing it rebuilds once more.
    w.set_pane(w.ui.sel_computers_widget_login);
    sys("Qel Ondurix\\enabled", "true");
    std::filesystem::remove(status + "overview");
    // Both conditions must hold together: the table was rebuilt although its page was hidden, and
    // the page lost its started mark. The mark is what the next step relies on.
    EXPECT_TRUE(window_wait(
        [&] { return w.ui.sel_overview_widget->property("started") == QVariant(false) && remote_access() == "enabled"; },
        10000));
    // Nothing in the status folder changes this time, so the new value can reach the table only
    // through the rebuild that set_pane makes.
    sys("Qel Ondurix\\enabled", "false");
    w.set_pane(w.ui.sel_overview_widget);
    // Checked without waiting: the rebuild happens inside set_pane.
    EXPECT_EQ(remote_access(), "disabled");

    // The constructor's own retranslation asked for no refresh: the throttle
    // is idle, so the first trigger starts its timer; every later
    // retranslation triggers it, and the timer's end refreshes the table.
    std::vector<int> delays;
    std::vector<std::function<void()>> due;
    // Replaces the throttle's timer with one that only records the delay and the callback. The
    // test then decides when a timer ends, and no real second has to pass.
    w.refresh_signal->setTimerStart([&](int ms, std::function<void()> fn) {
        delays.push_back(ms);
        due.push_back(std::move(fn));
    });
    w.retranslateUi();
    // One trigger on an idle throttle gives one timer. An extra entry here would mean that a
    // refresh had been asked for too often.
    ASSERT_EQ(delays, std::vector<int>{1000});
    w.retranslateUi();
    EXPECT_EQ(delays.size(), 1u) << "a burst starts one timer";
    // Stored between the triggers and the end of the timer, so the table can show "enabled" only
    // if it is read when the throttle fires, not when it was triggered.
    sys("Qel Ondurix\\enabled", "true");
    // Ends the recorded timer by hand. The recorded delays go from 1000 to 1000 and 0: the second
    // entry is the emission itself, which again goes through the timer function.
    due.front()();
    ASSERT_EQ(delays, (std::vector<int>{1000, 0})) << "the timer's end emits at once";
    // Runs the entry with delay 0. Only this one delivers the signal and refreshes the table.
    due.back()();
    EXPECT_EQ(remote_access(), "enabled");
}

TEST_F(Overview, StatusFolderChangesAndRetranslationRefresh) { RUN_WITH_WINDOWS([this] { watch_body(); }); }

// ---- the table's rows

void Overview::table_body()
{
    window_process_setup();
    using qel_jox::OverView;
    // create_item and add_row.
    const struct {
        int max_length;
        const char *shown, *tip;
    } items[] = {{5, "abcde...", "abcdefgh"}, {-1, "abcdefgh", ""}, {8, "abcdefgh", ""}};
    // With limit 5 the text is cut to "abcde", gets three dots, and the full text moves to the
    // tool tip. A limit of -1 cuts nothing, and neither does 8, the exact length of the text; in
    // both cases the tool tip stays empty.
    for (const auto &c : items) {
        // The item is never put into a table, which would take ownership, so the pointer has to
        // delete it.
        std::unique_ptr<QTableWidgetItem> item(OverView::create_item("abcdefgh", 3, true, c.max_length));
        EXPECT_EQ(item->text(), c.shown) << c.max_length;
        EXPECT_EQ(item->toolTip(), c.tip) << c.max_length;
        EXPECT_EQ(item->flags(), Qt::NoItemFlags);
        EXPECT_EQ(item->foreground().color(), QColor(43, 171, 226));
        EXPECT_EQ(item->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    }
    QTableWidgetFixed scratch;
    scratch.setColumnCount(4);
    // add_row returns the index of the row it appended, starting at 0 in an empty table.
    EXPECT_EQ(OverView::add_row(&scratch), 0);
    EXPECT_EQ(OverView::add_row(&scratch), 1);
    // The outer columns are filled with inert items by add_row itself. Column 1 stays empty until
    // the caller sets it.
    for (int c : {0, 3})
        ASSERT_NE(scratch.item(1, c), nullptr);
    EXPECT_EQ(scratch.item(1, 1), nullptr);
    EXPECT_EQ(scratch.item(1, 3)->flags(), Qt::NoItemFlags);

    auto window = shown_window();
    QTableWidgetFixed *table = window->ui.ov_overview;
    // The history rows arrive from the reader.
    ASSERT_TRUE(window_wait([&] { return window->history_result && !window->history_reading; }));
    // Reads the same sessions file directly, so the expected texts come from the same formatting
    // code and the test checks selection, order and placement.
    qel_jox::history expected;
    expected.read_history("overview");
    // The loop below uses indexes 24 down to 15, so fewer sessions would read past the end.
    ASSERT_EQ(expected.session_ids.size(), 25u);
    std::vector<std::pair<std::string, std::string>> history_rows;
    // Ten of the 25 sessions, counted from the end of the list: s24 comes first and s15 last.
    for (int i = 24; i >= 15; --i) {
        const std::string &id = expected.session_ids[size_t(i)];
        // The time is formatted here at run time, since its text depends on the locale and time
        // zone the test runs in.
        history_rows.emplace_back(
            expected.get_text("overview", id, -1).toStdString(),
            QLocale().toString(QDateTime::fromSecsSinceEpoch(expected.sessions.at(id).time(0)), QLocale::ShortFormat)
                .toStdString());
    }
    // The whole table from top to bottom. "anon" reads as public, "pwd" as private with password,
    // "grant" as private; permission "full" gives read/write and a missing one gives read. A user
    // without a full name is shown by user name, an entry without a record as "N/A". The share
    // without a root and the one with an empty id have no row.
    std::vector<std::pair<std::string, std::string>> want = {
        {"", ""},
        {"Computer Status", "Change"},
        {"Remote Access", "enabled"},
        {"Desktop Sharing", "enabled"},
        {"File Sharing", "disabled"},
        {"-", ""},
        {"Remote Users", "Add"},
        {"Ann Full (ann at one)", ""},
        {"N/A (at one)", ""},
        {"carl (at two)", ""},
        {"-", ""},
        {"File Sharing", "Add"},
        {"Hard disk drives: disk list (private: read)", ""},
        {"Public folder: " + root + "/pub/ (public: read/write)", ""},
        {"docs folder (private with password: read)", ""},
        {"-", ""},
        {"Access History", "Show"},
    };
    want.insert(want.end(), history_rows.begin(), history_rows.end());
    want.emplace_back("", "");
    EXPECT_EQ(rows(table), want);
    // The closing row is one cell from column 1 to the last column, 3.
    EXPECT_EQ(table->columnSpan(int(want.size()) - 1, 1), 3);
    EXPECT_EQ(history_rows.front().first, expected.get_text("overview", "s24", -1).toStdString()) << "newest first";

    // Links, remote-user tool tips and action icons.
    QTableWidgetItem *change = item_with_text(table, "Change", 2);
    ASSERT_NE(change, nullptr);
    // The link carries the word handed to the settings program; clicks_body sees the same
    // "change_overview" in the recorded arguments.
    EXPECT_EQ(change->data(Qt::UserRole), QVariant(QString("change_overview")));
    EXPECT_TRUE(qvariant_cast<QFont>(change->data(Qt::FontRole)).underline());
    EXPECT_EQ(change->foreground().color(), QColor(43, 171, 226));
    QTableWidgetItem *ann = item_with_text(table, "Ann Full (ann at one)", 1);
    ASSERT_NE(ann, nullptr);
    // The remote side's values are escaped; the pattern stays markup.
    EXPECT_EQ(ann->toolTip().toStdString(),
              "d=&lt;b&gt;desk&lt;/b&gt; &amp; co<br/>t=never<br/>a=&lt;i&gt;10.0.0.1&lt;/i&gt;");
    QTableWidgetItem *nobody = item_with_text(table, "N/A (at one)", 1);
    ASSERT_NE(nobody, nullptr);
    // An entry without a record leaves the description empty but shows "N/A" for the address. The
    // time reads "never" here as well as for Ann, whose record has no time either.
    EXPECT_EQ(nobody->toolTip().toStdString(), "d=<br/>t=never<br/>a=N/A");
    QWidget *icon = table->cellWidget(ann->row(), 2);
    ASSERT_NE(icon, nullptr);
    // The icon carries its target as a hex-coded packet of two strings. pop takes from the front,
    // so the strings must be read in the order they were written: first the access entry, then the
    // grid's name. The grid is needed because entries of several grids share this table.
    std::string packet = icon->property("connection").toString().toStdString();
    xstd::dehexcode(packet);
    std::string entry, grid_name;
    mirn_packet<std::string>::pop(packet, entry);
    mirn_packet<std::string>::pop(packet, grid_name);
    EXPECT_EQ(entry, "cl-ann");
    EXPECT_EQ(grid_name, "one");
    QWidget *share_icon = table->cellWidget(item_with_text(table, "docs folder (private with password: read)", 1)->row(), 2);
    ASSERT_NE(share_icon, nullptr);
    // A share needs no packet; its plain id is enough to name it.
    EXPECT_EQ(share_icon->property("share"), QVariant(QString("docs")));
    // Once the help icons show, the action icons still show their own image.
    ASSERT_TRUE(window_wait([&] { return window->ui.help_1->isVisible(); }));
    for (QWidget *i : {icon, share_icon})
        EXPECT_EQ(static_cast<QLabelEx *>(i)->type(), 0);
    EXPECT_TRUE(window_screenshot(window.get(), "overview_window_table"));

    // Remote access off: every switch reads disabled.
    sys("Qel Ondurix\\enabled", "false");
    // Called directly, so the check does not depend on the folder watch or the throttle.
    window->refresh_overview();
    // Only "enabled" was changed in the store. Desktop Sharing has to follow it, since it cannot
    // work while remote access is off.
    for (const char *label : {"Remote Access", "Desktop Sharing"})
        EXPECT_EQ(table->item(item_with_text(table, label, 1)->row(), 2)->text(), "disabled") << label;
    // The last history stays shown at once while a new read runs.
    EXPECT_EQ(rows(table).size(), want.size());
}

TEST_F(Overview, TableRowsInOrderWithEscapedToolTipsAndLastTenSessions)
{
    // Makes one of the three status rows differ from the others, so a mixed-up row would show.
    sys("Qel Ondurix\\file_sharing", "false");
    // Grid "one": two entries, one record with markup-like values and one
    // entry without any record; grid "two": a user without full name.
    granted_grid("one", "G1", {"cl-ann", "cl-none"},
                 {{{"co_id", "cl-ann"}, {"user", "ann"}, {"fullname", "Ann Full"},
                   {"description", "<b>desk</b> & co"}, {"addr", "<i>10.0.0.1</i>"}}});
    granted_grid("two", "G2", {"cl-carl"}, {{{"co_id", "cl-carl"}, {"user", "carl"}}});
    std::filesystem::create_directories(root + "/docs");
    std::filesystem::create_directories(root + "/pub");
    share("docs", {{"type", "0"}, {"root", root + "/docs"}, {"desc", "docs folder"}, {"auth", "pwd"}});
    share("pub", {{"type", "2"}, {"root", root + "/pub"}, {"permission", "full"}, {"auth", "anon"}});
    share("disks", {{"type", "3"}, {"desc", "disk list"}, {"auth", "grant"}});
    // A folder share with a type but neither root nor description; the expected table has no row
    // for it.
    share("broken", {{"type", "0"}});
    // The id is empty here, so the key ends in "fs_" alone. It must not turn into a share without
    // a name.
    sys("Qel Ondurix\\fs_\\type", "0");
    std::string sessions;
    // The day is 10 + i % 20, so s19 falls on the 29th while s20 starts again on the 10th. Times
    // and positions thus disagree, and the expected order shows that the list goes by position in
    // the file: s24, dated the 14th, comes first.
    for (int i = 0; i < 25; ++i)
        sessions += overview_event({{"session", "s" + std::to_string(i)}, {"id", "connect"}, {"status", "ok"},
                                    {"username", "op" + std::to_string(i)},
                                    {"time", "2026-11-" + std::to_string(10 + i % 20) + " 10:00:00 +00:00"}});
    write(install + "/sessions.xml", sessions);
    RUN_WITH_WINDOWS([this] { table_body(); });
}

// ---- the history reader

void Overview::reader_body()
{
    window_process_setup();
    mirn_test::log_capture log;
    // Counts the finished reads since the capture began. The count is a running total, so the
    // checks expect 1 and then 2.
    const auto reads = [&] {
        size_t n = 0;
        for (const std::string &line : log.taken())
            n += line.find("read_sessions: done reading history") != std::string::npos;
        return n;
    };
    // Not shown yet, so no event has run: the reader's result cannot have
    // arrived. The first showing of the page started it; rebuilds while it
    // runs start none.
    auto window = std::make_unique<qel_jox::OverView>(nullptr, nullptr);
    ASSERT_TRUE(window->history_reading);
    // Two rebuilds while the reader is busy. They would start two more readers if history_reading
    // did not hold them back.
    window->refresh_overview();
    window->refresh_overview();
    ASSERT_TRUE(window_wait([&] { return !window->history_reading; }));
    // Three causes, the constructor and two rebuilds, but one read.
    EXPECT_EQ(reads(), 1u);
    ASSERT_NE(window->history_result, nullptr);
    EXPECT_EQ(window->history_result->session_ids, std::vector<std::string>{"only"});
    // Once it delivered, the next rebuild reads again.
    window->refresh_overview();
    // Set again as soon as refresh_overview returns, with no event processed in between. The
    // reader is started by the rebuild itself.
    EXPECT_TRUE(window->history_reading);
    ASSERT_TRUE(window_wait([&] { return !window->history_reading; }));
    EXPECT_EQ(reads(), 2u);
}

TEST_F(Overview, OneHistoryReaderAtATime)
{
    write(install + "/sessions.xml", overview_event({{"session", "only"}, {"id", "connect"}, {"status", "ok"}}));
    RUN_WITH_WINDOWS([this] { reader_body(); });
}

// ---- clicks into the settings program

void Overview::clicks_body()
{
    window_process_setup();
    auto window = shown_window();
    QTableWidgetFixed *table = window->ui.ov_overview;
    // The arriving history changes the table's rows. Waiting for it keeps the items looked up
    // below from being replaced before they are clicked.
    ASSERT_TRUE(window_wait([&] { return !window->history_reading; }));
    struct click {
        const char *text;
        int column;
        std::vector<std::string> words; // empty: no run
    };
    // Links alternate with a label and a value that must do nothing. No wait follows those; a run
    // they started by mistake would raise the count and break one of the later comparisons.
    const click clicks[] = {
        {"Change", 2, {"change_overview"}},
        {"Remote Access", 1, {}},
        {"enabled", 2, {}},
        {"Show", 2, {"show_history"}},
    };
    size_t expected_runs = 0;
    for (const auto &c : clicks) {
        click_item(table, item_with_text(table, c.text, c.column));
        if (!c.words.empty()) {
            ++expected_runs;
            // The starter is a separate process, so its record appears later. Waiting for the
            // exact count also keeps the next click from overtaking it.
            ASSERT_TRUE(window_wait([&] { return starter_runs().size() == expected_runs; })) << c.text;
            EXPECT_EQ(starter_runs().back(), settings_run(c.words)) << c.text;
        }
    }
    // Both "Add" links: the users' first, then the shares'.
    std::vector<QTableWidgetItem *> adds;
    // Collects both by position, as item_with_text would return the upper one twice.
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 2) && table->item(r, 2)->text() == "Add")
            adds.push_back(table->item(r, 2));
    ASSERT_EQ(adds.size(), 2u);
    // Each program records itself once it runs, so the second starts only
    // after the first is on record.
    window->on_ov_overview_itemDoubleClicked(adds[0]);
    ASSERT_TRUE(window_wait([&] { return starter_runs().size() == expected_runs + 1; }));
    click_item(table, adds[1]);
    ASSERT_TRUE(window_wait([&] { return starter_runs().size() == expected_runs + 2; }));
    const auto runs = starter_runs();
    EXPECT_EQ(runs[expected_runs], settings_run({"grant_desktop"}));
    EXPECT_EQ(runs[expected_runs + 1], settings_run({"grant_file"}));
    // Four runs in total: "Change" and "Show" from the loop, then the two "Add" links.
    EXPECT_EQ(runs.size(), expected_runs + 2) << "values and labels start nothing";
}

TEST_F(Overview, LinkClicksStartTheSettingsProgram) { RUN_WITH_WINDOWS([this] { clicks_body(); }); }

// ---- the share and connection menus

class overview_url_catcher : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> urls;
public slots:
    // Has to be a slot with this signature, because QDesktopServices finds it by the name given to
    // setUrlHandler. That is also why the class needs Q_OBJECT and the moc include at the end.
    void open(const QUrl &url) { urls.push_back(url.toString().toStdString()); }
};

void Overview::menus_body()
{
    window_process_setup();
    qel_jox::g_jox_has_graphic_access = true;
    overview_url_catcher catcher;
    // From here on file URLs go to the catcher and no file manager is started.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    auto window = shown_window();
    const auto entries = [](QMenu *menu) {
        std::vector<std::string> texts;
        for (QAction *a : menu->actions())
            texts.push_back(a->text().toStdString());
        return texts;
    };
    // Compares the full text including the ampersand that marks the shortcut key. If no entry
    // matches, nothing is triggered, and the checks after the call fail.
    const auto trigger = [](QMenu *menu, const char *text) {
        for (QAction *a : menu->actions())
            if (a->text() == text)
                a->trigger();
    };

    const std::vector<std::string> all = {"&Email Share URL", "&Copy Share URL", "Locate on &Disk",
                                          "View &Online",     "E&dit Share",     "&Stop Share"};
    // The menu of a share without a link lacks the two entries that need one, copying the URL and
    // viewing it online.
    const std::vector<std::string> no_link = {"&Email Share URL", "Locate on &Disk", "E&dit Share", "&Stop Share"};
    // The third share has a root like the others, yet its type makes the entry open the root of
    // drive C.
    const struct {
        const char *id;
        std::vector<std::string> entries;
        std::string located; // the URL "Locate on &Disk" opens
    } shares[] = {
        {"folder", all, "file:////" + root + "/docs/"},
        {"pub", all, "file:////" + root + "/pub/"},
        {"kind1", all, "file:////c:\\"},
        {"odd", no_link, ""},
    };
    for (const auto &s : shares) {
        auto *action = new qel_jox::ShareActionOv(window.get(), s.id);
        EXPECT_EQ(entries(action->menu), s.entries) << s.id;
        // No entry is triggered for this share, so the menu is closed by hand and the location
        // check is skipped.
        if (s.located.empty()) {
            EXPECT_TRUE(action->link.empty());
            action->menu->close();
            continue;
        }
        // QPointer turns null when the object is destroyed. The action deletes itself after an
        // entry ran, so a plain pointer could not show this and must not be used after the
        // trigger.
        QPointer<qel_jox::ShareActionOv> alive(action);
        // Drops the URL of the previous share, so the count of 1 below belongs to this one.
        catcher.urls.clear();
        trigger(action->menu, "Locate on &Disk");
        EXPECT_TRUE(window_wait([&] { return !alive; })) << "deleted once its entry ran";
        ASSERT_EQ(catcher.urls.size(), 1u) << s.id;
        // The expected text takes the same way through QUrl as the opened one, because parsing and
        // printing can change the spelling, for example of a backslash.
        EXPECT_EQ(catcher.urls[0], QUrl(QString::fromStdString(s.located), QUrl::TolerantMode).toString().toStdString())
            << s.id;
    }
    // A fresh action for each entry, since one that has run its entry is deleted.
    auto *edit = new qel_jox::ShareActionOv(window.get(), "folder");
    trigger(edit->menu, "E&dit Share");
    auto *stop = new qel_jox::ShareActionOv(window.get(), "folder");
    trigger(stop->menu, "&Stop Share");

    // The remote-user menu: the registry's "&Change" and "&Remove".
    auto *user = new qel_jox::ConnectionsActionOv(window.get(), "00aa");
    EXPECT_EQ(entries(user->menu), (std::vector<std::string>{"&Change", "&Remove"}));
    trigger(user->menu, "&Remove");
    auto *again = new qel_jox::ConnectionsActionOv(window.get(), "00bb");
    trigger(again->menu, "&Change");
    // Both kinds of menu start the settings program through the same starter, so their runs are
    // counted together: two for shares, two for remote users.
    ASSERT_TRUE(window_wait([&] { return starter_runs().size() == 4; }));
    const auto runs = starter_runs();
    EXPECT_EQ(runs[0], settings_run({"share_edit", "folder"}));
    EXPECT_EQ(runs[1], settings_run({"share_delete", "folder"}));
    // The string given to the constructor comes back unchanged as the last argument.
    EXPECT_EQ(runs[2], settings_run({"user_delete", "00aa"}));
    EXPECT_EQ(runs[3], settings_run({"user_edit", "00bb"}));
    // The catcher lives on this method's stack, so Qt must forget it before the method returns.
    QDesktopServices::unsetUrlHandler("file");
}

TEST_F(Overview, ShareAndRemoteUserMenus)
{
    write(install + "/DefaultConfiguration.ini", "[QelOndurix]\nlink = https://files.example\n");
    sys("Qel Ondurix\\uid", "computer-1");
    std::filesystem::create_directories(root + "/docs");
    std::filesystem::create_directories(root + "/pub");
    share("folder", {{"type", "0"}, {"root", root + "/docs"}});
    share("pub", {{"type", "2"}, {"root", root + "/pub"}});
    share("kind1", {{"type", "1"}, {"root", root + "/docs"}});
    // Has the same root as two of the other shares and differs in its type, so the missing link
    // entries in its menu come from the type -1.
    share("odd", {{"type", "-1"}, {"root", root + "/docs"}});
    RUN_WITH_WINDOWS([this] { menus_body(); });
}

} // namespace

#include "overview_window_test.moc"
