#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/json_element_path.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_cells.h>

#include <memory>
#include <utility>

namespace qeljson {

using mirn::netbuf;

namespace {

using array_t = element::array_t;
using object_t = element::object_t;

mirn::exception invalid_path() { return mirn::exception("invalid_path"); }

// Payloads live in cells: one document is thousands of them.
template <typename T, typename... Args>
T *new_payload(Args &&...args)
{
    void *cell = cells::allocate(sizeof(T));
    try {
        return ::new (cell) T(std::forward<Args>(args)...);
    } catch (...) {
        cells::release(cell, sizeof(T));
        throw;
    }
}

template <typename T>
void delete_payload(void *payload) noexcept
{
    if (!payload)
        return;
    std::destroy_at(static_cast<T *>(payload));
    cells::release(payload, sizeof(T));
}

// Bytes of a string or binary element, for comparisons that treat the two
// kinds alike.
bool text_of(const element &e, std::string &out)
{
    if (const std::string *s = e.string_value()) {
        out = *s;
        return true;
    }
    if (const netbuf *b = e.netbuf_value()) {
        out = b->to_string();
        return true;
    }
    return false;
}

// A tree is mostly cold when it goes, and each step of the walk would wait
// for memory: the payload of an item, then the block it points to, then the
// payloads of that block's members. Walking a list, these are fetched ahead
// in stages, so a long list of small objects streams instead of stalling.
const void *payload_of(const element &e) noexcept
{
    switch (e.kind()) {
    case element_kind::string:
        return e.string_value();
    case element_kind::array:
        return e.array_value();
    case element_kind::object:
        return e.object_value();
    default:
        return nullptr; // numbers and nulls own none; buffers are rare
    }
}

void fetch(const void *p) noexcept
{
    if (p)
        __builtin_prefetch(p);
}

// The block of items or members an element's payload points to.
void fetch_block(const element &e) noexcept
{
    if (const array_t *a = e.array_value())
        fetch(a->data());
    else if (const object_t *o = e.object_value())
        fetch(o->empty() ? nullptr : &*o->begin());
}

void fetch_members(const element &e) noexcept
{
    if (const object_t *o = e.object_value()) {
        for (const auto &m : *o)
            fetch(payload_of(m.second));
    } else if (const array_t *a = e.array_value()) {
        for (const element &item : *a)
            fetch(payload_of(item));
    }
}

constexpr std::size_t stage = 4;

// Empties the items from the first, the payloads ahead fetched in stages.
void end_items(array_t &items) noexcept
{
    const std::size_t n = items.size();
    element *const at = items.data();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 3 * stage < n)
            fetch(payload_of(at[i + 3 * stage]));
        if (i + 2 * stage < n)
            fetch_block(at[i + 2 * stage]);
        if (i + stage < n)
            fetch_members(at[i + stage]);
        element gone(std::move(at[i]));
    }
}

// The members' payloads are fetched before any is let go.
void end_members(object_t &members) noexcept
{
    for (const auto &m : members)
        fetch(payload_of(m.second));
}

} // namespace

element::element(const element &other) { copy_from_(other); }

element &element::operator=(const element &other)
{
    if (this != &other) {
        // Copy before letting go of the old value: the source may live inside it.
        element copy(other);
        swap(copy);
    }
    return *this;
}

void element::destroy() noexcept
{
    switch (m_kind) {
    case element_kind::string:
    case element_kind::raw_javascript:
        delete_payload<std::string>(m_value.data);
        break;
    case element_kind::array:
        if (m_value.data)
            end_items(*static_cast<array_t *>(m_value.data));
        delete_payload<array_t>(m_value.data);
        break;
    case element_kind::object:
        if (m_value.data)
            end_members(*static_cast<object_t *>(m_value.data));
        delete_payload<object_t>(m_value.data);
        break;
    case element_kind::number:
        break;
    case element_kind::netbuf:
    case element_kind::raw_javascript_nb:
        delete_payload<netbuf>(m_value.data);
        break;
    case element_kind::null:
        break;
    }
    m_kind = element_kind::null;
    m_value.data = nullptr;
}

