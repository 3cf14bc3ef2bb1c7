#pragma once
// Views that cross the plug-in boundary: a constant table of plain functions
// and a context pointer, passed by value as one two-word aggregate. The
// receiver reads or writes the caller's own container through the table
// without knowing its layout, so the two sides may be built with different
// copies of this library and of the standard library.
//
// A table starts with a 32-bit version (0 for every table here) and its
// 8-byte entries follow at fixed offsets, which are part of the binary
// interface and pinned below. Some tables are packed (entries at 4, 12, ...),
// the others aligned (entries at 8, 16, ...); neither ever changes.
//
// A view is valid only during the call that receives it; a receiver that
// keeps the data copies it (make, str). View functions raise nothing; make
// throws mirn::exception "make" on a type code it does not know.
#include "exception.h"
#include "netbuf.h"

#include <mirn-rpt/data/json_element.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

template <class T>
struct xapi_in;
template <class T>
struct xapi_out;

// A plain value: the table hands out a pointer to it.
template <class T>
struct xapi_in {
    struct table {
        int32_t version;
        const T *(*get_)(const void *context); // offset 8
    };
    const table *fn;
    const void *context;

    static xapi_in from(const T *value)
    {
        static const table t = {0, [](const void *c) { return static_cast<const T *>(c); }};
        return xapi_in{&t, value};
    }
    void make(T &out) const { out = *fn->get_(context); }
};

template <class T>
struct xapi_out {
    struct table {
        int32_t version;
        void (*set_)(void *context, const T *value); // offset 8
    };
    const table *fn;
    void *context;

    static xapi_out from(T *target)
    {
        static const table t = {0, [](void *c, const T *v) { *static_cast<T *>(c) = *v; }};
        return xapi_out{&t, target};
    }
    void set(const T &v) const { fn->set_(context, &v); }
};

// A 32-bit integer, the form of a settings origin.
template <>
struct xapi_in<int32_t> {
    struct table {
        int32_t version;
        int32_t (*get_)(const void *context); // offset 8
    };
    const table *fn;
    const void *context;

    static xapi_in from(const int32_t *value)
    {
        static const table t = {0, [](const void *c) { return *static_cast<const int32_t *>(c); }};
        return xapi_in{&t, value};
    }
    int32_t get() const { return fn->get_(context); }
    void make(int32_t &out) const { out = get(); }
};

template <>
struct xapi_out<int32_t> {
    struct table {
        int32_t version;
        void (*set_)(void *context, int32_t value); // offset 8
    };
    const table *fn;
    void *context;

    static xapi_out from(int32_t *target)
    {
        static const table t = {0, [](void *c, int32_t v) { *static_cast<int32_t *>(c) = v; }};
        return xapi_out{&t, target};
    }
    void set(int32_t v) const { fn->set_(context, v); }
};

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
    void make(std::string &out) const { out.assign(fn->c_str_(context), fn->size_(context)); }
    // Bytes of the common length first; then the shorter one is less.
    int cmp(const char *text, std::size_t length) const
    {
        const std::size_t mine = fn->size_(context);
        const std::size_t common = mine < length ? mine : length;
        if (common) {
            const int r = std::memcmp(fn->c_str_(context), text, common);
            if (r)
                return r < 0 ? -1 : 1;
        }
        return mine < length ? -1 : mine > length ? 1 : 0;
    }
};

template <>
struct xapi_out<std::string> {
    struct __attribute__((packed)) table {
        int32_t version;
        void (*assign_)(void *context, const char *bytes, std::size_t length); // offset 4
        void (*append_)(void *context, const char *bytes, std::size_t length); // offset 12
        void (*clear_)(void *context);                                         // offset 20
    };
    const table *fn;
    void *context;

    static xapi_out from(std::string *target)
    {
        static const table t = {
            0,
            [](void *c, const char *b, std::size_t n) { static_cast<std::string *>(c)->assign(b, n); },
            [](void *c, const char *b, std::size_t n) { static_cast<std::string *>(c)->append(b, n); },
            [](void *c) { static_cast<std::string *>(c)->clear(); },
        };
        return xapi_out{&t, target};
    }
    void assign(const std::string &s) const { fn->assign_(context, s.data(), s.size()); }
    void set(const std::string &s) const { assign(s); }
};

