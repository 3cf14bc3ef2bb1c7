#include "CYNX2SystemProfileParser.h"

#include "CYNX2Logger.h"
#include "CZQSystemPropertyX.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

CYNX2SystemProfileParser::~CYNX2SystemProfileParser() = default;

bool CYNX2SystemProfileParser::getSystemProfile(const char *dataType)
{
    std::string report;
    if (!dataType || !CZQSystemPropertyX::readSystemProfile(dataType, report))
        return false;
    if (report.size() >= CZQSystemPropertyX::MAX_PROFILE_BYTES) {
        try {
            CYNX2Logger::getCYNX2Logger()->error(std::string("[Asset] The ") + dataType + " report was cut at " +
                                                 std::to_string(CZQSystemPropertyX::MAX_PROFILE_BYTES) + " bytes.");
        } catch (...) {
        }
    }
    return setSystemProfile(report);
}

bool CYNX2SystemProfileParser::setSystemProfile(const std::string &report)
{
    mReport.assign(report.begin(), report.end());
    int count = 0;
    mHasItems = CZQSystemPropertyX::getSystemProfileBasics(report, mItems, count);
    return mHasItems;
}

bool CYNX2SystemProfileParser::findSystemProfile(const std::string &key, std::string &value) const
{
    if (!mHasItems)
        return false;
    const CZQPropertyListX *first = mItems.at(0);
    const CZQPropertyListX *found = first ? first->find(key) : nullptr;
    if (!found)
        return false;
    switch (found->type()) {
    case CZQPropertyListX::STRING:
        if (found->text().empty())
            return false;
        value = found->text();
        return true;
    case CZQPropertyListX::REAL: {
        char *end = nullptr;
        const double number = std::strtod(found->text().c_str(), &end);
        if (end == found->text().c_str())
            return false;
        std::ostringstream out;
        out << number;
        value = out.str();
        return true;
    }
    case CZQPropertyListX::INTEGER: {
        char *end = nullptr;
        const long long number = std::strtoll(found->text().c_str(), &end, 10);
        if (end == found->text().c_str())
            return false;
        value = std::to_string(number);
        return true;
    }
    default:
        return false;
    }
}

void CYNX2SystemProfileParser::separateValAndUnit(const std::string &text, std::string &number, std::string &unit,
                                                  bool *isInteger)
{
    const size_t space = text.find(' ');
    if (space == std::string::npos || space > 127)
        return;
    number = text.substr(0, space);
    unit = text.substr(space + 1);
    if (isInteger)
        *isInteger = number.find('.') == std::string::npos;
}

void CYNX2SystemProfileParser::getMinUnitVal(const std::string &number, const std::string &unit, bool isInteger,
                                             std::string &out, int base)
{
    double value = isInteger ? static_cast<double>(std::atol(number.c_str())) : std::atof(number.c_str());
    int powers = 0;
    if (!unit.empty()) {
        switch (unit.front()) {
        case 'K': powers = 1; break;
        case 'M': powers = 2; break;
        case 'G': powers = 3; break;
        default: break;
        }
    }
    for (int i = 0; i < powers; ++i)
        value *= base;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    out = buffer;
}

std::string CYNX2SystemProfileParser::toBaseUnit(const std::string &text, int base)
{
    std::string number, unit, out;
    bool isInteger = true;
    separateValAndUnit(text, number, unit, &isInteger);
    getMinUnitVal(number, unit, isInteger, out, base);
    return out;
}
