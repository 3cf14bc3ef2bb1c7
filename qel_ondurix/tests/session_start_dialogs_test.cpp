// The windows the accessing side and a connection's errors show the user,
// with the real default dialogs on a private X server: the server's login
// request, the remote computer's password, and the message boxes that show
// server and remote texts as they were written.
#include "ctrl_connection_support.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection.h>

#include <mirn-rpt/data/crypto_hash.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ondurix_test {
namespace {

using qel_jox::CtrlConnection;

// No application object may exist before the window process makes its
// own, so the connection is made inside the body.
class SessionStartDialogs : public control_conn_test {};

// Answers the modal windows that show while a call runs, one step each, in
// order: a screenshot under the step's name (unless empty), then its act.
// It polls from the running dialog's own event loop, so no step waits
// inside another.
class responder {
public:
    struct step {
        std::string shot;
        std::function<void(QWidget *)> act;
    };
    explicit responder(std::vector<step> steps) : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start(20);
    }
    size_t answered() const { return m_next; }

private:
    void poll()
    {
        QWidget *shown = QApplication::activeModalWidget();
        if (m_next >= m_steps.size() || !shown || shown == m_last || !shown->isVisible() ||
            !shown->windowHandle() || !shown->windowHandle()->isExposed())
            return;
        m_last = shown;
        const step &s = m_steps[m_next++];
        if (!s.shot.empty()) {
            EXPECT_TRUE(window_screenshot(shown, s.shot)) << s.shot;
        }
        s.act(shown);
    }

    std::vector<step> m_steps;
    size_t m_next = 0;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

std::map<std::string, std::string> connect_answer(test_connection &rpc)
{
    for (size_t n = 0;; ++n) {
        mirn::netbuf p = rpc.packet("data_2_srv", n);
        if (p.empty())
            return {};
        std::string id, word;
        mirn::netbuf message;
        mirn_packet<std::string>::pop(p, id);
        mirn_packet<mirn::netbuf>::pop(p, message);
        mirn_packet<std::string>::pop(message, word);
        std::map<std::string, std::string> answer;
        if (word == "connect") {
            mirn_packet<std::map<std::string, std::string>>::pop(message, answer);
            return answer;
        }
    }
}

void dialogs_ask_and_answer(qel_jox::connection_def def)
{
    qel_jox::control_rpc::g_server_mode = false;
    qel_jox::register_rpc_meta_types();
    CtrlConnection::reset_hooks();
    std::vector<mirn::refc_obj<test_connection>> kept;
    qel_jox::rpc_start_hook() = [&](const qel_jox::connection_def &d,
                                    mirn::refc_obj<qel_jox::control_rpc_notification> sink,
                                    mirn::refc_obj<qel_jox::on_demand_rpc>) {
        auto *rpc = new test_connection(d);
        rpc->channel = 3;
        {
            std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
            rpc->notify = sink;
        }
        kept.emplace_back(rpc);
        return mirn::refc_obj<qel_jox::control_rpc>(rpc);
    };
    registry_recorder owner;
    auto connection = std::make_unique<CtrlConnection>(&owner, def);
    connection->check_connect();
    ASSERT_EQ(kept.size(), 1u);
    test_connection &rpc = *kept.back();
    auto type_into = [](QWidget *w, const char *field, const QString &text) {
        auto *edit = w->findChild<QLineEdit *>(field);
        ASSERT_NE(edit, nullptr) << field;
        QTest::keyClicks(edit, text);
    };
    auto press = [](QWidget *w, Qt::Key key) {
        QWidget *target = w->findChild<QLineEdit *>("password");
        QTest::keyClick(target ? target : w, key);
    };

    // The server wants a login: the user and password typed are stored.
    {
        responder r({{"need-login", [&](QWidget *w) {
                          auto *description = w->findChild<QLabel *>("description");
                          ASSERT_NE(description, nullptr);
                          EXPECT_EQ(description->textFormat(), Qt::RichText);
                          EXPECT_NE(description->text().indexOf("relay.example"), -1)
                              << description->text().toStdString();
                          EXPECT_EQ(description->text().indexOf("[output=html]"), -1);
                          type_into(w, "username", "anna");
                          type_into(w, "password", "s3cret");
                          press(w, Qt::Key_Return);
                      }}});
        connection->on_rpc_handle_error_code("need_login", {"qel_jox", "login needed"});
        EXPECT_EQ(r.answered(), 1u);
    }
    EXPECT_EQ(def.get_user(), "anna");
    EXPECT_EQ(def.get_user_password(), "s3cret");

    // The remote computer asks for its password: the answer is the
    // challenge's response to what was typed, never the password.
    const std::string challenge(16, 'c');
    {
        responder r({{"access-password", [&](QWidget *w) {
                          auto *user = w->findChild<QLineEdit *>("username");
                          ASSERT_NE(user, nullptr);
                          EXPECT_FALSE(user->isVisible()) << "a password only";
                          type_into(w, "password", "hunter2");
                          press(w, Qt::Key_Return);
                      }}});
        connection->on_rpc_jox_password("r1", {{"chmd5", challenge}});
        EXPECT_EQ(r.answered(), 1u);
    }
    EXPECT_EQ(connect_answer(rpc), (std::map<std::string, std::string>{
                                       {"chmd5", xstd::get_md5(challenge + xstd::get_md5("hunter2"))}}));

    // Cancelled, the user is told so in a message box and nothing is sent.
    {
        const size_t frames = rpc.sent().size();
        QString told;
        responder r({{"", [&](QWidget *w) { press(w, Qt::Key_Escape); }},
                     {"", [&](QWidget *w) {
                          auto *box = qobject_cast<QMessageBox *>(w);
                          ASSERT_NE(box, nullptr);
                          told = box->text();
                          QTest::keyClick(box, Qt::Key_Return);
                      }}});
        connection->on_rpc_jox_password("r1", {{"chmd5", challenge}});
        EXPECT_EQ(r.answered(), 2u);
        EXPECT_EQ(told.toStdString(), "User canceled connection to remote computer.");
        EXPECT_EQ(rpc.sent().size(), frames);
    }

    // A server's message shows as the text it is, markup included.
    {
        QString shown_text;
        Qt::TextFormat format = Qt::AutoText;
        responder r({{"server-message", [&](QWidget *w) {
                          auto *box = qobject_cast<QMessageBox *>(w);
                          ASSERT_NE(box, nullptr);
                          shown_text = box->text();
                          format = box->textFormat();
                          QTest::keyClick(box, Qt::Key_Return);
                      }}});
        connection->on_rpc_handle_error_code("show_error", {"qel_jox", "<b>Maintenance</b> at %1", "<i>noon</i>"});
        EXPECT_EQ(r.answered(), 1u);
        EXPECT_EQ(shown_text.toStdString(), "<b>Maintenance</b> at <i>noon</i>");
        EXPECT_EQ(format, Qt::PlainText);
    }

    connection.reset();
    // The window process exits without the fixture's tear-down, so the
    // stopped connection's delayed disconnect, still on the test's clock,
    // is dropped here; queued, it would keep the connection to the end.
    fake_clock::cancel_all();
    qel_jox::reset_rpc_start_hook();
    CtrlConnection::reset_hooks();
}

TEST_F(SessionStartDialogs, TheUsersDialogsAskAndTheirAnswersGoWhereTheyBelong)
{
    const qel_jox::connection_def def = stored_def("Grid One", xstd::user);
    RUN_WITH_WINDOWS([def] { dialogs_ask_and_answer(def); });
}

} // namespace
} // namespace ondurix_test
