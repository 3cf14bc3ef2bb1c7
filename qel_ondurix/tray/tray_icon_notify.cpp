#include "tray_icon_notify.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

#include <map>

namespace {

const mirn::fmt_dbg &notify_log()
{
    static const mirn::fmt_dbg log("tray_icon_notify");
    return log;
}

QString utf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), int(text.size()));
}

// The dialog shows rich text, so its texts are translated into markup (a
// line break stays a line break), unless a record names its own form.
std::string translated(const std::string &text)
{
    std::string record = text;
    if (record.empty() || record[0] != '[')
        record = "[output=html]" + record;
    else if (record.find("output=") == std::string::npos || record.find("output=") > record.find(']'))
        record.insert(1, record[1] == ']' ? "output=html" : "output=html|");
    return QCoreApplication::translate("tray_icon_notify", record.c_str()).toStdString();
}

// Text from the operator as rich text shows it: escaped, and with "%" as an
// entity so that it never reads as a placeholder of the template.
std::string as_text(const std::string &text)
{
    std::string out = escape_html(text);
    replace_all(out, "%", "&#37;");
    return out;
}

const std::map<std::string, std::string> &built_in_texts()
{
    static const std::map<std::string, std::string> texts = {
        {"confirm", "[]User <_arg _T=\"username\">%1%</_arg> wants to connect to this machine.<br/><br/>Click Allow to "
                    "allow remote desktop connection or click Reject to cancel remote connection. Otherwise, remote "
                    "desktop connection will be <_arg _T=\"default\">%3%</_arg> in <_arg _T=\"timeout\">%2%</_arg> "
                    "seconds."},
        {"notify", "[]User <_arg _T=\"username\">%1%</_arg> wants to connect to this machine.<br/><br/>Remote desktop "
                   "connection will be accepted in <_arg _T=\"timeout\">%2%</_arg> seconds."},
        {"message", "[]Message from user: <_arg _T=\"message\">%1%</_arg>"},
        {"merge", "%1%<br/><br/>%2%"},
        {"default_user_message", ""},
    };
    return texts;
}

std::map<std::string, std::string> load_texts()
{
    mirn::ini_sections sections;
    try {
        mirn::kvs_load_file(jox_utils::get_path_install("Custom.ini"), sections);
    } catch (...) {
        // No file, or one that does not parse: the built-in texts.
        sections.clear();
    }
    std::map<std::string, std::string> texts = sections["tray"];
    for (const auto &[key, text] : built_in_texts())
        texts.emplace(key, text); // a key present but empty stays empty
    return texts;
}

} // namespace

tray_icon_notify::tray_icon_notify(int argc, char **argv) : QMessageBox(nullptr)
{
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    auto arg = [&](int i, const char *fallback) { return i < argc ? std::string(argv[i]) : std::string(fallback); };
    m_confirm = arg(1, "") == "confirm";
    notify_log().fmt_verbose("confirm %1%", m_confirm ? 1 : 0);
    std::map<std::string, std::string> texts = load_texts();

    if (m_confirm) {
        m_default = arg(4, "") == "true" ? 0 : 1;
        notify_log().fmt_verbose("default exit: %1%", m_default);
        m_template = translated(texts["confirm"]);
        replace_all(m_template, "%3%", translated(m_default ? "allowed" : "rejected"));
    } else {
        m_default = 1;
        m_template = translated(texts["notify"]);
    }
    replace_all(m_template, "%1%", as_text(arg(2, "N/A")));

    std::string message = texts["default_user_message"];
    if (!message.empty())
        message = translated(message);
    if (m_confirm && argc > 5)
        message = as_text(argv[5]);
    if (!message.empty()) {
        std::string block = translated(texts["message"]);
        replace_all(block, "%1%", message);
        m_template = mirn::format(texts["merge"], m_template, block);
    }
    m_remaining = std::atoi(arg(3, "10").c_str());

    setWindowTitle(QCoreApplication::translate("tray_icon_notify", "Qel Ondurix remote desktop connection"));
    setTextFormat(Qt::RichText);
    update_text();
    setIcon(QMessageBox::Warning);

    if (m_confirm) {
        setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        setDefaultButton(QMessageBox::Cancel);
        button(QMessageBox::Cancel)->setText(QCoreApplication::translate("tray_icon_notify", "Reject"));
    } else {
        setStandardButtons(QMessageBox::Ok);
        setDefaultButton(QMessageBox::Ok);
    }
    QAbstractButton *allow = button(QMessageBox::Ok);
    allow->setText(QCoreApplication::translate("tray_icon_notify", "Allow"));
    connect(allow, &QAbstractButton::clicked, this, &QDialog::accept);

    if (m_remaining != 0) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &tray_icon_notify::update_timer);
        m_timer->start(1000);
    }
}

void tray_icon_notify::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event);
    if (m_confirm && defaultButton())
        defaultButton()->setFocus();
}

void tray_icon_notify::update_text()
{
    std::string text = m_template;
    replace_all(text, "%2%", std::to_string(m_remaining));
    setText(utf8(text));
}

void tray_icon_notify::update_timer()
{
    --m_remaining;
    if (m_remaining < 0) {
        m_timer->stop();
        if (m_default == 1)
            accept();
        else
            reject();
        m_remaining = 0;
    }
    update_text();
}

namespace qel_jox {

int run_tray_notify(int argc, char **argv)
{
    const mirn::fmt_dbg log("tray_icon_notify");
    auto *dialog = new tray_icon_notify(argc, argv);
    const bool accepted = dialog->exec() == QDialog::Accepted;
    log.fmt_verbose("dlg return %1%", accepted ? 1 : 0);
    const bool confirm = dialog->confirm_mode();
    delete dialog;
    return confirm ? (accepted ? 1 : 0) : 1;
}

} // namespace qel_jox
