#include "CZQSAMAdobeSQLiteParserX.h"

#include "CZQSAMCollector.h"
#include "CZQSAMMasterParser.h"
#include "CZQSQLiteBlock.h"
#include "CZQSystemRoot.h"

#include <sys/stat.h>

namespace {

const char *const kKeyed = "select value from (select key, value from domain_data where subDomain like ?1) where key=?2";
const char *const kIncluded =
    "select key from (select key, value from domain_data where subDomain like ?1) where value='licensed'";
const char *const kNameByApp = "select value from domain_data where key like ?1";

struct CSAMSingleAnswerSQL : CZQSQLResult<std::string>
{
    bool getResult()
    {
        if (!CZQSQLColumn::isNull(mStmt, 0))
            *mResult = CZQSQLColumn::text(mStmt, 0);
        return true;
    }
};

struct CSAMMultiAnswerSQL : CZQSQLResult<std::vector<std::string>>
{
    void getResults()
    {
        if (!CZQSQLColumn::isNull(mStmt, 0))
            mResult->push_back(CZQSQLColumn::text(mStmt, 0));
    }
};

// The subdomain pattern: the product key with a wildcard at each end.
std::string around(const std::string &key)
{
    return "%" + key + "%";
}

} // namespace

CZQSAMAdobeSQLiteParserX::~CZQSAMAdobeSQLiteParserX() = default;

bool CZQSAMAdobeSQLiteParserX::getSQLResult(sqlite3 *db, const char *query, const std::vector<std::string> &values,
                                            std::string &target)
{
    CZQSelectBlock<CSAMSingleAnswerSQL> select(db, query);
    for (size_t i = 0; i < values.size(); ++i)
        select.bind(static_cast<int>(i + 1), values[i]);
    select.sql().mResult = &target;
    return select.getSQLResult();
}

bool CZQSAMAdobeSQLiteParserX::keyed(sqlite3 *db, const std::string &key, std::string &value) const
{
    return getSQLResult(db, kKeyed, {around(getKeyForProduct()), key}, value);
}

bool CZQSAMAdobeSQLiteParserX::getProductName(sqlite3 *db, std::string &name) const
{
    return keyed(db, getKeyForName(), name);
}

bool CZQSAMAdobeSQLiteParserX::getDecodedSerial(sqlite3 *db, std::string &serial) const
{
    std::string encoded;
    if (!keyed(db, getKeyForSerial(), encoded))
        return false;
    std::string decoded;
    if (!decodeSerial(encoded, decoded))
        return false;
    try {
        std::string group;
        // A first group shorter than a group leaves the serial as decoded.
        if (keyed(db, get2ndKeyForSerial(), group) && group.size() >= 4)
            decoded.replace(0, 4, group, 0, 4);
    } catch (int) {
    }
    serial = decoded;
    return true;
}

bool CZQSAMAdobeSQLiteParserX::twoStepProductName(sqlite3 *db, const char *fixedQuery, std::string &name) const
{
    std::string application;
    if (!getSQLResult(db, fixedQuery, {}, application))
        return false;
    // The application's own "%" and "_" keep their wildcard meaning.
    return getSQLResult(db, kNameByApp, {"ALM_LicInfo_EpicAppName%" + application}, name);
}

bool CZQSAMAdobeSQLiteParserX::getIncludedApplicationNames(sqlite3 *db, std::vector<std::string> &names) const
{
    CZQSelectBlock<CSAMMultiAnswerSQL> select(db, kIncluded);
    select.bind(1, around(getKeyForProduct()));
    select.sql().mResult = &names;
    select.getSQLResults();
    return !names.empty();
}

bool CZQSAMAdobeSQLiteParserX::parseSAM()
{
    const std::string path = CZQSystemRoot::path(CACHE_DB);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    try {
        CZQSQLiteBlock db(path.c_str());
        CZQSAMInfo info;
        info.productId = mProduct.id;
        info.isSuite = mProduct.isPackage;
        std::string name;
        if (!getProductName(db.handle(), name) || name != mProduct.registeredName)
            return false;
        info.productName = mProduct.formalName;
        if (!getDecodedSerial(db.handle(), info.serial))
            return false;
        std::vector<std::string> included;
        if (!getIncludedApplicationNames(db.handle(), included))
            return false;
        CZQSAMMasterParser *master = CZQSAMMasterParser::getCZQSAMMasterParser();
        for (const std::string &application : included) {
            OneProduct product;
            if (master->findProductInfo(application, product))
                info.appendApplication(product.installedName);
        }
        mCollector.appendSAMInfo(info);
        return true;
    } catch (int) {
        return false;
    }
}

// --- CS4, CS5, CS5.5 ---

bool CZQSAMAdobeCS4ParserX::getProductName(sqlite3 *db, std::string &name) const
{
    return twoStepProductName(db,
                              "select value from domain_data where key= (select subdomain from domain_data where "
                              "key='SN' and subdomain like '%cs4%')",
                              name);
}

bool CZQSAMAdobeCS4ParserX::getDecodedSerial(sqlite3 *db, std::string &serial) const
{
    std::string encoded;
    if (!getSQLResult(db, "select value from domain_data where key='SN' and subdomain like '%CS4%'", {}, encoded))
        return false;
    return decodeSerial(encoded, serial);
}

bool CZQSAMAdobeCS5ParserX::getProductName(sqlite3 *db, std::string &name) const
{
    return twoStepProductName(db,
                              "select value from domain_data where key= (select subdomain from domain_data where "
                              "key='SN' and subdomain like '%cs5-%')",
                              name);
}

bool CZQSAMAdobeCS5ParserX::getDecodedSerial(sqlite3 *db, std::string &serial) const
{
    std::string encoded;
    if (!getSQLResult(db, "select value from domain_data where key='SN' and subdomain like '%CS5-%'", {}, encoded))
        return false;
    return decodeSerial(encoded, serial);
}

bool CZQSAMAdobeCS55ParserX::getProductName(sqlite3 *db, std::string &name) const
{
    return twoStepProductName(db,
                              "select value from domain_data where key= (select subdomain from domain_data where "
                              "key='SN' and subdomain like '%cs5.5-%')",
                              name);
}

bool CZQSAMAdobeCS55ParserX::getDecodedSerial(sqlite3 *db, std::string &serial) const
{
    std::string encoded;
    if (!keyed(db, getKeyForSerial(), encoded) || encoded.empty())
        return false;
    return decodeSerial(encoded, serial);
}
