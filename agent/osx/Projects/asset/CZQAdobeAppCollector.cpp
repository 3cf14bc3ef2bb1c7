#include "CZQAdobeAppCollector.h"

CZQAdobeAppCollector::~CZQAdobeAppCollector() = default;

int CZQAdobeAppCollector::run(void *)
{
    return 0;
}