void element::copy_from_(const element &other)
{
    void *data = nullptr;
    switch (other.m_kind) {
    case element_kind::null:
        break;
    case element_kind::number: {
        const long long number = other.m_value.number; // read first: the source may live inside this
        destroy();
        m_kind = element_kind::number;
        m_value.number = number;
        return;
    }
    case element_kind::string:
    case element_kind::raw_javascript:
        data = other.m_value.data ? new_payload<std::string>(*static_cast<const std::string *>(other.m_value.data))
                                  : new_payload<std::string>();
        break;
    case element_kind::array:
        data = other.m_value.data ? new_payload<array_t>(*static_cast<const array_t *>(other.m_value.data))
                                  : new_payload<array_t>();
        break;
    case element_kind::object:
        data = other.m_value.data ? new_payload<object_t>(*static_cast<const object_t *>(other.m_value.data))
                                  : new_payload<object_t>();
        break;
    case element_kind::netbuf:
    case element_kind::raw_javascript_nb:
        data = other.m_value.data ? new_payload<netbuf>(*static_cast<const netbuf *>(other.m_value.data))
                                  : new_payload<netbuf>();
        break;
    default:
        throw mirn::exception::function("copy_from_");
    }
    destroy();
    m_kind = other.m_kind;
    m_value.data = data;
}

void element::become(element_kind kind)
{
    if (kind == element_kind::number) {
        destroy();
        m_kind = element_kind::number;
        m_value.number = 0;
        return;
    }
    void *data = nullptr;
    switch (kind) {
    case element_kind::string:
    case element_kind::raw_javascript:
        data = new_payload<std::string>();
        break;
    case element_kind::array:
        data = new_payload<array_t>();
        break;
    case element_kind::object:
        data = new_payload<object_t>();
        break;
    case element_kind::netbuf:
    case element_kind::raw_javascript_nb:
        data = new_payload<netbuf>();
        break;
    case element_kind::null:
    case element_kind::number: // held in the element, made above
        break;
    }
    destroy();
    m_kind = kind;
    m_value.data = data;
}

std::string &element::make_string()
{
    if (m_kind != element_kind::string || !m_value.data)
        become(element_kind::string);
    return *static_cast<std::string *>(m_value.data);
}

array_t &element::make_array()
{
    if (m_kind != element_kind::array || !m_value.data)
        become(element_kind::array);
    return *static_cast<array_t *>(m_value.data);
}

object_t &element::make_object()
{
    if (m_kind != element_kind::object || !m_value.data)
        become(element_kind::object);
    return *static_cast<object_t *>(m_value.data);
}

netbuf &element::make_netbuf()
{
    if (m_kind != element_kind::netbuf || !m_value.data)
        become(element_kind::netbuf);
    return *static_cast<netbuf *>(m_value.data);
}

std::string &element::make_raw_javascript()
{
    if (m_kind != element_kind::raw_javascript || !m_value.data)
        become(element_kind::raw_javascript);
    return *static_cast<std::string *>(m_value.data);
}

netbuf &element::make_raw_javascript_nb()
{
    if (m_kind != element_kind::raw_javascript_nb || !m_value.data)
        become(element_kind::raw_javascript_nb);
    return *static_cast<netbuf *>(m_value.data);
}

std::string *element::as_string()
{
    if (m_kind == element_kind::netbuf && m_value.data) {
        std::string text = static_cast<netbuf *>(m_value.data)->to_string();
        make_string().swap(text);
    }
    if (m_kind == element_kind::string && m_value.data)
        return static_cast<std::string *>(m_value.data);
    return nullptr;
}

const std::string *element::string_value() const
{
    return m_kind == element_kind::string ? static_cast<const std::string *>(m_value.data) : nullptr;
}

const array_t *element::array_value() const
{
    return m_kind == element_kind::array ? static_cast<const array_t *>(m_value.data) : nullptr;
}

const object_t *element::object_value() const
{
    return m_kind == element_kind::object ? static_cast<const object_t *>(m_value.data) : nullptr;
}

const long long *element::number_value() const
{
    return m_kind == element_kind::number ? &m_value.number : nullptr;
}

const netbuf *element::netbuf_value() const
{
    return m_kind == element_kind::netbuf ? static_cast<const netbuf *>(m_value.data) : nullptr;
}

const std::string *element::raw_javascript_value() const
{
    return m_kind == element_kind::raw_javascript ? static_cast<const std::string *>(m_value.data) : nullptr;
}

