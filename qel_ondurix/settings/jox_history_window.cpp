#include "jox_history_window.h"

#include <qel_ondurix/control/jox_save_event.h>

#include "jox_history_reader.h"
#include "qlabel_ex.h"

#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_translator.h>

#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_timerange.h>
#include <QtUtils/qtutils_timers.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <exception>

namespace {

const char *const k_context = "qel_jox::SessionHistoryWidget";
const char *const k_sysicons = "$$sysicons.png$$";

QString utf8(const std::string &text) { return QString::fromUtf8(text.data(), int(text.size())); }

const mirn::fmt_dbg &history_log()
{
    static const mirn::fmt_dbg l("qel_jox::SessionHistoryWidget");
    return l;
}

QString default_save_name(QWidget *parent, const QString &caption, const QString &proposed, const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

QString desktop_path(const char *name)
{
    std::string desktop;
    try {
        desktop = mirn::desktop_dir();
    } catch (const std::exception &) {
        desktop.clear();
    }
    return desktop.empty() ? QString(name) : utf8(desktop) + "/" + name;
}

// What a click may hand to the desktop: an existing regular file that
// nobody may execute (no program, folder, device or dangling link).
bool safe_to_open(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0;
}

template <class T>
bool same_item(const QVariant &value, const T &item);

template <>
bool same_item<QString>(const QVariant &value, const QString &item)
{
    return value.isValid() && value.toString() == item;
}

template <>
bool same_item<int>(const QVariant &value, const int &item)
{
    return value.isValid() && value.toInt() == item;
}

template <class List>
void synchronize(QAbstractItemModel *model, const List &list, const QModelIndex &parent, int role,
                 const QtUtils::new_row_callback &callback)
{
    if (model->columnCount(parent) == 0)
        model->insertColumns(0, 1, parent);
    const int count = int(list.size());
    if (model->rowCount(parent) > count)
        model->removeRows(count, model->rowCount(parent) - count, parent);
    for (int i = 0; i < count; ++i) {
        const auto &item = list[std::size_t(i)];
        if (i < model->rowCount(parent)) {
            if (same_item(model->index(i, 0, parent).data(role), item))
                continue;
            model->removeRows(i, 1, parent);
        }
        model->insertRows(i, 1, parent);
        const QModelIndex fresh = model->index(i, 0, parent);
        model->setData(fresh, QVariant(item), role);
        if (callback)
            callback(model, fresh);
    }
}

} // namespace

namespace QtUtils {

void synchronizeModel(QAbstractItemModel *model, const QStringList &list, const QModelIndex &parent, int role,
                      const new_row_callback &callback)
{
    synchronize(model, list, parent, role, callback);
}

void synchronizeModel(QAbstractItemModel *model, const std::vector<int> &list, const QModelIndex &parent, int role,
                      const new_row_callback &callback)
{
    synchronize(model, list, parent, role, callback);
}

} // namespace QtUtils

void Ui_SessionHistory::setupUi(QWidget *widget)
{
    if (widget->objectName().isEmpty())
        widget->setObjectName("SessionHistory");
    widget->resize(676, 571);
    vboxLayout = new QVBoxLayout(widget);
    vboxLayout->setObjectName("vboxLayout");
    vboxLayout->setContentsMargins(3, 3, 3, 3);
    hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName("hboxLayout");
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");

    auto row_label = [&](QLabel *&l, const char *name, int row) {
        l = new QLabel(widget);
        l->setObjectName(name);
        gridLayout->addWidget(l, row, 0);
    };
    row_label(userLabel, "userLabel", 0);
    user = new QComboBox(widget);
    user->setObjectName("user");
    user->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed));
    gridLayout->addWidget(user, 0, 1);
    row_label(eventLabel, "eventLabel", 1);
    events = new QComboBox(widget);
    events->setObjectName("events");
    gridLayout->addWidget(events, 1, 1);
    row_label(label, "label", 3);
    timeRange = new QComboBox(widget);
    timeRange->setObjectName("timeRange");
    gridLayout->addWidget(timeRange, 3, 1);
    timeRangeLabel = new QLabel(widget);
    timeRangeLabel->setObjectName("timeRangeLabel");
    timeRangeLabel->setWordWrap(true);
    gridLayout->addWidget(timeRangeLabel, 4, 1);
    row_label(createdFromLabel, "createdFromLabel", 5);
    createdFrom = new QDateTimeEdit(widget);
    createdFrom->setObjectName("createdFrom");
    gridLayout->addWidget(createdFrom, 5, 1);
    row_label(createdToLabel, "createdToLabel", 6);
    createdTo = new QDateTimeEdit(widget);
    createdTo->setObjectName("createdTo");
    gridLayout->addWidget(createdTo, 6, 1);
    row_label(label_2, "label_2", 7);
    hboxLayout1 = new QHBoxLayout();
    hboxLayout1->setObjectName("hboxLayout1");
    searchInput = new QLineEdit(widget);
    searchInput->setObjectName("searchInput");
    hboxLayout1->addWidget(searchInput);
    clearSearch = new QPushButton(widget);
    clearSearch->setObjectName("clearSearch");
    hboxLayout1->addWidget(clearSearch);
    gridLayout->addLayout(hboxLayout1, 7, 1);
    hboxLayout->addLayout(gridLayout);
    vboxLayout->addLayout(hboxLayout);

    sessionList = new QTreeView(widget);
    sessionList->setObjectName("sessionList");
    sessionList->setSortingEnabled(true);
    sessionList->setRootIsDecorated(false);
    sessionList->setItemsExpandable(false);
    vboxLayout->addWidget(sessionList);

    hboxLayout2 = new QHBoxLayout();
    hboxLayout2->setObjectName("hboxLayout2");
    hboxLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    options = new QToolButton(widget);
    options->setObjectName("options");
    options->setPopupMode(QToolButton::InstantPopup);
    hboxLayout2->addWidget(options);
    vboxLayout->addLayout(hboxLayout2);

    userLabel->setBuddy(user);
    eventLabel->setBuddy(events);
    label->setBuddy(timeRange);
    createdFromLabel->setBuddy(createdFrom);
    createdToLabel->setBuddy(createdTo);
    label_2->setBuddy(searchInput);
    QWidget::setTabOrder(user, timeRange);
    QWidget::setTabOrder(timeRange, createdFrom);
    QWidget::setTabOrder(createdFrom, createdTo);
    QWidget::setTabOrder(createdTo, searchInput);
    QWidget::setTabOrder(searchInput, clearSearch);
    QWidget::setTabOrder(clearSearch, sessionList);
    QWidget::setTabOrder(sessionList, options);

    retranslateUi(widget);
}

