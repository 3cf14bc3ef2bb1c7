#include "jox_one_time_passwords.h"

#include <qel_ondurix/control/jox_shared_files.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>

#include <QtUtils/qtutils_translator.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace {

const char *const k_context = "newPasswords";
const int k_password_count = 50;
const char *const k_title = "[]Qel Ondurix access passwords for <_arg _T=\"domain\">%1</_arg>\\<_arg _T=\"host\">%2</_arg>.";
const char *const k_cell = "[]<_arg _T=\"position\">%1</_arg>. <_arg _T=\"text\">%2</_arg>";

QString tr(const char *text) { return QCoreApplication::translate(k_context, text); }

const mirn::fmt_dbg &otp_log()
{
    static const mirn::fmt_dbg l("OneTimePasswords");
    return l;
}

QString default_save_name(QWidget *parent, const QString &caption, const QString &proposed, const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

bool default_print_dialog(QPrinter &printer, QWidget *parent, const QString &title)
{
    QPrintDialog dialog(&printer, parent);
    dialog.setWindowTitle(title);
    return dialog.exec() == QDialog::Accepted;
}

// The list on paper is as secret as the passwords, and the printer opens its
// file by name: it is written as a 0600 file in a new folder of the owner's
// alone beside the chosen name, where nobody else can swap the name, and only
// then renamed into place.
class private_output {
public:
    explicit private_output(const QString &name) : m_target(QFile::encodeName(name).toStdString())
    {
        const size_t slash = m_target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : m_target.substr(0, slash ? slash : 1);
        std::string folder = (dir == "/" ? "" : dir) + "/.pwd_XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            return;
        m_folder = folder;
        const std::string file = m_folder + "/" + m_target.substr(slash == std::string::npos ? 0 : slash + 1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        const bool ok = ::fchmod(fd, 0600) == 0;
        ::close(fd);
        if (ok)
            m_file = file;
        else
            ::unlink(file.c_str());
    }
    ~private_output()
    {
        if (!m_file.empty())
            ::unlink(m_file.c_str());
        if (!m_folder.empty())
            ::rmdir(m_folder.c_str());
    }
    private_output(const private_output &) = delete;
    private_output &operator=(const private_output &) = delete;

    // Where the printer writes; empty when it could not be made.
    QString path() const { return QFile::decodeName(QByteArray::fromStdString(m_file)); }
    // The written file takes the chosen name (replacing what was there).
    bool commit()
    {
        if (m_file.empty() || ::rename(m_file.c_str(), m_target.c_str()) != 0)
            return false;
        m_file.clear();
        return true;
    }

private:
    std::string m_target;
    std::string m_folder;
    std::string m_file;
};

} // namespace

void Ui_newPasswords::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("newPasswords");
    dialog->resize(517, 326);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    label = new QLabel(dialog);
    label->setObjectName("label");
    verticalLayout->addWidget(label);
    textEdit = new QTextEdit(dialog);
    textEdit->setObjectName("textEdit");
    textEdit->setReadOnly(true);
    verticalLayout->addWidget(textEdit);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Close);
    verticalLayout->addWidget(buttonBox);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_newPasswords::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(tr("Generate new passwords"));
    label->setText(tr("New passwords are prepared. Please store them to safe location."));
}