template <>
struct xapi_out<bool> {
    struct __attribute__((packed)) table {
        int32_t version;
        void (*set_)(void *context, bool value); // offset 4
    };
    const table *fn;
    void *context;

    static xapi_out from(bool *target)
    {
        static const table t = {0, [](void *c, bool v) { *static_cast<bool *>(c) = v; }};
        return xapi_out{&t, target};
    }
    void set(bool v) const { fn->set_(context, v); }
};

// A buffer crosses as its handle: every module shares the host's buffer
// functions, so the receiver's own netbuf may share the same chunks.
template <>
struct xapi_in<mirn::netbuf> {
    void *handle;

    static xapi_in from(const mirn::netbuf *b) { return xapi_in{b->get_ptr()}; }
    operator mirn::netbuf() const
    {
        mirn::netbuf r;
        if (handle)
            r.assign_from_ptr(handle);
        return r;
    }
    void make(mirn::netbuf &out) const { out = mirn::netbuf(*this); }
};

template <>
struct xapi_out<mirn::netbuf> {
    struct table {
        int32_t version;
        void (*set_)(void *context, void *handle); // offset 8
    };
    const table *fn;
    void *context;

    static xapi_out from(mirn::netbuf *target)
    {
        static const table t = {0, [](void *c, void *h) { *static_cast<mirn::netbuf *>(c) = xapi_in<mirn::netbuf>{h}; }};
        return xapi_out{&t, target};
    }
    void set(const mirn::netbuf &v) const { fn->set_(context, v.get_ptr()); }
};

// ------------------------------------------------------------ elements

// The element of the configuration and message tree. Type codes: 0 null,
// 1 string, 2 array, 3 object, 4 64-bit number, 5 raw text, 6 binary,
// 7 raw binary; -1 for a view without a value.
template <>
struct xapi_in<qeljson::element> {
    using array_view = xapi_in<qeljson::element::array_t>;
    using object_view = xapi_in<qeljson::element::object_t>;
    struct table {
        int32_t version;
        int32_t (*type_)(const void *context);                     // offset 8
        void *(*get_nb_)(const void *context);                     // offset 16
        void *(*get_nb_raw_)(const void *context);                 // offset 24
        xapi_in<std::string> (*get_str_)(const void *context);     // offset 32
        xapi_in<std::string> (*get_str_raw_)(const void *context); // offset 40
        array_view (*get_array_)(const void *context);             // offset 48
        object_view (*get_obj_)(const void *context);              // offset 56
        const int64_t *(*get_num_)(const void *context);           // offset 64
    };
    const table *fn;
    const void *context;

    static xapi_in from(const qeljson::element *e);
    int32_t type() const { return fn->type_(context); }
    // Rebuilds the viewed value into `out`; throws "make" on an unknown type
    // code (a null context among them).
    void make(qeljson::element &out) const;
};

template <>
struct xapi_in<qeljson::element::array_t> {
    struct __attribute__((packed)) table {
        int32_t version;
        xapi_in<qeljson::element> (*get_)(const void *context, std::size_t index); // offset 4
        std::size_t (*size_)(const void *context);                                 // offset 12
    };
    const table *fn;
    const void *context;

    static xapi_in from(const qeljson::element::array_t *a)
    {
        static const table t = {
            0,
            [](const void *c, std::size_t i) {
                return xapi_in<qeljson::element>::from(&(*static_cast<const qeljson::element::array_t *>(c))[i]);
            },
            [](const void *c) { return static_cast<const qeljson::element::array_t *>(c)->size(); },
        };
        return xapi_in{&t, a};
    }
    void make(qeljson::element::array_t &out) const
    {
        const std::size_t n = fn->size_(context);
        out.clear();
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            fn->get_(context, i).make(out[i]);
    }
};

