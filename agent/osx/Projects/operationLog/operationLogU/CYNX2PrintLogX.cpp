#include "CYNX2PrintLogX.h"

#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerAction.h"
#include "CYNX2Settings.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CZQDateUtils.h"

#include <cstring>

namespace {
void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}
} // namespace

CZQRunner *CYNX2PrintLogX::newLogger() { return new CYNX2PrintLogX(); }

CYNX2PrintLogX::CYNX2PrintLogX(CYNX2PrintJobSource &source, const CZQClock &clock) : mSource(source), mClock(clock) {}

int CYNX2PrintLogX::run(void *context)
{
    mLife.arm(context);
    const time_t now = static_cast<time_t>(mClock.now());
    if (mNextPoll != 0 && mNextPoll > now)
        return 0;
    std::vector<CYNX2PrintDest> dests;
    if (!mSource.getDests(dests))
        dests.clear();
    info("<<Print>> cupsLogCount:" + std::to_string(dests.size()));
    for (const CYNX2PrintDest &dest : dests) {
        const std::string name = getBetterPrinterName(&dest);
        time_t &stored = mNewest[name];
        time_t threshold = stored == 0 ? now - 1 : stored;
        std::vector<CYNX2PrintJob> jobs;
        if (!mSource.getCompletedJobs(dest.name, jobs))
            jobs.clear();
        std::vector<CYNX2PrintJob> selected;
        for (const CYNX2PrintJob &job : jobs)
            if (job.completedTime > threshold)
                selected.push_back(job);
        for (const CYNX2PrintJob &job : selected) {
            const std::string collected =
                CZQDateUtils::dateValueToString(job.completedTime, CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS,
                                                CZQDateUtils::AS_UTC_TIME);
            saveAsXML(job, name, collected);
            if (job.completedTime > threshold)
                threshold = job.completedTime;
            const bool pdf = isPDF(job.title.c_str());
            info("Report printing:\n\tPrinter name: " + name + "\n\tDocument name: " + job.title + "\n\tPDF: " +
                 (pdf ? "YES" : "NO") + "\n\tPrint time: " + collected);
        }
        stored = threshold;
    }
    int32_t interval = 10;
    try {
        interval = CYNX2Settings::getCYNX2Settings()->getPrintlogInterval();
    } catch (...) {
    }
    mNextPoll = static_cast<time_t>(mClock.now()) + interval;
    return 0;
}

void CYNX2PrintLogX::saveAsXML(const CYNX2PrintJob &job, const std::string &printer, const std::string &collected) const
{
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    Poco::XML::Element *record = maker->addXMLElement(PRINT_LOG, PRINT_LOG_COMMAND, PRINT_LOG_COMMAND_PRINT, nullptr);
    if (!record)
        return;
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_DATE, collected, record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_FILE_PATH, job.title, record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_IS_PDF, isPDF(job.title.c_str()) ? "1" : "0", record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_PRINTER_NAME, printer, record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_PAGE_COUNT, "", record);
    maker->addXMLElement(PRINT_LOG, PRINT_LOG_PRINTER_TYPE, "", record);
    maker->incliment_save();
}

std::string CYNX2PrintLogX::getBetterPrinterName(const CYNX2PrintDest *dest) const
{
    if (!dest)
        return std::string();
    // printer-info when the queue carries one (even empty); else the first
    // make-and-model with a value standing before it; else the queue name.
    for (const auto &[name, value] : dest->options) {
        if (name == "printer-info" && value)
            return *value;
        if (name == "printer-info")
            break;
    }
    for (const auto &[name, value] : dest->options) {
        if (name == "printer-info")
            break;
        if (name == "printer-make-and-model" && value)
            return *value;
    }
    return dest->name;
}

bool CYNX2PrintLogX::isPDF(const char *title) const
{
    if (!title)
        return false;
    const std::string text(title);
    const size_t n = text.size();
    const size_t lower = text.rfind(PDF_EXTENSION_L);
    if (lower != std::string::npos && lower >= 1)
        return lower == n - 4;
    const size_t upper = text.rfind(PDF_EXTENSION_U);
    return upper != std::string::npos && upper >= 1 && upper == n - 4;
}

namespace {
bool wanted()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectPrintOperationLog();
    } catch (...) {
        return false;
    }
}
CYNX2UserLoggerRegistrar sRegistrar(CYNX2UserLoggerSlot::Print, "CollectPrintOperationLog", &wanted,
                                    &CYNX2OperationLoggerAction<CYNX2PrintLogX>::accessor,
                                    &CYNX2OperationLoggerAction<CYNX2PrintLogX>::destroy);
} // namespace
