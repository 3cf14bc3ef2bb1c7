#pragma once
// The running system's release as the device-control tool distinguishes it.
class CYNX2Convenience
{
public:
    // 105 for 10.5 and later (and for a system that does not report its
    // release, which counts as 10.9), 104 for 10.4, 103 for 10.3, 0 before.
    static int getSystemVersion();
};