// The two map views share one shape: `has_`, `get_` into an out view,
// `size_` and `insert_all_`, which calls back once per entry in key order.
template <class Map, class Value>
struct xapi_map_view {
    using inserter = void (*)(void *user, xapi_in<std::string> key, xapi_in<Value> value);
    struct __attribute__((packed)) table {
        int32_t version;
        bool (*has_)(const void *context, xapi_in<std::string> key);                        // offset 4
        bool (*get_)(const void *context, xapi_in<std::string> key, xapi_out<Value> value); // offset 12
        std::size_t (*size_)(const void *context);                                          // offset 20
        void (*insert_all_)(const void *context, inserter f, void *user);                   // offset 28
    };
    const table *fn;
    const void *context;

    static const table &lib_table()
    {
        static const table t = {
            0,
            [](const void *c, xapi_in<std::string> k) {
                return static_cast<const Map *>(c)->count(k.str()) != 0;
            },
            [](const void *c, xapi_in<std::string> k, xapi_out<Value> v) {
                const Map &m = *static_cast<const Map *>(c);
                auto it = m.find(k.str());
                if (it == m.end())
                    return false;
                v.set(it->second);
                return true;
            },
            [](const void *c) { return static_cast<const Map *>(c)->size(); },
            [](const void *c, inserter f, void *user) {
                for (const auto &[k, v] : *static_cast<const Map *>(c))
                    f(user, xapi_in<std::string>::from(&k), xapi_in<Value>::from(&v));
            },
        };
        return t;
    }
    bool has(const std::string &key) const { return fn->has_(context, xapi_in<std::string>::from(&key)); }
    bool get(const std::string &key, Value &out) const
    {
        return fn->get_(context, xapi_in<std::string>::from(&key), xapi_out<Value>::from(&out));
    }
    std::size_t size() const { return fn->size_(context); }
};

template <>
struct xapi_out<qeljson::element> {
    struct table {
        int32_t version;
        void (*set_)(void *context, xapi_in<qeljson::element> value); // offset 8
    };
    const table *fn;
    void *context;

    static xapi_out from(qeljson::element *target)
    {
        static const table t = {0, [](void *c, xapi_in<qeljson::element> v) {
                                    // A view function raises nothing: an unknown
                                    // value leaves the target null.
                                    auto &e = *static_cast<qeljson::element *>(c);
                                    try {
                                        v.make(e);
                                    } catch (...) {
                                        e.reset();
                                    }
                                }};
        return xapi_out{&t, target};
    }
    void set(const qeljson::element &v) const { fn->set_(context, xapi_in<qeljson::element>::from(&v)); }
};

template <>
struct xapi_in<qeljson::element::object_t> : xapi_map_view<qeljson::element::object_t, qeljson::element> {
    static xapi_in from(const qeljson::element::object_t *m) { return xapi_in{{&lib_table(), m}}; }
    void make(qeljson::element::object_t &out) const
    {
        out.clear();
        fn->insert_all_(
            context,
            [](void *user, xapi_in<std::string> k, xapi_in<qeljson::element> v) {
                v.make((*static_cast<qeljson::element::object_t *>(user))[k.str()]);
            },
            &out);
    }
};

template <>
struct xapi_in<std::map<std::string, std::string>> : xapi_map_view<std::map<std::string, std::string>, std::string> {
    static xapi_in from(const std::map<std::string, std::string> *m) { return xapi_in{{&lib_table(), m}}; }
    void make(std::map<std::string, std::string> &out) const
    {
        out.clear();
        fn->insert_all_(
            context,
            [](void *user, xapi_in<std::string> k, xapi_in<std::string> v) {
                (*static_cast<std::map<std::string, std::string> *>(user))[k.str()] = v.str();
            },
            &out);
    }
};

