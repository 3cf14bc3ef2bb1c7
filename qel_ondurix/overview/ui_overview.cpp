#include <qel_ondurix/overview/ui_overview.h>

#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <QWidget>

// Outside any namespace, as the resource macro needs.
static void init_overview_icons() { Q_INIT_RESOURCE(jox_overview); }

const char *const Ui_overview::style_sheet =
    "QDialog {\n background-color: rgb(242, 242, 242);\n}\n"
    "#widget_selector {\n background-color: white;\n border: 1px solid rgb(152,152,152);\n border-top: 0px;\n}\n"
    "#login_info {\n color: rgb(77,77,77);\n font: bold 8pt \"Tahoma\";\n padding-right: 10px;\n}\n"
    "#help_1 {\n padding-right: 10px;\n}\n"
    "#connect_computers_zero {\n margin-right: 15px;\n margin-left: 15px;\n}\n"
    "#comps_background {\n background-color: rgb(242,242,242);\n}\n"
    "#widget_container {\n border: 1px solid rgb(152,152,152);\n border-top-right-radius: 4px;\n"
    " border-top-left-radius: 4px;\n border-bottom: 0px;\n background-color: rgb(242,242,242);\n}\n"
    "#widget_fill {\n border-top: 1px solid white;\n border-top-right-radius: 4px;\n border-top-left-radius: 4px;\n"
    " border-bottom: 0px;\n}\n"
    "#widget_fill2 {\n border-bottom: 1px solid rgb(179, 179, 179);\n}\n"
    "#comps_search {\n border: 2px solid rgb(179, 179, 179);\n border-radius: 4px;\n}\n"
    "#comps_background {\n border-top: 2px;\n background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgba(179, 179, 179, 255), stop:1 rgba(255, 255, 255, 255));\n}\n"
    "QPushButton[btnSel=\"true\"] {\n border: 0px;\n border-right: 1px solid rgb(179, 179, 179);\n"
    " border-bottom: 1px solid rgb(179, 179, 179);\n background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0,"
    " y2:1, stop:0 rgba(242,242,242, 255), stop:1 rgba(230,230,230, 255));\n margin: 0px;\n min-width: 9em;\n"
    " padding: 10px;\n color: rgb(77,77,77);\n font: bold;\n}\n"
    "#login {\n min-width: 5em;\n}\n"
    "QPushButton:checked[btnSel=\"true\"] {\n border-bottom: 0px;\n background-color: white;\n"
    " color: rgb(165,167,170);\n font: bold;\n}\n"
    "QPushButton[btnGreen=\"true\"] {\n background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgba(203,216,59, 255), stop:1 rgba(163,185,6, 255));\n border: 1px solid rgb(148,183,0);\n"
    " border-radius: 4px;\n min-height: 1.3em;\n padding: 8px 10px;\n color: rgb(255, 255, 255);\n font: bold;\n}\n"
    "QPushButton:hover[btnGreen=\"true\"] {\n background-color: rgb(163,185,6);\n}\n"
    "QPushButton:pressed[btnGreen=\"true\"] {\n background-color: rgb(203,216,59);\n}\n"
    "QPushButton[btnGray=\"true\"] {\n background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1,"
    " stop:0 rgba(179,179,179, 255), stop:1 rgba(152,152,152, 255));\n border: 1px solid rgb(152,152,152);\n"
    " border-radius: 4px;\n min-height: 1.3em;\n padding: 8px 10px;\n color: white;\n font: bold;\n}\n"
    "QPushButton:hover[btnGray=\"true\"] {\n background-color: rgb(152,152,152);\n}\n"
    "QPushButton:pressed[btnGray=\"true\"] {\n background-color: rgb(179,179,179);\n}\n"
    "QHeaderView::section {\n background-color: white;\n color: rgb(166, 168, 171);\n padding-left: 4px;\n"
    " border: 0px;\n padding-right: 10px;\n}\n"
    "QHeaderView {\n background-color: white;\n border: 0px;\n}\n"
    "QTableView {\n background-color: rgb(242,242,242);\n alternate-background-color: white;\n color: black;\n"
    " border: 0px;\n}\n"
    "QTableView::section {\n padding-right: 20px;\n}\n"
    "#ov_overview {\n background-color: white;\n}\n"
    "QPushButton[topMenu=\"true\"] {\n background-image: url(customIcons:joxtop-normal.png);\n border: 0px;\n"
    " border-bottom-right-radius: 5px;\n border-bottom-left-radius: 4px;\n min-width: 8em;\n padding: 0px;\n"
    " margin: 0px;\n color: white;\n font: bold;\n}\n"
    "QPushButton:hover[topMenu=\"true\"] {\n background-image: url(customIcons:joxtop-hover.png);\n}\n"
    "QPushButton:pressed[topMenu=\"true\"] {\n background-image: url(customIcons:joxtop-press.png);\n}\n"
    "QPushButton[topButton=\"true\"] {\n width: 19px;\n height: 19px;\n padding: 0px;\n margin: 0px;\n border: 0px;\n"
    " margin-left: 38px;\n padding-left: 57px;\n background-image: url(:/jox_icons/joxframe-icons.png);\n"
    " background-origin: border;\n background-clip: content;\n}\n"
    "QPushButton:hover[topButton=\"true\"] {\n margin-left: 19px;\n padding-left: 76px;\n}\n"
    "QPushButton:pressed[topButton=\"true\"] {\n margin-left: 0px;\n padding-left: 95px;\n}\n"
    "QPushButton#pt1 {\n padding-left: 0px;\n}\n"
    "QPushButton:hover#pt1 {\n padding-left: 19px;\n}\n"
    "QPushButton:pressed#pt1 {\n padding-left: 38px;\n}\n";

