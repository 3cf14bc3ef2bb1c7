#pragma once
// Ui_jox_about: the widget tree of the About dialog: a dark header with the
// maker's logo and the licence link, a white band with the product name,
// its version and its icon, and a grey band with the description, the
// upgrade state, "Upgrade" and "Close".
//
// setupUi builds every object under its object name into the dialog (which
// owns them through Qt's object tree), sets the style sheet and connects
// the dialog's on_<object>_<signal> slots by name; retranslateUi sets the
// form's texts in the translation context "jox_about". GUI thread only.
class QDialog;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

class Ui_jox_about {
public:
    QVBoxLayout *verticalLayout;
    QWidget *widget_header;
    QHBoxLayout *horizontalLayout;
    QLabel *label_2;
    QLabel *label_copy;
    QWidget *widget_top;
    QHBoxLayout *horizontalLayout_5;
    QVBoxLayout *verticalLayout_5;
    QLabel *ver_name;
    QLabel *ver_info;
    QLabel *label;
    QFrame *line;
    QWidget *widget_bottom;
    QVBoxLayout *verticalLayout_2;
    QLabel *label_how;
    QHBoxLayout *horizontalLayout_2;
    QPushButton *check;
    QLabel *label_up;
    QPushButton *close;

    void setupUi(QDialog *jox_about);
    void retranslateUi(QDialog *jox_about);
};
