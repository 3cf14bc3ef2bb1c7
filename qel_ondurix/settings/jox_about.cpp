#include <qel_ondurix/settings/jox_about.h>

#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <QtUtils/qtutils_util.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>

namespace qel_jox {

namespace {

QString tr_about(const char *text) { return QCoreApplication::translate("about", text); }

std::string value_of(const std::map<std::string, std::string> &m, const char *key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

about::about(QWidget *parent) : QDialog(parent)
{
    QPalette palette = QApplication::palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Link, QColor(43, 171, 226));
        palette.setColor(group, QPalette::LinkVisited, QColor(43, 171, 226));
    }
    QApplication::setPalette(palette);

    ui.setupUi(this);
    if (jox_utils::get_product_name() != "QelOndurix") {
        ui.label->hide();
        ui.label_2->hide();
    }
    ui.label_copy->setText(tr_about("[output=html]<a _TC=\"copyright\" href=\"copyright\">Licence information</a>"));
    ui.label_how->setText(tr_about("[output=html]<b>Qel Ondurix</b> is a remote access software which provides a "
                                   "secure and firewall friendly access to your PCs from anywhere, anytime. "
                                   "<a _TC=\"learn\" href=\"more\">Learn more</a>."));
    ui.ver_info->setText(QString::fromUtf8(jox_version()));
    ui.ver_info->setToolTip(tr_about("[output=html]Qel Ondurix <_arg _T=\"ver\">%1</_arg> compiled on <_arg "
                                     "_T=\"date\">%2</_arg> with build command: <_arg "
                                     "_T=\"build_command\">%3</_arg>")
                                .arg(QString::fromUtf8(jox_version()).toHtmlEscaped(),
                                     QString::fromLatin1(jox_build_date()).toHtmlEscaped(),
                                     QString::fromUtf8(jox_build_command()).toHtmlEscaped()));
    ui.check->hide();
    ui.label_up->setText(tr_about("Checking for updates ..."));

    checker = new upgrade_checker(this, false);
    connect(checker, &upgrade_checker::upgrade_available, this, &about::resume_upgrade);
    connect(checker, &QObject::destroyed, this, &about::upgrade_done);

    connect(ui.close, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &QDialog::finished, qApp, &QCoreApplication::quit);
}

about::~about()
{
    // The check is a child and goes with the dialog: its end must not
    // reach a dialog that is half destroyed.
    if (checker)
        disconnect(checker, nullptr, this, nullptr);
}

void about::on_label_how_linkActivated(QString) { jox_main::show_help("how_it_works"); }

void about::on_label_copy_linkActivated(QString) { jox_main::show_help("copyright"); }

void about::resume_upgrade(std::map<std::string, std::string> info, QByteArray package)
{
    upgrade_info = std::move(info);
    upgrade_package = package;
    ui.label_up->hide();
    const QString tip = tr_about("[]New version <_arg _T=\"version\">%1</_arg> is available.")
                            .arg(QString::fromUtf8(value_of(upgrade_info, "package").c_str()));
    // A tool tip that looks like markup is taken as markup; this one is
    // plain text with the server's package text in it, so it is escaped
    // into a rich one that shows it as it is.
    ui.check->setToolTip("<qt>" + tip.toHtmlEscaped() + "</qt>");
    ui.check->show();
}

void about::upgrade_done()
{
    if (!upgrade_package.isEmpty())
        return;
    ui.label_up->setText(tr_about("[output=html]<_arg _T=\"ok img\">%1</_arg> Qel Ondurix is up to date")
                             .arg("<img src=\":/jox_icons/klukica.png\"/>"));
}

void about::on_check_clicked()
{
    const bool servers = upgrade_info.count("servers") > 0;
    const bool computers = upgrade_info.count("computers") > 0;
    if (servers || computers) {
        QString note;
        if (servers)
            note += "\n" + QString::fromUtf8(upgrade_info["servers"].c_str());
        if (computers)
            note += "\n" + QString::fromUtf8(upgrade_info["computers"].c_str());
        note += "\n\n";
        QMessageBox box(QMessageBox::Question, QApplication::applicationName(),
                        tr_about("[]Upgrading to <_arg _T=\"version\">%1</_arg>\n<_arg _T=\"fail\">%2</_arg>Do you want "
                                 "to continue with upgrade?")
                            .arg(QString::fromUtf8(value_of(upgrade_info, "package").c_str()), note),
                        QMessageBox::Yes | QMessageBox::No, this);
        // Server and computer names are the servers' own words.
        box.setTextFormat(Qt::PlainText);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    download::execute_binary("JOXUpgrade", upgrade_package);
}

} // namespace qel_jox
