#pragma once
// Ui_connectionInfo: the settings window's form. setupUi builds the whole
// widget tree into the dialog (the dialog's object tree owns every object;
// this structure only points at them): the page selector, the gradient
// strip, the content area with its scroll list of twenty sections and the
// Save button box. Each section carries the dynamic properties the window
// sorts and filters by ("sel_search", "skip_connection", "skip_search",
// "platform"). retranslateUi sets every text under the context
// "connectionInfo" and leaves the values the window fills empty.
#include <QtCore/QVariant>

class QCheckBox;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLabelEx;
class QLineEdit;
class QLineEditAction;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpacerItem;
class QStackedWidget;
class QTextEdit;
class QVBoxLayout;
class QWidget;

class Ui_connectionInfo {
public:
    // Frame.
    QVBoxLayout *verticalLayout;
    QHBoxLayout *horizontalLayout_11;
    QHBoxLayout *horizontalLayout_111;
    QWidget *selector;
    QVBoxLayout *verticalLayout_4;
    QPushButton *sel_settings;
    QGridLayout *gridLayout_3;
    QHBoxLayout *horizontalLayout_13;
    QSpacerItem *horizontalSpacer_search;
    QLineEditAction *sel_search;
    QSpacerItem *horizontalSpacer_search_gap;
    QSpacerItem *verticalSpacer_search_gap;
    QVBoxLayout *verticalLayout_22;
    QPushButton *sel_basic;
    QPushButton *sel_desktop_sharing;
    QPushButton *sel_file_sharing;
    QPushButton *sel_advanced;
    QPushButton *sel_flags;
    QSpacerItem *verticalSpacer_selector;
    QWidget *gradientpane;
    QFrame *content;
    QVBoxLayout *verticalLayout_3;
    QHBoxLayout *verticalLayout_304;
    QLabel *label_sel;
    QSpacerItem *horizontalSpacer_title;
    QLabelEx *help_all;
    QScrollArea *scrollArea;
    QWidget *scrollWidget;
    QVBoxLayout *verticalLayout_5;
    QSpacerItem *verticalSpacer_sections;
    QSpacerItem *verticalSpacer_buttons;
    QDialogButtonBox *buttonBox;
    QWidget *hcontent;
    QVBoxLayout *verticalLayout_21;

    // Section sel_overview_basic.
    QWidget *sel_overview_basic;
    QVBoxLayout *verticalLayout_11x1231;
    QFrame *line3456_3;
    QHBoxLayout *horizontalLayout_6345601;
    QVBoxLayout *verticalLayout_b34563;
    QLabel *label_134562;
    QSpacerItem *verticalSpacer_overview_basic;
    QVBoxLayout *vl_ov_1;
    QGridLayout *gridLayout_5;
    QLabel *overview_basic_1;
    QLabel *overview_basic_1v;
    QLabel *overview_basic_3;
    QLabel *overview_basic_3v;
    QLabel *overview_basic_4;
    QLabel *overview_basic_4v;
    QHBoxLayout *vl_ov_1_x;
    QPushButton *ov_change_1;
    QSpacerItem *horizontalSpacer_ov_1;
    QSpacerItem *horizontalSpacer_overview_basic;
    QLabelEx *help_10;

    // Section sel_security.
    QWidget *sel_security;
    QVBoxLayout *verticalLayout_7;
    QFrame *line;
    QHBoxLayout *horizontalLayout;
    QVBoxLayout *verticalLayout_3b;
    QLabel *label_8;
    QSpacerItem *verticalSpacer_security;
    QGridLayout *gridLayout;
    QCheckBox *global;
    QPushButton *change_2;
    QCheckBox *local;
    QPushButton *change;
    QCheckBox *one_time;
    QPushButton *generate;
    QCheckBox *native_only;
    QSpacerItem *horizontalSpacer_security;
    QLabelEx *help_1;