void Ui_SessionHistory::retranslateUi(QWidget *widget)
{
    const char *context = "SessionHistory";
    widget->setWindowTitle(QCoreApplication::translate(context, "Qel Ondurix Access History"));
    userLabel->setText(QCoreApplication::translate(context, "&User:"));
    eventLabel->setText(QCoreApplication::translate(context, "&Type:"));
    label->setText(QCoreApplication::translate(context, "Time &range:"));
    createdFromLabel->setText(QCoreApplication::translate(context, "Started &after:"));
    createdToLabel->setText(QCoreApplication::translate(context, "Started &before:"));
    label_2->setText(QCoreApplication::translate(context, "&Search:"));
    clearSearch->setText(QCoreApplication::translate(context, "&Clear"));
    options->setText(QCoreApplication::translate(context, "&Options"));
}

void Ui_SessionHistoryDialog::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("SessionHistoryDialog");
    dialog->resize(462, 72);
    vboxLayout = new QVBoxLayout(dialog);
    vboxLayout->setObjectName("vboxLayout");
    vboxLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));
    hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName("hboxLayout");
    hboxLayout->addItem(new QSpacerItem(5, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    help = new QLabelEx(dialog);
    help->setObjectName("help");
    hboxLayout->addWidget(help);
    hboxLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    clearBtn = new QPushButton(dialog);
    clearBtn->setObjectName("clearBtn");
    hboxLayout->addWidget(clearBtn);
    exportBtn = new QPushButton(dialog);
    exportBtn->setObjectName("exportBtn");
    hboxLayout->addWidget(exportBtn);
    cancelBtn = new QPushButton(dialog);
    cancelBtn->setObjectName("cancelBtn");
    cancelBtn->setDefault(true);
    hboxLayout->addWidget(cancelBtn);
    vboxLayout->addLayout(hboxLayout);
    retranslateUi(dialog);
    QObject::connect(cancelBtn, &QPushButton::clicked, dialog, &QDialog::accept);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_SessionHistoryDialog::retranslateUi(QDialog *dialog)
{
    const char *context = "SessionHistoryDialog";
    dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
    help->setText("x");
    clearBtn->setText(QCoreApplication::translate(context, "Clear"));
    exportBtn->setText(QCoreApplication::translate(context, "Export"));
    cancelBtn->setText(QCoreApplication::translate(context, "Cancel"));
}

namespace qel_jox {

void expand_me_history(QAbstractItemModel *model, const QModelIndex &index)
{
    QTreeView *view = qobject_cast<QTreeView *>(model->QObject::parent());
    if (!view)
        return;
    view->collapse(index);
    view->setFirstColumnSpanned(index.row(), QModelIndex(), false);
}

void update_model(const QStringList &list, QLabel *label, QComboBox *box)
{
    const bool visible = list.size() > 1;
    label->setVisible(visible);
    box->setVisible(visible);
    QAbstractItemModel *model = box->model();
    QtUtils::synchronizeModel(model, list, QModelIndex(), Qt::UserRole, nullptr);
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        model->setData(index, index.data(Qt::UserRole), Qt::DisplayRole);
    }
    if (box->currentIndex() < 0)
        box->setCurrentIndex(0);
}

SessionHistoryWidget::hooks_t &SessionHistoryWidget::hooks()
{
    static hooks_t h;
    if (!h.save_name)
        h.save_name = &default_save_name;
    return h;
}

void SessionHistoryWidget::retranslateUi() { ui.retranslateUi(this); }

SessionHistoryWidget::SessionHistoryWidget(QWidget *parent) : QWidget(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    ui.user->setModel(new QtUtils::NonEditableModel(ui.user));
    ui.events->setModel(new QtUtils::NonEditableModel(ui.events));
    m_model = new QtUtils::NonEditableModel(ui.sessionList);
    ui.sessionList->setModel(m_model);
    ui.sessionList->header()->setStretchLastSection(false);
    ui.sessionList->setObjectName("qel_jox::SessionHistoryWidget::sessionList");
    m_model->setColumnCount(2);
    m_model->setHorizontalHeaderLabels({tr("Time"), tr("Description")});

    m_search_throttle = new QtUtils::ThrottledSignal(500, true, false);
    m_search_throttle->setParent(this);
    m_filter_throttle = new QtUtils::ThrottledSignal(100, true, false);
    m_filter_throttle->setParent(this);
    // By hand: the tree's current-row signal lives on its selection model.
    connect(ui.sessionList, &QTreeView::clicked, this, &SessionHistoryWidget::on_sessionList_clicked);
    connect(ui.sessionList, &QTreeView::doubleClicked, this, &SessionHistoryWidget::on_sessionList_doubleClicked);
    connect(ui.sessionList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &SessionHistoryWidget::on_sessionList_currentRowChanged);
    m_filter_throttle->connectInput(ui.user, SIGNAL(currentIndexChanged(int)));
    m_filter_throttle->connectInput(ui.events, SIGNAL(currentIndexChanged(int)));
    connect(ui.clearSearch, &QPushButton::clicked, this, &SessionHistoryWidget::clearSearch);
    m_search_throttle->connectInput(ui.searchInput, SIGNAL(textChanged(QString)));
    ui.searchInput->installEventFilter(this);
    m_search_throttle->connectOutput(this, SLOT(refresh()));
    m_filter_throttle->connectOutput(this, SLOT(refresh()));

    QMenu *menu = new QMenu(ui.options);
    m_show_all = menu->addAction(tr("Show &all events"));
    m_show_all->setCheckable(true);
    connect(m_show_all.data(), &QAction::triggered, this, &SessionHistoryWidget::refresh);
    ui.options->setMenu(menu);
    connect(ui.options, &QToolButton::clicked, ui.options, &QToolButton::showMenu);

    m_time_range = new QtUtils::TimeRange(k_context, ui.timeRange, ui.createdFrom, ui.createdTo, true);
    m_time_range->addLabel(ui.createdFromLabel, false);
    m_time_range->addLabel(ui.createdToLabel, false);
    m_time_range->addLabel(ui.timeRangeLabel, true);
    connect(m_time_range, &QtUtils::TimeRange::selectionChanged, this, &SessionHistoryWidget::timeRangeChanged);
    m_filter_throttle->connectInput(m_time_range, SIGNAL(updateGui()));
    connect(ui.sessionList->header(), &QHeaderView::sortIndicatorChanged, this,
            &SessionHistoryWidget::sortIndicatorChanged);

    m_time_range->setRange(2);
    QtUtils::persistentState(ui.sessionList);
    read_history();
}

void SessionHistoryWidget::read_history()
{
    try {
        m_history.read_history(k_context);
    } catch (const std::exception &e) {
        history_log().fmt_verbose("cannot read the history: %1%", e.what());
    }
    refresh_users();
    m_filter_throttle->emitSignal();
}

void SessionHistoryWidget::refresh_users()
{
    QStringList users{tr("all")};
    for (const std::string &u : m_history.users)
        users << utf8(u);
    update_model(users, ui.userLabel, ui.user);
    QStringList kinds{tr("all")};
    for (const std::string &k : m_history.kinds)
        kinds << utf8(k);
    update_model(kinds, ui.eventLabel, ui.events);
    const bool any = !m_history.sessions.empty();
    ui.sessionList->setEnabled(any);
    setEnabled(any);
}

void SessionHistoryWidget::refresh()
{
    const QLocale locale;
    ui.timeRangeLabel->setText(locale.toString(ui.createdFrom->dateTime(), QLocale::ShortFormat) + " - "
                               + locale.toString(ui.createdTo->dateTime(), QLocale::ShortFormat));
    QDateTime from, to;
    m_time_range->get(from, to);
    const int64_t low = from.toSecsSinceEpoch();
    const int64_t high = to.toSecsSinceEpoch();
    const bool show_all = m_show_all && m_show_all->isChecked();
    const QStringList words = ui.searchInput->text().split(QRegularExpression("\\W+"), Qt::SkipEmptyParts);
    const int user_index = ui.user->currentIndex();
    const QString user_text = ui.user->currentText();
    const int kind_index = ui.events->currentIndex();
    const QString kind_text = ui.events->currentText();

    QStringList kept;
    for (const std::string &id : m_history.session_ids) {
        auto found = m_history.sessions.find(id);
        if (found == m_history.sessions.end())
            continue;
        const history::entry &e = found->second;
        const int64_t t = e.time(0);
        if (t < low || t > high)
            continue;
        if (kind_index > 0 && utf8(e.kind) != kind_text)
            continue;
        if (user_index > 0 && utf8(e.username) != user_text)
            continue;
        const bool all_words = std::all_of(words.begin(), words.end(), [&](const QString &word) {
            return std::any_of(e.search_values.begin(), e.search_values.end(), [&](const std::string &value) {
                return utf8(value).contains(word, Qt::CaseInsensitive);
            });
        });
        if (all_words)
            kept << utf8(id);
    }

    // In the order the view sorts them, so that a refresh finds unchanged
    // rows where they are and keeps them (the final sort is stable).
    QTreeView *view = ui.sessionList;
    const int sort_column = view->header()->sortIndicatorSection() == 1 ? 1 : 0;
    const bool descending = view->header()->sortIndicatorOrder() == Qt::DescendingOrder;
    std::vector<std::pair<QString, QString>> keyed; // sort key, id
    keyed.reserve(std::size_t(kept.size()));
    for (const QString &id : kept) {
        const std::string sid = QtUtils::toUtf8(id);
        keyed.emplace_back(sort_column == 0 ? QString::number(m_history.sessions.at(sid).time(0))
                                            : m_history.get_text(k_context, sid, -1),
                           id);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto &a, const auto &b) {
        return descending ? b.first < a.first : a.first < b.first;
    });
    kept.clear();
    for (const auto &k : keyed)
        kept << k.second;

    view->setRootIsDecorated(show_all);
    view->setItemsExpandable(show_all);
    view->setExpandsOnDoubleClick(show_all);
    m_model->setSortRole(sort_role);
    QtUtils::synchronizeModel(m_model, kept, QModelIndex(), Qt::UserRole,
                              show_all ? QtUtils::new_row_callback(&expand_me_history) : nullptr);

    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row, 0);
        const std::string id = QtUtils::toUtf8(index.data(Qt::UserRole).toString());
        // A row that took the place of the "no events" line spans no more.
        view->setFirstColumnSpanned(row, QModelIndex(), false);
        if (show_all) {
            QStandardItem *item = m_model->itemFromIndex(index);
            if (item->columnCount() < 4)
                item->setColumnCount(4);
            add_row(index, id, -1);
            auto found = m_history.sessions.find(id);
            const int records = found == m_history.sessions.end() ? 0 : int(found->second.records.size());
            std::vector<int> children(static_cast<std::size_t>(records));
            for (int k = 0; k < records; ++k)
                children[std::size_t(k)] = k;
            QtUtils::synchronizeModel(m_model, children, index, Qt::UserRole, nullptr);
            for (int k = 0; k < records; ++k)
                add_row(m_model->index(k, 0, index), id, k);
        } else {
            if (m_model->hasChildren(index))
                m_model->removeRows(0, m_model->rowCount(index), index);
            add_row(index, id, -1);
        }
    }

    if (m_model->rowCount() == 0) {
        m_model->insertRows(0, 1);
        const QString text = m_history.sessions.empty() ? tr("No events in history")
                                                        : tr("No events found with this parameters");
        const QModelIndex index = m_model->index(0, 0);
        m_model->setData(index, text, Qt::DisplayRole);
        m_model->setData(index, text, sort_role);
        view->setFirstColumnSpanned(0, QModelIndex(), true);
    }
    view->collapseAll();
    m_model->sort(0, view->header()->sortIndicatorOrder());
}

