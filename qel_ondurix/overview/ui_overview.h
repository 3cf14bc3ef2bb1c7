#pragma once
// Ui_overview: the widget tree of the end-user overview window: a header
// bar with the two tab buttons, the account line and a help icon over a
// stack of five pages (account login, waiting, the account's computer list,
// a page of decoration buttons, and this computer's overview table).
//
// setupUi builds every object below under its object name into the dialog,
// which owns them all through Qt's object tree, shows the login page, binds
// Return in the user name and password fields to "Log in" and connects the
// dialog's on_<object>_<signal> slots by name. retranslateUi sets the
// texts in the translation context "overview". No logic of its own; the
// window decides what is shown. GUI thread only.
class QComboBox;
class QCheckBox;
class QDialog;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLabelEx;
class QLineEdit;
class QLineEditAction;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QTableWidgetFixed;
class QVBoxLayout;
class QWidget;

class Ui_overview {
public:
    QVBoxLayout *verticalLayout_2;
    QFrame *widget_container;
    QHBoxLayout *horizontalLayout_4;
    QFrame *widget_fill;
    QHBoxLayout *horizontalLayout_7;
    QPushButton *sel_computers;
    QPushButton *sel_overview;
    QWidget *widget_fill2;
    QHBoxLayout *horizontalLayout;
    QSpacerItem *horizontalSpacer;
    QLabel *login_info;
    QLabelEx *help_1;
    QStackedWidget *widget_selector;

    // Page 0: the account login.
    QWidget *sel_computers_widget_login;
    QGridLayout *gridLayout_2;
    QSpacerItem *verticalSpacer;
    QSpacerItem *horizontalSpacer_2;
    QVBoxLayout *verticalLayout;
    QLabel *error_text;
    QGridLayout *gridLayout;
    QLabel *label_server;
    QComboBox *server;
    QLabel *label_2;
    QLineEdit *username;
    QLabel *label_3;
    QLineEdit *password;
    QHBoxLayout *horizontalLayout_5;
    QSpacerItem *horizontalSpacer_4;
    QCheckBox *remember;
    QSpacerItem *horizontalSpacer_5;
    QPushButton *login;
    QLabel *forgot_password;
    QLabel *create_account;
    QSpacerItem *horizontalSpacer_3;
    QSpacerItem *verticalSpacer_2;

    // Page 1: waiting for the account connection.
    QWidget *sel_computers_widget_wait;
    QVBoxLayout *verticalLayout_8;
    QSpacerItem *verticalSpacer_3;
    QLabel *connecting_text;
    QSpacerItem *verticalSpacer_4;

    // Page 2: the account's computers.
    QWidget *sel_computers_widget_list;
    QVBoxLayout *verticalLayout_3;
    QWidget *comps_list;
    QVBoxLayout *verticalLayout_5;
    QLabel *connect_computers_zero;
    QWidget *widget;
    QHBoxLayout *horizontalLayout_2;
    QLineEditAction *comps_search;
    QTableWidgetFixed *connect_computers;
    QSpacerItem *verticalSpacer_5;
    QWidget *comps_background;
    QHBoxLayout *horizontalLayout_3;
    QPushButton *addThisComputer;
    QPushButton *sendInvitation;
    QSpacerItem *horizontalSpacer_6;

    // Page 3: absolutely placed decoration buttons.
    QWidget *page;
    QPushButton *pushButton;
    QWidget *widget_2;
    QPushButton *pushButton_2;
    QPushButton *pt1;

    // Page 4: this computer's overview.
    QWidget *sel_overview_widget;
    QVBoxLayout *verticalLayout_4;
    QTableWidgetFixed *ov_overview;

    void setupUi(QDialog *overview);
    void retranslateUi(QDialog *overview);

    // The dialog's style sheet, rules in order.
    static const char *const style_sheet;
};
