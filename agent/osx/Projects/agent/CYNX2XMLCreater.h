#pragma once
// Small request documents for the manager server: the body of a
// "DELIVERYFILE" request names the file to fetch.
#include <string>

class CYNX2XMLCreater
{
public:
    // <ynx2 ver="1.0" type="<type>"><filename><filename></filename></ynx2> as
    // UTF-8 text with its declaration. False (after "** XML create error. **"
    // on standard output) when the document cannot be built.
    static bool typeFilename(const std::string &type, const std::string &filename, std::string &document);
};
