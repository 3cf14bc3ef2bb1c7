#pragma once
// The two sleeps every agent loop uses; their defaults are the time base of
// the agent's threads and timers.

class CZQShareTime
{
public:
    static constexpr int DEFAULT_NANO = 200000000; // 200 ms

    // Sleeps `nano` nanoseconds (below one second); 0 means 200 ms.
    static void shareNano(int nano);
    // Sleeps `sec` seconds; 0 means one second.
    static void shareSec(int sec);
};
