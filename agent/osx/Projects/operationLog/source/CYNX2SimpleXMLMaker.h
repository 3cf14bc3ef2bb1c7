#pragma once
// A small agent document with one fixed file name (the copied-file lists):
// fields straight under the root, no header, no lock, no record count. Every
// save replaces the file in one step (saveXML(true): written beside it under a
// temporary name, then renamed over it).
#include "CYNX2XMLMaker.h"

class CYNX2SimpleXMLMaker : public CYNX2XMLMaker
{
public:
    using CYNX2XMLMaker::CYNX2XMLMaker;

    // Ignores `recordTag` and `parent`: appends `fieldTag` with `value` to the
    // root and returns the root (null when the document fails).
    Poco::XML::Element *addXMLElement(const std::string &recordTag, const std::string &fieldTag,
                                      const std::string &value, Poco::XML::Element *parent) override;
    // The base path unchanged.
    std::string makeXMLFileName(const std::string &base) override;
};
