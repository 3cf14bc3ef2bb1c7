#include "jox_update_label.h"

#include <QCoreApplication>
#include <QLabel>

namespace qel_jox {

namespace {

std::string entry(const std::map<std::string, std::string> &texts, const std::string &key)
{
    const auto it = texts.find(key);
    return it == texts.end() ? std::string() : it->second;
}

// %1 to %4 replaced by the arguments, in one pass; every other "%" stays.
QString fill(const QString &text, const QString (&args)[4])
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '4'
            && !(i + 2 < text.size() && text[i + 2].isDigit())) {
            out += args[text[i + 1].unicode() - '1'];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

void update_label(QLabel *label, const std::map<std::string, std::string> &texts, const std::string &key,
                  const char *context, const std::string &fallback)
{
    const std::string value = entry(texts, key);
    if (value.empty() && fallback.empty()) {
        label->hide();
        return;
    }
    if (value.empty()) {
        label->setText(QCoreApplication::translate(context, fallback.c_str()));
        return;
    }
    QString args[4];
    for (int i = 0; i < 4; ++i)
        args[i] = QString::fromStdString(entry(texts, key + "_" + std::to_string(i + 1)));
    label->setText(fill(QCoreApplication::translate(context, value.c_str()), args));
}

} // namespace qel_jox
