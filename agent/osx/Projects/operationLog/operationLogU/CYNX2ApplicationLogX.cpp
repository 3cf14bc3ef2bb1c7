#include "CYNX2ApplicationLogX.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2Settings.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CZQDateUtils.h"
#include "CZQSystemGUIX.h"

#include <algorithm>
#include <unistd.h>

namespace {
void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}
} // namespace

CZQRunner *CYNX2ApplicationLogX::newLogger() { return new CYNX2ApplicationLogX(); }

CYNX2ApplicationLogX::CYNX2ApplicationLogX(CYNX2EventLoop &loop, CYNX2ProcessSource *source)
    : mLoop(loop), mSource(source ? source : CYNX2ProcessSource::newProcSource()), mUid(getuid())
{
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    if (mSource->list(processes))
        for (const auto &process : processes)
            mSeen.insert(serialOf(process));
    installHandler(loop, {APPLICATION_CLASS});
}

CYNX2ApplicationLogX::~CYNX2ApplicationLogX() { removeHandler(); }

void CYNX2ApplicationLogX::post(uint32_t kind, const ProcessSerialNumber &psn, const std::string &executable)
{
    CYNX2Event event;
    event.eventClass = APPLICATION_CLASS;
    event.kind = kind;
    event.detail = std::make_shared<CYNX2ProcessEvent>(CYNX2ProcessEvent{psn, executable});
    mLoop.post(std::move(event));
}

int CYNX2ApplicationLogX::run(void *context)
{
    mLife.arm(context);
    // Ends first: they belong to launches already posted.
    for (const ProcessSerialNumber &serial : mSource->ended())
        post(APP_TERMINATED, serial, std::string());
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    if (mSource->list(processes)) {
        std::set<ProcessSerialNumber> current;
        for (const auto &process : processes) {
            const ProcessSerialNumber serial = serialOf(process);
            current.insert(serial);
            if (mSeen.count(serial))
                continue;
            mSeen.insert(serial);
            if (process.uid != mUid || CZQSystemGUIX::bundlePathOf(process.executable).empty())
                continue;
            if (mSource->watch(process))
                post(APP_LAUNCHED, serial, process.executable);
        }
        // Only what is still listed can come again.
        for (auto it = mSeen.begin(); it != mSeen.end();)
            it = current.count(*it) ? std::next(it) : mSeen.erase(it);
    }
    return 0;
}

void CYNX2ApplicationLogX::gotEvent(const CYNX2Event &event)
{
    if (event.eventClass != APPLICATION_CLASS)
        return;
    const auto *process = static_cast<const CYNX2ProcessEvent *>(event.detail.get());
    if (!process)
        return;
    if (event.kind == APP_LAUNCHED) {
        const LaunchedApplication application = psnToLaunchedApplication(*process);
        if (application.bundlePath.empty())
            return;
        recordLaunched(application);
        saveAsXML(APPLICATION_LOG_COMMAND_LAUNCH, application.bundlePath);
        info(std::string(GOT_LAUNCH) + " " + application.bundlePath);
    } else if (event.kind == APP_TERMINATED) {
        const LaunchedApplication application = getLaunched(process->psn);
        if (application.bundlePath.empty())
            return;
        deleteLaunched(application);
        saveAsXML(APPLICATION_LOG_COMMAND_QUIT, application.bundlePath);
        info(std::string(GOT_QUIT) + " " + application.bundlePath);
    }
}

LaunchedApplication CYNX2ApplicationLogX::psnToLaunchedApplication(const CYNX2ProcessEvent &process) const
{
    return {process.psn, CZQSystemGUIX::bundlePathOf(process.executable)};
}

void CYNX2ApplicationLogX::recordLaunched(const LaunchedApplication &application) { mLaunched.push_back(application); }

LaunchedApplication CYNX2ApplicationLogX::getLaunched(const ProcessSerialNumber &psn) const
{
    for (const LaunchedApplication &application : mLaunched)
        if (application.psn == psn)
            return application;
    return LaunchedApplication{};
}

void CYNX2ApplicationLogX::deleteLaunched(const LaunchedApplication &application)
{
    const auto it = std::find_if(mLaunched.begin(), mLaunched.end(),
                                 [&](const LaunchedApplication &entry) { return entry.psn == application.psn; });
    if (it != mLaunched.end())
        mLaunched.erase(it);
}

void CYNX2ApplicationLogX::saveAsXML(const std::string &command, const std::string &path) const
{
    std::string collected;
    CZQDateUtils::getDateString(CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS, CZQDateUtils::AS_UTC_TIME, collected);
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    Poco::XML::Element *record = maker->addXMLElement(APPLICATION_LOG, APPLICATION_LOG_COMMAND, command, nullptr);
    if (!record)
        return;
    maker->addXMLElement(APPLICATION_LOG, APPLICATION_LOG_DATE, collected, record);
    maker->addXMLElement(APPLICATION_LOG, APPLICATION_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(APPLICATION_LOG, APPLICATION_LOG_PATH, path, record);
    maker->incliment_save();
}

namespace {
bool wanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectApplicationOperationLog();
    } catch (...) {
        return false;
    }
}
CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::Application, "CollectApplicationOperationLog", &wanted,
                                    &CYNX2OperationLoggerAction<CYNX2ApplicationLogX>::accessor,
                                    &CYNX2OperationLoggerAction<CYNX2ApplicationLogX>::destroy);
} // namespace
