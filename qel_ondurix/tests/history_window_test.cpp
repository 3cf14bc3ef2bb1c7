// The access history window on a private X server over a fixture history:
// the filter lists, user, kind and search filters, inclusive time bounds,
// the show-all tree with its link cells and what a click may open, Return
// in the search field, the export's bytes and its failure, and clearing.
// Row synchronisation is checked on its own model.
#include "qt_app.h"
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/settings/jox_history_window.h>
#include <qel_ondurix/settings/qlabel_ex.h>

#include <QtUtils/qtutils_timerange.h>
#include <QtUtils/qtutils_translator.h>

#include <support/log_capture.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

// 2026-12-01 10:00:00 UTC and the hours after it.
const int64_t k_t0 = 1796119200;

std::string at(int hours, int minutes = 0)
{
    const QDateTime t = QDateTime::fromSecsSinceEpoch(k_t0 + hours * 3600 + minutes * 60, Qt::UTC);
    return t.toString("yyyy-MM-dd HH:mm:ss").toStdString() + " +00:00";
}

std::string event(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string line = "<event>";
    for (const auto &[key, value] : fields)
        line += "<" + key + ">" + value + "</" + key + ">";
    return line + "</event>\n";
}

class HistoryWindow : public ondurix_test::shell_root {
protected:
    // Five sessions an hour apart: alice's desktop access with a recording,
    // bob's file access from 10.0.0.9, bob's action whose result is an
    // icon, a refused desktop access without a user, and carol's file
    // access to a program.
    std::string fixture()
    {
        report = root + "/shared/report.pdf";
        recording = root + "/rec/alice.mov";
        icon = root + "/res/out$$sysicons.png$$";
        tool = root + "/shared/tool.sh";
        for (const std::string *p : {&report, &recording, &icon, &tool})
            write(*p, "x");
        ::chmod(tool.c_str(), 0755);
        return event({{"session", "s1"}, {"time", at(0)}, {"id", "connect"}, {"status", "failed"}})
            + event({{"session", "s1"}, {"time", at(0, 1)}, {"id", "connect"}, {"status", "ok"}, {"username", "alice"},
                     {"address", "192.168.1.4"}})
            + event({{"session", "s1"}, {"time", at(0, 2)}, {"id", "light"}, {"status", "ok"}, {"recording", recording}})
            + event({{"session", "s2"}, {"time", at(1)}, {"id", "auth"}, {"status", "ok"}, {"username", "bob"},
                     {"address", "10.0.0.9"}, {"file", report}, {"base", "Reports"}})
            + event({{"session", "s2"}, {"time", at(1, 1)}, {"id", "file-size"}, {"status", "ok"}, {"file", report}})
            + event({{"session", "s2"}, {"time", at(1, 2)}, {"id", "file-download"}, {"status", "ok"},
                     {"file", root + "/gone.txt"}})
            + event({{"session", "s3"}, {"time", at(2)}, {"id", "auth"}, {"status", "ok"}, {"username", "bob"},
                     {"address", "172.16.0.1"}, {"action", "reboot"}, {"args", "now"}})
            + event({{"session", "s3"}, {"time", at(2, 1)}, {"id", "exec"}, {"status", "ok"}, {"action", "reboot"},
                     {"result", icon}})
            + event({{"session", "s4"}, {"time", at(3)}, {"id", "connect"}, {"status", "failed"}})
            + event({{"session", "s5"}, {"time", at(4)}, {"id", "auth"}, {"status", "ok"}, {"username", "carol"},
                     {"file", tool}})
            + event({{"session", "s5"}, {"time", at(4, 1)}, {"id", "file-size"}, {"status", "ok"}, {"file", tool}})
            + "<event>\r\n<session>s6</session><time>" + at(5) + "</time><id>connect</id><status>failed</status>"
            + "<username>dave</username></event>\r\n";
    }
    std::string history_file() const { return install + "/sessions.xml"; }

    std::string report, recording, icon, tool;
};

// The session ids of the top-level rows, in the order shown.
std::vector<std::string> shown(qel_jox::SessionHistoryWidget &w)
{
    std::vector<std::string> ids;
    QStandardItemModel *m = w.model();
    for (int r = 0; r < m->rowCount(); ++r)
        ids.push_back(m->index(r, 0).data(Qt::UserRole).toString().toStdString());
    return ids;
}

