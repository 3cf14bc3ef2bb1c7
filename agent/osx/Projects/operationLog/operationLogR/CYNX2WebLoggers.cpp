// The web-history loggers join the root program's supervision loop here,
// switched by operation_web; the property-list Safari logger only while the
// login user has no Safari history database. The browser-history
// diagnostic runs at each session's start, also only with operation_web on,
// since it reads every account's history.
#include "CYNX2ChromeDBAccessLog.h"
#include "CYNX2FirefoxAccessLog.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2RootLoggerRegistry.h"
#include "CYNX2SafariAccessLogX.h"
#include "CYNX2SafariDBAccessLog.h"
#include "CYNX2Settings.h"
#include "CYNX2WebHistoryDiagnostic.h"

namespace {

bool webWanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectWebOperationLog();
    } catch (...) {
        return false;
    }
}

bool plistWanted()
{
    return webWanted() && !CYNX2SafariAccessLogX::hasSafariDB();
}

void diagnostic()
{
    if (webWanted())
        CYNX2WebHistoryDiagnostic::run();
}

template <class T>
CYNX2RootLoggerEntry entry(int order, const char *name, bool (*wanted)())
{
    return {order, name, wanted, &CYNX2OperationLoggerAction<T>::accessor, &CYNX2OperationLoggerAction<T>::destroy};
}

const CYNX2RootLoggerRegistrar sSafariDB(entry<CYNX2SafariDBAccessLog>(20, "safariDB", webWanted));
const CYNX2RootLoggerRegistrar sSafariPlist(entry<CYNX2SafariAccessLogX>(30, "safari", plistWanted));
const CYNX2RootLoggerRegistrar sFirefox(entry<CYNX2FirefoxAccessLog>(40, "firefox", webWanted));
const CYNX2RootLoggerRegistrar sChrome(entry<CYNX2ChromeDBAccessLog>(50, "chrome", webWanted));
const CYNX2RootLoggerRegistrar sDiagnostic(diagnostic);

} // namespace
