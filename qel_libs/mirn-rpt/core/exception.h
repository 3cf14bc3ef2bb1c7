#pragma once
// mirn::exception: the one exception type of the remote-access half.
//
// Its text is built by a few factories with fixed wording that log readers
// and callers match on ("Error in '<operation>'", "Error from '<call>' (called
// in '<operation>'): <errno>, <message>"). More text may be streamed into an
// exception after it was made; description() joins the two.
//
// An exception is a value used by one thread at a time.
#include <exception>
#include <iosfwd>
#include <string>

namespace mirn {

class exception : public std::exception {
public:
    exception();                       // description ":"
    explicit exception(const char *text);
    explicit exception(const std::string &text);
    exception(const exception &other);
    exception &operator=(const exception &other);
    ~exception() override;

    // The stream that later text goes to, made on first use. Include
    // <sstream> where text is streamed into it.
    std::stringstream &stream();
    // The description with everything streamed so far appended.
    const std::string &description() const;
    const char *what() const noexcept override;

    // ":Error in '<operation>'", the standard throw for a failed precondition.
    static exception function(const char *operation);
    // ":Error in <file without directories>:<line>:<operation>".
    static exception fileline(const char *file, int line, const char *operation);
    // ":Error from '<call>' (called in '<operation>'): <errno>, <strerror>".
    // errno is read at once, so call it straight after the failing call.
    static exception system_error(const char *operation, const char *call);
    static exception system_error(const char *operation, const char *call, const std::string &text);
    static exception system_error_context(const char *operation, const char *call,
                                          const std::string &context);
    // "[context] " when given, then "<errno>, <strerror(errno)>".
    static std::string system_error_exception_string(const std::string *context);

private:
    void flush() const;

    mutable std::string m_description;
    mutable std::stringstream *m_stream = nullptr;
};

// strerror without a shared static buffer (safe from any thread); "" when
// the system has no text for the number.
std::string safe_strerror(int error);
// safe_strerror(errno).
std::string system_error_string();

} // namespace mirn