namespace {

QSizePolicy policy(QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical, QWidget *of)
{
    QSizePolicy p(horizontal, vertical);
    p.setHeightForWidth(of->sizePolicy().hasHeightForWidth());
    return p;
}

QPushButton *tab_button(QWidget *parent, const char *name, const char *icon)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setMinimumSize(QSize(165, 39));
    b->setMaximumSize(QSize(QWIDGETSIZE_MAX, 39));
    b->setIcon(QIcon(icon));
    b->setCheckable(true);
    b->setChecked(false);
    b->setAutoDefault(false);
    b->setProperty("btnSel", QString("true"));
    return b;
}

QLabel *right_label(QWidget *parent, const char *name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    return l;
}

void page_properties(QWidget *page, const char *sel, const char *sel_next, const char *help)
{
    if (sel)
        page->setProperty("sel", QString(sel));
    if (sel_next)
        page->setProperty("sel_next", QString(sel_next));
    if (help)
        page->setProperty("help", QString(help));
}

// Both tables share these; the column counts and headers differ.
void table_settings(QTableWidgetFixed *t, int columns)
{
    if (t->columnCount() < columns)
        t->setColumnCount(columns);
    t->setSizePolicy(policy(QSizePolicy::Expanding, QSizePolicy::Preferred, t));
    t->setFrameShape(QFrame::StyledPanel);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setAlternatingRowColors(true);
    t->setSelectionMode(QAbstractItemView::NoSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setShowGrid(false);
    t->setGridStyle(Qt::NoPen);
    t->setCornerButtonEnabled(false);
    t->verticalHeader()->setVisible(false);
    t->verticalHeader()->setHighlightSections(false);
}

QTableWidgetItem *header_item(const QString &text, bool aligned)
{
    auto *item = new QTableWidgetItem(text);
    if (aligned)
        item->setTextAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return item;
}

QString tr(const char *text) { return QCoreApplication::translate("overview", text); }

} // namespace