const netbuf *element::raw_javascript_nb_value() const
{
    return m_kind == element_kind::raw_javascript_nb ? static_cast<const netbuf *>(m_value.data) : nullptr;
}

void element::set(const object_t &members)
{
    object_t copy(members);
    make_object().swap(copy);
}

void element::set(const array_t &items)
{
    array_t copy(items);
    make_array().swap(copy);
}

bool element::equal(const element &other) const
{
    switch (m_kind) {
    case element_kind::null:
        return other.m_kind == element_kind::null;
    case element_kind::array: {
        const array_t *a = array_value();
        const array_t *b = other.array_value();
        if (!a || !b || a->size() != b->size())
            return false;
        for (std::size_t i = 0; i < a->size(); ++i)
            if (!(*a)[i].equal((*b)[i]))
                return false;
        return true;
    }
    case element_kind::object: {
        const object_t *a = object_value();
        const object_t *b = other.object_value();
        if (!a || !b || a->size() != b->size())
            return false;
        for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j)
            if (i->first != j->first || !i->second.equal(j->second))
                return false;
        return true;
    }
    case element_kind::number: {
        const long long *a = number_value();
        const long long *b = other.number_value();
        return a && b && *a == *b;
    }
    case element_kind::string:
    case element_kind::netbuf: {
        if (other.m_kind != element_kind::string && other.m_kind != element_kind::netbuf)
            return false;
        if (m_kind == element_kind::string && other.m_kind == element_kind::string) {
            const std::string *a = string_value();
            const std::string *b = other.string_value();
            return a && b && *a == *b;
        }
        std::string a, b;
        return text_of(*this, a) && text_of(other, b) && a == b;
    }
    default:
        throw mirn::exception::function("equal");
    }
}

// ---- paths ----------------------------------------------------------------

// Walks the path as far as it exists and refuses, before anything changes, an
// index that would lengthen an array past max_array_index or is below -1.
static void check_creating_path(const element &root, std::string_view rest)
{
    const element *at = &root;
    path_step step;
    while (!rest.empty()) {
        rest = next_path_step(rest, step);
        if (!step.is_index) {
            const element::object_t *members = at ? at->object_value() : nullptr;
            auto found = members ? members->find(std::string(step.name)) : element::object_t::const_iterator();
            at = members && found != members->end() ? &found->second : nullptr;
            continue;
        }
        const element::array_t *items = at ? at->array_value() : nullptr;
        std::size_t size = items ? items->size() : 0;
        if (step.index < -1 ||
            (step.index >= element::max_array_index && static_cast<std::size_t>(step.index) >= size))
            throw mirn::exception::function("get");
        at = items && step.index >= 0 && static_cast<std::size_t>(step.index) < size && !step.insert
                 ? &(*items)[static_cast<std::size_t>(step.index)]
                 : nullptr;
    }
}

element &element::get(const std::string &path)
{
    check_creating_path(*this, path);
    element *at = this;
    std::string_view rest(path);
    path_step step;
    while (!rest.empty()) {
        rest = next_path_step(rest, step);
        if (!step.is_index) {
            at = &at->make_object()[std::string(step.name)];
            continue;
        }
        array_t &items = at->make_array();
        if (step.index == -1) {
            if (step.insert && !items.empty())
                at = &*items.emplace(items.begin());
            else
                at = &items.emplace_back();
            continue;
        }
        std::size_t n = static_cast<std::size_t>(step.index);
        if (n >= items.size())
            items.resize(n + 1);
        else if (step.insert)
            items.emplace(items.begin() + static_cast<std::ptrdiff_t>(n));
        at = &items[n];
    }
    return *at;
}

const element *element::c_get(const std::string &path) const
{
    return find_path(*this, path);
}

