#pragma once
// Browser history files as the browsers write them, built with the SQLite C
// API: Safari's History.db (WAL), Firefox's places.sqlite (WAL) with
// profiles.ini, Chrome's History with its zero-length History-journal.
// Writers stay open while a test runs, as a running browser keeps its file.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace web_test {

// Sets the modification time of `path` (seconds, nanoseconds).
inline void setMtime(const std::string &path, int64_t sec, long nsec = 0)
{
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat " + path);
}

// A value bound to a statement: null, integer, real or text.
struct Value
{
    enum Kind { NUL, INT, REAL, TEXT } kind = NUL;
    int64_t i = 0;
    double d = 0;
    std::string s;
    Value() = default;
    Value(int v) : kind(INT), i(v) {}
    Value(int64_t v) : kind(INT), i(v) {}
    Value(double v) : kind(REAL), d(v) {}
    Value(const char *v) : kind(TEXT), s(v) {}
    Value(const std::string &v) : kind(TEXT), s(v) {}
};

class Db
{
public:
    explicit Db(const std::string &path, const std::string &journalMode, const std::string &schema)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (sqlite3_open(path.c_str(), &mDb) != SQLITE_OK)
            throw std::runtime_error("open " + path);
        exec("PRAGMA journal_mode=" + journalMode);
        exec(schema);
    }
    ~Db() { sqlite3_close(mDb); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    void exec(const std::string &sql)
    {
        char *message = nullptr;
        if (sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error(text + " in " + sql);
        }
    }
    void run(const std::string &sql, const std::vector<Value> &values)
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(mDb, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(mDb));
        for (size_t i = 0; i < values.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            const Value &v = values[i];
            if (v.kind == Value::INT)
                sqlite3_bind_int64(stmt, at, v.i);
            else if (v.kind == Value::REAL)
                sqlite3_bind_double(stmt, at, v.d);
            else if (v.kind == Value::TEXT)
                sqlite3_bind_text(stmt, at, v.s.c_str(), -1, SQLITE_TRANSIENT);
        }
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(mDb));
    }

private:
    sqlite3 *mDb = nullptr;
};

// Safari: visits point at items; times are seconds since 2001 (REAL).
class SafariHistory : public Db
{
public:
    explicit SafariHistory(const std::string &folder)
        : Db(folder + "History.db", "wal",
             "CREATE TABLE history_items (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE, "
             "domain_expansion TEXT NULL, visit_count INTEGER NOT NULL DEFAULT 0);"
             "CREATE TABLE history_visits (id INTEGER PRIMARY KEY AUTOINCREMENT, history_item INTEGER NOT NULL, "
             "visit_time REAL NOT NULL, title TEXT NULL, load_successful BOOLEAN NOT NULL DEFAULT 1);")
    {
    }
    void item(int64_t id, const std::string &url) { run("INSERT INTO history_items (id, url) VALUES (?,?)", {id, url}); }
    void visit(int64_t id, int64_t item, Value time, Value title)
    {
        // A null time needs the column to allow it: Safari's does not, but a
        // damaged row must still be skipped.
        run("INSERT INTO history_visits (id, history_item, visit_time, title) VALUES (?,?,coalesce(?, ''),?)",
            {id, item, time, title});
    }
};

// Firefox: visits point at places; times are microseconds since 1970.
class FirefoxPlaces : public Db
{
public:
    explicit FirefoxPlaces(const std::string &profileDir)
        : Db(profileDir + "places.sqlite", "wal",
             "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
             "rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL);"
             "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, "
             "visit_date INTEGER, visit_type INTEGER, session INTEGER);")
    {
        exec("PRAGMA wal_autocheckpoint=0");
    }
    void place(int64_t id, const std::string &url, Value title)
    {
        run("INSERT INTO moz_places (id, url, title) VALUES (?,?,?)", {id, url, title});
    }
    void visit(int64_t id, int64_t place, int64_t micros)
    {
        run("INSERT INTO moz_historyvisits (id, place_id, visit_date, visit_type) VALUES (?,?,?,1)", {id, place, micros});
    }
};

// Chrome: visits point at urls; times are microseconds since 1601.
class ChromeHistory : public Db
{
public:
    explicit ChromeHistory(const std::string &profileDir)
        : Db(profileDir + "History", "truncate",
             "CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR, "
             "visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL, "
             "last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);"
             "CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL, "
             "visit_time INTEGER NOT NULL, from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, "
             "segment_id INTEGER, visit_duration INTEGER DEFAULT 0 NOT NULL);")
    {
        // A truncated journal stays as the zero-length History-journal.
        std::ofstream(profileDir + "History-journal", std::ios::app).flush();
    }
    void url(int64_t id, Value url, Value title, int64_t lastVisit = 13000000000000000)
    {
        run("INSERT INTO urls (id, url, title, last_visit_time) VALUES (?,?,?,?)", {id, url, title, lastVisit});
    }
    void visit(int64_t id, int64_t url, int64_t time)
    {
        run("INSERT INTO visits (id, url, visit_time) VALUES (?,?,?)", {id, url, time});
    }
};

} // namespace web_test
