#include <QtUtils/qtutils_password.h>
#include <QtUtils/qtutils_util.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QtGlobal>

namespace qt_utils_pwd_private {

namespace {
constexpr int k_no_user = 1;
constexpr int k_confirm = 2;
constexpr int k_strong = 4;
constexpr int k_long = 8;
constexpr int validFlags = k_no_user | k_confirm | k_strong | k_long;
} // namespace

bool strong_password(const QString &password)
{
    int digits = 0;
    for (const QChar c : password)
        digits += c >= QLatin1Char('0') && c <= QLatin1Char('9');
    return password.size() >= 6 && digits >= 2;
}

bool long_password(const QString &password) { return password.size() >= 8; }

enter_password::enter_password(QWidget *parent, const char *context, int flags)
    : QDialog(parent, Qt::Sheet), m_context(context), m_flags(flags)
{
    setupUi();
    setAttribute(Qt::WA_QuitOnClose, false);
    label_u->setText(translate("&Username:"));
    label_p->setText(translate("&Password:"));
    label_r->setText(translate("&Repeat password:"));
    remember->setText(translate("&Remember password"));
}

void enter_password::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("QtUtilsEnterPassword"));
    resize(475, 219);
    setWindowTitle(QCoreApplication::translate("QtUtilsEnterPassword", "Dialog"));

    auto *vboxLayout = new QVBoxLayout(this);
    vboxLayout->setObjectName(QStringLiteral("vboxLayout"));
    vboxLayout->setSizeConstraint(QLayout::SetMinimumSize);

    auto *hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName(QStringLiteral("hboxLayout"));
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    label->setPixmap(QPixmap(QStringLiteral(":/qtutils_password/password.png")));
    hboxLayout->addWidget(label);
    hboxLayout->addItem(new QSpacerItem(8, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    description = new QLabel(this);
    description->setObjectName(QStringLiteral("description"));
    description->setWordWrap(true);
    description->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    description->setTextFormat(Qt::PlainText);
    hboxLayout->addWidget(description);
    vboxLayout->addLayout(hboxLayout);
    vboxLayout->addItem(new QSpacerItem(1, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));

    auto *gridLayout = new QGridLayout();
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    label_u = new QLabel(this);
    label_u->setObjectName(QStringLiteral("label_u"));
    gridLayout->addWidget(label_u, 0, 0);
    username = new QLineEdit(this);
    username->setObjectName(QStringLiteral("username"));
    gridLayout->addWidget(username, 0, 1);
    label_p = new QLabel(this);
    label_p->setObjectName(QStringLiteral("label_p"));
    gridLayout->addWidget(label_p, 1, 0);
    password = new QLineEdit(this);
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(password, 1, 1, 2, 1);
    label_r = new QLabel(this);
    label_r->setObjectName(QStringLiteral("label_r"));
    gridLayout->addWidget(label_r, 2, 0, 2, 1);
    repeat_password = new QLineEdit(this);
    repeat_password->setObjectName(QStringLiteral("repeat_password"));
    repeat_password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(repeat_password, 3, 1);
    remember = new QCheckBox(this);
    remember->setObjectName(QStringLiteral("remember"));
    gridLayout->addWidget(remember, 4, 1);
    vboxLayout->addLayout(gridLayout);
    vboxLayout->addItem(new QSpacerItem(1, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));
    vboxLayout->addItem(new QSpacerItem(20, 1, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));

    buttonBox = new QDialogButtonBox(this);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    vboxLayout->addWidget(buttonBox);

    label_u->setBuddy(username);
    label_p->setBuddy(password);
    label_r->setBuddy(repeat_password);
    setTabOrder(username, password);
    setTabOrder(password, repeat_password);
    setTabOrder(repeat_password, remember);
    setTabOrder(remember, buttonBox);

    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QString enter_password::translate(const char *text, const char *disambiguation)
{
    return QCoreApplication::translate(m_context, text, disambiguation, -1);
}

void enter_password::warn(const QString &text)
{
    QMessageBox box(QMessageBox::Warning, windowTitle(), QString(), QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("passwordWarning"));
    QtUtils::label_text(text).applyTo(&box);
    box.exec();
}

void enter_password::done(int result)
{
    if (result != QDialog::Accepted || !(m_flags & k_confirm)) {
        QDialog::done(result);
        return;
    }
    if (repeat_password->text() != password->text()) {
        warn(translate("Passwords should match."));
        return;
    }
    if ((m_flags & k_strong) && !strong_password(password->text())) {
        warn(translate("Please enter strong password. Password should have at least 6 characters and 2 numbers in "
                       "it."));
        return;
    }
    if ((m_flags & k_long) && !long_password(password->text())) {
        warn(translate("Please enter strong password. Password should have at least 8 characters."));
        return;
    }
    QDialog::done(result);
}

} // namespace qt_utils_pwd_private

namespace QtUtils {

bool enterPassword(const char *context, const QString &title, const label_text &text, QString &username,
                   QString &password, bool *remember, int flags, QMap<QString, QString> *labels, QWidget *parent)
{
    using qt_utils_pwd_private::validFlags;
    const int pwdFlags = flags;
    // Always checked, also where asserts are compiled out.
    if ((pwdFlags & validFlags) != pwdFlags)
        qFatal("ASSERT: \"%s\" in file %s, line %d", "(pwdFlags&validFlags) == pwdFlags", __FILE__, __LINE__);

    qt_utils_pwd_private::enter_password dialog(parent, context, flags);
    dialog.setWindowTitle(title);
    text.applyTo(dialog.description);
    if (flags & 1) {
        dialog.username->hide();
        dialog.label_u->hide();
    } else {
        dialog.username->setText(username);
    }
    dialog.password->setText(password);
    if (flags & 2) {
        dialog.repeat_password->setText(password);
    } else {
        dialog.repeat_password->hide();
        dialog.label_r->hide();
    }
    if (remember)
        dialog.remember->setChecked(*remember);
    else
        dialog.remember->hide();
    if ((flags & 1) || !username.isEmpty())
        dialog.password->setFocus();
    else
        dialog.username->setFocus();
    if (labels) {
        for (auto it = labels->cbegin(); it != labels->cend(); ++it)
            for (QLabel *l : dialog.findChildren<QLabel *>(it.key()))
                label_text(it.value()).applyTo(l);
    }
    dialog.adjustSize();
    // Modality is taken at show time: set before putInFront shows it.
    dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    if (!parent)
        putInFront(&dialog);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    username = (flags & 1) ? QString() : dialog.username->text();
    password = dialog.password->text();
    if (remember)
        *remember = dialog.remember->isChecked();
    return true;
}

} // namespace QtUtils
