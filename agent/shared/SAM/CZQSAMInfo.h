#pragma once
// One licensed product found in Adobe's data: its name, decoded serial, suite
// flag and the installed names of the applications it includes.
#include <string>
#include <vector>

class CZQSAMInfo
{
public:
    std::string productId;
    std::string productName;
    std::string serial;
    bool isSuite = false;
    std::vector<std::string> applicationNames;

    // Exact, case-sensitive comparison.
    bool hasThisApplication(const std::string &name) const
    {
        for (const std::string &application : applicationNames)
            if (application == name)
                return true;
        return false;
    }
    void appendApplication(const std::string &name) { applicationNames.push_back(name); }
};