QModelIndex SessionHistoryWidget::add_row(QModelIndex index, const std::string &id, int k)
{
    auto found = m_history.sessions.find(id);
    if (found == m_history.sessions.end())
        return index;
    const history::entry &e = found->second;
    const int64_t t = e.time(std::max(k, 0));
    const QString when = QLocale().toString(QDateTime::fromSecsSinceEpoch(t), QLocale::ShortFormat);
    index = add_data(index, when, QString::number(t), QIcon());
    if (k < 0) {
        m_model->setData(index, e.accessed ? QVariant(QColor(255, 0, 0)) : QVariant(), Qt::ForegroundRole);
    } else {
        const char *key = e.kind == "file" ? "file" : e.kind == "action" ? "result" : "recording";
        const std::string link = e.value(k, key);
        const bool is_link = !link.empty() && !QString::fromStdString(link).endsWith(k_sysicons)
            && mirn::file_exists(link);
        m_model->setData(index, is_link ? QVariant(QColor(0, 0, 255)) : QVariant(), Qt::ForegroundRole);
        m_model->setData(index, is_link ? QVariant(utf8(link)) : QVariant(), link_role);
    }
    const QString text = m_history.get_text(k_context, id, k);
    return add_data(index, text, text, QIcon());
}

QModelIndex SessionHistoryWidget::add_data(QModelIndex index, const QString &text, const QString &sort_key,
                                           const QIcon &icon)
{
    m_model->setData(index, text, Qt::DisplayRole);
    if (!icon.isNull())
        m_model->setData(index, icon, Qt::DecorationRole);
    m_model->setData(index, sort_key.isEmpty() ? text : sort_key, sort_role);
    return index.sibling(index.row(), index.column() + 1);
}

