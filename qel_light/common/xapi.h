#pragma once
// Views that cross the plug-in boundary: a constant table of plain functions
// and a context pointer, passed by value as one two-word aggregate. The
// receiver reads the caller's own container through the table without
// knowing its layout. A table starts with a 32-bit version (0 here) and its
// 8-byte entries follow at fixed offsets, which are part of the binary
// interface: the tables are packed so that the entries sit at 4, 12, ...
//
// Only the text view lives here so far; the other views join this header.
#include <cstddef>
#include <cstdint>
#include <string>

template <class T>
struct xapi_in;

template <>
struct xapi_in<std::string> {
    struct __attribute__((packed)) table {
        int32_t version;
        const char *(*c_str_)(const void *context); // offset 4
        std::size_t (*size_)(const void *context);  // offset 12
    };

    const table *fn;
    const void *context;

    // A view of `text`, which must outlive every use of the view.
    static xapi_in from(const std::string *text)
    {
        static const table t = {
            0,
            [](const void *c) { return static_cast<const std::string *>(c)->c_str(); },
            [](const void *c) { return static_cast<const std::string *>(c)->size(); },
        };
        return xapi_in{&t, text};
    }

    // The receiver's own copy: always exactly size_ bytes.
    std::string str() const { return std::string(fn->c_str_(context), fn->size_(context)); }
};
static_assert(offsetof(xapi_in<std::string>::table, c_str_) == 4);
static_assert(offsetof(xapi_in<std::string>::table, size_) == 12);
