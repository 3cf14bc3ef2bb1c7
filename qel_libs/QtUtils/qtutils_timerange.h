#pragma once
// A date range picker made of a combo box with seven predefined ranges and
// "Custom", and two date-time edits for the start (inclusive) and the end
// (exclusive). Widgets tied with addLabel are shown (hide mode) or enabled
// only while "Custom" is chosen, or with `inverse` only while it is not.
//
// Lives as long as the combo box (its Qt parent); every widget is reached
// through a guarded pointer, so a destroyed one is skipped. GUI thread only.
// Ranges are local midnights computed at each refresh from "today", which a
// test may replace.
#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QComboBox;
class QDateTimeEdit;
class QWidget;

namespace QtUtils {

class ThrottledSignal;

class TimeRange : public QObject {
    Q_OBJECT
public:
    enum { custom_index = 7 };

    TimeRange(const char *context, QComboBox *combo, QDateTimeEdit *from, QDateTimeEdit *to, bool hideMode);
    ~TimeRange() override;

    void getRanges(QMap<int, QString> &ranges);
    void addLabel(QWidget *widget, bool inverse);
    bool isCustomSelected() const;
    void get(QDateTime &from, QDateTime &to) const;

    // The day the ranges are computed from (default: the current local
    // date).
    void setTodaySource(std::function<QDate()> today);

    virtual QString translate(const char *text, const char *disambiguation);

signals:
    void resetEnabled(bool yes);
    void resetDisabled(bool yes);
    void updateGui();
    void selectionChanged();

public slots:
    void refresh();
    void setRange(int index);
    void handleDateTime(const QDateTime &datetime);
    void retranslateUi();

private:
    void scheduleRefresh();

    const char *m_context;
    QPointer<QComboBox> m_combo;
    QPointer<QDateTimeEdit> m_from;
    QPointer<QDateTimeEdit> m_to;
    bool m_hide;
    bool m_refresh_pending = true;
    ThrottledSignal *m_throttle;
    std::function<QDate()> m_today;
};

} // namespace QtUtils
