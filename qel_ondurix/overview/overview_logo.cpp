// The window's weekly upgrade offer and its logo menu. Until they are
// built the window offers no upgrade and the menu's slots do nothing.
#include <qel_ondurix/overview/overview.h>

#include <QPoint>

namespace qel_jox {

void OverView::upgrade_check() {}
void OverView::showLogoMenu(QPoint) {}
void OverView::logoMenuHelp() {}
void OverView::logoMenuAbout() {}
void OverView::logoMenuSettings() {}
void OverView::logoMenuChangeLanguage(QAction *) {}
void OverView::logoMenuPrepare() {}
void OverView::resume_upgrade(std::map<std::string, std::string>, QByteArray) {}
void OverView::resume_translations(std::string) {}

} // namespace qel_jox
