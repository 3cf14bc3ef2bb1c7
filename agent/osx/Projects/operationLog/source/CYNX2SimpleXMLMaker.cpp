#include "CYNX2SimpleXMLMaker.h"

Poco::XML::Element *CYNX2SimpleXMLMaker::addXMLElement(const std::string &, const std::string &fieldTag,
                                                       const std::string &value, Poco::XML::Element *)
{
    return addXMLElement1(fieldTag, value, nullptr);
}

std::string CYNX2SimpleXMLMaker::makeXMLFileName(const std::string &base) { return base; }
