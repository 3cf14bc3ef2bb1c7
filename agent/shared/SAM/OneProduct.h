#pragma once
// One product definition of sam.conf as read: what to look for in Adobe's
// registration data and how the installed application is named.
#include <string>

struct OneProduct
{
    std::string id;
    std::string formalName;
    std::string installedName;
    std::string registeredName;
    std::string dataFormat;
    bool isPackage = false;
};
