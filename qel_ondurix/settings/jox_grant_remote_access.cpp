#include "jox_grant_remote_access.h"

#include "ui_grant_access.h"

#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/shell/jox_flags.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/tr_engine.h>
#include <mirn-rpt/data/unixtime.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

namespace qel_jox {

namespace {

QString tr_grant(const char *text) { return QCoreApplication::translate("qel_jox::GrantRemoteAccess", text); }

QString html_value(const std::string &value) { return QString::fromStdString(mirn::tr_escape_argument("html", value)); }

std::string stored_password() { return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"); }

} // namespace

GrantRemoteAccess::GrantRemoteAccess(QWidget *parent, const grant_definition &grant)
    : QDialog(parent), m_ui(std::make_unique<Ui_grantAccess>())
{
    m_ui->setupUi(this);
    const std::map<std::string, std::string> info = Connections::get_token_info(grant.token);
    if (info.empty()) {
        m_refused = true;
        reject();
        return;
    }
    m_ui->buttonBox->addButton(tr_grant("Grant Access"), QDialogButtonBox::AcceptRole);
    QString description = Connections::get_token_description(info);
    if (flag_show_alias_and_tags.enabled()) {
        if (!grant.description.empty())
            description += tr_grant("[output=html]<br/>Alias: <_arg _T=\"desc\">%1</_arg>").arg(html_value(grant.description));
        if (!grant.tags.empty()) {
            std::string tags;
            for (const std::string &tag : grant.tags)
                tags += (tags.empty() ? "" : ", ") + tag;
            description += tr_grant("[output=html]<br/>Tags: <_arg _T=\"tags\">%1</_arg>").arg(html_value(tags));
        }
    }
    if (flag_show_authentication.enabled()) {
        const connection_def computer(xstd::system);
        QStringList kinds{tr_grant("[output=html]global password")};
        if (!computer.get_jox_client_option("", "chmd5_one").empty())
            kinds << tr_grant("[output=html]one time password");
        if (flag_enable_native_authentication.enabled()
            && computer.get_jox_client_option_tree("", "native_only") == "true")
            kinds << tr_grant("[output=html]macOS user password");
        if (!grant.password.empty())
            kinds << tr_grant("[output=html]remote user password");
        description += tr_grant("[output=html]<br/>Authentication: <_arg _T=\"auths\">%1</_arg>").arg(kinds.join(", "));
    }
    QString text = tr_grant("[output=html]Allow Remote User to Access Your Computer<br/><br/><_arg _T=\"username\">%1"
                            "</_arg><br/><br/>Please proceed only if you trust this user. You can disable remote "
                            "access to your computer anytime<br/><br/>")
                       .arg(description);
    if (!stored_password().empty()) {
        for (QWidget *w : {static_cast<QWidget *>(m_ui->label_p), static_cast<QWidget *>(m_ui->password),
                           static_cast<QWidget *>(m_ui->label_r), static_cast<QWidget *>(m_ui->repeat_password)})
            w->hide();
    } else {
        text += tr_grant("[output=html]Please set a strong Access Password (at least 8 characters) for this computer.");
    }
    m_ui->description->setText(text);
    if (sizeHint() != size())
        resize(sizeHint());
}

GrantRemoteAccess::~GrantRemoteAccess() = default;

bool GrantRemoteAccess::run(QWidget *parent, const grant_definition &grant)
{
    GrantRemoteAccess dialog(parent, grant);
    if (dialog.refused())
        return false;
    dialog.raise();
    dialog.activateWindow();
    return dialog.exec() == QDialog::Accepted;
}

void GrantRemoteAccess::accept()
{
    if (!stored_password().empty()) {
        QDialog::accept();
        return;
    }
    const QString entry = m_ui->password->text();
    const auto warn = [this](const char *text) {
        QMessageBox::warning(this, windowTitle(), tr_grant(text), QMessageBox::Ok);
    };
    if (entry != m_ui->repeat_password->text()) {
        warn("Passwords must match.");
        return;
    }
    if (entry.size() <= 7) {
        warn("Please enter a strong access password of at least 8 characters.");
        return;
    }
    const QByteArray bytes = entry.toUtf8();
    xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password",
                               mirn::get_md5(std::string(bytes.constData(), std::size_t(bytes.size()))));
    m_ui->password->clear();
    m_ui->repeat_password->clear();
    QDialog::accept();
}

} // namespace qel_jox
