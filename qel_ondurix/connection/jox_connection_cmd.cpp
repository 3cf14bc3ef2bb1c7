// The command words of the GUI application and the service: showing and
// quitting, the initial global password and recording folder, grants,
// switching remote access off, shares, cleaning every grid for removal and
// the settings window's pages.
//
// Words come from the command line and from a second start of the GUI over
// the single-instance channel, which takes them only from a peer of this
// user or root. Values of "password", "grant_password" and
// "manage_password" are never logged.
#include "jox_connection.h"
#include "jox_guarded.h"
#include "jox_connections.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_main.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include <cctype>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qel_jox {

flag::item flag_unify_grant("2018-07-04 unify grant and grant_silent cmd lines", false);

namespace {

const char set_tag[] = "jox_connection_set";

std::string trimmed(const std::string &text)
{
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])))
        ++first;
    size_t last = text.size();
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1])))
        --last;
    return text.substr(first, last - first);
}

// Shows the window, raises it and asks for the user's attention.
void bring_forward(QObject *window, bool flash)
{
    QWidget *w = qobject_cast<QWidget *>(window);
    if (!w)
        return;
    w->show();
    w->raise();
    w->activateWindow();
    if (flash && qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::alert(w);
}

QObject *settings_window(bool create)
{
    QObject *w = nullptr;
    guarded([&] { w = Connections::hooks().settings_window(create); });
    return w;
}

struct page_row {
    const char *word, *page, *label, *slot;
};
// Page words without a value, and those whose value goes to the slot named
// like the word.
const page_row plain_pages[] = {
    {"grant_file", "file", "File Sharing",
     "add_new_share"},
    {"grant_desktop", "", "Basic",
     "add_new_access"},
    {"change_overview", "", "Basic",
     "on_ov_change_1_clicked"},
    {"show_history", "advanced", "Advanced",
     "on_log_list_clicked"},
};
const page_row value_pages[] = {
    {"share_delete", "file", "File Sharing", "share_delete"},
    {"share_edit", "file", "File Sharing", "share_edit"},
    {"user_delete", "", "Basic", "user_delete"},
    {"user_edit", "", "Basic", "user_edit"},
};

const page_row *find_page(const page_row *rows, size_t count, const std::string &word)
{
    for (size_t i = 0; i < count; ++i)
        if (word == rows[i].word)
            return &rows[i];
    return nullptr;
}

// Words that take the next word as their value.
const std::set<std::string> &valued_words()
{
    static const std::set<std::string> words = {"password", "record",         "description", "grant",
                                                "grant_silent", "grant_password", "tags",        "tag",
                                                "manage_password", "share",  "share_delete", "share_edit",
                                                "user_delete", "user_edit"};
    return words;
}

void add_tag(std::set<std::string> &tags, const std::string &tag)
{
    if (!tag.empty())
        tags.insert(tag);
}

} // namespace