std::vector<std::string> items(QComboBox *box)
{
    std::vector<std::string> out;
    for (int i = 0; i < box->count(); ++i)
        out.push_back(box->itemText(i).toStdString());
    return out;
}

// Custom bounds, then a wait until the list shows `want`.
void custom_range(qel_jox::SessionHistoryWidget &w, int64_t from, int64_t to)
{
    w.time_range()->setRange(QtUtils::TimeRange::custom_index);
    EXPECT_TRUE(window_wait([&] { return w.time_range()->isCustomSelected(); }));
    w.ui.createdFrom->setDisplayFormat("yyyy-MM-dd HH:mm:ss");
    w.ui.createdTo->setDisplayFormat("yyyy-MM-dd HH:mm:ss");
    w.ui.createdFrom->setDateTime(QDateTime::fromSecsSinceEpoch(from));
    w.ui.createdTo->setDateTime(QDateTime::fromSecsSinceEpoch(to));
}

bool shows(qel_jox::SessionHistoryWidget &w, const std::vector<std::string> &want)
{
    return window_wait([&] { return shown(w) == want; }, 3000);
}

// Answers the next message box with `button` and records its text.
void answer_box(QMessageBox::StandardButton button, QString *text)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (text)
            *text = box->text();
        box->button(button)->click();
        poll->deleteLater();
    });
    poll->start(20);
}

