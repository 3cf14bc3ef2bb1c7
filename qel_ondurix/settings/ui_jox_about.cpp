#include <qel_ondurix/settings/ui_jox_about.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

namespace {

const char style_sheet[] =
    "a { color: green; } a:visited { color: red; }\n"
    "#widget_top { background-color: white; }\n"
    "#widget_bottom { background-color: rgb(242, 242, 242); }\n"
    "#widget_header { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 rgba(49, 47, 48, 255), "
    "stop:1 rgba(79, 79, 81, 255)); }\n"
    "#ver_name { font: bold 18pt \"Tahoma\"; }\n"
    "#ver_info { font: normal 10pt \"Tahoma\"; }\n"
    "#label_copy { font: 7pt; color: white; }\n"
    "QPushButton[btnGreen=\"true\"] { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
    "stop:0 rgba(203, 216, 59, 255), stop:1 rgba(163, 185, 6, 255)); border: 1px solid rgb(148, 183, 0); "
    "border-radius: 4px; padding: 6px 20px; min-height: 2em; color: white; font: bold 8pt \"Tahoma\"; }\n"
    "QPushButton[btnGreen=\"true\"]:hover { background: rgb(163, 185, 6); }\n"
    "QPushButton[btnGreen=\"true\"]:pressed { background: rgb(203, 216, 59); }\n"
    "QPushButton[btnGray=\"true\"] { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1, "
    "stop:0 rgb(179, 179, 179), stop:1 rgb(152, 152, 152)); border: 1px solid rgb(152, 152, 152); "
    "border-radius: 4px; padding: 6px 20px; min-height: 2em; min-width: 3em; color: white; "
    "font: bold 8pt \"Tahoma\"; }\n"
    "QPushButton[btnGray=\"true\"]:hover { background: rgb(152, 152, 152); }\n"
    "QPushButton[btnGray=\"true\"]:pressed { background: rgb(179, 179, 179); }\n";

QLabel *named_label(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    return label;
}

} // namespace

void Ui_jox_about::setupUi(QDialog *jox_about)
{
    jox_about->setObjectName("jox_about");
    jox_about->resize(420, 336);
    jox_about->setMinimumSize(420, 336);
    jox_about->setMaximumSize(420, 352);
    jox_about->setStyleSheet(style_sheet);

    verticalLayout = new QVBoxLayout(jox_about);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    verticalLayout->setSpacing(0);

    widget_header = new QWidget(jox_about);
    widget_header->setObjectName("widget_header");
    widget_header->setAttribute(Qt::WA_StyledBackground);
    horizontalLayout = new QHBoxLayout(widget_header);
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setContentsMargins(20, 10, 20, 10);
    label_2 = named_label(widget_header, "label_2");
    label_2->setMinimumWidth(128);
    label_2->setMaximumWidth(128);
    label_2->setLayoutDirection(Qt::RightToLeft);
    label_2->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label_2->setPixmap(QPixmap(":/jox_icons/about_logo.png"));
    horizontalLayout->addWidget(label_2);
    label_copy = named_label(widget_header, "label_copy");
    label_copy->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_copy->setOpenExternalLinks(false);
    horizontalLayout->addWidget(label_copy);
    verticalLayout->addWidget(widget_header);

    widget_top = new QWidget(jox_about);
    widget_top->setObjectName("widget_top");
    widget_top->setAttribute(Qt::WA_StyledBackground);
    horizontalLayout_5 = new QHBoxLayout(widget_top);
    horizontalLayout_5->setObjectName("horizontalLayout_5");
    horizontalLayout_5->setContentsMargins(20, 5, 20, 15);
    verticalLayout_5 = new QVBoxLayout();
    verticalLayout_5->setObjectName("verticalLayout_5");
    verticalLayout_5->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    ver_name = named_label(widget_top, "ver_name");
    ver_name->setTextFormat(Qt::AutoText);
    ver_name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    verticalLayout_5->addWidget(ver_name);
    ver_info = named_label(widget_top, "ver_info");
    verticalLayout_5->addWidget(ver_info);
    verticalLayout_5->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_5->addLayout(verticalLayout_5);
    label = named_label(widget_top, "label");
    label->setFixedSize(128, 128);
    label->setPixmap(QPixmap(":/jox_icons/about_icon.png"));
    horizontalLayout_5->addWidget(label);
    verticalLayout->addWidget(widget_top);

    line = new QFrame(jox_about);
    line->setObjectName("line");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    verticalLayout->addWidget(line);

    widget_bottom = new QWidget(jox_about);
    widget_bottom->setObjectName("widget_bottom");
    widget_bottom->setAttribute(Qt::WA_StyledBackground);
    verticalLayout_2 = new QVBoxLayout(widget_bottom);
    verticalLayout_2->setObjectName("verticalLayout_2");
    verticalLayout_2->setContentsMargins(15, 15, 15, 15);
    label_how = named_label(widget_bottom, "label_how");
    label_how->setTextFormat(Qt::RichText);
    label_how->setWordWrap(true);
    label_how->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_how->setOpenExternalLinks(false);
    verticalLayout_2->addWidget(label_how);
    verticalLayout_2->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    check = new QPushButton(widget_bottom);
    check->setObjectName("check");
    check->setProperty("btnGreen", QVariant(QStringLiteral("true")));
    horizontalLayout_2->addWidget(check);
    label_up = named_label(widget_bottom, "label_up");
    horizontalLayout_2->addWidget(label_up);
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    close = new QPushButton(widget_bottom);
    close->setObjectName("close");
    close->setProperty("btnGray", QVariant(QStringLiteral("true")));
    horizontalLayout_2->addWidget(close);
    verticalLayout_2->addLayout(horizontalLayout_2);
    verticalLayout->addWidget(widget_bottom);

    retranslateUi(jox_about);
    QMetaObject::connectSlotsByName(jox_about);
}

void Ui_jox_about::retranslateUi(QDialog *jox_about)
{
    jox_about->setWindowTitle(QCoreApplication::translate("jox_about", "About Qel Ondurix"));
    ver_name->setText(QCoreApplication::translate("jox_about", "Qel Ondurix"));
    ver_info->setText(QCoreApplication::translate("jox_about", "version"));
    check->setText(QCoreApplication::translate("jox_about", "Upgrade"));
    close->setText(QCoreApplication::translate("jox_about", "Close"));
}