namespace qel_jox {

int draw_text(QPainter &painter, const QString &text, int x, int y)
{
    QRect used;
    painter.drawText(QRect(x, y, 50000, 500), Qt::AlignLeft | Qt::AlignTop, text, &used);
    return y + used.height();
}

std::string encode_one_time_password(const std::string &six_bytes)
{
    return xstd::encode_base64(six_bytes.data(), (unsigned long)six_bytes.size(), jox_base64_encoding).to_string();
}

std::vector<std::string> make_one_time_passwords(int count)
{
    std::vector<std::string> passwords;
    passwords.reserve(std::size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        passwords.push_back(encode_one_time_password(mirn::get_challenge(6)));
    return passwords;
}

std::string pack_password_digests(const std::vector<std::string> &passwords)
{
    std::vector<std::string> digests;
    digests.reserve(passwords.size());
    for (const std::string &p : passwords)
        digests.push_back(mirn::get_md5(p));
    std::string packed;
    mirn_packet<std::vector<std::string>>::push(packed, digests);
    return packed;
}

OneTimePasswords::hooks_t &OneTimePasswords::hooks()
{
    static hooks_t h;
    if (!h.save_name)
        h.save_name = &default_save_name;
    if (!h.print_dialog)
        h.print_dialog = &default_print_dialog;
    return h;
}

QString OneTimePasswords::title_text(const QString &domain, const QString &host)
{
    return tr(k_title).arg(domain, host);
}

QString OneTimePasswords::cell_text(int position, const std::string &password)
{
    return tr(k_cell).arg(QString::number(position), QString::fromStdString(password));
}

void OneTimePasswords::retranslateUi() { ui.retranslateUi(this); }

OneTimePasswords::OneTimePasswords(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    m_passwords = make_one_time_passwords(k_password_count);

    QPushButton *print_button = ui.buttonBox->addButton(tr("Print"), QDialogButtonBox::ApplyRole);
    connect(print_button, &QPushButton::clicked, this, &OneTimePasswords::print);
    QPushButton *save_button = ui.buttonBox->addButton(tr("Save To PDF"), QDialogButtonBox::ApplyRole);
    connect(save_button, &QPushButton::clicked, this, &OneTimePasswords::save);

    std::string host, domain;
    try {
        xstd::get_hostname(host, domain);
    } catch (const std::exception &e) {
        otp_log().fmt_verbose("no host name: %1%", e.what());
    }
    m_host = QString::fromStdString(host);
    m_domain = QString::fromStdString(domain);

    QString text = title_text(m_domain, m_host).toHtmlEscaped() + "<br/><br/><table width=\"100%\">";
    const std::size_t half = m_passwords.size() / 2;
    for (std::size_t r = 0; r < half; ++r)
        text += "<tr><td>" + cell_text(int(r + 1), m_passwords[r]).toHtmlEscaped() + "</td><td>"
            + cell_text(int(r + 1 + half), m_passwords[r + half]).toHtmlEscaped() + "</td></tr>";
    text.insert(0, "<html>");
    ui.textEdit->setHtml(text);
}

OneTimePasswords::~OneTimePasswords()
{
    // The passwords leave no copy in freed memory of this process.
    for (std::string &p : m_passwords)
        std::fill(p.begin(), p.end(), '\0');
    ui.textEdit->clear();
}

std::string OneTimePasswords::finalize() const { return pack_password_digests(m_passwords); }

void OneTimePasswords::handle_passwords(QPrinter &printer)
{
    QPainter painter(&printer);
    QFont font = painter.font();
    font.setPointSize(12);
    painter.setFont(font);
    const int w = printer.pageLayout().paintRectPixels(printer.resolution()).width();
    const int m = w / 20;
    int y = draw_text(painter, title_text(m_domain, m_host), m, m);
    y = draw_text(painter, " ", m, y);
    const std::size_t half = m_passwords.size() / 2;
    for (std::size_t r = 0; r < half; ++r) {
        draw_text(painter, cell_text(int(r + 1), m_passwords[r]), m, y);
        y = draw_text(painter, cell_text(int(r + 1 + half), m_passwords[r + half]), w / 2 + m, y);
    }
    painter.end();
}

void OneTimePasswords::print()
{
    QPrinter printer(QPrinter::HighResolution);
    if (!hooks().print_dialog(printer, this, tr("Print Qel Ondurix one-time passwords")))
        return;
    printer.setFromTo(1, 1);
    QProgressDialog progress(tr("Printing..."), tr("Cancel"), 0, 1, this);
    handle_passwords(printer);
    progress.setValue(1);
    if (progress.wasCanceled())
        QMessageBox::information(this, tr("Printing canceled"), tr("The printing process was canceled."),
                                 QMessageBox::Cancel);
}

void OneTimePasswords::save()
{
    std::string desktop;
    try {
        desktop = mirn::desktop_dir();
    } catch (const std::exception &) {
        desktop.clear();
    }
    QString proposed = QString::fromStdString(desktop);
    if (!proposed.isEmpty())
        proposed += "/";
    proposed += "pwd.pdf";
    const QString name = hooks().save_name(this, tr("Save Qel Ondurix password file"), proposed, tr("PDF files (*.pdf)"));
    if (name.isEmpty() || m_passwords.empty())
        return;
    private_output output(name);
    if (!output.path().isEmpty()) {
        {
            QPrinter printer(QPrinter::HighResolution);
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(output.path());
            handle_passwords(printer);
        }
        if (output.commit())
            return;
    }
    otp_log().fmt_verbose("cannot write the password file");
    QMessageBox::critical(this, windowTitle(), tr("[]Cannot write <_arg _T=\"file\">%1</_arg>").arg(name));
}

} // namespace qel_jox
