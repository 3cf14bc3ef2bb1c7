// The Chrome logger's pass over a 50 MB History: the private copy, the
// newest-number query and the visit query, next to SQLite's own online
// backup of the same file; and the visit query's rows per second through
// the statement wrapper, next to the sqlite3 shell on the same copy.
#include "../tests/WebHistoryFixtures.h"
#include "CTempFile.h"
#include "CYNX2ChromeDBAccessLog.h"
#include "CYNX2Settings.h"
#include "CZQSQLiteBlock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
constexpr int kVisits = 190000;

struct Fixture
{
    std::string root, profile, history;
    uint64_t bytes = 0;
    ~Fixture()
    {
        std::error_code ignored;
        if (!root.empty())
            fs::remove_all(root, ignored);
    }
};

// Built once: alice's home with a Chromium profile of about 50 MB.
const Fixture &fixture()
{
    static Fixture f;
    static const bool built = [] {
        std::string pattern = "/tmp/web-history-bench-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        f.root = pattern;
        f.profile = f.root + "/Users/alice/.config/chromium/Default/";
        fs::create_directories(f.root + "/var/spool/VelmoMacAgent");
        {
            web_test::ChromeHistory history(f.profile);
            history.exec("BEGIN");
            for (int i = 1; i <= kVisits; ++i) {
                const std::string id = std::to_string(i);
                history.url(i, "https://www.example.com/articles/" + id + "/" + std::string(90, 'p'),
                            "Article number " + id + " " + std::string(60, 't'));
                history.visit(i, i, 13340000000000000LL + int64_t(i) * 1000000);
            }
            history.exec("COMMIT");
        }
        f.history = f.profile + "History";
        f.bytes = fs::file_size(f.history);
        return true;
    }();
    benchmark::DoNotOptimize(built);
    setenv("VELMO_SYSTEM_ROOT", f.root.c_str(), 1);
    CYNX2Settings::setCurrentHomeDir(f.root + "/Users/alice");
    return f;
}

void ChromePassOver50MB(benchmark::State &state)
{
    const Fixture &f = fixture();
    CYNX2ChromeDBAccessLog logger;
    int64_t stamp = 1800000000;
    size_t rows = 0;
    for (auto _ : state) {
        web_test::setMtime(f.profile + "History-journal", ++stamp);
        std::list<AccessedSite> sites;
        logger.extractAccessLog("", sites);
        rows += sites.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
    state.counters["history_MB"] = double(f.bytes) / 1e6;
    state.counters["bytes_copied_per_pass"] = double(f.bytes); // History and its empty journal
    state.counters["rows"] = double(rows);
}
BENCHMARK(ChromePassOver50MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void SqliteBackupOf50MB(benchmark::State &state)
{
    const Fixture &f = fixture();
    const std::string target = f.root + "/backup.db";
    for (auto _ : state) {
        fs::remove(target);
        sqlite3 *source = nullptr, *dest = nullptr;
        sqlite3_open_v2(CZQSQLiteBlock::uriOf(f.history).c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        nullptr);
        sqlite3_open(target.c_str(), &dest);
        sqlite3_backup *backup = sqlite3_backup_init(dest, "main", source, "main");
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        sqlite3_close(dest);
        sqlite3_close(source);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}
BENCHMARK(SqliteBackupOf50MB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

struct CountRows : CZQSQLResult<size_t>
{
    void getResults()
    {
        // The columns the logger's row operation reads.
        benchmark::DoNotOptimize(sqlite3_column_int(mStmt, 0));
        benchmark::DoNotOptimize(sqlite3_column_int64(mStmt, 1));
        benchmark::DoNotOptimize(CZQSQLColumn::text(mStmt, 2));
        benchmark::DoNotOptimize(CZQSQLColumn::text(mStmt, 3));
        ++*mResult;
    }
};

void VisitQueryRows(benchmark::State &state)
{
    const Fixture &f = fixture();
    size_t rows = 0;
    for (auto _ : state) {
        CZQSQLiteBlock db(f.history.c_str());
        CZQSelectBlock<CountRows> visits(db.handle(), CYNX2ChromeDBAccessLog::VISITS_SQL);
        visits.bind(1, int64_t(0));
        visits.sql().mResult = &rows;
        visits.getSQLResults();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(VisitQueryRows)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void VisitQueryRowsInTheShell(benchmark::State &state)
{
    const Fixture &f = fixture();
    if (access("/usr/bin/sqlite3", X_OK) != 0) {
        state.SkipWithError("no /usr/bin/sqlite3");
        return;
    }
    std::string query = CYNX2ChromeDBAccessLog::VISITS_SQL;
    query.replace(query.find("?1"), 2, "0");
    size_t rows = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char *argv[] = {"sqlite3", "-readonly", f.history.c_str(), query.c_str(), nullptr};
        pid_t pid = 0;
        posix_spawn(&pid, "/usr/bin/sqlite3", &actions, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        rows += kVisits;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(VisitQueryRowsInTheShell)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
