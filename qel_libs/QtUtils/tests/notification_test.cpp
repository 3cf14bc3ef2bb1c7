#include <QtUtils/qtutils_label_text.h>
#include <QtUtils/qtutils_messagebox.h>
#include <QtUtils/qtutils_notification.h>
#include <QtUtils/qtutils_password.h>
#include <QtUtils/qtutils_util.h>

#include "qt_environment.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest/QTest>

#include <thread>

namespace notification_tests {

using qtutils_test::wait_until;

QtUtils::Notification *make() { return static_cast<QtUtils::Notification *>(QtUtils::createNotification()); }

// Shows the popup with that content and waits until the change arrived.
bool show_with(QtUtils::Notification *popup, const QString &title, const QString &text, const QIcon &icon = QIcon())
{
    if (!QtUtils::changeNotification(popup, title, text, icon))
        return false;
    if (!wait_until([&] { return popup->windowTitle() == title; }, 2000))
        return false;
    popup->move(40, 40);
    popup->show();
    return QTest::qWaitForWindowExposed(popup);
}

bool near(QRgb pixel, int r, int g, int b, int tolerance = 6)
{
    return std::abs(qRed(pixel) - r) <= tolerance && std::abs(qGreen(pixel) - g) <= tolerance &&
           std::abs(qBlue(pixel) - b) <= tolerance;
}

TEST(Notification, ChangeFromAnotherThreadArrivesQueued)
{
    NEED_X();
    QPointer<QtUtils::Notification> popup = make();
    EXPECT_FALSE(popup->isVisible());
    bool posted = false;
    std::thread other([&] { posted = QtUtils::changeNotification(popup, "Downloading", "3 of 7 parts", QIcon()); });
    other.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(popup->message->text(), QString()); // nothing before the GUI thread's turn
    ASSERT_TRUE(wait_until([&] { return popup->message->text() == "Downloading"; }, 2000));
    EXPECT_EQ(popup->windowTitle(), QString("Downloading"));
    EXPECT_EQ(popup->action->text(), QString("3 of 7 parts"));
    EXPECT_FALSE(QtUtils::changeNotification(nullptr, "x", "y", QIcon()));
    delete popup;
}

TEST(Notification, EmptyTextHidesTheSecondLineAndNullIconShowsInfo)
{
    NEED_X();
    QtUtils::Notification *popup = make();
    ASSERT_TRUE(show_with(popup, "Session starting", "with two lines"));
    EXPECT_TRUE(popup->action->isVisible());
    EXPECT_TRUE(qtutils_test::save_screenshot(popup, "notification_two_lines"));
    QtUtils::changeNotification(popup, "Session started", "", QIcon());
    ASSERT_TRUE(wait_until([&] { return popup->windowTitle() == "Session started"; }, 2000));
    EXPECT_FALSE(popup->action->isVisible());
    const QImage info = QIcon(":/qtutils_notification/info.png").pixmap(24, 24).toImage();
    ASSERT_FALSE(info.isNull());
    EXPECT_EQ(popup->icon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(info.format()), info);
    EXPECT_EQ(popup->icon->size(), QSize(24, 24));
    EXPECT_TRUE(qtutils_test::save_screenshot(popup, "notification_one_line"));

    QPixmap red(32, 32);
    red.fill(Qt::red);
    QtUtils::changeNotification(popup, "Own icon", "", QIcon(red));
    ASSERT_TRUE(wait_until([&] { return popup->windowTitle() == "Own icon"; }, 2000));
    EXPECT_EQ(popup->icon->pixmap(Qt::ReturnByValue).toImage().pixel(12, 12), QColor(Qt::red).rgb());
    delete popup;
}

TEST(Notification, WidthIsLimitedToFiveSixthsOfTheScreen)
{
    NEED_X();
    const int limit = QGuiApplication::primaryScreen()->availableGeometry().width() * 5 / 6;
    QtUtils::Notification *popup = make();
    ASSERT_TRUE(show_with(popup, "Short", "line"));
    EXPECT_EQ(popup->size(), popup->minimumSizeHint());
    EXPECT_EQ(popup->message->alignment(), Qt::AlignCenter);
    const QString wide = QString("A title far wider than the screen ").repeated(8);
    QtUtils::changeNotification(popup, wide, "", QIcon());
    ASSERT_TRUE(wait_until([&] { return popup->windowTitle() == wide; }, 2000));
    // The new title's size reaches the window with its next layout pass.
    EXPECT_TRUE(wait_until([&] { return popup->width() == limit; }, 2000)) << popup->width() << " for " << limit;
    EXPECT_EQ(popup->message->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_LT(popup->message->maximumWidth(), limit); // the icon and the button fit beside it
    EXPECT_GT(popup->message->width(), limit / 2);
    EXPECT_LT(popup->message->geometry().right(), popup->close->geometry().left());
    QTest::qWait(50);
    EXPECT_TRUE(qtutils_test::save_screenshot(popup, "notification_wide"));

    QLabel label("narrow");
    EXPECT_FALSE(QtUtils::Notification::limit_qlabel(&label, label.minimumSizeHint().width()));
    EXPECT_TRUE(QtUtils::Notification::limit_qlabel(&label, label.minimumSizeHint().width() - 1));
    delete popup;
}

TEST(Notification, CloseButtonAndAWatchedClickDeleteThePopup)
{
    NEED_X();
    QPointer<QtUtils::Notification> popup = make();
    ASSERT_TRUE(show_with(popup, "Closing", "by its button"));
    QTest::mouseClick(popup->close, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return popup.isNull(); }, 2000));

