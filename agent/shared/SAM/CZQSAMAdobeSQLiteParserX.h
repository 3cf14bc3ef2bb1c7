#pragma once
// The parsers of Adobe's product cache database (CS3 to CS5.5): for one
// sam.conf product each checks that the database names the product by its
// registered name (exactly, case included), reads and decodes its serial
// and lists the licensed products that belong to it; one result per
// product found, nothing logged.
//
// The database is opened read-only and never created; every value that a
// query takes (product keys, patterns, values read back) is bound, never
// written into the statement text.
#include "CZQSAMDataParser.h"

#include <sqlite3.h>
#include <string>
#include <vector>

class CZQSAMAdobeSQLiteParserX : public CZQSAMAdobeParser
{
public:
    static constexpr const char *CACHE_DB = "/Library/Application Support/Adobe/Adobe PCD/cache/cache.db";

    using CZQSAMAdobeParser::CZQSAMAdobeParser;
    ~CZQSAMAdobeSQLiteParserX() override;

    bool parseSAM() override;

    virtual std::string getKeyForProduct() const = 0;
    virtual std::string getKeyForName() const = 0;
    virtual std::string getKeyForSerial() const = 0;
    virtual std::string get2ndKeyForSerial() const = 0;
    // Keyed: the value of getKeyForName() among the product's subdomains.
    virtual bool getProductName(sqlite3 *db, std::string &name) const;
    // Keyed, with the first group from get2ndKeyForSerial() when it has one.
    virtual bool getDecodedSerial(sqlite3 *db, std::string &serial) const;

    bool getIncludedApplicationNames(sqlite3 *db, std::vector<std::string> &names) const;
    // The first row's first column of `query` with the bound `values`; true
    // when there was a row.
    static bool getSQLResult(sqlite3 *db, const char *query, const std::vector<std::string> &values,
                             std::string &target);

protected:
    bool keyed(sqlite3 *db, const std::string &key, std::string &value) const;
    // The name through the licensed product's "SN" subdomain.
    bool twoStepProductName(sqlite3 *db, const char *fixedQuery, std::string &name) const;
};

class CZQSAMAdobeCS3ParserX : public CZQSAMAdobeSQLiteParserX
{
public:
    using CZQSAMAdobeSQLiteParserX::CZQSAMAdobeSQLiteParserX;
    std::string getKeyForProduct() const override { return "CS3-Mac"; }
    std::string getKeyForName() const override { return "LineCU 3"; }
    std::string getKeyForSerial() const override { return "EPIC_SERIAL"; }
    std::string get2ndKeyForSerial() const override { return "LineCU 4"; }
};

class CZQSAMAdobeCS4ParserX : public CZQSAMAdobeSQLiteParserX
{
public:
    using CZQSAMAdobeSQLiteParserX::CZQSAMAdobeSQLiteParserX;
    std::string getKeyForProduct() const override { return "%CS4%"; }
    std::string getKeyForName() const override { return ""; }
    std::string getKeyForSerial() const override { return "SN"; }
    std::string get2ndKeyForSerial() const override { return ""; }
    bool getProductName(sqlite3 *db, std::string &name) const override;
    bool getDecodedSerial(sqlite3 *db, std::string &serial) const override;
};

class CZQSAMAdobeCS5ParserX : public CZQSAMAdobeSQLiteParserX
{
public:
    using CZQSAMAdobeSQLiteParserX::CZQSAMAdobeSQLiteParserX;
    std::string getKeyForProduct() const override { return "%CS5-%"; }
    std::string getKeyForName() const override { return ""; }
    std::string getKeyForSerial() const override { return "SN"; }
    std::string get2ndKeyForSerial() const override { return ""; }
    bool getProductName(sqlite3 *db, std::string &name) const override;
    bool getDecodedSerial(sqlite3 *db, std::string &serial) const override;
};

class CZQSAMAdobeCS55ParserX : public CZQSAMAdobeSQLiteParserX
{
public:
    using CZQSAMAdobeSQLiteParserX::CZQSAMAdobeSQLiteParserX;
    std::string getKeyForProduct() const override { return "%-CS5.5-%"; }
    std::string getKeyForName() const override { return "SN"; }
    std::string getKeyForSerial() const override { return "SN"; }
    std::string get2ndKeyForSerial() const override { return ""; }
    bool getProductName(sqlite3 *db, std::string &name) const override;
    bool getDecodedSerial(sqlite3 *db, std::string &serial) const override;
};