void SessionHistoryWidget::clearSearch()
{
    ui.searchInput->clear();
    m_filter_throttle->emitSignal();
}

void SessionHistoryWidget::timeRangeChanged()
{
    if (!m_time_range->isCustomSelected())
        m_filter_throttle->emitSignal();
}

void SessionHistoryWidget::sortIndicatorChanged(int, Qt::SortOrder) { ui.sessionList->collapseAll(); }

void SessionHistoryWidget::on_sessionList_currentRowChanged(const QModelIndex &, const QModelIndex &prev)
{
    if (prev.isValid())
        ui.sessionList->update(prev.sibling(prev.row(), 1));
}

void SessionHistoryWidget::on_sessionList_clicked(const QModelIndex &index)
{
    const QVariant link = index.data(link_role);
    if (link.type() != QVariant::String)
        return;
    const std::string path = QtUtils::toUtf8(link.toString());
    if (!safe_to_open(path)) {
        history_log().fmt_verbose("not opened: no longer a plain file");
        return;
    }
    try {
        mirn::open_link(path);
    } catch (const std::exception &e) {
        history_log().fmt_verbose("cannot open: %1%", e.what());
    }
}

void SessionHistoryWidget::on_sessionList_doubleClicked(const QModelIndex &) {}

bool SessionHistoryWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui.searchInput && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Enter as well: either would press the dialog's default button.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionHistoryWidget::exportHistory()
{
    const QString name = hooks().save_name(this, tr("Save Qel Ondurix access history"), desktop_path("access_log.xml"),
                                           "XML files (*.xml)");
    if (name.isEmpty())
        return;
    QString text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<events>\n";
    text += utf8(xml_history_reader::get_history_data());
    text += "\n</events>";
    QtUtils::nativeEndOfLine(text);
    const QByteArray bytes = text.toUtf8();
    QFile file(name);
    const bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.flush();
    if (ok)
        return;
    file.close();
    file.remove();
    QMessageBox::critical(this, windowTitle(),
                          tr("[]Failed to write to history file:\n<_arg _T=\"error\">%1</_arg>").arg(name),
                          QMessageBox::Ok);
}

