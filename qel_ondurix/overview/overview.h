#pragma once
// qel_jox::OverView: the end-user window of the "overview" mode. Two panes
// chosen by the tab buttons: "My Computers" (account login, waiting, the
// account's computer list) and "Overview" (this computer's remote-access
// status, remote users, file shares and latest access history). The form
// (Ui_overview) is the widget tree; this class chooses the grid, switches
// pages, opens help topics, watches the runtime status directory and
// starts the settings program through the elevation starter.
//
// Threads: everything runs on the GUI thread except changed(), which the
// notifier calls on its watcher thread and which only queues slot_changed().
// The access history is read by a history_read thread, at most one at a
// time; its result arrives queued through history_done() and the window
// owns it from then on. The notifier's watcher is stopped first in the
// destructor, so no callback reaches a half-destroyed window.
//
// Account connections (computer_list) delete themselves; the window only
// asks one to go (computer_list_stop) and forgets it.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/overview/ui_overview.h>

#include <mirn-rpt/data/fs_notifier.h>

#include <QByteArray>
#include <QDialog>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

class QAction;
class QPoint;
class QTableWidgetItem;
class QTimer;

namespace QtUtils {
class ThrottledSignal;
}

namespace qel_jox {

class computer_list;
class history;

class OverView : public QDialog, public mirn::fs_notifier {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    OverView(QWidget *parent, void *);
    ~OverView() override;

    // The shown page's "sel" property; "" when it has none.
    std::string current_widget() const;
    // The notifier's callback (watcher thread): queues slot_changed().
    void changed(const std::string &name) override;

    // The tables' helpers (the account computer list uses them too). The
    // item's colour by number: 0 black, 1 green, 2 orange, 3 blue, 4 grey.
    static QTableWidgetItem *create_item(const QString &text, int colour, bool right, int max_length);
    static int add_row(QTableWidgetFixed *table);

    // Whether this computer is not yet in the account's list.
    bool this_not_installed();

    // Members, in the order of construction.
    computer_list *comp_list = nullptr;
    QtUtils::ThrottledSignal *refresh_signal = nullptr;
    QtUtils::ThrottledSignal *connect_signal = nullptr;
    QTimer *retry_timer = nullptr;
    int connect_index = -1;
    string_map custom_texts;
    bool history_reading = false;
    int history_first_row = 0;
    std::unique_ptr<history> history_result;
    std::map<std::string, string_map> grids;
    int login_retries = 0;
    connection_def def;
    Ui_overview ui;
    string_map invitation_mail;

public slots:
    void updateme();
    void retranslateUi();
    void file_invitation(std::string share_id);
    void handle_error_code_inner(std::string code, QString text);
    void show_pane();
    void on_widget_selector_currentChanged(int index);
    void on_login_clicked();
    void on_addThisComputer_clicked();
    void on_sendInvitation_clicked();
    void on_comps_search_returnPressed();
    void on_comps_search_textChanged(QString text);
    void on_connect_computers_itemClicked(QTableWidgetItem *item);
    void on_connect_computers_itemDoubleClicked(QTableWidgetItem *item);
    void on_login_info_linkActivated(QString link);
    void on_create_account_linkActivated(QString link);
    void on_forgot_password_linkActivated(QString link);
    void on_connecting_text_linkActivated(QString link);
    void computer_list_stopped(void *list);
    void computer_list_stop();
    void computer_list_start();
    void connect_computer_timer();
    void refresh_overview();
    void refresh_timer();
    void next_tab();
    void set_pane(QWidget *page);
    void init_conf();
    void changed_content();
    void start_settings(QStringList words);
    void on_ov_overview_itemClicked(QTableWidgetItem *item);
    void on_ov_overview_itemDoubleClicked(QTableWidgetItem *item);
    void on_ov_overview_clickedex();
    void showLogoMenu(QPoint position);
    void logoMenuHelp();
    void logoMenuAbout();
    void logoMenuSettings();
    void logoMenuChangeLanguage(QAction *action);
    void logoMenuPrepare();
    void show_help();
    void slot_changed();
    void history_done(void *result);
    void resume_upgrade(std::map<std::string, std::string> info, QByteArray package);
    void resume_translations(std::string name);

private:
    // The account connection's side of the window's own steps (the
    // account pane's file provides them).
    bool comp_list_logged_in() const;
    void comp_list_search(const QString &text);
    void comp_list_retranslate();
    // The weekly upgrade offer, last step of the constructor.
    void upgrade_check();
};

} // namespace qel_jox