    // Section sel_connections.
    QWidget *sel_connections;
    QVBoxLayout *verticalLayout_230;
    QFrame *line_210;
    QHBoxLayout *horizontalLayout_216;
    QVBoxLayout *verticalLayout_231;
    QLabel *label_227;
    QSpacerItem *verticalSpacer_connections;
    QHBoxLayout *desk;
    QVBoxLayout *verticalLayout_desktops;
    QLineEditAction *desktop_add;
    QSpacerItem *verticalSpacer_desktops_gap;
    QSpacerItem *verticalSpacer_desktops;
    QSpacerItem *horizontalSpacer_connections;
    QLabelEx *help_20;

    // Section sel_notifications.
    QWidget *sel_notifications;
    QVBoxLayout *verticalLayout_14;
    QFrame *line_5;
    QHBoxLayout *horizontalLayout_8;
    QVBoxLayout *verticalLayout_3bb;
    QLabel *label_13;
    QSpacerItem *verticalSpacer_notifications;
    QVBoxLayout *verticalLayout_15;
    QLabel *label_3;
    QLineEditAction *notification_add;
    QSpacerItem *verticalSpacer_mail_gap;
    QCheckBox *notify_desktop_sharing;
    QCheckBox *notify_stop_desktop;
    QCheckBox *notify_failed_desktop;
    QCheckBox *notify_file_download;
    QCheckBox *notify_conf_change;
    QSpacerItem *horizontalSpacer_notifications;
    QLabelEx *help_2;

    // Section sel_computer.
    QWidget *sel_computer;
    QVBoxLayout *verticalLayout_24;
    QFrame *line_8;
    QHBoxLayout *horizontalLayout_14;
    QVBoxLayout *verticalLayout_25;
    QLabel *label_25;
    QSpacerItem *verticalSpacer_computer;
    QVBoxLayout *verticalLayout_26;
    QCheckBox *show_tray;
    QCheckBox *global_protect;
    QCheckBox *upgrades;
    QSpacerItem *horizontalSpacer_computer;
    QLabelEx *help_15;

    // Section sel_headless_mode.
    QWidget *sel_headless_mode;
    QVBoxLayout *verticalLayout_11x12s_headless;
    QFrame *line_32d_headless;
    QHBoxLayout *_2;
    QVBoxLayout *_7;
    QLabel *label_122w_headless;
    QSpacerItem *verticalSpacer_headless;
    QVBoxLayout *_3;
    QCheckBox *headless_mode_def;
    QCheckBox *headless;
    QSpacerItem *horizontalSpacer_headless;
    QLabelEx *labelEx;

    // Section sel_attach_session.
    QWidget *sel_attach_session;
    QVBoxLayout *verticalLayout_11x12;
    QFrame *line_32;
    QHBoxLayout *horizontalLayout_6012;
    QVBoxLayout *verticalLayout_b32;
    QLabel *label_122;
    QSpacerItem *verticalSpacer_attach;
    QVBoxLayout *verticalLayout_102;
    QCheckBox *attach_session_def;
    QCheckBox *attach_session;
    QSpacerItem *horizontalSpacer_attach;
    QLabelEx *help_1_2_2;

    // Section sel_wakeonlan.
    QWidget *sel_wakeonlan;
    QVBoxLayout *verticalLayout_13;
    QFrame *line_4;
    QHBoxLayout *horizontalLayout_7;
    QVBoxLayout *verticalLayout_3bc;
    QLabel *label_22;
    QSpacerItem *verticalSpacer_wakeonlan;
    QVBoxLayout *verticalLayout_12;
    QCheckBox *auto_wol;
    QGridLayout *gridLayout_2;
    QSpacerItem *horizontalSpacer_wol_indent;
    QLabel *wol_address_x;
    QLineEdit *wol_address;
    QLabel *wol_port_x;
    QLineEdit *wol_port;
    QHBoxLayout *_5;
    QLabel *secon_x;
    QLineEdit *secureon;
    QSpacerItem *horizontalSpacer_secureon;
    QSpacerItem *horizontalSpacer_wakeonlan;
    QLabelEx *help_1_1;

    // Section sel_sleep.
    QWidget *sel_sleep;
    QVBoxLayout *verticalLayout_11x1;
    QFrame *line_3;
    QHBoxLayout *horizontalLayout_601;
    QVBoxLayout *verticalLayout_b3;
    QLabel *label_12;
    QSpacerItem *verticalSpacer_sleep;
    QVBoxLayout *verticalLayout_10;
    QCheckBox *sleep_mode_def;
    QCheckBox *sleep_mode;
    QSpacerItem *horizontalSpacer_sleep;
    QLabelEx *help_1_2;