void SessionHistoryWidget::clearHistory()
{
    QMessageBox box(QMessageBox::Question, QtUtils::applicationName(),
                    tr("You are about to delete Qel Ondurix access history from this computer.\nAre you sure?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    if (box.exec() != QMessageBox::Yes)
        return;
    // The codes of the sessions go with the history they belong to.
    for (const char *name : {qel_jox::save_event::file_name, qel_jox::save_event::code_file_name}) {
        try {
            mirn::delete_file(jox_utils::get_path_install(name));
        } catch (const std::exception &e) {
            history_log().fmt_verbose("history not deleted: %1%", e.what());
        }
    }
    read_history();
}

void SessionHistoryDialog::retranslateUi()
{
    ui.retranslateUi(this);
    if (m_widget)
        setWindowTitle(m_widget->windowTitle());
}

SessionHistoryDialog::SessionHistoryDialog(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    for (QLabelEx *label : findChildren<QLabelEx *>()) {
        label->setType(3);
        connect(label, &QLabelEx::clicked, this, &SessionHistoryDialog::show_help);
    }
    setObjectName("qel_jox::SessionHistoryDialog");
    m_widget = new SessionHistoryWidget(nullptr);
    ui.vboxLayout->insertWidget(0, m_widget, 0);
    connect(ui.exportBtn, &QPushButton::clicked, m_widget.data(), &SessionHistoryWidget::exportHistory);
    connect(ui.clearBtn, &QPushButton::clicked, m_widget.data(), &SessionHistoryWidget::clearHistory);
    setWindowTitle(m_widget->windowTitle());
    QtUtils::persistentState(this);
}

void SessionHistoryDialog::show_help() { jox_main::show_help("history-list"); }

} // namespace qel_jox
