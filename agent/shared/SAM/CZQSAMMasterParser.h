#pragma once
// Reads the product definitions of sam.conf and runs, for each valid one,
// the data parser its data format names. One per process
// (getCZQSAMMasterParser), used on the collection thread only.
//
// A definition is valid when the weights of its elements add up to exactly
// 111: id 1, formalName 2, dataFormat 4, isPackage 8, and after a "mac"
// element installedName 32 and registeredName 64. A file that cannot be read
// or parsed logs "### Catch exception at <operation>." and yields nothing.
#include "CZQRunner.h"
#include "OneProduct.h"

#include <string>

class CYNX2XMLReader;
class CZQSAMCollector;
class CZQSAMDataParser;

class CZQSAMMasterParser : public CZQRunner
{
public:
    static constexpr int VALID_PRODUCT_WEIGHT = 111;

    static CZQSAMMasterParser *getCZQSAMMasterParser();

    // `collector` is the CZQSAMCollector to fill.
    int run(void *collector) override;

    // Fills `product` from the product element `index` of `reader`; true when valid.
    bool fillProductInfo(CYNX2XMLReader &reader, unsigned long index, OneProduct &product) const;
    // A new parser for the product's data format, or null; the caller deletes it.
    CZQSAMDataParser *newDataParser(const OneProduct &product, CZQSAMCollector &collector) const;
    // The first definition whose registeredName (after a "mac") equals `name`;
    // reads sam.conf anew on every call. True when that definition is valid.
    bool findProductInfo(const std::string &name, OneProduct &product) const;

    // The definitions file (sam.conf in the configuration folder, under the
    // system root); tests may point it elsewhere ("" restores it).
    static void setSAMFileForTesting(const std::string &path);
    static std::string samFile();
};
