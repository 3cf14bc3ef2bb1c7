#include "jox_share_settings.h"

#include "qline_edit_action.h"
#include "ui_share_info.h"

#include <qel_ondurix/control/jox_shared_files.h>

#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/data/platform.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVariant>

#include <sys/stat.h>

namespace qel_jox {

namespace {

QString tr_share(const char *text) { return QCoreApplication::translate("qel_jox::ShareSettings", text); }

// A real folder at the path itself: a link there is not followed.
bool is_real_directory(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

ShareSettings::ShareSettings(QWidget *parent, const QString &share_id, const QString &path)
    : QDialog(parent), m_ui(std::make_unique<Ui_JOXShareInfo>())
{
    m_ui->setupUi(this);
    const shared_files share(QtUtils::toUtf8(share_id));
    m_id = QtUtils::fromUtf8(share.id());
    m_ui->fs_user->setText(tr_share("[output=html]Public folder: <_arg _T=\"users\">%1</_arg>")
                               .arg(QtUtils::fromUtf8(shared_files::prepare_public(true))));
    m_ui->fs_disk->setText(tr_share("[output=html]Hard disk drives: <_arg _T=\"disks\">%1</_arg>")
                               .arg(QtUtils::fromUtf8(shared_files::desc_disks())));
    if (!share_id.isEmpty()) {
        switch (share.share_type()) {
        case 2:
            m_ui->fs_user->click();
            m_ui->folder->setEnabled(false);
            break;
        case 3:
            m_ui->folder->setEnabled(false);
            m_ui->fs_disk->click();
            break;
        default:
            m_ui->fs_custom->click();
            m_ui->folder->setText(QtUtils::fromUtf8(share.full_path()));
        }
    } else {
        m_ui->fs_custom->click();
        m_ui->folder->setText(path);
        setWindowTitle(QCoreApplication::translate("JOXShareInfo", "Add new file share"));
    }
    m_ui->folder->setPlaceholderText(tr_share("Select location to share"));
    if (share.permission() == jox::share::full)
        m_ui->fullcontrol->setChecked(true);
    else
        m_ui->downloadOnly->setChecked(true);
    const jox::share::auth auth = share.authentication();
    if (auth == jox::share::anonymous)
        m_ui->publicAccess->setChecked(true);
    else
        m_ui->privateAccess->setChecked(true);
    m_ui->req_password->setChecked(auth != jox::share::anonymous && auth != jox::share::by_grant);
    // Options of other platforms stay out of sight.
    const QString platform = QtUtils::fromUtf8(mirn::platform());
    for (QWidget *child : findChildren<QWidget *>()) {
        const QVariant only = child->property("platform");
        if (only.isValid() && !only.toString().contains(platform))
            child->hide();
    }
    QtUtils::putInFront(this);
}

ShareSettings::~ShareSettings() = default;

void ShareSettings::on_browse_clicked()
{
    const QString chosen = QFileDialog::getExistingDirectory(this, tr_share("Select share folder"),
                                                             m_ui->folder->text(), QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty())
        m_ui->folder->setText(chosen);
    QtUtils::putInFront(this);
}

void ShareSettings::accept()
{
    const auto refuse = [this](const char *text) {
        QMessageBox::information(this, QtUtils::applicationName(), tr_share(text), QMessageBox::Cancel);
    };
    const char *const cannot_share =
        "This folder cannot be shared. Please select a folder that is seen by all users on this system.";
    int type = 0;
    std::string path;
    if (m_ui->fs_disk->isChecked()) {
        type = 3;
    } else if (m_ui->fs_user->isChecked()) {
        type = 2;
        path = shared_files::prepare_public(false);
        if (!is_real_directory(path)) {
            refuse(cannot_share);
            return;
        }
    } else {
        path = QtUtils::toUtf8(m_ui->folder->text());
        if (path.empty()) {
            refuse("Folder name must be entered.");
            return;
        }
        if (!mirn::can_share_path(path)) {
            refuse(cannot_share);
            return;
        }
    }
    const shared_files share(QtUtils::toUtf8(m_id));
    share.write_share(type, path);
    if (m_ui->downloadOnly->isChecked())
        share.set_permission(jox::share::read_only);
    else if (m_ui->fullcontrol->isChecked())
        share.set_permission(jox::share::full);
    if (m_ui->publicAccess->isChecked())
        share.set_authentication(jox::share::anonymous);
    else if (m_ui->privateAccess->isChecked())
        share.set_authentication(m_ui->req_password->isChecked() ? jox::share::by_password : jox::share::by_grant);
    QDialog::accept();
}

} // namespace qel_jox
