#pragma once
// The browser-history diagnostic of a session's start: for every account
// home, the last ten Safari and Chrome visits go to the program's log as
// ids, times and the lengths of title and URL (never their text). Safari's
// database is read from a private copy; a Chrome History file, when it is
// the home's user's regular file, is read in place, read-only.
struct CYNX2WebHistoryDiagnostic
{
    static constexpr const char *SAFARI_QUERY =
        "SELECT history_visits.id, visit_time, title, url \t\t\t\t\t\t\t\t\t\t\t from history_visits  "
        "\t\t\t\t\t\t\t\t\t\t\t left join history_items on history_visits.history_item = history_items.id "
        "\t\t\t\t\t\t\t\t\t\t\t ORDER BY history_visits.id desc limit 10";
    static constexpr const char *CHROME_QUERY = "select * from urls order by id desc limit 10";

    static void run();
};