    popup = make();
    ASSERT_TRUE(show_with(popup, "Closing", "by a click elsewhere"));
    QLabel watched("click me");
    watched.installEventFilter(popup);
    watched.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&watched));
    QTest::mouseClick(&watched, Qt::RightButton);
    QCoreApplication::processEvents();
    ASSERT_FALSE(popup.isNull());
    QTest::mouseClick(&watched, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return popup.isNull(); }, 2000));
}

TEST(Notification, FrameAndAreaGradientsOnAGrab)
{
    NEED_X();
    QtUtils::Notification *popup = make();
    ASSERT_TRUE(show_with(popup, "Gradient", "pixels"));
    const QImage image = popup->grab().toImage();
    const int w = image.width();
    const int h = image.height();
    ASSERT_GT(h, 20);
    // The frame: 204 grey at the top, near 102 at the bottom.
    EXPECT_TRUE(near(image.pixel(0, 0), 204, 204, 204));
    EXPECT_TRUE(near(image.pixel(1, h / 2), 153, 153, 153, 10));
    EXPECT_TRUE(near(image.pixel(w - 1, h - 1), 102, 102, 102));
    // The area: white at the top, 238, 238, 255 at the bottom.
    EXPECT_TRUE(near(image.pixel(3, 2), 255, 255, 255));
    EXPECT_TRUE(near(image.pixel(3, h - 3), 238, 238, 255));
    EXPECT_TRUE(near(image.pixel(w - 3, h / 2), 246, 246, 255, 4));
    delete popup;
}

// A peer's text through a plain setter stays text; through a template it
// is escaped, and only the template's markup renders.
TEST(LabelText, PeerMarkupIsShownAsWrittenInBothForms)
{
    const QString peer = "<b>x</b>&amp;";
    QLabel plain;
    QtUtils::label_text(peer).applyTo(&plain);
    EXPECT_EQ(plain.textFormat(), Qt::PlainText);
    EXPECT_EQ(plain.text(), peer);

    const QtUtils::label_text filled = QtUtils::label_text::html_format("<i>From</i> %1%", {peer});
    EXPECT_TRUE(filled.rich());
    EXPECT_EQ(filled.text(), QString("<i>From</i> &lt;b&gt;x&lt;/b&gt;&amp;amp;"));
    QLabel rich;
    filled.applyTo(&rich);
    EXPECT_EQ(rich.textFormat(), Qt::RichText);
    QTextDocument rendered;
    rendered.setHtml(rich.text());
    EXPECT_EQ(rendered.toPlainText(), QString("From ") + peer);

    const QtUtils::label_text own = QtUtils::label_text::html("<b>bold</b>");
    QTextDocument own_rendered;
    own_rendered.setHtml(own.text());
    EXPECT_EQ(own_rendered.toPlainText(), QString("bold"));
}

TEST(LabelText, PopupPasswordAndMessageBoxShowPeerTextsAsWritten)
{
    NEED_X();
    const QString peer = "<b>x</b>&amp;";
    QtUtils::Notification *popup = make();
    ASSERT_TRUE(show_with(popup, peer, peer));
    EXPECT_EQ(popup->message->textFormat(), Qt::PlainText);
    EXPECT_EQ(popup->action->textFormat(), Qt::PlainText);
    EXPECT_EQ(popup->message->text(), peer);
    EXPECT_TRUE(qtutils_test::save_screenshot(popup, "notification_peer_markup"));
    delete popup;

    QString user = "u", password;
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    qtutils_test::when_modal([&](QWidget *w) {
        auto *d = qobject_cast<qt_utils_pwd_private::enter_password *>(w);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        format = d->description->textFormat();
        shown = d->description->text();
        EXPECT_TRUE(qtutils_test::save_screenshot(d, "password_peer_markup"));
        QTest::keyClick(d, Qt::Key_Escape);
    });
    QtUtils::enterPassword("PasswordTest", "Relay", QtUtils::label_text::html_format("Server <b>%1%</b> asks", {peer}),
                           user, password, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(format, Qt::RichText);
    EXPECT_EQ(shown, QString("Server <b>&lt;b&gt;x&lt;/b&gt;&amp;amp;</b> asks"));

    bool checked = false;
    qtutils_test::when_modal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_NE(box, nullptr);
        format = box->textFormat();
        shown = box->text();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    QtUtils::CheckMessageBox(QMessageBox::Information, "Relay", peer, "Again", checked, nullptr, QMessageBox::Ok,
                             QMessageBox::Ok);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown, peer);
}

} // namespace notification_tests
