#include "CYNX2AssetCollector.h"

#include "CYNX2Logger.h"
#include "CYNX2Settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

} // namespace

CYNX2AssetCollector::CYNX2AssetCollector()
    : mAssetXMLMaker(CYNX2AssetXMLMaker::DOC_TYPE, CYNX2AssetXMLMaker::DOC_VERSION,
                     CYNX2Settings::getAssetLogFileTmp()),
      mXMLMaker(&mAssetXMLMaker)
{
    CYNX2Settings::getCYNX2Settings();
}

CYNX2AssetCollector::~CYNX2AssetCollector() = default;

int CYNX2AssetCollector::run(void *)
{
    if (!mAssetXMLMaker.init())
        return -1;
    collectClients();
    if (CYNX2Settings::getCYNX2Settings()->getAssetInfoType() == 2) {
        collectAllApplications();
        collectAllFonts();
    } else {
        collectFixedApplications();
        collectFixedFonts();
    }
    collectPlist();
    if (!mXMLMaker->saveXML(false))
        return 0;

    const std::string written = mXMLMaker->getWritedLogFileName();
    const size_t slash = written.rfind('/');
    const size_t hidden = written.find(".assets", slash == std::string::npos ? 0 : slash);
    if (hidden == std::string::npos)
        return 0;
    const std::string final = written.substr(0, hidden) + "assets" + written.substr(hidden + 7);
    // Never over a document the daemon has not sent yet; a name that is taken
    // leaves no hidden file behind either.
    if (::renameat2(AT_FDCWD, written.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        logError("[Asset] Cannot rename " + written + " to " + final + ": " + std::strerror(errno));
        ::unlink(written.c_str());
        return 0;
    }
    mFinalName = final;
    return 0;
}
