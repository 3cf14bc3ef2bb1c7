/*
 * Builds the settings dialog: page buttons and a search field on the left, a thin strip, and on
 * the right a title row, a scroll list of sections and the Save button. A section is built in
 * steps that share the form's member pointers through references: begin_section() makes the frame
 * and header, the block adds its controls, and end_section() or the block itself closes the row.
 * Object names and dynamic properties set on the way feed the style sheet and tie sections to
 * pages. Tab order, texts and connections come last, because they need the finished widgets.
 */
#include "ui_connection_info.h"

#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

// Named, not anonymous: the unity build joins this file with others.
namespace connection_info_form {

// Rules starting with # match object names and bracketed ones match dynamic properties, so the
// names and properties set further down must keep these spellings. Equal minimum and maximum
// widths pin a size: 150 pixels for section headers, which lines up the section bodies, and 200
// for page buttons. Qt does not restyle a widget by itself when a property changes after the
// widget was polished.
const char k_style[] =
    "#connectionInfo {background-color:white;}\n"
    "#conn_advanced {background-color: white;}\n"
    "#conn_simple {background-color: white;}\n"
    "#scrollArea {background-color: white; border: none; padding:0px;}\n"
    "#scrollWidget {background-color: white; border: none; padding:0px;}\n"
    "*[class=pane_header] {font: bold 13px; font-size: large; min-width:150px; max-width:150px;}\n"
    "QLineEdit:focus {background-color: rgb(229,238, 249);}\n"
    "QTextEdit:focus {background-color: rgb(229,238, 249);}\n"
    "QLineEdit:disabled {background-color: rgb(236,237, 230);}\n"
    "QTextEdit:disabled {background-color: rgb(236,237, 230);}\n"
    "#gradientpane {background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0.00568182, "
    "stop:0 rgba(236, 240, 245, 255), stop:1 rgba(180, 180, 183, 255));}\n"
    "#selector {background-color: rgb(236, 240, 245);}\n"
    "QLineEdit[selector=\"true\"] {background-color: white;}\n"
    "QPushButton[selector=\"true\"] {text-align: right; border: none; padding:5px; min-width:200px; "
    "max-width:200px;}\n"
    "QPushButton:checked[selector=\"true\"] {background-color: rgb(187, 205, 232); border: 1px solid rgb(127, "
    "162, 198); font: bold;}\n"
    "#label_sel {font: normal 21px; color: rgb(84, 100, 126);}\n"
    "#sel_settings {font: normal 21px; color: rgb(84, 100, 126); font-size: large;}\n";

// Bits joined with | and tested one at a time with &: k_min | k_header_min | k_skip_connection is
// 1 + 4 + 8 = 13. A new mark needs an unused power of two, such as 64.
enum section_mark {
    k_plain = 0,
    k_min = 1,            // every layout of the section keeps its minimum size
    k_min_head = 2,       // only the header column does
    k_header_min = 4,     // header label policy Preferred/Minimum
    k_skip_connection = 8,
    k_skip_search = 16,
    k_no_head_spacer = 32,
};

// Returns the pointer with its own type, so creating, naming and storing a widget fit in one
// expression. The name is more than a label: the style sheet selects by it, and
// connectSlotsByName() finds the sender of a slot by it.
template <class T> T *named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// A spacer item has no parent object; the layout it is added to takes ownership of it.
QSpacerItem *spacer(int w, int h, QSizePolicy::Policy hp, QSizePolicy::Policy vp) { return new QSpacerItem(w, h, hp, vp); }

// Builds a fresh policy, so stretches set earlier are replaced, by 0 unless the caller passes
// others. The height-for-width flag has to be carried over by hand, because a new QSizePolicy
// starts without it.
void set_policy(QWidget *w, QSizePolicy::Policy hp, QSizePolicy::Policy vp, int hstretch = 0, int vstretch = 0)
{
    QSizePolicy p(hp, vp);
    p.setHorizontalStretch(hstretch);
    p.setVerticalStretch(vstretch);
    p.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
    w->setSizePolicy(p);
}

// The common frame of a section: the widget with its properties, its outer
// layout, the separator, the row and the header column with its label.
struct skeleton {
    // These are references to the form's own pointers, so an assignment through them fills the
    // form's members. The initialiser order matters: outer and head have the same type, and
    // swapping them would still compile but put the header column and the section's main layout
    // into each other's members.
    QWidget *&section;
    QVBoxLayout *&outer;
    QFrame *&line;
    QHBoxLayout *&row;
    QVBoxLayout *&head;
    QLabel *&header;
};

// The object names for the skeleton's parts, in the same order, then the page tag and the marks.
// The names are all plain strings, so the compiler cannot notice two that are swapped.
struct section_names {
    const char *section, *outer, *line, *row, *head, *header, *search;
    int marks;
};

void begin_section(QWidget *scroll, const skeleton &s, const section_names &n, QSpacerItem **head_spacer)
{
    s.section = named(new QWidget(scroll), n.section);
    // The section named sel_log may grow taller than its size hint; the others are held at it.
    set_policy(s.section, QSizePolicy::Preferred,
               std::string(n.section) == "sel_log" ? QSizePolicy::Minimum : QSizePolicy::Fixed);
    // The tag is a number, a comma and a page name: "105,basic" ends in the same word that
    // page_button() stores for the Basic button.
    s.section->setProperty("sel_search", QVariant(QString::fromLatin1(n.search)));
    // Unmarked sections do not get the property at all, so reading it gives an invalid QVariant
    // rather than "false".
    if (n.marks & k_skip_connection)
        s.section->setProperty("skip_connection", QVariant(QString::fromLatin1("true")));
    if (n.marks & k_skip_search)
        s.section->setProperty("skip_search", QVariant(QString::fromLatin1("true")));
    s.outer = named(new QVBoxLayout(s.section), n.outer);
    // In a layout, -1 means the style's default margin, so only the top keeps one and the
    // separator line runs the full width.
    s.outer->setContentsMargins(0, -1, 0, 0);
    if (n.marks & k_min)
        s.outer->setSizeConstraint(QLayout::SetMinimumSize);
    s.line = named(new QFrame(s.section), n.line);
    s.line->setFrameShape(QFrame::HLine);
    s.line->setFrameShadow(QFrame::Sunken);
    s.outer->addWidget(s.line);
    // The row has no parent yet. It belongs to the section only once it is added to the outer
    // layout, which happens at the end, when its contents are in place.
    s.row = named(new QHBoxLayout(), n.row);
    if (n.marks & k_min)
        s.row->setSizeConstraint(QLayout::SetMinimumSize);
    s.head = named(new QVBoxLayout(), n.head);
    if (n.marks & (k_min | k_min_head))
        s.head->setSizeConstraint(QLayout::SetMinimumSize);
    s.header = named(new QLabel(s.section), n.header);
    if (n.marks & k_header_min)
        set_policy(s.header, QSizePolicy::Preferred, QSizePolicy::Minimum);
    s.header->setProperty("class", QVariant(QString::fromLatin1("pane_header")));
    s.head->addWidget(s.header);
    // The spacer takes the spare height under the label, which keeps the header at the top when
    // the controls beside it are taller.
    if (head_spacer) {
        *head_spacer = spacer(20, 20, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
        s.head->addItem(*head_spacer);
    }
    s.row->addLayout(s.head);
}

// Type -1 means that no image is loaded and hovering changes nothing until setType() gives the
// label a type.
QLabelEx *help_label(QWidget *section, const char *name)
{
    QLabelEx *help = named(new QLabelEx(section, -1), name);
    help->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return help;
}

// The row's tail: the spacer and the help label; then the row goes into the
// outer layout and the section into the scroll list.
void end_section(const skeleton &s, QVBoxLayout *scroll_layout, QSpacerItem *&tail, QLabelEx *&help,
                 const char *help_name, QSpacerItem *custom_tail = nullptr)
{
    // The row fills from left to right, so the header and the controls must be in it before this
    // runs; the tail then pushes the help label to the right edge. A custom tail replaces the
    // default spacer, and the row takes ownership of it. Callers add the section to the scroll
    // list themselves.
    tail = custom_tail ? custom_tail : spacer(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    s.row->addItem(tail);
    help = help_label(s.section, help_name);
    s.row->addWidget(help);
    s.outer->addLayout(s.row);
    (void)scroll_layout;
}

// Only k_min is looked at, so callers can hand over a section's whole set of marks. The layout
// comes back without a parent and must be added to a row.
template <class L> L *body(const char *name, int marks)
{
    L *layout = named(new L(), name);
    if (marks & k_min)
        layout->setSizeConstraint(QLayout::SetMinimumSize);
    return layout;
}

// A checkable button is also auto-exclusive: among such buttons with the same parent, checking one
// unchecks the previous one, so one page is marked at a time. Auto-default is turned off because a
// push button in a QDialog has it on by default and could then be triggered by Enter.
QPushButton *page_button(QWidget *parent, const char *name, const char *page, bool checkable, bool policy)
{
    QPushButton *b = named(new QPushButton(parent), name);
    if (policy)
        set_policy(b, QSizePolicy::Minimum, QSizePolicy::Preferred);
    b->setCheckable(checkable);
    b->setAutoExclusive(checkable);
    b->setAutoDefault(false);
    b->setProperty("sel_search", QVariant(QString::fromLatin1(page)));
    b->setProperty("selector", QVariant(QString::fromLatin1("true")));
    return b;
}

// Translations are found by this context together with the English text. Changing either one loses
// the existing translation, and the English text is shown instead.
QString tr(const char *text) { return QCoreApplication::translate("connectionInfo", text, nullptr); }

} // namespace connection_info_form

using namespace connection_info_form;

// Meant to run once on a fresh dialog, since it creates the whole widget tree and installs the
// dialog's layout. The order inside matters: sections come before the scroll area takes its
// widget, that comes before the tab order, and the connections follow when both ends exist.
void Ui_connectionInfo::setupUi(QDialog *connectionInfo)
{
    // A name given by the caller is kept, but the style rule for the dialog's white background
    // matches only the name connectionInfo.
    if (connectionInfo->objectName().isEmpty())
        connectionInfo->setObjectName(QString::fromUtf8("connectionInfo"));
    connectionInfo->resize(1375, 2109);
    set_policy(connectionInfo, QSizePolicy::Preferred, QSizePolicy::Preferred);
    connectionInfo->setMinimumSize(QSize(810, 440));
    // A style sheet set on the dialog also applies to its descendants, including those created
    // later in this function.
    connectionInfo->setStyleSheet(QString::fromLatin1(k_style));

    verticalLayout = named(new QVBoxLayout(connectionInfo), "verticalLayout");
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    horizontalLayout_11 = named(new QHBoxLayout(), "horizontalLayout_11");
    horizontalLayout_11->setSpacing(0);
    horizontalLayout_111 = named(new QHBoxLayout(), "horizontalLayout_111");
    horizontalLayout_111->setContentsMargins(0, 0, 0, 0);

    // Page selector.
    selector = named(new QWidget(connectionInfo), "selector");
    set_policy(selector, QSizePolicy::Fixed, QSizePolicy::Preferred);
    verticalLayout_4 = named(new QVBoxLayout(selector), "verticalLayout_4");
    verticalLayout_4->setSpacing(0);
    verticalLayout_4->setContentsMargins(0, -1, 0, -1);
    // Carries the same page name as the Basic button but is not checkable, so clicking it does not
    // disturb which page button is checked.
    sel_settings = page_button(selector, "sel_settings", "basic", false, false);
    verticalLayout_4->addWidget(sel_settings);
    gridLayout_3 = named(new QGridLayout(), "gridLayout_3");
    // The search field sits in column 2. The expanding spacer in column 1 pushes it to the right,
    // and fixed gaps of 5 pixels in column 3 and row 1 keep it off the edge and the buttons.
    gridLayout_3->setSpacing(4);
    horizontalLayout_13 = named(new QHBoxLayout(), "horizontalLayout_13");
    gridLayout_3->addLayout(horizontalLayout_13, 0, 0, 1, 1);
    horizontalSpacer_search = spacer(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    gridLayout_3->addItem(horizontalSpacer_search, 0, 1, 1, 1);
    // No kind means no image button until setKind() is called. The class derives from QLineEdit,
    // so the style rule for QLineEdit with selector "true" applies to it and gives it a white
    // background.
    sel_search = named(new QLineEditAction(selector, -1), "sel_search");
    sel_search->setProperty("sel_search", QVariant(QString::fromLatin1("basic")));
    sel_search->setProperty("selector", QVariant(QString::fromLatin1("true")));
    gridLayout_3->addWidget(sel_search, 0, 2, 1, 1);
    horizontalSpacer_search_gap = spacer(5, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
    gridLayout_3->addItem(horizontalSpacer_search_gap, 0, 3, 1, 1);
    verticalSpacer_search_gap = spacer(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
    gridLayout_3->addItem(verticalSpacer_search_gap, 1, 2, 1, 1);
    verticalLayout_22 = named(new QVBoxLayout(), "verticalLayout_22");
    gridLayout_3->addLayout(verticalLayout_22, 2, 2, 1, 1);
    verticalLayout_4->addLayout(gridLayout_3);
    sel_basic = page_button(selector, "sel_basic", "basic", true, true);
    verticalLayout_4->addWidget(sel_basic);
    sel_desktop_sharing = page_button(selector, "sel_desktop_sharing", "desktop", true, true);
    verticalLayout_4->addWidget(sel_desktop_sharing);
    sel_file_sharing = page_button(selector, "sel_file_sharing", "file", true, true);
    verticalLayout_4->addWidget(sel_file_sharing);
    sel_advanced = page_button(selector, "sel_advanced", "advanced", true, false);
    // Turns back on what page_button() has just switched off; the Flags button below gets the same
    // treatment.
    sel_advanced->setAutoDefault(true);
    verticalLayout_4->addWidget(sel_advanced);
    sel_flags = page_button(selector, "sel_flags", "flags", true, false);
    sel_flags->setAutoDefault(true);
    verticalLayout_4->addWidget(sel_flags);
    // Takes the remaining height, so the buttons stay together at the top of the column.
    verticalSpacer_selector = spacer(20, 820, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_4->addItem(verticalSpacer_selector);
    horizontalLayout_111->addWidget(selector);
    horizontalLayout_11->addLayout(horizontalLayout_111);

    gradientpane = named(new QWidget(connectionInfo), "gradientpane");
    // The strip has no contents to give it a width; the minimum of 4 pixels below keeps it
    // visible.
    set_policy(gradientpane, QSizePolicy::Fixed, QSizePolicy::Expanding, 4);
    gradientpane->setMinimumSize(QSize(4, 0));
    horizontalLayout_11->addWidget(gradientpane);

    // Content area.
    content = named(new QFrame(connectionInfo), "content");
    content->setFrameShape(QFrame::NoFrame);
    set_policy(content, QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    verticalLayout_3 = named(new QVBoxLayout(content), "verticalLayout_3");
    verticalLayout_3->setContentsMargins(20, -1, -1, -1);
    // A horizontal row in spite of its name: the page title, a gap and the help label.
    verticalLayout_304 = named(new QHBoxLayout(), "verticalLayout_304");
    verticalLayout_304->setSpacing(0);
    label_sel = named(new QLabel(content), "label_sel");
    set_policy(label_sel, QSizePolicy::Preferred, QSizePolicy::Minimum);
    verticalLayout_304->addWidget(label_sel);
    horizontalSpacer_title = spacer(20, 20, QSizePolicy::Minimum, QSizePolicy::Minimum);
    verticalLayout_304->addItem(horizontalSpacer_title);
    help_all = named(new QLabelEx(content, -1), "help_all");
    set_policy(help_all, QSizePolicy::Minimum, QSizePolicy::Preferred);
    // The image is set directly because the type is -1. The label's hover handlers skip negative
    // types, so this picture stays while the mouse passes over it.
    help_all->setPixmap(QPixmap(QString::fromUtf8(":/jox_icons/help-normal.png")));
    help_all->setAlignment(Qt::AlignRight | Qt::AlignTop);
    verticalLayout_304->addWidget(help_all);
    verticalLayout_3->addLayout(verticalLayout_304);

    scrollArea = named(new QScrollArea(content), "scrollArea");
    set_policy(scrollArea, QSizePolicy::Expanding, QSizePolicy::Expanding, 0, 1);
    scrollArea->setWidgetResizable(true);
    // Created without a parent; scrollArea->setWidget() adopts it further down, after its layout
    // has been installed and filled. Until then it is not part of the dialog's window.
    scrollWidget = named(new QWidget(), "scrollWidget");
    verticalLayout_5 = named(new QVBoxLayout(scrollWidget), "verticalLayout_5");
    verticalLayout_5->setContentsMargins(0, 0, 9, 0);
    QWidget *const sw = scrollWidget;
    QVBoxLayout *const list = verticalLayout_5;

    // sel_notifications
    {
        // The form's pointers have no widgets behind them when the references are bound;
        // begin_section() supplies them. Controls that use the section as their parent therefore
        // have to be created after that call. The blocks below follow the same pattern.
        const skeleton s{sel_notifications, verticalLayout_14, line_5, horizontalLayout_8, verticalLayout_3bb, label_13};
        // The order in the scroll list is the order of the list->addWidget() calls, not that of
        // the numbers in the tags: this section is added first with 105, and the last one added
        // has 101.
        begin_section(sw, s, {"sel_notifications", "verticalLayout_14", "line_5", "horizontalLayout_8",
                              "verticalLayout_3bb", "label_13", "105,basic", k_min_head},
                      &verticalSpacer_notifications);
        verticalLayout_15 = body<QVBoxLayout>("verticalLayout_15", 0);
        label_3 = named(new QLabel(sel_notifications), "label_3");
        verticalLayout_15->addWidget(label_3);
        notification_add = named(new QLineEditAction(sel_notifications, -1), "notification_add");
        verticalLayout_15->addWidget(notification_add);
        verticalSpacer_mail_gap = spacer(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
        verticalLayout_15->addItem(verticalSpacer_mail_gap);
        notify_desktop_sharing = named(new QCheckBox(sel_notifications), "notify_desktop_sharing");
        verticalLayout_15->addWidget(notify_desktop_sharing);
        notify_stop_desktop = named(new QCheckBox(sel_notifications), "notify_stop_desktop");
        verticalLayout_15->addWidget(notify_stop_desktop);
        notify_failed_desktop = named(new QCheckBox(sel_notifications), "notify_failed_desktop");
        verticalLayout_15->addWidget(notify_failed_desktop);
        notify_file_download = named(new QCheckBox(sel_notifications), "notify_file_download");
        verticalLayout_15->addWidget(notify_file_download);
        notify_conf_change = named(new QCheckBox(sel_notifications), "notify_conf_change");
        verticalLayout_15->addWidget(notify_conf_change);
        horizontalLayout_8->addLayout(verticalLayout_15);
        end_section(s, list, horizontalSpacer_notifications, help_2, "help_2");
        list->addWidget(sel_notifications);
    }
    // show_flags
    {
        const skeleton s{show_flags, verticalLayout_11x1a, line_3a, horizontalLayout_601a, verticalLayout_b3a, label_12a};
        const int m = k_min | k_header_min | k_skip_connection;
        begin_section(sw, s, {"show_flags", "verticalLayout_11x1a", "line_3a", "horizontalLayout_601a",
                              "verticalLayout_b3a", "label_12a", "265,advanced", m},
                      &verticalSpacer_show_flags);
        verticalLayout_10x = body<QVBoxLayout>("verticalLayout_10x", m);
        show_software_flags = named(new QCheckBox(show_flags), "show_software_flags");
        verticalLayout_10x->addWidget(show_software_flags);
        horizontalLayout_601a->addLayout(verticalLayout_10x);
        end_section(s, list, horizontalSpacer_show_flags, help_1_2b, "help_1_2b");
        list->addWidget(show_flags);
    }
    // The sections of one default box above one setting box.
    auto default_section = [&](const skeleton &s, const section_names &n, QSpacerItem *&head_spacer,
                               QVBoxLayout *&layout, const char *layout_name, QCheckBox *&def, const char *def_name,
                               QCheckBox *&setting, const char *setting_name, QSpacerItem *&tail, QLabelEx *&help,
                               const char *help_name) {
        // Works through the references, so s.section is valid from here on. The first box stands
        // for the server's default and the second for the own setting; the connections at the end
        // of setupUi() disable the second while the first is checked. Both start unchecked and
        // enabled, which agrees with that rule.
        begin_section(sw, s, n, &head_spacer);
        layout = body<QVBoxLayout>(layout_name, n.marks);
        def = named(new QCheckBox(s.section), def_name);
        layout->addWidget(def);
        setting = named(new QCheckBox(s.section), setting_name);
        layout->addWidget(setting);
        s.row->addLayout(layout);
        end_section(s, list, tail, help, help_name);
        list->addWidget(s.section);
    };
    // 1 + 4 + 8 = 13: minimum-size layouts, the header policy and the skip_connection property.
    const int m_adv = k_min | k_header_min | k_skip_connection;
    default_section({sel_sleep, verticalLayout_11x1, line_3, horizontalLayout_601, verticalLayout_b3, label_12},
                    {"sel_sleep", "verticalLayout_11x1", "line_3", "horizontalLayout_601", "verticalLayout_b3",
                     "label_12", "205,advanced", m_adv},
                    verticalSpacer_sleep, verticalLayout_10, "verticalLayout_10", sleep_mode_def, "sleep_mode_def",
                    sleep_mode, "sleep_mode", horizontalSpacer_sleep, help_1_2, "help_1_2");
    default_section(
        {sel_attach_session, verticalLayout_11x12, line_32, horizontalLayout_6012, verticalLayout_b32, label_122},
        {"sel_attach_session", "verticalLayout_11x12", "line_32", "horizontalLayout_6012", "verticalLayout_b32",
         "label_122", "203,advanced", m_adv},
        verticalSpacer_attach, verticalLayout_102, "verticalLayout_102", attach_session_def, "attach_session_def",
        attach_session, "attach_session", horizontalSpacer_attach, help_1_2_2, "help_1_2_2");
    // A list of platform names; lock_computer below carries two of them, separated by a comma. It
    // can be set only now, because default_section() has just created the widget.
    sel_attach_session->setProperty("platform", QVariant(QString::fromLatin1("win32")));
    // The members named _6 and _4 are this section's row and header column.
    default_section({sel_download_client, verticalLayout_11x12s, line_32d, _6, _4, label_122w},
                    {"sel_download_client", "verticalLayout_11x12s", "line_32d", "_6", "_4", "label_122w",
                     "305,desktop", m_adv},
                    verticalSpacer_download, verticalLayout_102s, "verticalLayout_102s", download_client_def,
                    "download_client_def", download_client, "download_client", horizontalSpacer_download, help_1_2_2s,
                    "help_1_2_2s");
    // Here _2 is the row, _7 the header column, _3 the layout of the two boxes and labelEx the
    // help label. The marks leave out k_skip_connection, unlike those of the other sections made
    // by default_section().
    default_section({sel_headless_mode, verticalLayout_11x12s_headless, line_32d_headless, _2, _7, label_122w_headless},
                    {"sel_headless_mode", "verticalLayout_11x12s_headless", "line_32d_headless", "_2", "_7",
                     "label_122w_headless", "201,advanced", k_min | k_header_min},
                    verticalSpacer_headless, _3, "_3", headless_mode_def, "headless_mode_def", headless, "headless",
                    horizontalSpacer_headless, labelEx, "labelEx");
    default_section({sel_on_demand_enabled, verticalLayout_11x12sx, line_11, horizontalLayout_6012wx,
                     verticalLayout_b32wx, label_122wx},
                    {"sel_on_demand_enabled", "verticalLayout_11x12sx", "line_11", "horizontalLayout_6012wx",
                     "verticalLayout_b32wx", "label_122wx", "208,advanced", m_adv},
                    verticalSpacer_on_demand, verticalLayout_102sx, "verticalLayout_102sx", use_on_demand_def,
                    "use_on_demand_def", use_on_demand, "use_on_demand", horizontalSpacer_on_demand, help_1_2_2sx,
                    "help_1_2_2sx");
    // sel_overview_basic
    {
        const skeleton s{sel_overview_basic, verticalLayout_11x1231, line3456_3, horizontalLayout_6345601,
                         verticalLayout_b34563, label_134562};
        const int m = k_min | k_header_min | k_skip_connection;
        begin_section(sw, s, {"sel_overview_basic", "verticalLayout_11x1231", "line3456_3", "horizontalLayout_6345601",
                              "verticalLayout_b34563", "label_134562", "100,basic", m},
                      &verticalSpacer_overview_basic);
        vl_ov_1 = body<QVBoxLayout>("vl_ov_1", m);
        // Captions are in column 0 and their values in column 1. The values have no text of their
        // own: retranslateUi() sets them to empty strings, so they have to be filled after it has
        // run.
        gridLayout_5 = named(new QGridLayout(), "gridLayout_5");
        gridLayout_5->setHorizontalSpacing(30);
        gridLayout_5->setVerticalSpacing(6);
        overview_basic_1 = named(new QLabel(sel_overview_basic), "overview_basic_1");
        overview_basic_1->setTextFormat(Qt::RichText);
        gridLayout_5->addWidget(overview_basic_1, 0, 0, 1, 1);
        overview_basic_1v = named(new QLabel(sel_overview_basic), "overview_basic_1v");
        // A grid column is as wide as its widest cell needs, so this one minimum keeps the whole
        // value column at 100 pixels or more, even while the values are empty.
        overview_basic_1v->setMinimumSize(QSize(100, 0));
        overview_basic_1v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout_5->addWidget(overview_basic_1v, 0, 1, 1, 1);
        overview_basic_3 = named(new QLabel(sel_overview_basic), "overview_basic_3");
        gridLayout_5->addWidget(overview_basic_3, 1, 0, 1, 1);
        overview_basic_3v = named(new QLabel(sel_overview_basic), "overview_basic_3v");
        overview_basic_3v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout_5->addWidget(overview_basic_3v, 1, 1, 1, 1);
        overview_basic_4 = named(new QLabel(sel_overview_basic), "overview_basic_4");
        gridLayout_5->addWidget(overview_basic_4, 2, 0, 1, 1);
        overview_basic_4v = named(new QLabel(sel_overview_basic), "overview_basic_4v");
        overview_basic_4v->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout_5->addWidget(overview_basic_4v, 2, 1, 1, 1);
        vl_ov_1->addLayout(gridLayout_5);
        vl_ov_1_x = named(new QHBoxLayout(), "vl_ov_1_x");
        vl_ov_1_x->setSizeConstraint(QLayout::SetMinimumSize);
        ov_change_1 = named(new QPushButton(sel_overview_basic), "ov_change_1");
        vl_ov_1_x->addWidget(ov_change_1);
        horizontalSpacer_ov_1 = spacer(40, 20, QSizePolicy::Minimum, QSizePolicy::Minimum);
        vl_ov_1_x->addItem(horizontalSpacer_ov_1);
        vl_ov_1->addLayout(vl_ov_1_x);
        horizontalLayout_6345601->addLayout(vl_ov_1);
        end_section(s, list, horizontalSpacer_overview_basic, help_10, "help_10");
        list->addWidget(sel_overview_basic);
    }
    // The overview sections of the Desktop and File Sharing pages.
    auto overview_section = [&](const skeleton &s, const section_names &n, QSpacerItem *&head_spacer,
                                QVBoxLayout *&layout, const char *layout_name, QGridLayout *&grid,
                                const char *grid_name, QLabel *&name_label, const char *name_label_name,
                                QLabel *&value, const char *value_name, QHBoxLayout *&buttons,
                                const char *buttons_name, QPushButton *&change_button, const char *change_name,
                                QSpacerItem *&button_spacer, QSpacerItem *&tail, QLabelEx *&help,
                                const char *help_name) {
        // A one-line version of the section above: one caption with its value, and a change button
        // below. The button row's spacer expands, so the button keeps to the left instead of being
        // stretched over the width.
        begin_section(sw, s, n, &head_spacer);
        layout = body<QVBoxLayout>(layout_name, n.marks);
        grid = named(new QGridLayout(), grid_name);
        name_label = named(new QLabel(s.section), name_label_name);
        grid->addWidget(name_label, 0, 0, 1, 1);
        value = named(new QLabel(s.section), value_name);
        grid->addWidget(value, 0, 1, 1, 1);
        layout->addLayout(grid);
        buttons = named(new QHBoxLayout(), buttons_name);
        buttons->setSizeConstraint(QLayout::SetMinimumSize);
        change_button = named(new QPushButton(s.section), change_name);
        buttons->addWidget(change_button);
        button_spacer = spacer(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        buttons->addItem(button_spacer);
        layout->addLayout(buttons);
        s.row->addLayout(layout);
        end_section(s, list, tail, help, help_name);
        list->addWidget(s.section);
    };
    // 1 + 4 + 8 + 16 = 29, the marks of the advanced sections plus the skip_search property.
    const int m_ov = k_min | k_header_min | k_skip_connection | k_skip_search;
    overview_section({sel_overview_desktop, verticalLayout_11x123431, line34562345_3, horizontalLayout_624345601,
                      verticalLayout_b3434563, label_134443562},
                     {"sel_overview_desktop", "verticalLayout_11x123431", "line34562345_3",
                      "horizontalLayout_624345601", "verticalLayout_b3434563", "label_134443562", "301,desktop", m_ov},
                     verticalSpacer_overview_desktop, verticalLayout_445654710, "verticalLayout_445654710",
                     gridLayout_6, "gridLayout_6", label, "label", overview_desktop, "overview_desktop", vl_ov_2_x,
                     "vl_ov_2_x", ov_change_2, "ov_change_2", horizontalSpacer_ov_2, horizontalSpacer_overview_desktop,
                     help_11, "help_11");
    // sel_filters
    {
        const skeleton s{sel_filters, verticalLayout_16, line_6, horizontalLayout_9, verticalLayout_3bd, label_14};
        begin_section(sw, s, {"sel_filters", "verticalLayout_16", "line_6", "horizontalLayout_9", "verticalLayout_3bd",
                              "label_14", "207,advanced", k_plain},
                      &verticalSpacer_filters);
        verticalLayout_17 = body<QVBoxLayout>("verticalLayout_17", 0);
        net = named(new QCheckBox(sel_filters), "net");
        verticalLayout_17->addWidget(net);
        net_text = named(new QTextEdit(sel_filters), "net_text");
        // Starts disabled to match the unchecked box above it, since the connection made later
        // acts only when the box is toggled.
        net_text->setEnabled(false);
        set_policy(net_text, QSizePolicy::Expanding, QSizePolicy::Fixed, 1);
        // 16777215 is Qt's largest widget size and so means no limit on the width; only the height
        // is capped, at 100 pixels.
        net_text->setMaximumSize(QSize(16777215, 100));
        verticalLayout_17->addWidget(net_text);
        horizontalLayout_9->addLayout(verticalLayout_17);
        // Takes the place of the usual tail of 40 pixels, so just 2 pixels are reserved between
        // the filter text and the help label.
        end_section(s, list, horizontalSpacer_filters, help_14, "help_14",
                    spacer(2, 20, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));
        list->addWidget(sel_filters);
    }
    // sel_files
    {
        const skeleton s{sel_files, verticalLayout_127, line_19, horizontalLayout_115, verticalLayout_128, label_26};
        begin_section(sw, s, {"sel_files", "verticalLayout_127", "line_19", "horizontalLayout_115", "verticalLayout_128",
                              "label_26", "411,file", k_skip_connection},
                      &verticalSpacer_files_head);
        horizontalLayout_files = body<QHBoxLayout>("horizontalLayout_files", 0);
        verticalLayout_files = named(new QVBoxLayout(), "verticalLayout_files");
        fileshare_add = named(new QLineEditAction(sel_files, -1), "fileshare_add");
        fileshare_add->setMinimumSize(QSize(350, 0));
        verticalLayout_files->addWidget(fileshare_add);
        verticalSpacer_files_gap = spacer(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
        verticalLayout_files->addItem(verticalSpacer_files_gap);
        horizontalLayout_files->addLayout(verticalLayout_files);
        horizontalSpacer_files = spacer(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout_files->addItem(horizontalSpacer_files);
        // This section does not go through end_section(): the help label sits in an inner row
        // beside the input field. The block must therefore add the row to the section's outer
        // layout itself, or the controls would be left without a layout that places them.
        help_21 = help_label(sel_files, "help_21");
        horizontalLayout_files->addWidget(help_21);
        horizontalLayout_115->addLayout(horizontalLayout_files);
        verticalLayout_127->addLayout(horizontalLayout_115);
        list->addWidget(sel_files);
    }
    // sel_recording
    {
        const skeleton s{sel_recording, verticalLayout_30, line_10, horizontalLayout_16, verticalLayout_31, label_27};
        begin_section(sw, s, {"sel_recording", "verticalLayout_30", "line_10", "horizontalLayout_16", "verticalLayout_31",
                              "label_27", "311,desktop", k_plain},
                      &verticalSpacer_recording);
        verticalLayout_32 = body<QVBoxLayout>("verticalLayout_32", 0);
        session_recording = named(new QCheckBox(sel_recording), "session_recording");
        verticalLayout_32->addWidget(session_recording);
        xxxxwwww = named(new QHBoxLayout(), "xxxxwwww");
        xxxxwwww->setSizeConstraint(QLayout::SetMinimumSize);
        recording_path = named(new QLineEdit(sel_recording), "recording_path");
        // Disabled to match the unchecked recording box; toggling the box switches the field.
        recording_path->setEnabled(false);
        recording_path->setMinimumSize(QSize(250, 0));
        xxxxwwww->addWidget(recording_path);
        browse = named(new QPushButton(sel_recording), "browse");
        browse->setEnabled(true);
        browse->setMinimumSize(QSize(1, 0));
        xxxxwwww->addWidget(browse);
        verticalLayout_32->addLayout(xxxxwwww);
        horizontalLayout_16->addLayout(verticalLayout_32);
        end_section(s, list, horizontalSpacer_recording, help_19, "help_19");
        list->addWidget(sel_recording);
    }
    // sel_connections
    {
        const skeleton s{sel_connections, verticalLayout_230, line_210, horizontalLayout_216, verticalLayout_231,
                         label_227};
        begin_section(sw, s, {"sel_connections", "verticalLayout_230", "line_210", "horizontalLayout_216",
                              "verticalLayout_231", "label_227", "102,basic", k_skip_connection},
                      &verticalSpacer_connections);
        desk = body<QHBoxLayout>("desk", 0);
        verticalLayout_desktops = named(new QVBoxLayout(), "verticalLayout_desktops");
        desktop_add = named(new QLineEditAction(sel_connections, -1), "desktop_add");
        desktop_add->setMinimumSize(QSize(350, 0));
        verticalLayout_desktops->addWidget(desktop_add);
        verticalSpacer_desktops_gap = spacer(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed);
        verticalLayout_desktops->addItem(verticalSpacer_desktops_gap);
        // Takes up spare height below the input field and keeps it at the top. As with the file
        // shares, this block makes its own help label and closes the row itself instead of calling
        // end_section().
        verticalSpacer_desktops = spacer(20, 5, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout_desktops->addItem(verticalSpacer_desktops);
        desk->addLayout(verticalLayout_desktops);
        horizontalSpacer_connections = spacer(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        desk->addItem(horizontalSpacer_connections);
        help_20 = help_label(sel_connections, "help_20");
        desk->addWidget(help_20);
        horizontalLayout_216->addLayout(desk);
        verticalLayout_230->addLayout(horizontalLayout_216);
        list->addWidget(sel_connections);
    }
    // sel_session
    {
        const skeleton s{sel_session, verticalLayout_27, line_9, horizontalLayout_15, verticalLayout_28, label_26dd};
        begin_section(sw, s, {"sel_session", "verticalLayout_27", "line_9", "horizontalLayout_15", "verticalLayout_28",
                              "label_26dd", "302,desktop", k_plain},
                      &verticalSpacer_session);
        verticalLayout_29 = body<QVBoxLayout>("verticalLayout_29", 0);
        user_consent = named(new QCheckBox(sel_session), "user_consent");
        verticalLayout_29->addWidget(user_consent);
        notify_show = named(new QCheckBox(sel_session), "notify_show");
        // Checked before the connections exist, so no slot runs. The controls that depend on it
        // start enabled, which already fits the checked state.
        notify_show->setChecked(true);
        verticalLayout_29->addWidget(notify_show);
        gridLayout_8 = named(new QGridLayout(), "gridLayout_8");
        horizontalLayout_2 = named(new QHBoxLayout(), "horizontalLayout_2");
        notify_timeout_label = named(new QLabel(sel_session), "notify_timeout_label");
        horizontalLayout_2->addWidget(notify_timeout_label);
        notify_timeout = named(new QLineEdit(sel_session), "notify_timeout");
        horizontalLayout_2->addWidget(notify_timeout);
        gridLayout_8->addLayout(horizontalLayout_2, 0, 1, 1, 1);
        // Column 0 serves as an indent of 21 pixels, which shows that the controls in column 1
        // depend on the box above. Row 2 of this grid is left empty.
        horizontalSpacer_reject_indent = spacer(21, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
        gridLayout_8->addItem(horizontalSpacer_reject_indent, 1, 0, 1, 1);
        notify_allow_reject = named(new QCheckBox(sel_session), "notify_allow_reject");
        gridLayout_8->addWidget(notify_allow_reject, 1, 1, 1, 1);
        horizontalLayout_3 = named(new QHBoxLayout(), "horizontalLayout_3");
        horizontalSpacer_default_indent = spacer(21, 10, QSizePolicy::Fixed, QSizePolicy::Minimum);
        horizontalLayout_3->addItem(horizontalSpacer_default_indent);
        notify_default_label = named(new QLabel(sel_session), "notify_default_label");
        horizontalLayout_3->addWidget(notify_default_label);
        // Radio buttons with the same parent exclude each other, so these two form a pair without
        // a button group. Another radio button created directly in sel_session would join them.
        notify_allow_default = named(new QRadioButton(sel_session), "notify_allow_default");
        notify_allow_default->setChecked(true);
        horizontalLayout_3->addWidget(notify_allow_default);
        notify_reject_default = named(new QRadioButton(sel_session), "notify_reject_default");
        horizontalLayout_3->addWidget(notify_reject_default);
        gridLayout_8->addLayout(horizontalLayout_3, 3, 1, 1, 1);
        verticalLayout_29->addLayout(gridLayout_8);
        lock_computer = named(new QCheckBox(sel_session), "lock_computer");
        lock_computer->setProperty("platform", QVariant(QString::fromLatin1("win32,mac")));
        verticalLayout_29->addWidget(lock_computer);
        black_screen = named(new QCheckBox(sel_session), "black_screen");
        black_screen->setProperty("platform", QVariant(QString::fromLatin1("win32")));
        verticalLayout_29->addWidget(black_screen);
        horizontalLayout_15->addLayout(verticalLayout_29);
        end_section(s, list, horizontalSpacer_session, help_16, "help_16");
        list->addWidget(sel_session);
    }
    // sel_computer
    {
        const skeleton s{sel_computer, verticalLayout_24, line_8, horizontalLayout_14, verticalLayout_25, label_25};
        begin_section(sw, s, {"sel_computer", "verticalLayout_24", "line_8", "horizontalLayout_14", "verticalLayout_25",
                              "label_25", "108,basic", k_skip_connection},
                      &verticalSpacer_computer);
        verticalLayout_26 = body<QVBoxLayout>("verticalLayout_26", 0);
        show_tray = named(new QCheckBox(sel_computer), "show_tray");
        verticalLayout_26->addWidget(show_tray);
        global_protect = named(new QCheckBox(sel_computer), "global_protect");
        verticalLayout_26->addWidget(global_protect);
        upgrades = named(new QCheckBox(sel_computer), "upgrades");
        verticalLayout_26->addWidget(upgrades);
        horizontalLayout_14->addLayout(verticalLayout_26);
        end_section(s, list, horizontalSpacer_computer, help_15, "help_15");
        list->addWidget(sel_computer);
    }
    // sel_ports
    {
        const skeleton s{sel_ports, verticalLayout_9, line_2, horizontalLayout_5, verticalLayout_3bcd, label_11};
        begin_section(sw, s, {"sel_ports", "verticalLayout_9", "line_2", "horizontalLayout_5", "verticalLayout_3bcd",
                              "label_11", "206,advanced", k_skip_connection},
                      &verticalSpacer_ports);
        verticalLayout_8 = body<QVBoxLayout>("verticalLayout_8", 0);
        conn_check = named(new QCheckBox(sel_ports), "conn_check");
        verticalLayout_8->addWidget(conn_check);
        // Page indexes follow the order of the addWidget() calls: conn_simple is 0 and
        // conn_advanced is 1. Swapping the calls would change which page the setCurrentIndex(0) at
        // the end of setupUi() shows.
        conn_selector = named(new QStackedWidget(sel_ports), "conn_selector");
        conn_simple = named(new QWidget(), "conn_simple");
        verticalLayout_2 = named(new QVBoxLayout(conn_simple), "verticalLayout_2");
        // The port choices have conn_simple as their parent and so exclude one another. None is
        // checked here, so the group starts without a choice.
        port_default = named(new QRadioButton(conn_simple), "port_default");
        verticalLayout_2->addWidget(port_default);
        port_80 = named(new QRadioButton(conn_simple), "port_80");
        verticalLayout_2->addWidget(port_80);
        port_443 = named(new QRadioButton(conn_simple), "port_443");
        verticalLayout_2->addWidget(port_443);
        port_7615 = named(new QRadioButton(conn_simple), "port_7615");
        verticalLayout_2->addWidget(port_7615);
        conn_selector->addWidget(conn_simple);
        conn_advanced = named(new QWidget(), "conn_advanced");
        gridLayout_4 = named(new QGridLayout(conn_advanced), "gridLayout_4");
        force_c = named(new QComboBox(conn_advanced), "force_c");
        // Spans both columns; below it, labels are in column 0 and input fields in column 1.
        gridLayout_4->addWidget(force_c, 0, 0, 1, 2);
        label_7 = named(new QLabel(conn_advanced), "label_7");
        gridLayout_4->addWidget(label_7, 1, 0, 1, 1);
        http_proxy = named(new QLineEdit(conn_advanced), "http_proxy");
        gridLayout_4->addWidget(http_proxy, 1, 1, 1, 1);
        label_19 = named(new QLabel(conn_advanced), "label_19");
        gridLayout_4->addWidget(label_19, 2, 0, 1, 1);
        http_proxy_user = named(new QLineEdit(conn_advanced), "http_proxy_user");
        gridLayout_4->addWidget(http_proxy_user, 2, 1, 1, 1);
        label_20 = named(new QLabel(conn_advanced), "label_20");
        gridLayout_4->addWidget(label_20, 3, 0, 1, 1);
        http_proxy_password = named(new QLineEdit(conn_advanced), "http_proxy_password");
        http_proxy_password->setEchoMode(QLineEdit::Password);
        gridLayout_4->addWidget(http_proxy_password, 3, 1, 1, 1);
        label_21 = named(new QLabel(conn_advanced), "label_21");
        gridLayout_4->addWidget(label_21, 4, 0, 1, 1);
        http_proxy_pac = named(new QLineEdit(conn_advanced), "http_proxy_pac");
        gridLayout_4->addWidget(http_proxy_pac, 4, 1, 1, 1);
        conn_selector->addWidget(conn_advanced);
        verticalLayout_8->addWidget(conn_selector);
        horiyontalLayout_8sdsds = named(new QHBoxLayout(), "horiyontalLayout_8sdsds");
        c_test = named(new QPushButton(sel_ports), "c_test");
        horiyontalLayout_8sdsds->addWidget(c_test);
        ct_open = named(new QPushButton(sel_ports), "ct_open");
        horiyontalLayout_8sdsds->addWidget(ct_open);
        verticalLayout_8->addLayout(horiyontalLayout_8sdsds);
        horizontalLayout_5->addLayout(verticalLayout_8);
        end_section(s, list, horizontalSpacer_ports, help_13, "help_13");
        list->addWidget(sel_ports);
    }
    overview_section({sel_overview_file, verticalLayout_11x14231, line34563_3, horizontalLayout_66345601,
                      verticalLay3out_b34563, label_1634562},
                     {"sel_overview_file", "verticalLayout_11x14231", "line34563_3", "horizontalLayout_66345601",
                      "verticalLay3out_b34563", "label_1634562", "401,file", m_ov},
                     verticalSpacer_overview_file, verticalLayout_43456710, "verticalLayout_43456710", gridLayout_7,
                     "gridLayout_7", label_2, "label_2", overview_file, "overview_file", vl_ov_3_x, "vl_ov_3_x",
                     ov_change_3, "ov_change_3", horizontalSpacer_ov_3, horizontalSpacer_overview_file, help_12,
                     "help_12");
    // sel_wakeonlan
    {
        const skeleton s{sel_wakeonlan, verticalLayout_13, line_4, horizontalLayout_7, verticalLayout_3bc, label_22};
        begin_section(sw, s, {"sel_wakeonlan", "verticalLayout_13", "line_4", "horizontalLayout_7", "verticalLayout_3bc",
                              "label_22", "204,advanced", k_skip_connection},
                      &verticalSpacer_wakeonlan);
        verticalLayout_12 = body<QVBoxLayout>("verticalLayout_12", 0);
        auto_wol = named(new QCheckBox(sel_wakeonlan), "auto_wol");
        verticalLayout_12->addWidget(auto_wol);
        gridLayout_2 = named(new QGridLayout(), "gridLayout_2");
        horizontalSpacer_wol_indent = spacer(21, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
        gridLayout_2->addItem(horizontalSpacer_wol_indent, 0, 0, 1, 1);
        wol_address_x = named(new QLabel(sel_wakeonlan), "wol_address_x");
        gridLayout_2->addWidget(wol_address_x, 0, 1, 1, 1);
        wol_address = named(new QLineEdit(sel_wakeonlan), "wol_address");
        gridLayout_2->addWidget(wol_address, 0, 2, 1, 1);
        wol_port_x = named(new QLabel(sel_wakeonlan), "wol_port_x");
        gridLayout_2->addWidget(wol_port_x, 1, 1, 1, 1);
        wol_port = named(new QLineEdit(sel_wakeonlan), "wol_port");
        // Limits the number of characters, not the value; longer text set from code is cut to 16
        // characters as well.
        wol_port->setMaxLength(16);
        gridLayout_2->addWidget(wol_port, 1, 2, 1, 1);
        verticalLayout_12->addLayout(gridLayout_2);
        // The SecureON row lies outside the grid, and auto_wol is not connected to it, so the
        // field stays usable while address and port are detected automatically.
        _5 = named(new QHBoxLayout(), "_5");
        secon_x = named(new QLabel(sel_wakeonlan), "secon_x");
        _5->addWidget(secon_x);
        secureon = named(new QLineEdit(sel_wakeonlan), "secureon");
        secureon->setEnabled(true);
        secureon->setEchoMode(QLineEdit::Password);
        _5->addWidget(secureon);
        horizontalSpacer_secureon = spacer(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        _5->addItem(horizontalSpacer_secureon);
        verticalLayout_12->addLayout(_5);
        horizontalLayout_7->addLayout(verticalLayout_12);
        end_section(s, list, horizontalSpacer_wakeonlan, help_1_1, "help_1_1");
        list->addWidget(sel_wakeonlan);
    }
    // sel_log
    {
        // The one section without a spacer under its header, hence the null pointer passed to
        // begin_section().
        const skeleton s{sel_log, verticalLayout_18, line_7, horizontalLayout_10, verticalLayout_3bv, label_23};
        begin_section(sw, s, {"sel_log", "verticalLayout_18", "line_7", "horizontalLayout_10", "verticalLayout_3bv",
                              "label_23", "999,advanced", k_skip_connection},
                      nullptr);
        verticalLayout_19 = body<QVBoxLayout>("verticalLayout_19", 0);
        log_list = named(new QPushButton(sel_log), "log_list");
        verticalLayout_19->addWidget(log_list);
        horizontalLayout_10->addLayout(verticalLayout_19);
        end_section(s, list, horizontalSpacer_log, help_3, "help_3");
        list->addWidget(sel_log);
    }
    // sel_security
    {
        const skeleton s{sel_security, verticalLayout_7, line, horizontalLayout, verticalLayout_3b, label_8};
        begin_section(sw, s, {"sel_security", "verticalLayout_7", "line", "horizontalLayout", "verticalLayout_3b",
                              "label_8", "101,basic", k_min_head},
                      &verticalSpacer_security);
        // Check boxes are on the left with their buttons on the right. The names do not show the
        // pairing: change_2 belongs to global, change to local and generate to one_time. The
        // buttons start disabled like their unchecked boxes, and the connections below keep each
        // pair in step.
        gridLayout = body<QGridLayout>("gridLayout", 0);
        global = named(new QCheckBox(sel_security), "global");
        gridLayout->addWidget(global, 0, 0, 1, 1);
        change_2 = named(new QPushButton(sel_security), "change_2");
        change_2->setEnabled(false);
        gridLayout->addWidget(change_2, 0, 1, 1, 1);
        local = named(new QCheckBox(sel_security), "local");
        local->setEnabled(true);
        gridLayout->addWidget(local, 1, 0, 1, 1);
        change = named(new QPushButton(sel_security), "change");
        change->setEnabled(false);
        gridLayout->addWidget(change, 1, 1, 1, 1);
        one_time = named(new QCheckBox(sel_security), "one_time");
        gridLayout->addWidget(one_time, 2, 0, 1, 1);
        generate = named(new QPushButton(sel_security), "generate");
        generate->setEnabled(false);
        gridLayout->addWidget(generate, 2, 1, 1, 1);
        native_only = named(new QCheckBox(sel_security), "native_only");
        gridLayout->addWidget(native_only, 3, 0, 1, 1);
        horizontalLayout->addLayout(gridLayout);
        end_section(s, list, horizontalSpacer_security, help_1, "help_1");
        // Set directly, as for help_all, because the label has type -1.
        help_1->setPixmap(QPixmap(QString::fromUtf8(":/jox_icons/help-normal.png")));
        list->addWidget(sel_security);
    }
    // Must stay the last item of the list: it takes the spare height, so the sections stay
    // together at the top. A section appended later with addWidget() would land below it.
    verticalSpacer_sections = spacer(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_5->addItem(verticalSpacer_sections);
    // The scroll area takes ownership here. Qt wants the widget's layout to be in place before
    // this call, and it is what makes the sections part of the dialog's window, which the tab
    // order below relies on.
    scrollArea->setWidget(scrollWidget);
    verticalLayout_3->addWidget(scrollArea);
    verticalSpacer_buttons = spacer(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_3->addItem(verticalSpacer_buttons);
    buttonBox = named(new QDialogButtonBox(content), "buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    // Save has the accept role, so clicking it emits accepted(), which is connected to the
    // dialog's accept() below.
    buttonBox->setStandardButtons(QDialogButtonBox::Save);
    buttonBox->setProperty("skip_remove", QVariant(QString::fromLatin1("true")));
    verticalLayout_3->addWidget(buttonBox);
    horizontalLayout_11->addWidget(content);
    verticalLayout->addLayout(horizontalLayout_11);

    // An empty area across the full width, under the row that holds the selector and the content.
    hcontent = named(new QWidget(connectionInfo), "hcontent");
    verticalLayout_21 = named(new QVBoxLayout(hcontent), "verticalLayout_21");
    verticalLayout->addWidget(hcontent);

    // A buddy receives the focus when the mnemonic of its label is pressed: the text "HTTP &User"
    // of label_19 makes Alt+U jump to http_proxy_user. Both widgets of a pair must exist already.
    notify_default_label->setBuddy(notify_allow_default);
    notify_timeout_label->setBuddy(notify_timeout);
    label_7->setBuddy(http_proxy);
    label_19->setBuddy(http_proxy_user);
    label_20->setBuddy(http_proxy_password);
    label_21->setBuddy(http_proxy_pac);
    wol_address_x->setBuddy(wol_address);
    wol_port_x->setBuddy(wol_port);
    secon_x->setBuddy(secureon);

    // The Tab key follows this sequence, which differs from both the order of creation and the
    // order in the scroll list. Widgets that are not listed, such as sel_desktop_sharing, are not
    // placed by the loop below.
    QWidget *const chain[] = {sel_settings, sel_search, sel_basic, sel_advanced, sel_flags, global, change_2, local,
                              change, one_time, generate, notification_add, notify_desktop_sharing,
                              notify_stop_desktop, notify_failed_desktop, notify_file_download, notify_conf_change,
                              log_list, auto_wol, wol_address, wol_port, secureon, sleep_mode_def, sleep_mode,
                              show_software_flags, attach_session_def, attach_session, ov_change_1, ov_change_2,
                              ov_change_3, c_test, ct_open, net, net_text, show_tray, global_protect, upgrades,
                              notify_show, notify_timeout, notify_allow_reject, notify_allow_default,
                              notify_reject_default, lock_computer, black_screen, fileshare_add, session_recording,
                              recording_path, browse, desktop_add, buttonBox};
    // Links neighbours in pairs: first sel_settings to sel_search, then sel_search to sel_basic.
    // The pairs must be linked front to back, and both widgets of a pair must be in the same
    // window. The bound comes from the array, so adding an entry needs no other change.
    for (std::size_t i = 1; i < sizeof chain / sizeof chain[0]; ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);

    // Texts live in a function of their own, so that they can be set again after a change of
    // language without building the widgets anew.
    retranslateUi(connectionInfo);

    // Signals and slots given as strings are matched at run time: a misspelt name still compiles
    // and only gives a warning when this line runs.
    QObject::connect(buttonBox, SIGNAL(accepted()), connectionInfo, SLOT(accept()));
    QObject::connect(buttonBox, SIGNAL(rejected()), connectionInfo, SLOT(reject()));
    // toggled() is sent only when the state changes, not when the connection is made. A widget's
    // enabled state set during construction therefore has to fit the initial state of its check
    // box; here net is unchecked and net_text disabled.
    QObject::connect(net, SIGNAL(toggled(bool)), net_text, SLOT(setEnabled(bool)));
    // The sense is inverted with setDisabled(): checking automatic detection greys out the manual
    // address and port together with their labels.
    QObject::connect(auto_wol, SIGNAL(toggled(bool)), wol_address, SLOT(setDisabled(bool)));
    QObject::connect(auto_wol, SIGNAL(toggled(bool)), wol_port, SLOT(setDisabled(bool)));
    QObject::connect(auto_wol, SIGNAL(toggled(bool)), wol_port_x, SLOT(setDisabled(bool)));
    QObject::connect(auto_wol, SIGNAL(toggled(bool)), wol_address_x, SLOT(setDisabled(bool)));
    QObject::connect(one_time, SIGNAL(toggled(bool)), generate, SLOT(setEnabled(bool)));
    QObject::connect(local, SIGNAL(toggled(bool)), change, SLOT(setEnabled(bool)));
    QObject::connect(global, SIGNAL(toggled(bool)), change_2, SLOT(setEnabled(bool)));
    QObject::connect(session_recording, SIGNAL(toggled(bool)), recording_path, SLOT(setEnabled(bool)));
    QObject::connect(session_recording, SIGNAL(toggled(bool)), browse, SLOT(setEnabled(bool)));
    // Checking "use default" disables the own setting without changing its check mark, so the
    // earlier choice is still there when the default is unchecked again.
    QObject::connect(sleep_mode_def, SIGNAL(toggled(bool)), sleep_mode, SLOT(setDisabled(bool)));
    QObject::connect(attach_session_def, SIGNAL(toggled(bool)), attach_session, SLOT(setDisabled(bool)));
    QObject::connect(notify_allow_reject, SIGNAL(toggled(bool)), notify_default_label, SLOT(setEnabled(bool)));
    QObject::connect(notify_allow_reject, SIGNAL(toggled(bool)), notify_allow_default, SLOT(setEnabled(bool)));
    QObject::connect(notify_allow_reject, SIGNAL(toggled(bool)), notify_reject_default, SLOT(setEnabled(bool)));
    QObject::connect(notify_show, SIGNAL(toggled(bool)), notify_timeout_label, SLOT(setEnabled(bool)));
    QObject::connect(notify_show, SIGNAL(toggled(bool)), notify_timeout, SLOT(setEnabled(bool)));
    QObject::connect(notify_show, SIGNAL(toggled(bool)), notify_allow_reject, SLOT(setEnabled(bool)));
    QObject::connect(download_client_def, SIGNAL(toggled(bool)), download_client, SLOT(setDisabled(bool)));
    QObject::connect(use_on_demand_def, SIGNAL(toggled(bool)), use_on_demand, SLOT(setDisabled(bool)));
    QObject::connect(headless_mode_def, SIGNAL(toggled(bool)), headless, SLOT(setDisabled(bool)));
    QObject::connect(show_software_flags, SIGNAL(toggled(bool)), sel_flags, SLOT(setVisible(bool)));

    // Shows conn_simple, which was the first page added.
    conn_selector->setCurrentIndex(0);
    // Connects slots of the dialog class named on_<object name>_<signal> to the children with
    // those names. It searches the dialog's object tree, so it has to follow the creation and
    // naming of the widgets. Renaming an object detaches such a slot without a compile error.
    QMetaObject::connectSlotsByName(connectionInfo);
}

// Changes texts and tool tips only, so it may run more than once, but it needs setupUi() to have
// created the widgets. Calling it again also empties the value labels, such as overview_basic_1v
// and overview_desktop, and resets label_sel, so their current contents have to be written again
// afterwards.
void Ui_connectionInfo::retranslateUi(QDialog *connectionInfo)
{
    connectionInfo->setWindowTitle(QString());
    sel_settings->setText(tr("Settings"));
    sel_search->setPlaceholderText(tr("Search"));
    sel_basic->setText(tr("Basic"));
    sel_desktop_sharing->setText(tr("Desktop Sharing"));
    sel_file_sharing->setText(tr("File Sharing"));
    sel_advanced->setText(tr("Advanced"));
    sel_flags->setText(tr("Flags"));
    label_sel->setText(tr("TextLabel"));

    label_134562->setText(tr("Computer Status"));
    overview_basic_1->setText(tr("Remote Access"));
    overview_basic_1v->setText(QString());
    overview_basic_3->setText(tr("Desktop Sharing"));
    overview_basic_3v->setText(QString());
    overview_basic_4->setText(tr("File Sharing"));
    overview_basic_4v->setText(QString());
    ov_change_1->setText(tr("Change"));

    label_8->setText(tr("Authentication"));
    global->setText(tr("Enable global password"));
    change_2->setText(tr("Change Password"));
    // This box gets no caption here, unlike its neighbours global and one_time.
    local->setText(QString());
    change->setText(tr("Change Password"));
    one_time->setText(tr("Enable one time password(s)"));
    generate->setText(tr("Generate Passwords"));
    native_only->setToolTip(tr("When accessing this computer, authenticate yourself only with host. No computer "
                               "password is required. Before accessing the computer the session will be locked."));
    native_only->setText(tr("Computer Authentication"));
    help_1->setText(QString());

    label_227->setText(tr("Remote Users"));
    desktop_add->setPlaceholderText(tr("Enter username or invitation code"));

    label_13->setText(tr("Email Notifications"));
    label_3->setText(tr("Receive notification by email when remote user accesses this computer."));
    notification_add->setPlaceholderText(tr("Enter email address"));
    // The space at the end is part of the lookup key; trimming it would lose the translation of
    // this text.
    notify_desktop_sharing->setText(tr("Successful start of desktop sharing session "));
    notify_stop_desktop->setText(tr("Stop of desktop sharing session "));
    notify_failed_desktop->setText(tr("Failed start of desktop sharing session"));
    notify_file_download->setText(tr("File downloaded"));
    notify_conf_change->setText(tr("Configuration changed"));

    label_25->setText(tr("Computer"));
    show_tray->setText(tr("Show tray notifications icon"));
    global_protect->setText(tr("Protect computer configuration with global password"));
    upgrades->setText(tr("Enable automatic updates"));

    label_122w_headless->setText(tr("Tunnel Connections"));
    // The same English text serves several boxes and port_default. Since the context is the same
    // too, they share a single translation.
    headless_mode_def->setText(tr("Use default server settings"));
    headless->setText(tr("Allow Tunnel Connections (RDP, SSH)"));
    label_122->setText(tr("Attach Session"));
    attach_session_def->setText(tr("Use default server settings"));
    attach_session->setText(tr("Allow attaching to existing active session (RDP session)"));
    label_12->setText(tr("Sleep Mode"));
    sleep_mode_def->setText(tr("Use default server settings"));
    sleep_mode->setText(tr("Allow computer to go to sleep"));
    label_122wx->setText(tr("On Demand"));
    use_on_demand_def->setText(tr("Use default server settings"));
    use_on_demand->setText(tr("Allow On Demand Mode"));
    label_122w->setText(tr("Download Client"));
    download_client_def->setText(tr("Use default server settings"));
    download_client->setText(tr("Download client"));

    label_22->setText(tr("Wake On LAN"));
    auto_wol->setText(tr("Automatic detection of WakeOnLan parameters"));
    wol_address_x->setText(tr("Address"));
    wol_port_x->setText(tr("Port"));
    secon_x->setText(tr("SecureON password"));

    label_11->setText(tr("Connection"));
    conn_check->setText(tr("Advanced"));
    port_default->setText(tr("Use default server settings"));
    port_80->setText(tr("Use port 80"));
    port_443->setText(tr("Use port 443"));
    port_7615->setText(tr("Use port 7615"));
    label_7->setText(tr("HTTP &proxy"));
    label_19->setText(tr("HTTP &User"));
    label_20->setText(tr("HTTP &password"));
    label_21->setText(tr("HTTP &pac:"));
    c_test->setText(tr("Test Connection"));
    ct_open->setText(tr("Open Connection Tester"));

    label_14->setText(tr("Filters"));
    net->setText(tr("Enable access filters"));
    // Qt recognises the tags and shows the tip as rich text, where <br> starts a new line for each
    // sample filter.
    net_text->setToolTip(tr("<html>Syntax of filters: <br>allow_ip 192.168.0.203 <br>deny_mac 01:02:03:04:05:06 "
                            "<br>deny_all</html>"));
    label_12a->setText(tr("Show Flags"));
    show_software_flags->setText(tr("Show Flags"));
    label_23->setText(tr("History"));
    log_list->setText(tr("Open"));

    label_134443562->setText(tr("Computer Status"));
    label->setText(tr("Desktop Sharing"));
    overview_desktop->setText(QString());
    ov_change_2->setText(tr("Change"));

    label_26dd->setText(tr("Session"));
    user_consent->setToolTip(tr("When true the remote user will be able to connect without providing password, but "
                                "local user will have to confirm the connection in presented message box."));
    user_consent->setText(tr("Allow computer access also with local user consent and no access password"));
    notify_show->setText(tr("Show notification of incoming connection"));
    notify_timeout_label->setText(tr("Notification timeout"));
    notify_allow_reject->setText(tr("Allow local user to reject connection"));
    notify_default_label->setText(tr("Default"));
    notify_allow_default->setText(tr("Allow"));
    notify_reject_default->setText(tr("Reject"));
    lock_computer->setText(tr("Lock computer when session starts"));
    black_screen->setText(tr("Enable black screen when session starts"));

    label_27->setText(tr("Recording"));
    session_recording->setText(tr("Enable session recording"));
    browse->setText(tr("..."));

    label_1634562->setText(tr("Computer Status"));
    label_2->setText(tr("File Sharing"));
    overview_file->setText(QString());
    ov_change_3->setText(tr("Change"));

    label_26->setText(tr("File Shares"));
    fileshare_add->setPlaceholderText(tr("Enter new share location"));

    // A QLabel holds either a text or a pixmap, and setting this text drops an image that
    // setType() loaded. Types must therefore be set after this function, and set again if it is
    // called once more. help_all and help_1 are not in the list, so the pictures they got in
    // setupUi() are not replaced by the text.
    QLabelEx *const helps[] = {help_10, help_20, help_2, help_15, labelEx, help_1_2_2, help_1_1, help_1_2, help_13,
                               help_14, help_1_2_2sx, help_1_2b, help_3, help_11, help_16, help_1_2_2s, help_19,
                               help_12, help_21};
    for (QLabelEx *help : helps)
        help->setText(QString::fromLatin1("x"));
}
