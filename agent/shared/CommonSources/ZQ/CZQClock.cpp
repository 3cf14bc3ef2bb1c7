#include "CZQClock.h"

#include <ctime>

namespace {

class SystemClock final : public CZQClock
{
public:
    int64_t now() const override { return static_cast<int64_t>(std::time(nullptr)); }
};

} // namespace

CZQClock::~CZQClock() = default;

const CZQClock &CZQClock::system()
{
    // Timer threads may still ask it while the process exits, after static
    // objects are destroyed: it is never destroyed.
    static const SystemClock *const clock = new SystemClock;
    return *clock;
}
