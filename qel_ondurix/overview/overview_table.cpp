// The "Overview" page's table: the switches, the remote users, the file
// shares and the latest access history, each section with a link into the
// settings program.
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/overview/overview_actions.h>

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/jox_history.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>

#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QFont>
#include <QFrame>
#include <QLocale>
#include <QTableWidgetItem>

namespace qel_jox {

namespace {

QString ov_tr(const char *text) { return QCoreApplication::translate("overview", text); }

const QColor k_item_colours[] = {{0, 0, 0}, {148, 171, 43}, {247, 114, 30}, {43, 171, 226}, {165, 167, 170}};

// A switch is on unless the system store says "false".
bool switch_on(const char *key) { return xstd::get_config_string_ex(xstd::system, key) != "false"; }

QTableWidgetItem *link_item(const char *text, const char *word)
{
    QTableWidgetItem *item = OverView::create_item(ov_tr(text), 3, true, -1);
    item->setData(Qt::UserRole, QString(word));
    QFont font = item->font();
    font.setUnderline(true);
    item->setData(Qt::FontRole, font);
    return item;
}

void title_row(QTableWidgetFixed *table, const char *title, const char *link, const char *word)
{
    const int row = OverView::add_row(table);
    table->setItem(row, 1, OverView::create_item(ov_tr(title), 0, false, -1));
    table->setItem(row, 2, link_item(link, word));
}

void value_row(QTableWidgetFixed *table, const char *label, bool on)
{
    const int row = OverView::add_row(table);
    table->setItem(row, 1, OverView::create_item(ov_tr(label), 4, false, -1));
    table->setItem(row, 2, OverView::create_item(ov_tr(on ? "enabled" : "disabled"), 4, true, -1));
}

void separator_row(QTableWidgetFixed *table)
{
    const int row = OverView::add_row(table);
    table->setSpan(row, 1, 1, 2);
    auto *line = new QFrame(table);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    table->setCellWidget(row, 1, line);
}

QLabelEx *action_icon(OverView *window, QTableWidgetFixed *table, const char *property, const QString &value)
{
    auto *icon = new QLabelEx(table, 0);
    icon->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    icon->setProperty(property, value);
    QObject::connect(icon, &QLabelEx::clicked, window, &OverView::on_ov_overview_clickedex);
    return icon;
}

std::string field(const std::map<std::string, std::string> &record, const char *key)
{
    const auto found = record.find(key);
    return found == record.end() ? std::string() : found->second;
}

} // namespace

QTableWidgetItem *OverView::create_item(const QString &text, int colour, bool right, int max_length)
{
    QString shown = text;
    if (max_length > 0 && text.size() > max_length)
        shown = text.left(max_length) + "...";
    auto *item = new QTableWidgetItem(shown);
    if (max_length > 0 && shown != text)
        item->setToolTip(text);
    QColor c = colour >= 0 && colour < int(std::size(k_item_colours)) ? k_item_colours[colour] : k_item_colours[0];
    c.setAlpha(255);
    item->setForeground(c);
    if (right)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    item->setFlags(Qt::NoItemFlags);
    return item;
}

int OverView::add_row(QTableWidgetFixed *table)
{
    const int row = table->rowCount();
    table->setRowCount(row + 1);
    for (int column : {0, table->columnCount() - 1}) {
        auto *item = new QTableWidgetItem(QString());
        item->setFlags(Qt::NoItemFlags);
        table->setItem(row, column, item);
    }
    return row;
}

void OverView::refresh_overview()
{
    QTableWidgetFixed *table = ui.ov_overview;
    table->clearSpans();
    table->setRowCount(0);

    table->setSpan(add_row(table), 1, 1, 3);
    title_row(table, "Computer Status", "Change", "change_overview");
    const bool enabled = switch_on("Qel Ondurix\\enabled");
    value_row(table, "Remote Access", enabled);
    value_row(table, "Desktop Sharing", enabled && switch_on("Qel Ondurix\\desktop_sharing"));
    value_row(table, "File Sharing", enabled && switch_on("Qel Ondurix\\file_sharing"));

    separator_row(table);
    title_row(table, "Remote Users", "Add", "grant_desktop");
    const auto access = jox_utils::fill_all_access();
    const bool several_grids = access.size() > 1;
    for (const auto &[grid_conf, entries] : access) {
        connection_def grid_def(xstd::system);
        grid_def.grid_conf = grid_conf;
        const std::string stored = grid_def.get_grid_setting("Qel Ondurix::connections");
        if (!stored.empty()) {
            try {
                std::string packed = stored;
                map_list records;
                mirn_packet<map_list>::pop(packed, records);
                for (const auto &record : records)
                    GrantedConn::add(grid_def, record);
            } catch (const std::exception &) {
                // An unreadable list still leaves every entry listed.
            }
        }
        const std::string key = grid_def.get_grid_conf();
        const std::string grid = key.substr(key.rfind('\\') + 1);
        for (const std::string &entry : entries) {
            const GrantedConn grant = GrantedConn::get(grid_def, entry);
            const QString na = ov_tr("N/A");
            const QString user = field(grant.info, "user").empty() ? na : QtUtils::fromUtf8(field(grant.info, "user"));
            const QString full_name =
                field(grant.info, "fullname").empty() ? user : QtUtils::fromUtf8(field(grant.info, "fullname"));
            const QString address = field(grant.info, "addr").empty() ? na : QtUtils::fromUtf8(field(grant.info, "addr"));
            const QString grid_name = QtUtils::fromUtf8(grid);
            QString text;
            if (full_name != user && several_grids)
                text = ov_tr("[]<_arg _T=\"fullname\">%1</_arg> (<_arg _T=\"user\">%2</_arg> at <_arg _T=\"grid\">%3</_arg>)")
                           .arg(full_name, user, grid_name);
            else if (full_name != user)
                text = ov_tr("[]<_arg _T=\"fullname\">%1</_arg> (<_arg _T=\"user\">%2</_arg>)").arg(full_name, user);
            else if (several_grids)
                text = ov_tr("[]<_arg _T=\"user\">%1</_arg> (at <_arg _T=\"grid\">%2</_arg>)").arg(user, grid_name);
            else
                text = ov_tr("[]<_arg _T=\"user\">%1</_arg>").arg(user);
            const int row = add_row(table);
            QTableWidgetItem *item = create_item(text, 4, false, -1);
            // The values come from the remote side; the pattern is markup
            // (Qt shows such a tool tip as rich text), the values are not.
            item->setToolTip(ov_tr("[]This computer description: <_arg _T=\"description\">%1</_arg><br/>Last Access "
                                "Time: <_arg _T=\"time\">%2</_arg><br/>Last ccessed From: <_arg "
                                "_T=\"acc\">%3</_arg>")
                                 .arg(QtUtils::fromUtf8(field(grant.info, "description")).toHtmlEscaped(),
                                      to_timestamp(QtUtils::fromUtf8(field(grant.info, "ping"))).toHtmlEscaped(),
                                      address.toHtmlEscaped()));
            table->setItem(row, 1, item);
            std::string packet;
            mirn_packet<std::string>::push(packet, grid);
            mirn_packet<std::string>::push(packet, entry);
            table->setCellWidget(row, 2,
                                 action_icon(this, table, "connection", QtUtils::fromUtf8(xstd::hexcode(packet))));
        }
    }

    separator_row(table);
    title_row(table, "File Sharing", "Add", "grant_file");
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", keys);
    for (const std::string &key : keys) {
        if (key.compare(0, 3, "fs_") != 0)
            continue;
        const shared_files share(key.substr(3));
        if (!share.check())
            continue;
        const QString rights = share.permission() == jox::share::full ? ov_tr("read/write") : ov_tr("read");
        const int auth = int(share.authentication());
        const QString access_text = auth == 2 ? ov_tr("private with password") : auth == 1 ? ov_tr("private") : ov_tr("public");
        const QString info = ov_tr("[]<_arg _T=\"perm\">%2</_arg>: <_arg _T=\"rights\">%1</_arg>").arg(rights, access_text);
        const QString desc = QtUtils::fromUtf8(share.desc());
        QString text;
        if (share.share_type() == 2)
            text = ov_tr("[]Public folder: <_arg _T=\"users\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)").arg(desc, info);
        else if (share.share_type() == 3)
            text = ov_tr("[]Hard disk drives: <_arg _T=\"disks\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)").arg(desc, info);
        else
            text = ov_tr("[]<_arg _T=\"loc\">%1</_arg> (<_arg _T=\"info\">%2</_arg>)").arg(desc, info);
        const int row = add_row(table);
        table->setItem(row, 1, create_item(text, 4, false, -1));
        table->setCellWidget(row, 2, action_icon(this, table, "share", QtUtils::fromUtf8(share.id())));
    }

    separator_row(table);
    title_row(table, "Access History", "Show", "show_history");
    history_first_row = table->rowCount();
    if (!history_reading) {
        history_reading = true;
        auto *reader = new history_read();
        connect(reader, &history_read::done, this, &OverView::history_done);
        reader->start(QThread::InheritPriority);
    }
    history_done(history_result.get());
}

void OverView::history_done(void *result)
{
    if (!result)
        return;
    auto *read = static_cast<history *>(result);
    if (read != history_result.get()) {
        history_reading = false;
        history_result.reset(read);
    }
    QTableWidgetFixed *table = ui.ov_overview;
    table->setRowCount(history_first_row);
    int row = add_row(table);
    const std::vector<std::string> &ids = history_result->session_ids;
    int shown = 0;
    for (auto id = ids.rbegin(); id != ids.rend() && shown < 10; ++id, ++shown) {
        table->setItem(row, 1, create_item(history_result->get_text("overview", *id, -1), 4, false, -1));
        const auto entry = history_result->sessions.find(*id);
        const qint64 when = entry == history_result->sessions.end() ? 0 : entry->second.time(0);
        table->setItem(row, 2,
                       create_item(QLocale().toString(QDateTime::fromSecsSinceEpoch(when), QLocale::ShortFormat), 4,
                                   true, -1));
        row = add_row(table);
    }
    table->setSpan(row, 1, 1, 3);
    table->updateGeometry();
}

void OverView::on_ov_overview_itemClicked(QTableWidgetItem *item)
{
    if (!item)
        return;
    const QVariant word = item->data(Qt::UserRole);
    if (word.type() == QVariant::String)
        start_settings(QStringList{word.toString()});
}

void OverView::on_ov_overview_itemDoubleClicked(QTableWidgetItem *item) { on_ov_overview_itemClicked(item); }

void OverView::on_ov_overview_clickedex()
{
    QObject *from = sender();
    if (!from)
        return;
    const QVariant share = from->property("share");
    if (share.type() == QVariant::String) {
        new ShareActionOv(this, share.toString());
        return;
    }
    const QVariant connection = from->property("connection");
    if (connection.type() == QVariant::String)
        new ConnectionsActionOv(this, connection.toString());
}

} // namespace qel_jox
