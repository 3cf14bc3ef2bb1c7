#include "jox_quick_start.h"

#include "qlabel_ex.h"
#include "ui_quick_start.h"

#include <qel_ondurix/connection/jox_connection_set.h>
#include <qel_ondurix/connection/jox_rpc_resolve.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/config_store.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

namespace qel_jox {

namespace {

QString tr_quick(const char *text) { return QCoreApplication::translate("qel_jox::QuickStart", text); }

bool looks_like_code(const QString &text)
{
    for (const QChar c : {QChar('\\'), QChar('/'), QChar('@'), QChar('.')})
        if (text.contains(c))
            return false;
    return !text.contains(QRegularExpression("[A-Za-z]"));
}

std::string value_of(const std::map<std::string, std::string> &m, const char *key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

QuickStart::QuickStart(QWidget *parent, const QString &prefill)
    : QDialog(parent), m_def(xstd::user), m_ui(std::make_unique<Ui_quickStart>())
{
    m_ui->setupUi(this);
    m_ui->label_help->setType(3);
    if (flag_remove_login_from_grant.enabled()) {
        for (QWidget *w : {static_cast<QWidget *>(m_ui->username), static_cast<QWidget *>(m_ui->password),
                           static_cast<QWidget *>(m_ui->label_2), static_cast<QWidget *>(m_ui->label_3),
                           static_cast<QWidget *>(m_ui->label_5)})
            w->hide();
        m_ui->access_code->setFocus();
    } else if (looks_like_code(prefill)) {
        m_ui->access_code->setText(prefill);
        m_ui->access_code->setFocus();
    } else {
        m_ui->username->setText(prefill);
        (prefill.isEmpty() ? m_ui->username : m_ui->password)->setFocus();
    }
    m_grant = m_ui->buttonBox->addButton(tr_quick("Grant Access"), QDialogButtonBox::AcceptRole);
    get_all_grids(m_grids, "quickstart");
    for (const auto &[name, grid] : m_grids)
        m_ui->server->addItem(QtUtils::fromUtf8(value_of(grid, "grid_conf")));
    m_ui->server->setCurrentIndex(0);
    if (m_grids.size() < 2) {
        m_ui->server->hide();
        m_ui->label->hide();
    }
    resize(width(), minimumSizeHint().height());
}

QuickStart::~QuickStart() = default;

void QuickStart::set_inputs_enabled(bool on)
{
    m_ui->access_code->setEnabled(on);
    m_ui->username->setEnabled(on);
    m_ui->password->setEnabled(on);
    m_grant->setEnabled(on);
}

void QuickStart::init_conf()
{
    const auto it = m_grids.find(QtUtils::toUtf8(m_ui->server->currentText()));
    const std::map<std::string, std::string> grid = it == m_grids.end() ? std::map<std::string, std::string>() : it->second;
    m_def = connection_def(xstd::user);
    m_def.init(grid);
    m_def.set_grid_setting("Qel Ondurix::address", value_of(grid, "server"));
    const std::string prefix = m_def.get_grid_conf() + "\\";
    xstd::set_config_string_ex(xstd::user, prefix + "Qel Ondurix::enabled", "true", xstd::memory);
    xstd::set_config_string_ex(xstd::user, prefix + "Qel Ondurix::connect_options", value_of(grid, "options"),
                               xstd::memory);
}

void QuickStart::accept()
{
    if (m_grids.find(QtUtils::toUtf8(m_ui->server->currentText())) == m_grids.end()) {
        // No server is configured: nobody to ask, which is a failed
        // request; nothing is stored for a server that does not exist.
        mirn::fmt_dbg("qel_jox::QuickStart").fmt_verbose("no server to request a token from");
        token(QString());
        return;
    }
    set_inputs_enabled(false);
    init_conf();
    if (!m_ui->access_code->text().isEmpty()) {
        resolve_join_token(this, m_def, QtUtils::toUtf8(m_ui->access_code->text()));
    } else {
        resolve_user_token(this, m_def, QtUtils::toUtf8(m_ui->username->text()),
                           QtUtils::toUtf8(m_ui->password->text()));
    }
}

void QuickStart::token(QString tok)
{
    set_inputs_enabled(true);
    if (!tok.isEmpty()) {
        QtUtils::InstanceIPC::sendCommand(QStringList{"grant", tok}, true);
        reject();
        return;
    }
    const QString text = m_ui->access_code->text().isEmpty()
        ? tr_quick("Invalid username and/or password was specified.")
        : tr_quick("Invalid access code was specified.");
    QMessageBox::critical(this, windowTitle(), text, QMessageBox::Ok, QMessageBox::Ok);
}

void QuickStart::on_label_help_clicked() { jox_main::show_help("grant_user"); }

} // namespace qel_jox