void Connections::ipcCommand(QStringList list)
{
    std::vector<std::string> words;
    words.reserve(size_t(list.size()));
    for (const QString &w : list)
        words.push_back(w.toUtf8().toStdString());
    const bool unify = flag_unify_grant.enabled();

    grant_definition work;
    work.silent = true;

    if (unify) {
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string &word = words[i];
            if (!valued_words().count(word) || i + 1 >= words.size())
                continue;
            const std::string &value = words[++i];
            if (word == "description") {
                work.description = value;
            } else if (word == "tags") {
                size_t start = 0;
                for (;;) {
                    const size_t sep = value.find_first_of(";,", start);
                    add_tag(work.tags, trimmed(value.substr(start, sep == std::string::npos ? sep : sep - start)));
                    if (sep == std::string::npos)
                        break;
                    start = sep + 1;
                }
            } else if (word == "tag") {
                add_tag(work.tags, value);
            } else if (word == "grant_password") {
                work.password = value;
            }
        }
    }

    bool silent_pages = false;
    // A page word's settings window, turned to its page unless the pages
    // are silent; null when no window is open.
    auto open_page = [&](const page_row &row) -> QObject * {
        silent_pages = silent_pages || g_silent_run;
        QObject *window = settings_window(false);
        if (window && !silent_pages) {
            bring_forward(window, true);
            QMetaObject::invokeMethod(window, "resetItemsInner", Qt::DirectConnection,
                                      Q_ARG(QString, QString::fromUtf8(row.page)),
                                      Q_ARG(QString, tr(row.label, "qel_jox::ConnectionInfo")), Q_ARG(bool, false));
        }
        return window;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        jox_log(set_tag, "ipcCommand %1%", word);
        const bool takes_value = valued_words().count(word) > 0;
        if (takes_value && i + 1 >= words.size())
            break; // the last word, missing its value
        const std::string value = takes_value ? words[++i] : std::string();

        if (word == "show" || word == "action_Show_This") {
            g_silent_run = false;
            bring_forward(settings_window(true), false);
        } else if (word == "quit") {
            if (clean_set.empty())
                hooks().quit();
        } else if (word == "password") {
            if (xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password").empty()) {
                jox_log(set_tag, "defaulting password");
                guarded([&] {
                    xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5(value));
                });
            }
        } else if (word == "record") {
            jox_log(set_tag, "setting rec. location %1%", value);
            guarded([&] {
                xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\recording_path", value, xstd::file);
            });
        } else if (word == "description") {
            work.options["description"] = value;
        } else if (word == "grant") {
            if (!g_silent_run)
                bring_forward(settings_window(true), true);
            g_start_overview = g_silent_run;
            grant_definition now;
            if (unify)
                now = work;
            now.silent = false;
            now.token = value;
            grant_access(now);
        } else if (word == "grant_silent") {
            work.token = value;
        } else if (word == "grant_password") {
            if (!unify)
                work.password = value;
        } else if (word == "shutdown" || word == "shutdown_silent") {
            if (word == "shutdown") {
                QObject *window = settings_window(true);
                bring_forward(window, false);
                const QString text = tr("[output=html]If you exit, Qel Ondurix will switch to offline mode. This "
                                        "computer will not be accessible remotely until you restart Qel Ondurix "
                                        "service.<br/><br/>Are you sure you want to exit?");
                if (!hooks().ask(qobject_cast<QWidget *>(window), QCoreApplication::applicationName(), text))
                    continue;
            }
            set_jox_status(false);
        } else if (word == "share") {
            std::string path = value;
            bool directory = false;
            guarded([&] { directory = mirn::is_directory(path); });
            if (!directory)
                path = mirn::dirname(path);
            QObject *window = settings_window(true);
            bring_forward(window, true);
            if (window)
                QMetaObject::invokeMethod(window, "add_new_share", Qt::QueuedConnection,
                                          Q_ARG(QString, QString::fromUtf8(path.c_str())));
        } else if (word == "clean" || word == "clean_silent") {
            if (!clean_set.empty())
                continue;
            rebuild_reg_connections(xstd::system);
            for (const QString &key : get_server_keys(xstd::system)) {
                CtrlConnection *c = m_connections.value(key).data();
                if (!c)
                    continue;
                bool take = word == "clean_silent";
                if (!take) {
                    string_map srv;
                    guarded([&] { c->definition().get_grid_setting_map("Qel Ondurix::srv_settings", srv); });
                    auto it = srv.find("clean_connections");
                    take = it != srv.end() && it->second == "1";
                }
                if (take)
                    clean_set.insert(c->definition().grid_conf);
            }
            guarded([&] { control_rpc::deny_all(clean_set); });
            Q_EMIT sig_check_admin_tasks();
            hooks().later(clean_set.empty() ? 1 : 10000, [] { Connections::hooks().quit(); });
        } else if (const page_row *row = find_page(plain_pages, std::size(plain_pages), word)) {
            if (QObject *window = open_page(*row))
                QMetaObject::invokeMethod(window, row->slot, Qt::DirectConnection);
        } else if (const page_row *row = find_page(value_pages, std::size(value_pages), word)) {
            if (QObject *window = open_page(*row))
                QMetaObject::invokeMethod(window, row->slot, Qt::DirectConnection,
                                          Q_ARG(QString, QString::fromUtf8(value.c_str())));
        } else if (word == "toggle_status") {
            if (QObject *window = settings_window(false))
                QMetaObject::invokeMethod(window, "on_ov_change_1_clicked", Qt::DirectConnection);
        }
        // "tags", "tag", "manage_password" and unknown words: nothing here.
    }

    if (!work.token.empty())
        grant_access(work);
}

} // namespace qel_jox