    // Section sel_ports.
    QWidget *sel_ports;
    QVBoxLayout *verticalLayout_9;
    QFrame *line_2;
    QHBoxLayout *horizontalLayout_5;
    QVBoxLayout *verticalLayout_3bcd;
    QLabel *label_11;
    QSpacerItem *verticalSpacer_ports;
    QVBoxLayout *verticalLayout_8;
    QCheckBox *conn_check;
    QStackedWidget *conn_selector;
    QWidget *conn_simple;
    QVBoxLayout *verticalLayout_2;
    QRadioButton *port_default;
    QRadioButton *port_80;
    QRadioButton *port_443;
    QRadioButton *port_7615;
    QWidget *conn_advanced;
    QGridLayout *gridLayout_4;
    QComboBox *force_c;
    QLabel *label_7;
    QLineEdit *http_proxy;
    QLabel *label_19;
    QLineEdit *http_proxy_user;
    QLabel *label_20;
    QLineEdit *http_proxy_password;
    QLabel *label_21;
    QLineEdit *http_proxy_pac;
    QHBoxLayout *horiyontalLayout_8sdsds;
    QPushButton *c_test;
    QPushButton *ct_open;
    QSpacerItem *horizontalSpacer_ports;
    QLabelEx *help_13;

    // Section sel_filters.
    QWidget *sel_filters;
    QVBoxLayout *verticalLayout_16;
    QFrame *line_6;
    QHBoxLayout *horizontalLayout_9;
    QVBoxLayout *verticalLayout_3bd;
    QLabel *label_14;
    QSpacerItem *verticalSpacer_filters;
    QVBoxLayout *verticalLayout_17;
    QCheckBox *net;
    QTextEdit *net_text;
    QSpacerItem *horizontalSpacer_filters;
    QLabelEx *help_14;

    // Section sel_on_demand_enabled.
    QWidget *sel_on_demand_enabled;
    QVBoxLayout *verticalLayout_11x12sx;
    QFrame *line_11;
    QHBoxLayout *horizontalLayout_6012wx;
    QVBoxLayout *verticalLayout_b32wx;
    QLabel *label_122wx;
    QSpacerItem *verticalSpacer_on_demand;
    QVBoxLayout *verticalLayout_102sx;
    QCheckBox *use_on_demand_def;
    QCheckBox *use_on_demand;
    QSpacerItem *horizontalSpacer_on_demand;
    QLabelEx *help_1_2_2sx;

    // Section show_flags.
    QWidget *show_flags;
    QVBoxLayout *verticalLayout_11x1a;
    QFrame *line_3a;
    QHBoxLayout *horizontalLayout_601a;
    QVBoxLayout *verticalLayout_b3a;
    QLabel *label_12a;
    QSpacerItem *verticalSpacer_show_flags;
    QVBoxLayout *verticalLayout_10x;
    QCheckBox *show_software_flags;
    QSpacerItem *horizontalSpacer_show_flags;
    QLabelEx *help_1_2b;

    // Section sel_log.
    QWidget *sel_log;
    QVBoxLayout *verticalLayout_18;
    QFrame *line_7;
    QHBoxLayout *horizontalLayout_10;
    QVBoxLayout *verticalLayout_3bv;
    QLabel *label_23;
    QVBoxLayout *verticalLayout_19;
    QPushButton *log_list;
    QSpacerItem *horizontalSpacer_log;
    QLabelEx *help_3;

    // Section sel_overview_desktop.
    QWidget *sel_overview_desktop;
    QVBoxLayout *verticalLayout_11x123431;
    QFrame *line34562345_3;
    QHBoxLayout *horizontalLayout_624345601;
    QVBoxLayout *verticalLayout_b3434563;
    QLabel *label_134443562;
    QSpacerItem *verticalSpacer_overview_desktop;
    QVBoxLayout *verticalLayout_445654710;
    QGridLayout *gridLayout_6;
    QLabel *label;
    QLabel *overview_desktop;
    QHBoxLayout *vl_ov_2_x;
    QPushButton *ov_change_2;
    QSpacerItem *horizontalSpacer_ov_2;
    QSpacerItem *horizontalSpacer_overview_desktop;
    QLabelEx *help_11;

