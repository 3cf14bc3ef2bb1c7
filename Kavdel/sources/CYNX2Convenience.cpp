#include "CYNX2Convenience.h"

#include "CZQSystemPropertyX.h"

int CYNX2Convenience::getSystemVersion()
{
    const uint32_t value = CZQSystemPropertyX::getSystemVersionValue();
    const uint32_t major = value >> 16;
    const uint32_t minor = value & 0xFFFF;
    if (major > 10 || (major == 10 && minor >= 5))
        return 105;
    if (major == 10 && minor == 4)
        return 104;
    if (major == 10 && minor == 3)
        return 103;
    return 0;
}