void element::reset(const std::string &path)
{
    if (path.empty()) {
        destroy();
        return;
    }
    std::vector<std::string_view> pieces;
    std::string_view all(path);
    while (!all.empty()) {
        std::size_t dot = all.find('.');
        std::string_view piece = all.substr(0, dot);
        if (!piece.empty())
            pieces.push_back(piece);
        all = dot == std::string_view::npos ? std::string_view() : all.substr(dot + 1);
    }
    if (pieces.empty())
        throw invalid_path();

    element *at = this;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const element *next = find_path(*at, pieces[i]);
        if (!next)
            throw invalid_path();
        at = const_cast<element *>(next);
    }

    auto remove_item = [](element &list, int index) {
        if (list.m_kind != element_kind::array || !list.m_value.data)
            throw invalid_path();
        array_t &items = *static_cast<array_t *>(list.m_value.data);
        if (items.empty())
            throw invalid_path();
        if (index == -1) {
            items.pop_back();
            return;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= items.size())
            throw invalid_path();
        items.erase(items.begin() + index);
    };

    path_step step;
    std::string_view rest = next_path_step(pieces.back(), step);
    if (step.is_index) {
        remove_item(*at, step.index);
        return;
    }
    if (at->m_kind != element_kind::object || !at->m_value.data)
        throw invalid_path();
    object_t &members = *static_cast<object_t *>(at->m_value.data);
    auto found = members.find(std::string(step.name));
    if (found == members.end())
        throw invalid_path();
    if (!rest.empty()) {
        path_step index;
        next_path_step(rest, index);
        if (!index.is_index)
            throw invalid_path();
        remove_item(found->second, index.index);
        return;
    }
    members.erase(found);
}

std::string element::c_get_value_auto(const std::string &path, bool *found,
                                      const std::string &fallback) const
{
    std::string value;
    const element *e = c_get(path);
    bool ok = e && text_of(*e, value);
    if (found)
        *found = ok;
    return ok ? value : fallback;
}

netbuf element::c_get_value_auto(const std::string &path, bool *found, const netbuf &fallback) const
{
    const element *e = c_get(path);
    if (e) {
        if (const netbuf *b = e->netbuf_value()) {
            if (found)
                *found = true;
            return *b;
        }
        if (const std::string *s = e->string_value()) {
            if (found)
                *found = true;
            return netbuf::from_string(*s);
        }
    }
    if (found)
        *found = false;
    return fallback;
}

// ---- encoders and conversions ---------------------------------------------

elementencode::elementencode(const char *text) { m_value.make_string() = text ? text : ""; }

elementencode::elementencode(const std::string &text) { m_value.make_string() = text; }

elementencode::elementencode(const std::map<std::string, std::string> &members)
{
    element::object_t &out = m_value.make_object();
    for (const auto &[name, value] : members)
        out[name].make_string() = value;
}

template <> bool simplify<long long>(const element *e, long long &out)
{
    const long long *n = e ? e->number_value() : nullptr;
    if (!n)
        return false;
    out = *n;
    return true;
}

template <> bool simplify<long>(const element *e, long &out)
{
    long long value;
    if (!simplify<long long>(e, value))
        return false;
    out = static_cast<long>(value);
    return true;
}

template <> bool simplify<std::string>(const element *e, std::string &out)
{
    return e && text_of(*e, out);
}

template <> bool simplify<bool>(const element *e, bool &out)
{
    if (!e)
        return false;
    if (const long long *n = e->number_value()) {
        out = *n == 1;
        return true;
    }
    std::string text;
    if (!text_of(*e, text))
        return false;
    out = text == "true";
    return true;
}

template <> bool simplify<std::vector<std::string>>(const element *e, std::vector<std::string> &out)
{
    const element::array_t *items = e ? e->array_value() : nullptr;
    if (!items)
        return false;
    out.clear();
    std::string text;
    for (const element &item : *items)
        if (text_of(item, text))
            out.push_back(text);
    return true;
}

template <>
bool simplify<std::map<std::string, std::string>>(const element *e, std::map<std::string, std::string> &out)
{
    const element::object_t *members = e ? e->object_value() : nullptr;
    if (!members)
        return false;
    out.clear();
    std::string text;
    for (const auto &[name, value] : *members)
        if (text_of(value, text))
            out[name] = text;
    return true;
}

void merge_overwrite(element &target, const element &source)
{
    const element::object_t *from = source.object_value();
    if (from && target.object_value()) {
        element::object_t &to = target.make_object();
        for (const auto &[name, value] : *from) {
            auto at = to.find(name);
            if (at != to.end())
                merge_overwrite(at->second, value);
            else
                to.emplace(name, value);
        }
        return;
    }
    target = source;
}

void encode_map(element &target, const char *const *pairs)
{
    element::object_t &members = target.make_object();
    if (!pairs)
        return;
    for (; pairs[0] && pairs[1]; pairs += 2)
        members[pairs[0]].make_string() = pairs[1];
}

} // namespace qeljson