void Ui_overview::setupUi(QDialog *overview)
{
    static const bool icons = (init_overview_icons(), true);
    (void)icons;
    if (overview->objectName().isEmpty())
        overview->setObjectName("overview");
    overview->resize(560, 520);
    overview->setMinimumSize(QSize(560, 520));
    overview->setStyleSheet(style_sheet);

    verticalLayout_2 = new QVBoxLayout(overview);
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setContentsMargins(2, 2, 2, 2);
    widget_container = new QFrame(overview);
    widget_container->setObjectName("widget_container");
    widget_container->setFrameShape(QFrame::StyledPanel);
    widget_container->setFrameShadow(QFrame::Raised);
    horizontalLayout_4 = new QHBoxLayout(widget_container);
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
    widget_fill = new QFrame(widget_container);
    widget_fill->setObjectName("widget_fill");
    widget_fill->setFrameShape(QFrame::StyledPanel);
    widget_fill->setFrameShadow(QFrame::Raised);
    horizontalLayout_7 = new QHBoxLayout(widget_fill);
    horizontalLayout_7->setSpacing(0);
    horizontalLayout_7->setObjectName("horizontalLayout_7");
    horizontalLayout_7->setContentsMargins(0, 0, 0, 0);
    sel_computers = tab_button(widget_fill, "sel_computers", ":/jox_icons/mycomputers.png");
    horizontalLayout_7->addWidget(sel_computers);
    sel_overview = tab_button(widget_fill, "sel_overview", ":/jox_icons/overview.png");
    horizontalLayout_7->addWidget(sel_overview);
    widget_fill2 = new QWidget(widget_fill);
    widget_fill2->setObjectName("widget_fill2");
    widget_fill2->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Minimum, widget_fill2));
    horizontalLayout = new QHBoxLayout(widget_fill2);
    horizontalLayout->setSpacing(0);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    horizontalSpacer = new QSpacerItem(285, 35, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout->addItem(horizontalSpacer);
    login_info = new QLabel(widget_fill2);
    login_info->setObjectName("login_info");
    login_info->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Minimum, login_info));
    horizontalLayout->addWidget(login_info);
    help_1 = new QLabelEx(widget_fill2, -1);
    help_1->setObjectName("help_1");
    help_1->setPixmap(QPixmap(":/jox_icons/help-hover.png"));
    horizontalLayout->addWidget(help_1);
    horizontalLayout_7->addWidget(widget_fill2);
    horizontalLayout_4->addWidget(widget_fill);
    verticalLayout_2->addWidget(widget_container);

    widget_selector = new QStackedWidget(overview);
    widget_selector->setObjectName("widget_selector");
    widget_selector->setSizePolicy(policy(QSizePolicy::Preferred, QSizePolicy::Ignored, widget_selector));
    widget_selector->setFrameShape(QFrame::StyledPanel);
    widget_selector->setProperty("backpane", QString("true"));
    widget_selector->setProperty("sel_next", QString("overview"));

    // Page 0.
    sel_computers_widget_login = new QWidget();
    sel_computers_widget_login->setObjectName("sel_computers_widget_login");
    page_properties(sel_computers_widget_login, "computers", "overview", "login");
    gridLayout_2 = new QGridLayout(sel_computers_widget_login);
    gridLayout_2->setObjectName("gridLayout_2");
    verticalSpacer = new QSpacerItem(20, 285, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_2->addItem(verticalSpacer, 0, 2, 1, 1);
    horizontalSpacer_2 = new QSpacerItem(138, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout_2->addItem(horizontalSpacer_2, 1, 0, 1, 1);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName("verticalLayout");
    error_text = new QLabel(sel_computers_widget_login);
    error_text->setObjectName("error_text");
    error_text->setAlignment(Qt::AlignCenter);
    error_text->setWordWrap(true);
    verticalLayout->addWidget(error_text);
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    label_server = right_label(sel_computers_widget_login, "label_server");
    gridLayout->addWidget(label_server, 0, 0, 1, 1);
    server = new QComboBox(sel_computers_widget_login);
    server->setObjectName("server");
    gridLayout->addWidget(server, 0, 1, 1, 1);
    label_2 = right_label(sel_computers_widget_login, "label_2");
    gridLayout->addWidget(label_2, 1, 0, 1, 1);
    username = new QLineEdit(sel_computers_widget_login);
    username->setObjectName("username");
    username->setMinimumSize(QSize(200, 0));
    gridLayout->addWidget(username, 1, 1, 1, 1);
    label_3 = right_label(sel_computers_widget_login, "label_3");
    gridLayout->addWidget(label_3, 2, 0, 1, 1);
    password = new QLineEdit(sel_computers_widget_login);
    password->setObjectName("password");
    password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(password, 2, 1, 1, 1);
    verticalLayout->addLayout(gridLayout);
    horizontalLayout_5 = new QHBoxLayout();
    horizontalLayout_5->setObjectName("horizontalLayout_5");
    horizontalSpacer_4 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_5->addItem(horizontalSpacer_4);
    remember = new QCheckBox(sel_computers_widget_login);
    remember->setObjectName("remember");
    horizontalLayout_5->addWidget(remember);
    horizontalSpacer_5 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_5->addItem(horizontalSpacer_5);
    login = new QPushButton(sel_computers_widget_login);
    login->setObjectName("login");
    login->setAutoDefault(false);
    login->setProperty("btnGreen", QString("true"));
    horizontalLayout_5->addWidget(login);
    verticalLayout->addLayout(horizontalLayout_5);
    forgot_password = new QLabel(sel_computers_widget_login);
    forgot_password->setObjectName("forgot_password");
    forgot_password->setAlignment(Qt::AlignCenter);
    forgot_password->setOpenExternalLinks(false);
    verticalLayout->addWidget(forgot_password);
    create_account = new QLabel(sel_computers_widget_login);
    create_account->setObjectName("create_account");
    create_account->setAlignment(Qt::AlignCenter);
    verticalLayout->addWidget(create_account);
    gridLayout_2->addLayout(verticalLayout, 1, 1, 1, 2);
    horizontalSpacer_3 = new QSpacerItem(138, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout_2->addItem(horizontalSpacer_3, 1, 3, 1, 1);
    verticalSpacer_2 = new QSpacerItem(20, 285, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_2->addItem(verticalSpacer_2, 2, 1, 1, 1);
    widget_selector->addWidget(sel_computers_widget_login);

    // Page 1.
    sel_computers_widget_wait = new QWidget();
    sel_computers_widget_wait->setObjectName("sel_computers_widget_wait");
    page_properties(sel_computers_widget_wait, "computers", "desktop", "connecting");
    verticalLayout_8 = new QVBoxLayout(sel_computers_widget_wait);
    verticalLayout_8->setObjectName("verticalLayout_8");
    verticalSpacer_3 = new QSpacerItem(20, 152, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_8->addItem(verticalSpacer_3);
    connecting_text = new QLabel(sel_computers_widget_wait);
    connecting_text->setObjectName("connecting_text");
    connecting_text->setAlignment(Qt::AlignCenter);
    verticalLayout_8->addWidget(connecting_text);
    verticalSpacer_4 = new QSpacerItem(20, 151, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_8->addItem(verticalSpacer_4);
    widget_selector->addWidget(sel_computers_widget_wait);

    // Page 2.
    sel_computers_widget_list = new QWidget();
    sel_computers_widget_list->setObjectName("sel_computers_widget_list");
    page_properties(sel_computers_widget_list, "computers", "desktop", "computers");
    verticalLayout_3 = new QVBoxLayout(sel_computers_widget_list);
    verticalLayout_3->setSpacing(0);
    verticalLayout_3->setObjectName("verticalLayout_3");
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);
    comps_list = new QWidget(sel_computers_widget_list);
    comps_list->setObjectName("comps_list");
    verticalLayout_5 = new QVBoxLayout(comps_list);
    verticalLayout_5->setSpacing(10);
    verticalLayout_5->setObjectName("verticalLayout_5");
    verticalLayout_5->setContentsMargins(0, 15, 0, 0);
    connect_computers_zero = new QLabel(comps_list);
    connect_computers_zero->setObjectName("connect_computers_zero");
    verticalLayout_5->addWidget(connect_computers_zero);
    widget = new QWidget(comps_list);
    widget->setObjectName("widget");
    horizontalLayout_2 = new QHBoxLayout(widget);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalLayout_2->setContentsMargins(15, 0, 15, 0);
    comps_search = new QLineEditAction(widget, -1);
    comps_search->setObjectName("comps_search");
    comps_search->setProperty("searchField", QString("true"));
    horizontalLayout_2->addWidget(comps_search);
    verticalLayout_5->addWidget(widget);
    connect_computers = new QTableWidgetFixed(comps_list);
    connect_computers->setObjectName("connect_computers");
    table_settings(connect_computers, 7);
    connect_computers->setHorizontalHeaderItem(0, header_item(QString(), false));
    for (int column = 1; column <= 5; ++column)
        connect_computers->setHorizontalHeaderItem(column, header_item(QString(), true));
    connect_computers->setHorizontalHeaderItem(6, header_item(QString(), false));
    verticalLayout_5->addWidget(connect_computers);
    verticalSpacer_5 = new QSpacerItem(20, 1, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_5->addItem(verticalSpacer_5);
    verticalLayout_3->addWidget(comps_list);
    comps_background = new QWidget(sel_computers_widget_list);
    comps_background->setObjectName("comps_background");
    horizontalLayout_3 = new QHBoxLayout(comps_background);
    horizontalLayout_3->setSpacing(15);
    horizontalLayout_3->setObjectName("horizontalLayout_3");
    horizontalLayout_3->setContentsMargins(15, 15, 15, 15);
    addThisComputer = new QPushButton(comps_background);
    addThisComputer->setObjectName("addThisComputer");
    addThisComputer->setIcon(QIcon(":/jox_icons/add.png"));
    addThisComputer->setProperty("btnGreen", QString("true"));
    horizontalLayout_3->addWidget(addThisComputer);
    sendInvitation = new QPushButton(comps_background);
    sendInvitation->setObjectName("sendInvitation");
    sendInvitation->setIcon(QIcon(":/jox_icons/add.png"));
    sendInvitation->setProperty("btnGray", QString("true"));
    horizontalLayout_3->addWidget(sendInvitation);
    horizontalSpacer_6 = new QSpacerItem(307, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_3->addItem(horizontalSpacer_6);
    verticalLayout_3->addWidget(comps_background);
    widget_selector->addWidget(sel_computers_widget_list);

    // Page 3: no layout, fixed places.
    page = new QWidget();
    page->setObjectName("page");
    pushButton = new QPushButton(page);
    pushButton->setObjectName("pushButton");
    pushButton->setGeometry(QRect(9, 9, 144, 26));
    pushButton->setLayoutDirection(Qt::LeftToRight);
    pushButton->setProperty("topMenu", QString("true"));
    widget_2 = new QWidget(page);
    widget_2->setObjectName("widget_2");
    widget_2->setGeometry(QRect(140, 70, 120, 80));
    pushButton_2 = new QPushButton(widget_2);
    pushButton_2->setObjectName("pushButton_2");
    pushButton_2->setGeometry(QRect(-90, 30, 114, 19));
    pushButton_2->setProperty("topButton", QString("true"));
    pt1 = new QPushButton(widget_2);
    pt1->setObjectName("pt1");
    pt1->setGeometry(QRect(-30, 10, 60, 23));
    pt1->setProperty("topButton", QString("true"));
    widget_selector->addWidget(page);

    // Page 4.
    sel_overview_widget = new QWidget();
    sel_overview_widget->setObjectName("sel_overview_widget");
    page_properties(sel_overview_widget, "overview", nullptr, "info");
    verticalLayout_4 = new QVBoxLayout(sel_overview_widget);
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->setObjectName("verticalLayout_4");
    verticalLayout_4->setContentsMargins(0, 0, 0, 0);
    ov_overview = new QTableWidgetFixed(sel_overview_widget);
    ov_overview->setObjectName("ov_overview");
    table_settings(ov_overview, 4);
    ov_overview->setHorizontalHeaderItem(0, new QTableWidgetItem("-"));
    ov_overview->setHorizontalHeaderItem(1, new QTableWidgetItem("1"));
    auto *value_header = new QTableWidgetItem("2");
    value_header->setTextAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    ov_overview->setHorizontalHeaderItem(2, value_header);
    ov_overview->setHorizontalHeaderItem(3, new QTableWidgetItem("-"));
    ov_overview->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    ov_overview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalLayout_4->addWidget(ov_overview);
    widget_selector->addWidget(sel_overview_widget);

    verticalLayout_2->addWidget(widget_selector);

    label_server->setBuddy(server);
    label_2->setBuddy(username);
    label_3->setBuddy(password);
    QWidget::setTabOrder(sel_computers, sel_overview);
    QWidget::setTabOrder(sel_overview, server);
    QWidget::setTabOrder(server, username);
    QWidget::setTabOrder(username, password);
    QWidget::setTabOrder(password, remember);
    QWidget::setTabOrder(remember, login);
    QWidget::setTabOrder(login, comps_search);
    QWidget::setTabOrder(comps_search, connect_computers);
    QWidget::setTabOrder(connect_computers, addThisComputer);
    QWidget::setTabOrder(addThisComputer, sendInvitation);
    QWidget::setTabOrder(sendInvitation, pushButton);
    QWidget::setTabOrder(pushButton, pushButton_2);
    QWidget::setTabOrder(pushButton_2, ov_overview);

    retranslateUi(overview);
    QObject::connect(username, &QLineEdit::returnPressed, login, &QPushButton::click);
    QObject::connect(password, &QLineEdit::returnPressed, login, &QPushButton::click);

    widget_selector->setCurrentIndex(0);
    login->setDefault(true);

    QMetaObject::connectSlotsByName(overview);
}

void Ui_overview::retranslateUi(QDialog *overview)
{
    overview->setWindowTitle(tr("Qel Ondurix Overview"));
    sel_computers->setText(tr("My Computers"));
    sel_overview->setText(tr("Overview"));
    login_info->setText(QString());
    help_1->setText(QString());
    error_text->setText(QString());
    label_server->setText(tr("Server"));
    label_2->setText(tr("Username"));
    label_3->setText(tr("Password"));
    remember->setText(tr("Remember me"));
    login->setText(tr("Log in"));
    forgot_password->setText(QString());
    create_account->setText(QString());
    connecting_text->setText(QString());
    connect_computers_zero->setText(tr("You have 0 computers in your list."));
    comps_search->setPlaceholderText(tr("Search"));
    const char *const headers[] = {"My Computers", "Address", "Status", "Tags", "Action"};
    for (int column = 1; column <= 5; ++column)
        connect_computers->horizontalHeaderItem(column)->setText(tr(headers[column - 1]));
    addThisComputer->setText(tr("Add This Computer"));
    sendInvitation->setText(tr("Add Remote Computer"));
    pushButton->setText(QString());
    pushButton_2->setText(QString());
    pt1->setText(QString());
}
