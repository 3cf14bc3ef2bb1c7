#pragma once
// Records the user's completed print jobs: every printlogInterval seconds it
// asks the job source for the queues and, per queue, for the completed jobs
// of this user; a job that completed after the newest one known for the
// printer's display name becomes one PRINT record. A printer seen for the
// first time starts at now - 1 s, so older jobs are never recorded.
//
// Threads: run() and the thresholds belong to the logger's thread; the
// source is asked outside the document's lock.
#include "CYNX2OperationLoggerX.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CYNX2PrintJobSource.h"
#include "CZQClock.h"

#include <ctime>
#include <map>
#include <string>

class CYNX2PrintLogX : public CYNX2OperationLoggerX
{
public:
    static constexpr const char *PRINT_LOG = "ynx2_operation_prints";
    static constexpr const char *PRINT_LOG_COMMAND = "command";
    static constexpr const char *PRINT_LOG_COMMAND_PRINT = "PRINT";
    static constexpr const char *PRINT_LOG_DATE = "collected";
    static constexpr const char *PRINT_LOG_DIFTIME = "utc_diftime";
    static constexpr const char *PRINT_LOG_FILE_PATH = "file_path";
    static constexpr const char *PRINT_LOG_IS_PDF = "is_pdf";
    static constexpr const char *PRINT_LOG_PAGE_COUNT = "print_num";
    static constexpr const char *PRINT_LOG_PRINTER_NAME = "printer_name";
    static constexpr const char *PRINT_LOG_PRINTER_TYPE = "printer_type";
    static constexpr const char *PDF_EXTENSION_L = ".pdf";
    static constexpr const char *PDF_EXTENSION_U = ".PDF";

    static CZQRunner *newLogger();
    explicit CYNX2PrintLogX(CYNX2PrintJobSource &source = CYNX2PrintJobSource::cups(),
                            const CZQClock &clock = CZQClock::system());

    int run(void *) override;
    std::string getBetterPrinterName(const CYNX2PrintDest *dest) const;
    bool isPDF(const char *title) const;

private:
    CYNX2LoggerThreadLife mLife;
    void saveAsXML(const CYNX2PrintJob &job, const std::string &printer, const std::string &collected) const;

    std::map<std::string, time_t> mNewest;
    time_t mNextPoll = 0;
    CYNX2PrintJobSource &mSource;
    const CZQClock &mClock;
};
