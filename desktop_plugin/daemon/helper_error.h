#pragma once
// The restart helper's error form: a mirn::exception whose description is
// the message, " (line:", the number of the raising place and ")". Callers
// over IPC get the whole description as the reply's failure text.
#include <mirn-rpt/core/exception.h>

#include <string>

namespace daemon_impl {

inline mirn::exception helper_error(const std::string &message, int place)
{
    return mirn::exception(message + " (line:" + std::to_string(place) + ")");
}

} // namespace daemon_impl

// Throws the helper error for this line.
#define DAEMON_THROW(message) throw ::daemon_impl::helper_error((message), __LINE__)
