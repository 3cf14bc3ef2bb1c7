#include "CZQSAMCollector.h"

#include "CZQSAMMasterParser.h"

CZQSAMCollector::~CZQSAMCollector() = default;

int CZQSAMCollector::run(void *)
{
    CZQSAMMasterParser::getCZQSAMMasterParser()->run(this);
    return 0;
}

int CZQSAMCollector::findSAMInfo(const std::string &name) const
{
    for (size_t i = 0; i < mInfos.size(); ++i)
        if (mInfos[i].hasThisApplication(name))
            return static_cast<int>(i);
    return -1;
}