TEST_F(HistoryWindow, FiltersSearchBoundsAndTree)
{
    const std::function<void()> body = [this] {
        QCoreApplication::installTranslator(QtUtils::TrEngineTranslator::get());
        write(history_file(), fixture());
        qel_jox::SessionHistoryDialog dialog(nullptr);
        qel_jox::SessionHistoryWidget &w = *dialog.widget();
        EXPECT_EQ(dialog.objectName(), "qel_jox::SessionHistoryDialog");
        EXPECT_EQ(dialog.windowTitle(), "Qel Ondurix Access History");
        EXPECT_EQ(dialog.ui.help->type(), 3);
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // Oldest first, so the list's order is the file's.
        w.ui.sessionList->header()->setSortIndicator(0, Qt::AscendingOrder);

        // Last 7 days of today: nothing from the fixture's days.
        EXPECT_TRUE(window_wait([&] {
            return w.model()->rowCount() == 1
                && w.model()->index(0, 0).data().toString() == "No events found with this parameters";
        }));
        EXPECT_TRUE(w.isEnabled());
        EXPECT_EQ(items(w.ui.user), (std::vector<std::string>{"all", "", "alice", "bob", "carol", "dave"}));
        EXPECT_EQ(items(w.ui.events), (std::vector<std::string>{"all", "action", "connect", "file"}));
        EXPECT_TRUE(w.ui.user->isVisible() && w.ui.userLabel->isVisible());

        // Both bounds are inside the range.
        custom_range(w, k_t0 + 3600, k_t0 + 3 * 3600);
        EXPECT_TRUE(shows(w, {"s2", "s3", "s4"}));
        custom_range(w, k_t0, k_t0 + 5 * 3600);
        EXPECT_TRUE(shows(w, {"s1", "s2", "s3", "s4", "s5", "s6"}));

        const struct {
            const char *user;   // "*" for all
            const char *kind;   // "*" for all
            const char *search;
            std::vector<std::string> want;
        } filters[] = {
            {"bob", "*", "", {"s2", "s3"}},
            {"", "*", "", {"s4"}},
            {"*", "file", "", {"s2", "s5"}},
            {"*", "*", "Bob 10.0", {"s2"}},
            {"*", "*", "ALICE", {"s1"}},
            {"*", "*", "reboot bob", {"s3"}},
            {"bob", "action", "", {"s3"}},
            {"*", "*", "nobody", {}},
        };
        for (const auto &f : filters) {
            w.ui.user->setCurrentIndex(std::string(f.user) == "*" ? 0 : w.ui.user->findText(f.user));
            w.ui.events->setCurrentIndex(std::string(f.kind) == "*" ? 0 : w.ui.events->findText(f.kind));
            w.ui.searchInput->setText(f.search);
            if (f.want.empty()) {
                EXPECT_TRUE(window_wait([&] {
                    return w.model()->index(0, 0).data().toString() == "No events found with this parameters";
                })) << f.search;
            } else {
                EXPECT_TRUE(shows(w, f.want)) << f.user << "/" << f.kind << "/" << f.search;
            }
        }
        w.ui.user->setCurrentIndex(0);
        w.ui.events->setCurrentIndex(0);

        // Return in the search field neither presses the default button
        // nor refreshes: with the typing's own refresh held back, the list
        // stays as it was; the typing then refreshes it.
        w.ui.searchInput->setText("");
        EXPECT_TRUE(shows(w, {"s1", "s2", "s3", "s4", "s5", "s6"}));
        w.ui.searchInput->setFocus();
        {
            const QSignalBlocker quiet(w.ui.searchInput);
            QTest::keyClicks(w.ui.searchInput, "caro");
        }
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(w.ui.searchInput, key);
            EXPECT_EQ(shown(w).size(), 6u) << key;
        }
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), 0);
        QTest::keyClick(w.ui.searchInput, 'l');
        EXPECT_TRUE(shows(w, {"s5"}));
        w.ui.clearSearch->click();
        EXPECT_TRUE(w.ui.searchInput->text().isEmpty());
        EXPECT_TRUE(shows(w, {"s1", "s2", "s3", "s4", "s5", "s6"}));

        // Flat rows: a red summary for a session that got in; no children.
        QStandardItemModel *m = w.model();
        EXPECT_FALSE(w.ui.sessionList->rootIsDecorated());
        EXPECT_EQ(m->rowCount(m->index(0, 0)), 0);
        EXPECT_EQ(m->index(0, 1).data(Qt::ForegroundRole).value<QColor>(), QColor(255, 0, 0));
        EXPECT_FALSE(m->index(3, 1).data(Qt::ForegroundRole).isValid()) << "s4 never got in";
        EXPECT_EQ(m->index(0, 0).data(qel_jox::SessionHistoryWidget::sort_role).toString().toStdString(),
                  std::to_string(k_t0));
        QStandardItem *kept = m->item(1, 0);

        // Show all: one child per record; the session row keeps its summary.
        w.show_all_action()->trigger();
        EXPECT_TRUE(w.ui.sessionList->rootIsDecorated());
        EXPECT_TRUE(w.ui.sessionList->itemsExpandable());
        EXPECT_EQ(m->item(1, 0), kept) << "an unchanged row is kept";
        const QModelIndex s2 = m->index(1, 0);
        ASSERT_EQ(m->rowCount(s2), 3);
        EXPECT_EQ(m->index(1, 1).data().toString(), w.history_model().get_text("qel_jox::SessionHistoryWidget", "s2", -1));
        EXPECT_EQ(m->index(2, 1, s2).data().toString(),
                  w.history_model().get_text("qel_jox::SessionHistoryWidget", "s2", 2));
        EXPECT_EQ(m->index(1, 0, s2).data(qel_jox::SessionHistoryWidget::sort_role).toString().toStdString(),
                  std::to_string(k_t0 + 3660));
        struct link_case {
            int row;
            int child;
            std::string link; // "" for none
        };
        const link_case links[] = {
            {1, 1, report},     // file-size of an existing plain file
            {1, 2, ""},         // the file is gone
            {2, 1, ""},         // an action result ending in the icon marker, existing or not
            {0, 2, recording},  // a desktop access's recording
            {4, 1, tool},       // listed, but not opened (below)
        };
        for (const auto &l : links) {
            const QModelIndex cell = m->index(l.child, 1, m->index(l.row, 0));
            EXPECT_EQ(cell.data(qel_jox::SessionHistoryWidget::link_role).toString().toStdString(), l.link)
                << l.row << "/" << l.child;
            EXPECT_EQ(cell.data(Qt::ForegroundRole).value<QColor>() == QColor(0, 0, 255), !l.link.empty());
        }
        // Newest first: a refresh that keeps the same sessions keeps their rows.
        w.ui.sessionList->header()->setSortIndicator(0, Qt::DescendingOrder);
        w.refresh();
        EXPECT_EQ(shown(w), (std::vector<std::string>{"s6", "s5", "s4", "s3", "s2", "s1"}));
        QStandardItem *newest = m->item(0, 0);
        w.refresh();
        EXPECT_EQ(m->item(0, 0), newest);
        w.ui.sessionList->header()->setSortIndicator(0, Qt::AscendingOrder);
        w.refresh();
        w.ui.sessionList->expandAll();
        dialog.resize(760, 620);
        w.ui.sessionList->resizeColumnToContents(0);
        w.ui.sessionList->resizeColumnToContents(1);
        EXPECT_TRUE(window_wait([&] { return dialog.width() == 760; }));
        EXPECT_TRUE(window_screenshot(&dialog, "access_history_all"));

        // A click opens a plain file through `open`, never a program.
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        std::filesystem::create_directories(root + "/var/log");
        {
            mirn_test::log_capture log;
            w.on_sessionList_clicked(m->index(1, 1, m->index(4, 0)));
            bool refused = false;
            for (const std::string &line : log.taken())
                refused = refused || line.find("not opened") != std::string::npos;
            EXPECT_TRUE(refused) << "an executable file is not handed to the desktop";
        }
        w.on_sessionList_clicked(m->index(1, 1, m->index(1, 0)));
        const std::string args = root + "/var/log/open.args";
        EXPECT_TRUE(window_wait([&] { return std::filesystem::exists(args); }));
        EXPECT_EQ(read(args), "--\n" + report + "\n");
        dialog.accept();
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(HistoryWindow, ExportBytesFailureAndClear)
{
    const std::function<void()> body = [this] {
        QCoreApplication::installTranslator(QtUtils::TrEngineTranslator::get());
        const std::string content = fixture();
        QString answer;
        QString proposed;
        qel_jox::SessionHistoryWidget::hooks().save_name = [&](QWidget *, const QString &caption,
                                                               const QString &name, const QString &filter) {
            EXPECT_EQ(caption, "Save Qel Ondurix access history");
            EXPECT_EQ(filter, "XML files (*.xml)");
            proposed = name;
            return answer;
        };
        const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n";

        // No history: the declaration, "<events>", an empty line, "</events>".
        {
            qel_jox::SessionHistoryDialog dialog(nullptr);
            qel_jox::SessionHistoryWidget &w = *dialog.widget();
            EXPECT_FALSE(w.isEnabled());
            EXPECT_TRUE(window_wait([&] { return w.model()->index(0, 0).data().toString() == "No events in history"; }));
            EXPECT_EQ(items(w.ui.user), std::vector<std::string>{"all"});
            dialog.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            EXPECT_FALSE(w.ui.user->isVisible() || w.ui.userLabel->isVisible());
            dialog.ui.exportBtn->click();
            EXPECT_EQ(proposed.toStdString(), root + "/home/user/Desktop/access_log.xml");
            answer = QString::fromStdString(root + "/tmp/empty.xml");
            dialog.ui.exportBtn->click();
            EXPECT_EQ(read(root + "/tmp/empty.xml"), head + "\n</events>");
        }

        write(history_file(), content);
        qel_jox::SessionHistoryDialog dialog(nullptr);
        qel_jox::SessionHistoryWidget &w = *dialog.widget();
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        w.ui.sessionList->header()->setSortIndicator(0, Qt::AscendingOrder);
        custom_range(w, k_t0, k_t0 + 5 * 3600);
        EXPECT_TRUE(shows(w, {"s1", "s2", "s3", "s4", "s5", "s6"}));
        dialog.resize(760, 520);
        w.ui.sessionList->resizeColumnToContents(0);
        w.ui.sessionList->resizeColumnToContents(1);
        EXPECT_TRUE(window_wait([&] { return dialog.width() == 760; }));
        EXPECT_TRUE(window_screenshot(&dialog, "access_history"));

        // The file's bytes between the two tags, CR LF made LF.
        std::string golden = head + content + "\n</events>";
        for (std::size_t p; (p = golden.find("\r\n")) != std::string::npos;)
            golden.erase(p, 1);
        answer = QString::fromStdString(root + "/tmp/out.xml");
        write(root + "/tmp/out.xml", std::string(100000, 'z'));
        dialog.ui.exportBtn->click();
        EXPECT_EQ(read(root + "/tmp/out.xml"), golden);
        answer.clear();
        dialog.ui.exportBtn->click(); // a cancelled dialog writes nothing
        EXPECT_EQ(read(root + "/tmp/out.xml"), golden);

        // A write that fails half-way removes the file and says so.
        const std::string partial = root + "/tmp/partial.xml";
        answer = QString::fromStdString(partial);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 64;
        ::setrlimit(RLIMIT_FSIZE, &small);
        QString said;
        answer_box(QMessageBox::Ok, &said);
        dialog.ui.exportBtn->click();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(std::filesystem::exists(partial));
        // The translator renders the source texts; these are the exact ones.
        EXPECT_EQ(said.toStdString(), QCoreApplication::translate("qel_jox::SessionHistoryWidget",
                                                                  "[]Failed to write to history file:\n<_arg "
                                                                  "_T=\"error\">%1</_arg>")
                                          .arg(QString::fromStdString(partial))
                                          .toStdString());

        // Clear: No keeps everything; Yes deletes the file and reads again.
        QString question;
        answer_box(QMessageBox::No, &question);
        dialog.ui.clearBtn->click();
        EXPECT_EQ(question, QCoreApplication::translate(
                              "qel_jox::SessionHistoryWidget",
                              "You are about to delete Qel Ondurix access history from this computer.\nAre you sure?"));
        EXPECT_TRUE(std::filesystem::exists(history_file()));
        EXPECT_EQ(shown(w).size(), 6u);
        answer_box(QMessageBox::Yes, nullptr);
        dialog.ui.clearBtn->click();
        EXPECT_FALSE(std::filesystem::exists(history_file()));
        EXPECT_TRUE(window_wait([&] { return w.model()->index(0, 0).data().toString() == "No events in history"; }));
        EXPECT_FALSE(w.isEnabled());
        qel_jox::SessionHistoryWidget::hooks() = {};
        dialog.accept();
    };
    RUN_WITH_WINDOWS(body);
}

