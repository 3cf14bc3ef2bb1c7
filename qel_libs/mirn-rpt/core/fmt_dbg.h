#pragma once
// mirn::fmt_dbg: the verbose debug logger, a "%1%" template and its values
// formatted and logged as one level-0 line of the error log.
#include "errlog.h"
#include "fmt.h"

#include <string>

namespace mirn {

class fmt_dbg {
public:
    // prefix (an object's numbered tag, may be null) must outlive the logger.
    explicit fmt_dbg(const char *tag, bool enabled = true, const std::string *prefix = nullptr)
        : m_log(tag, enabled, prefix)
    {}

    // Without values the template is still formatted ("%%" becomes "%").
    template <class... Args>
    void fmt_verbose(const std::string &templ, const Args &...args) const
    {
        m_log.log(0, format(templ, args...));
    }

    const errlog &log() const { return m_log; }

private:
    errlog m_log;
};

} // namespace mirn
