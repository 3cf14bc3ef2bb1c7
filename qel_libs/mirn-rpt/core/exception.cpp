#include "exception.h"

#include <cerrno>
#include <cstring>
#include <sstream>

namespace mirn {

exception::exception() : m_description(":") {}
exception::exception(const char *text) : m_description(text ? text : "") {}
exception::exception(const std::string &text) : m_description(text) {}

exception::exception(const exception &other) : std::exception(other), m_description(other.description()) {}

exception &exception::operator=(const exception &other)
{
    if (this != &other) {
        delete m_stream;
        m_stream = nullptr;
        m_description = other.description();
    }
    return *this;
}

exception::~exception()
{
    delete m_stream;
}

std::stringstream &exception::stream()
{
    if (!m_stream)
        m_stream = new std::stringstream;
    return *m_stream;
}

void exception::flush() const
{
    if (m_stream) {
        m_description += m_stream->str();
        delete m_stream;
        m_stream = nullptr;
    }
}

const std::string &exception::description() const
{
    flush();
    return m_description;
}

const char *exception::what() const noexcept
{
    try {
        flush();
    } catch (...) {
        // Out of memory while joining: the text so far still describes it.
    }
    return m_description.c_str();
}

exception exception::function(const char *operation)
{
    exception e;
    e.stream() << "Error in '" << (operation ? operation : "") << "'";
    return e;
}

exception exception::fileline(const char *file, int line, const char *operation)
{
    std::string name(file ? file : "");
    auto cut = name.rfind('\\');
    if (cut != std::string::npos)
        name.erase(0, cut + 1);
    cut = name.rfind('/');
    if (cut != std::string::npos)
        name.erase(0, cut + 1);
    exception e;
    e.stream() << "Error in " << name << ":" << line << ":" << (operation ? operation : "");
    return e;
}

static exception system_error_with(const char *operation, const char *call, const std::string &text)
{
    exception e;
    auto &s = e.stream();
    s << "Error from '" << (call ? call : "");
    if (operation && *operation)
        s << "' (called in '" << operation << "'): ";
    else
        s << "': ";
    s << text;
    return e;
}

exception exception::system_error(const char *operation, const char *call)
{
    std::string text = system_error_exception_string(nullptr);
    return system_error_with(operation, call, text);
}

exception exception::system_error(const char *operation, const char *call, const std::string &text)
{
    return system_error_with(operation, call, text);
}

exception exception::system_error_context(const char *operation, const char *call, const std::string &context)
{
    std::string text = system_error_exception_string(&context);
    return system_error_with(operation, call, text);
}

std::string exception::system_error_exception_string(const std::string *context)
{
    const int error = errno;
    std::string text;
    if (context)
        text = "[" + *context + "] ";
    text += std::to_string(error);
    text += ", ";
    text += safe_strerror(error);
    return text;
}

// The XSI strerror_r fills the caller's buffer and returns 0; the GNU one
// returns a pointer. Overloads on the result pick whichever the C library has.
[[maybe_unused]] static std::string strerror_result(int rc, const char *buffer)
{
    return rc == 0 ? std::string(buffer) : std::string();
}
[[maybe_unused]] static std::string strerror_result(const char *text, const char *)
{
    return text ? std::string(text) : std::string();
}

std::string safe_strerror(int error)
{
    char buffer[256];
    buffer[0] = '\0';
    const int saved = errno;
    std::string text = strerror_result(strerror_r(error, buffer, sizeof buffer), buffer);
    errno = saved;
    return text;
}

std::string system_error_string()
{
    return safe_strerror(errno);
}

} // namespace mirn
