#pragma once
// Non-owning views of bytes that every std::string converts into.
// string_ref: any bytes; cstring_ref: a zero-terminated text whose data can
// be handed to the system as a C string. Neither owns or copies.
#include <cstdint>
#include <cstring>
#include <string>

namespace mirn {

struct string_ref {
    const char *data;
    uint64_t size;

    string_ref(const std::string &s) : data(s.data()), size(s.size()) {}
    string_ref(const char *s) : data(s), size(std::strlen(s)) {}
    string_ref(const char *d, uint64_t n) : data(d), size(n) {}
    std::string str() const { return std::string(data, size_t(size)); }
};

struct cstring_ref {
    const char *data;
    uint64_t size;

    cstring_ref(const std::string &s) : data(s.c_str()), size(s.size()) {}
    cstring_ref(const char *s) : data(s), size(std::strlen(s)) {}
    std::string str() const { return std::string(data, size_t(size)); }
};

} // namespace mirn