    // Section sel_session.
    QWidget *sel_session;
    QVBoxLayout *verticalLayout_27;
    QFrame *line_9;
    QHBoxLayout *horizontalLayout_15;
    QVBoxLayout *verticalLayout_28;
    QLabel *label_26dd;
    QSpacerItem *verticalSpacer_session;
    QVBoxLayout *verticalLayout_29;
    QCheckBox *user_consent;
    QCheckBox *notify_show;
    QGridLayout *gridLayout_8;
    QHBoxLayout *horizontalLayout_2;
    QLabel *notify_timeout_label;
    QLineEdit *notify_timeout;
    QSpacerItem *horizontalSpacer_reject_indent;
    QCheckBox *notify_allow_reject;
    QHBoxLayout *horizontalLayout_3;
    QSpacerItem *horizontalSpacer_default_indent;
    QLabel *notify_default_label;
    QRadioButton *notify_allow_default;
    QRadioButton *notify_reject_default;
    QCheckBox *lock_computer;
    QCheckBox *black_screen;
    QSpacerItem *horizontalSpacer_session;
    QLabelEx *help_16;

    // Section sel_download_client.
    QWidget *sel_download_client;
    QVBoxLayout *verticalLayout_11x12s;
    QFrame *line_32d;
    QHBoxLayout *_6;
    QVBoxLayout *_4;
    QLabel *label_122w;
    QSpacerItem *verticalSpacer_download;
    QVBoxLayout *verticalLayout_102s;
    QCheckBox *download_client_def;
    QCheckBox *download_client;
    QSpacerItem *horizontalSpacer_download;
    QLabelEx *help_1_2_2s;

    // Section sel_recording.
    QWidget *sel_recording;
    QVBoxLayout *verticalLayout_30;
    QFrame *line_10;
    QHBoxLayout *horizontalLayout_16;
    QVBoxLayout *verticalLayout_31;
    QLabel *label_27;
    QSpacerItem *verticalSpacer_recording;
    QVBoxLayout *verticalLayout_32;
    QCheckBox *session_recording;
    QHBoxLayout *xxxxwwww;
    QLineEdit *recording_path;
    QPushButton *browse;
    QSpacerItem *horizontalSpacer_recording;
    QLabelEx *help_19;

    // Section sel_overview_file.
    QWidget *sel_overview_file;
    QVBoxLayout *verticalLayout_11x14231;
    QFrame *line34563_3;
    QHBoxLayout *horizontalLayout_66345601;
    QVBoxLayout *verticalLay3out_b34563;
    QLabel *label_1634562;
    QSpacerItem *verticalSpacer_overview_file;
    QVBoxLayout *verticalLayout_43456710;
    QGridLayout *gridLayout_7;
    QLabel *label_2;
    QLabel *overview_file;
    QHBoxLayout *vl_ov_3_x;
    QPushButton *ov_change_3;
    QSpacerItem *horizontalSpacer_ov_3;
    QSpacerItem *horizontalSpacer_overview_file;
    QLabelEx *help_12;

    // Section sel_files.
    QWidget *sel_files;
    QVBoxLayout *verticalLayout_127;
    QFrame *line_19;
    QHBoxLayout *horizontalLayout_115;
    QVBoxLayout *verticalLayout_128;
    QLabel *label_26;
    QSpacerItem *verticalSpacer_files_head;
    QHBoxLayout *horizontalLayout_files;
    QVBoxLayout *verticalLayout_files;
    QLineEditAction *fileshare_add;
    QSpacerItem *verticalSpacer_files_gap;
    QSpacerItem *horizontalSpacer_files;
    QLabelEx *help_21;

    void setupUi(QDialog *connectionInfo);
    void retranslateUi(QDialog *connectionInfo);
};

namespace Ui {
class connectionInfo : public Ui_connectionInfo {};
} // namespace Ui
