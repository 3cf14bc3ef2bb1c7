#pragma once
// Persistent layout of named widgets: a dialog's geometry, a main window's
// geometry and tool bar and dock state, a splitter's handle positions, a
// tree view's column widths, kept in QSettings under "<object name>#geometry",
// "#state" and "#columns".
//
// persistentState() attaches a persistence object as the widget's Qt child
// (it dies with the widget), restores at once, and saves 100 ms after a
// burst of changes begins (throttled) and, for windows, on close (for a
// dialog also when it finishes by accept or reject, which sends no close
// event). Call it
// after the widget is built and named, before it is shown. GUI thread only.
//
// Dialogs, main windows and tree views use QSettings(organisation name,
// QtUtils::applicationName()); splitters use QSettings() (the application
// object's defaults). In a window, releasing R with Control+Shift puts the
// code lines that restore its current layout into the clipboard.
#include <QByteArray>
#include <QObject>
#include <QPointer>

class QMainWindow;
class QSettings;
class QSplitter;
class QStringList;
class QTreeView;
class QWidget;

namespace QtUtils {

class ThrottledSignal;

void persistentState(QWidget *widget);

class PersistentStateQWidget : public QObject {
    Q_OBJECT
public:
    explicit PersistentStateQWidget(QWidget *widget);

public slots:
    void save();

protected:
    virtual void save_func(QSettings &settings);
    virtual void update_clipboard(QStringList &lines);
    bool eventFilter(QObject *watched, QEvent *event) override;

    QPointer<QWidget> m_widget;
    ThrottledSignal *m_throttle;
};

class PersistentStateQMainWindow : public PersistentStateQWidget {
    Q_OBJECT
public:
    explicit PersistentStateQMainWindow(QMainWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void save_func(QSettings &settings) override;
    void update_clipboard(QStringList &lines) override;
};

class PersistentStateQTreeView : public QObject {
    Q_OBJECT
public:
    explicit PersistentStateQTreeView(QTreeView *view);
    static void restoreSections(QTreeView *view, const QByteArray &bytes);

public slots:
    void save();

private:
    QPointer<QTreeView> m_view;
    ThrottledSignal *m_throttle;
};

class PersistentStateQSplitter : public QObject {
    Q_OBJECT
public:
    explicit PersistentStateQSplitter(QSplitter *splitter);

public slots:
    void save();

private:
    QPointer<QSplitter> m_splitter;
    ThrottledSignal *m_throttle;
};

} // namespace QtUtils
