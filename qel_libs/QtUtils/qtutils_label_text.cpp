#include <QtUtils/qtutils_label_text.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/data/tr_engine.h>

#include <QLabel>
#include <QMessageBox>

#include <string>
#include <vector>

namespace QtUtils {

label_text label_text::html(const QString &markup)
{
    label_text t(markup);
    t.m_rich = true;
    return t;
}

label_text label_text::html_format(const QString &markup_template, const QStringList &arguments)
{
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(arguments.size()));
    for (const QString &a : arguments)
        args.push_back(toUtf8(a));
    return html(fromUtf8(mirn::tr_format("html", toUtf8(markup_template), args)));
}

void label_text::applyTo(QLabel *label) const
{
    if (!label)
        return;
    label->setTextFormat(m_rich ? Qt::RichText : Qt::PlainText);
    label->setText(m_text);
}

void label_text::applyTo(QMessageBox *box) const
{
    if (!box)
        return;
    box->setTextFormat(m_rich ? Qt::RichText : Qt::PlainText);
    box->setText(m_text);
}

} // namespace QtUtils
