#pragma once
// One system_profiler report: runs the tool for a data type, keeps the
// report's item array and answers single-key lookups of its first item, with
// the number and unit handling of measured values ("2.4 GHz").
//
// Calling order: construct, getSystemProfile once, then lookups or one parse.
// A report that could not be read or parsed yields no values and no records.
#include "CZQPropertyListX.h"

#include <string>
#include <vector>

class CYNX2SystemProfileParser
{
public:
    CYNX2SystemProfileParser() = default;
    virtual ~CYNX2SystemProfileParser();

    // Runs "system_profiler <type> -xml"; true when the report has a
    // non-empty "_items" array. A report cut at the size limit is logged.
    bool getSystemProfile(const char *dataType);
    // The same from report bytes already read.
    bool setSystemProfile(const std::string &report);

    // The value of `key` in the first item: a non-empty string, or a number
    // (reals as a default-formatted stream writes a double, so 1.5e+09).
    // False, with `value` untouched, otherwise.
    bool findSystemProfile(const std::string &key, std::string &value) const;

    // Splits at the first space: number before, unit after; the flag is
    // true when no "." precedes the space. Text without a space, or whose
    // number part exceeds 127 characters, leaves all three as they were.
    static void separateValAndUnit(const std::string &text, std::string &number, std::string &unit, bool *isInteger);
    // number x base^(K=1, M=2, G=3 by the unit's first character), "%.0f".
    static void getMinUnitVal(const std::string &number, const std::string &unit, bool isInteger,
                              std::string &out, int base);
    // separateValAndUnit then getMinUnitVal.
    static std::string toBaseUnit(const std::string &text, int base);

    bool hasItems() const { return mHasItems; }
    const CZQPropertyListX &items() const { return mItems; }

protected:
    std::vector<char> mReport;
    CZQPropertyListX mItems;
    bool mHasItems = false;
};