TEST(HistoryRows, SynchronisationKeepsUnchangedRows)
{
    ondurix_test::qt_app();
    const struct {
        const char *what;
        QStringList before;
        QStringList after;
        std::vector<bool> kept; // per row of `after`
    } cases[] = {
        {"same", {"a", "b", "c"}, {"a", "b", "c"}, {true, true, true}},
        {"changed end", {"a", "b", "c"}, {"a", "b", "d"}, {true, true, false}},
        {"shorter", {"a", "b", "c"}, {"a"}, {true}},
        {"longer", {"a"}, {"a", "b"}, {true, false}},
        {"inserted at front", {"a", "b"}, {"x", "a", "b"}, {false, false, false}},
        {"empty", {"a"}, {}, {}},
    };
    for (const auto &c : cases) {
        QStandardItemModel model;
        QtUtils::synchronizeModel(&model, c.before, QModelIndex(), Qt::UserRole, nullptr);
        for (int r = 0; r < model.rowCount(); ++r)
            model.setData(model.index(r, 0), "mark", Qt::UserRole + 7);
        std::vector<std::string> fresh;
        QtUtils::synchronizeModel(&model, c.after, QModelIndex(), Qt::UserRole,
                                  [&](QAbstractItemModel *m, const QModelIndex &i) {
                                      EXPECT_EQ(m, &model);
                                      fresh.push_back(i.data(Qt::UserRole).toString().toStdString());
                                  });
        ASSERT_EQ(model.rowCount(), c.after.size()) << c.what;
        std::vector<std::string> want_fresh;
        for (int r = 0; r < c.after.size(); ++r) {
            EXPECT_EQ(model.index(r, 0).data(Qt::UserRole).toString(), c.after[r]) << c.what;
            EXPECT_EQ(model.index(r, 0).data(Qt::UserRole + 7).isValid(), bool(c.kept[std::size_t(r)]))
                << c.what << " row " << r;
            if (!c.kept[std::size_t(r)])
                want_fresh.push_back(c.after[r].toStdString());
        }
        EXPECT_EQ(fresh, want_fresh) << c.what;
    }
    // Child rows by record number, under a parent without columns yet.
    QStandardItemModel model;
    model.appendRow(new QStandardItem("session"));
    const QModelIndex parent = model.index(0, 0);
    QtUtils::synchronizeModel(&model, std::vector<int>{0, 1, 2}, parent, Qt::UserRole, nullptr);
    ASSERT_EQ(model.rowCount(parent), 3);
    model.setData(model.index(1, 0, parent), "mark", Qt::UserRole + 7);
    QtUtils::synchronizeModel(&model, std::vector<int>{0, 1}, parent, Qt::UserRole, nullptr);
    ASSERT_EQ(model.rowCount(parent), 2);
    EXPECT_EQ(model.index(1, 0, parent).data(Qt::UserRole).toInt(), 1);
    EXPECT_TRUE(model.index(1, 0, parent).data(Qt::UserRole + 7).isValid());
}

} // namespace
