#pragma once
// qeljson::element: the one tree-shaped value of the remote-access half.
//
// Plug-in state, settings, values crossing the plug-in interface, remote calls
// and connect files are held in it. It is smaller than JSON (no booleans, no
// fractions: numbers are signed 64-bit) and adds binary data in a netbuf and
// raw JavaScript text that is written out verbatim.
//
// Guarantees:
// - An element owns its payload; destroying it destroys the whole subtree.
// - Copies are deep, except the two buffer kinds, whose copies share chunks.
// - A string, array, object or buffer payload stays where it is while its
//   element moves (inside a vector, say); a number is held in the element
//   itself, so a reference to it follows the element it was taken from.
// - Object members are kept sorted by byte-wise comparison of their names,
//   in one block (json_members.h): adding or removing a member moves its
//   siblings, as adding items moves an array's, so a reference to a member
//   element lasts until its object next changes shape.
// - Readers (c_get, simplify, c_get_value_auto) never change the element and
//   never fail; the creating access makes what the path needs.
// - No lock: readers may share an element, writers need it alone (the
//   observable document of json_dom.h provides that lock).
//
// Path notation: "a.b" members, "list[2]" items, "list[]" the place after the
// last item (creating) or the last item (reading, removal), "list[+2]"
// inserts before item 2. A creating access whose index would lengthen an
// array past max_array_index is refused with the exception for "get", so a
// path from outside cannot make the process allocate without bound.
#include <mirn-rpt/data/json_cells.h>
#include <mirn-rpt/data/json_members.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace mirn {
class netbuf;
}

namespace qeljson {

enum class element_kind : int {
    null = 0,
    string = 1,
    array = 2,
    object = 3,
    number = 4,
    raw_javascript = 5,
    netbuf = 6,
    raw_javascript_nb = 7,
};

class element {
public:
    // Both take their item and member blocks from the tree's cells.
    using array_t = std::vector<element, cells::allocator<element>>;
    using object_t = sorted_members<element>;

    // The largest index a creating access may lengthen an array to.
    static constexpr int max_array_index = 1 << 20;
    // The deepest nesting parse_json and pop accept from outside.
    static constexpr int max_depth = 256;

    element() noexcept = default;
    element(const element &other);
    // Moves are inline: the parser and the containers of a tree make many.
    element(element &&other) noexcept : m_kind(other.m_kind), m_value(other.m_value)
    {
        other.m_kind = element_kind::null;
        other.m_value.data = nullptr;
    }
    element &operator=(const element &other);
    element &operator=(element &&other) noexcept
    {
        if (this != &other) {
            element taken(static_cast<element &&>(other));
            swap(taken);
        }
        return *this;
    }
    // Inline: most elements of a document are numbers, which own nothing.
    ~element()
    {
        if (m_kind != element_kind::null && m_kind != element_kind::number)
            destroy();
    }

    void swap(element &other) noexcept
    {
        const element_kind kind = m_kind;
        const payload value = m_value;
        m_kind = other.m_kind;
        m_value = other.m_value;
        other.m_kind = kind;
        other.m_value = value;
    }

    element_kind kind() const noexcept { return m_kind; }
    bool is_null() const noexcept { return m_kind == element_kind::null; }

    // Each make_ keeps the value when the element has that kind already;
    // otherwise it replaces the value with an empty one of the kind.
    std::string &make_string();
    array_t &make_array();
    object_t &make_object();
    long long &make_number()
    {
        if (m_kind != element_kind::number)
            become(element_kind::number);
        return m_value.number;
    }
    mirn::netbuf &make_netbuf();
    std::string &make_raw_javascript();
    mirn::netbuf &make_raw_javascript_nb();

    // The text of a string element; a binary element is turned into a string
    // holding the same bytes first. Null for every other kind.
    std::string *as_string();

    // Typed views of the payload; null when the element is of another kind.
    const std::string *string_value() const;
    const array_t *array_value() const;
    const object_t *object_value() const;
    const long long *number_value() const;
    const mirn::netbuf *netbuf_value() const;
    const std::string *raw_javascript_value() const;
    const mirn::netbuf *raw_javascript_nb_value() const;

    void set(const object_t &members);
    void set(const array_t &items);

    // Deep comparison; strings and binary elements compare by bytes. Throws
    // the exception for "equal" on raw JavaScript.
    bool equal(const element &other) const;

    // Creating access: the addressed element, made to exist.
    element &get(const std::string &path);
    element &operator[](const std::string &path) { return get(path); }
    // Reading access: the addressed element or null.
    const element *c_get(const std::string &path) const;
    // Removes the addressed value; throws "invalid_path" (element unchanged)
    // when it is not there. The empty path makes the element null.
    void reset(const std::string &path = std::string());

    std::string c_get_value_auto(const std::string &path, bool *found,
                                 const std::string &fallback) const;
    mirn::netbuf c_get_value_auto(const std::string &path, bool *found,
                                 const mirn::netbuf &fallback) const;

    // Text and packet forms (json_serialize.cpp).
    // Reads exactly `count` characters at most; throws the exception for
    // "parse_json" on bad text, on more than max_depth open levels, or on
    // empty input. The target holds what was built up to an error.
    static void parse_json(element &target, const char *text, std::size_t count);
    void to_javascript(mirn::netbuf &out) const;
    std::string to_javascript() const;
    // Appends the packet form at the end of the buffer.
    void push(mirn::netbuf &out) const;
    // Takes one element from the end of the buffer; with `binary` set, text
    // comes back as binary elements. Nesting past max_depth is refused.
    void pop(mirn::netbuf &in, bool binary);

private:
    void destroy() noexcept;
    void copy_from_(const element &other);
    void become(element_kind kind);
    void pop_nested(mirn::netbuf &in, bool binary, int depth);

    // A number lives in the element itself (most documents are mostly small
    // numbers: no heap cell for each); every other kind owns a heap payload.
    union payload {
        void *data;
        long long number;
    };

    element_kind m_kind = element_kind::null;
    payload m_value{nullptr};
};

inline void swap(element &a, element &b) noexcept { a.swap(b); }

// Holds one element built from a plain value, for handing literals to
// element-taking interfaces.
class elementencode {
public:
    elementencode(const char *text);
    elementencode(const std::string &text);
    elementencode(const std::map<std::string, std::string> &members);

    const element &value() const { return m_value; }
    operator const element &() const { return m_value; }

private:
    element m_value;
};

// Converts an element (typically from c_get) to a plain value: false, with
// the output untouched, when the pointer is null or the kind does not fit.
template <typename T>
bool simplify(const element *e, T &out);
template <> bool simplify<long long>(const element *e, long long &out);
template <> bool simplify<long>(const element *e, long &out);
template <> bool simplify<std::string>(const element *e, std::string &out);
template <> bool simplify<bool>(const element *e, bool &out);
template <> bool simplify<std::vector<std::string>>(const element *e, std::vector<std::string> &out);
template <> bool simplify<std::map<std::string, std::string>>(const element *e,
                                                              std::map<std::string, std::string> &out);

// Objects merge member by member at every depth; in every other case the
// target becomes a copy of the source.
void merge_overwrite(element &target, const element &source);

// Makes the target an object and adds the name/value pairs of a list of
// C texts, stopping at the first null name or value.
void encode_map(element &target, const char *const *pairs);

} // namespace qeljson