inline xapi_in<qeljson::element> xapi_in<qeljson::element>::from(const qeljson::element *e)
{
    using el = qeljson::element;
    static const table t = {
        0,
        [](const void *c) { return c ? int32_t(static_cast<const el *>(c)->kind()) : int32_t(-1); },
        [](const void *c) -> void * {
            const mirn::netbuf *b = static_cast<const el *>(c)->netbuf_value();
            return b ? b->get_ptr() : nullptr;
        },
        [](const void *c) -> void * {
            const mirn::netbuf *b = static_cast<const el *>(c)->raw_javascript_nb_value();
            return b ? b->get_ptr() : nullptr;
        },
        [](const void *c) {
            const std::string *s = static_cast<const el *>(c)->string_value();
            return s ? xapi_in<std::string>::from(s) : xapi_in<std::string>{nullptr, nullptr};
        },
        [](const void *c) {
            const std::string *s = static_cast<const el *>(c)->raw_javascript_value();
            return s ? xapi_in<std::string>::from(s) : xapi_in<std::string>{nullptr, nullptr};
        },
        [](const void *c) {
            const el::array_t *a = static_cast<const el *>(c)->array_value();
            return a ? array_view::from(a) : array_view{nullptr, nullptr};
        },
        [](const void *c) {
            const el::object_t *o = static_cast<const el *>(c)->object_value();
            return o ? object_view::from(o) : object_view{{nullptr, nullptr}};
        },
        [](const void *c) { return reinterpret_cast<const int64_t *>(static_cast<const el *>(c)->number_value()); },
    };
    return xapi_in{&t, e};
}

inline void xapi_in<qeljson::element>::make(qeljson::element &out) const
{
    switch (type()) {
    case 0:
        out.reset();
        return;
    case 1:
        fn->get_str_(context).make(out.make_string());
        return;
    case 5:
        fn->get_str_raw_(context).make(out.make_raw_javascript());
        return;
    case 2: {
        qeljson::element::array_t items;
        fn->get_array_(context).make(items);
        out.make_array().swap(items);
        return;
    }
    case 3: {
        qeljson::element::object_t members;
        fn->get_obj_(context).make(members);
        out.make_object().swap(members);
        return;
    }
    case 4:
        out.make_number() = static_cast<long long>(*fn->get_num_(context));
        return;
    case 6:
        out.make_netbuf() = xapi_in<mirn::netbuf>{fn->get_nb_(context)};
        return;
    case 7:
        out.make_raw_javascript_nb() = xapi_in<mirn::netbuf>{fn->get_nb_raw_(context)};
        return;
    default:
        throw mirn::exception::function("make");
    }
}

#define MIRN_XAPI_AT(type, member, offset) static_assert(offsetof(type::table, member) == offset)
MIRN_XAPI_AT(xapi_in<std::string>, c_str_, 4);
MIRN_XAPI_AT(xapi_in<std::string>, size_, 12);
MIRN_XAPI_AT(xapi_in<int32_t>, get_, 8);
MIRN_XAPI_AT(xapi_out<int32_t>, set_, 8);
MIRN_XAPI_AT(xapi_out<std::string>, assign_, 4);
MIRN_XAPI_AT(xapi_out<std::string>, append_, 12);
MIRN_XAPI_AT(xapi_out<std::string>, clear_, 20);
MIRN_XAPI_AT(xapi_out<bool>, set_, 4);
MIRN_XAPI_AT(xapi_out<qeljson::element>, set_, 8);
MIRN_XAPI_AT(xapi_in<qeljson::element>, type_, 8);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_nb_, 16);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_nb_raw_, 24);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_str_, 32);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_str_raw_, 40);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_array_, 48);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_obj_, 56);
MIRN_XAPI_AT(xapi_in<qeljson::element>, get_num_, 64);
MIRN_XAPI_AT(xapi_in<qeljson::element::array_t>, get_, 4);
MIRN_XAPI_AT(xapi_in<qeljson::element::array_t>, size_, 12);
MIRN_XAPI_AT(xapi_in<qeljson::element::object_t>, has_, 4);
MIRN_XAPI_AT(xapi_in<qeljson::element::object_t>, get_, 12);
MIRN_XAPI_AT(xapi_in<qeljson::element::object_t>, size_, 20);
MIRN_XAPI_AT(xapi_in<qeljson::element::object_t>, insert_all_, 28);
using xapi_string_map_view = xapi_in<std::map<std::string, std::string>>;
MIRN_XAPI_AT(xapi_string_map_view, insert_all_, 28);
#undef MIRN_XAPI_AT
static_assert(sizeof(xapi_in<std::string>) == 16 && sizeof(xapi_in<qeljson::element>) == 16 &&
              sizeof(xapi_in<qeljson::element::object_t>) == 16);
