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
    static const SystemClock clock;
    return clock;
}
