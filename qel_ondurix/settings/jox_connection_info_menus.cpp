// The settings window's share and remote-user menus, new and edited
// shares and the Grant Access dialog.
#include "jox_connection_info.h"

#include "connections_action.h"
#include "jox_gui.h"
#include "jox_quick_start.h"
#include "jox_share_settings.h"
#include "modal_in_front.h"
#include "qline_edit_action.h"
#include "share_action.h"

#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_util.h>

#include <QPushButton>
#include <QVariant>

namespace qel_jox {

void ConnectionInfo::shares_context()
{
    const QObject *row = sender();
    const QVariant id = row ? row->property("value") : QVariant();
    if (id.type() != QVariant::String)
        return;
    // Pops up at the cursor at once; deletes itself once an entry is chosen.
    new ShareAction(this, id.toString());
}

void ConnectionInfo::add_new_share(QString path)
{
    ui.sel_file_sharing->click();
    if (path.isEmpty())
        path = ui.fileshare_add->text();
    ui.fileshare_add->clear();
    ShareSettings dialog(gui(false), QString(), path);
    if (run_in_front(dialog) != QDialog::Accepted)
        return;
    read_shares();
    update_change();
}

void ConnectionInfo::share_edit(QString id)
{
    if (!shared_files(QtUtils::toUtf8(id)).check())
        return;
    ShareSettings dialog(g_silent_run ? nullptr : this, id, QString());
    if (run_in_front(dialog) != QDialog::Accepted)
        return;
    read_shares();
    update_change();
}

void ConnectionInfo::con_context()
{
    const QObject *row = sender();
    if (!row)
        return;
    const QVariant grid = row->property("grid");
    const QString user = row->property("value").toString();
    if (grid.type() != QVariant::String || grid.toString().isEmpty() || user.isEmpty())
        return;
    // Pops up at the cursor at once; deletes itself once an entry is chosen.
    new ConnectionsAction(this, QtUtils::toUtf8(grid.toString()), user);
}

void ConnectionInfo::add_new_access()
{
    const QString text = ui.desktop_add->text().trimmed();
    ui.desktop_add->setEnabled(false);
    {
        QuickStart dialog(nullptr, text);
        run_in_front(dialog);
    }
    ui.desktop_add->clear();
    ui.desktop_add->setEnabled(true);
}

} // namespace qel_jox
