#include "tagged_log.h"

#include <mirn-rpt/core/errlog.h>

#include <map>
#include <memory>
#include <mutex>

namespace builtin {

void log_tagged(const std::string &tag, const std::string &text)
{
    static auto *m = new std::mutex;
    // The map's key holds the text the logger's tag points to.
    static auto *logs = new std::map<std::string, std::unique_ptr<mirn::errlog>>;
    mirn::errlog *l;
    {
        std::lock_guard<std::mutex> g(*m);
        auto it = logs->try_emplace(tag).first;
        if (!it->second)
            it->second = std::make_unique<mirn::errlog>(it->first.c_str());
        l = it->second.get();
    }
    l->log(0, text);
}

} // namespace builtin
