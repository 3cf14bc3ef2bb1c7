#pragma once
// A small frameless popup that floats above other windows without taking
// the focus: a title line, an optional second line, an icon and a close
// button on a light gradient inside a 2-pixel grey frame.
//
// Callers create it (hidden), place and show it, and change its content
// with changeNotification, the one entry other threads may use (a queued
// call into the GUI thread). Closing it (close button, accept or reject)
// deletes it at the next turn of the event loop: keep it in a QPointer.
// Title and text are plain texts, shown as written, since they carry names
// and messages from relay servers.
#include <QDialog>
#include <QIcon>
#include <QString>

class QLabel;
class QToolButton;

namespace QtUtils {

class Notification : public QDialog {
    Q_OBJECT
public:
    Notification();

    // Limits a label wider than `width` to it, left-aligned; true when it did.
    static bool limit_qlabel(QLabel *label, int width);

    QLabel *icon;
    QLabel *message;
    QLabel *action;
    QToolButton *close;

public slots:
    void changeNotification(QString title, QString text, QIcon icon);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setupUi();
    void refresh_layouts();
};

// A new hidden popup.
QDialog *createNotification();
// Queues the change on the popup's thread; false for a null popup or when
// the call could not be posted.
bool changeNotification(QDialog *popup, const QString &title, const QString &text, const QIcon &icon);

} // namespace QtUtils
