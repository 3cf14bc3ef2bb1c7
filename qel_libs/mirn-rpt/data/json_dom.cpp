#include <mirn-rpt/data/json_dom.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/json_element_path.h>
#include <mirn-rpt/data/json_serialize.h>

#include <functional>
#include <set>
#include <string_view>

namespace qeljson {

namespace {

using expansion = std::map<std::string, element>;

std::string join_member(const std::string &base, std::string_view name)
{
    if (base.empty())
        return std::string(name);
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base).append(1, '.').append(name);
    return out;
}

std::string index_path(std::string_view base, std::size_t index)
{
    std::string out(base);
    out += '[';
    out += std::to_string(index);
    out += ']';
    return out;
}

// True when `expanded` already holds a path at item `index` of the array at
// `list`, that is list[index] itself or anything below it.
bool expansion_uses_item(const expansion &expanded, const std::string &item)
{
    auto at = expanded.lower_bound(item);
    if (at == expanded.end() || at->first.compare(0, item.size(), item) != 0)
        return false;
    return at->first.size() == item.size() || at->first[item.size()] == '.' || at->first[item.size()] == '[';
}

// Every index of a path a write would create stays within what the element's
// creating access accepts, so a refused path fails before anything changes.
bool indexes_acceptable(std::string_view path)
{
    path_step step;
    while (!path.empty()) {
        path = next_path_step(path, step);
        if (step.is_index && (step.index < -1 || step.index >= element::max_array_index))
            return false;
    }
    return true;
}

// For a null entry at "list[n]": whether it stands for a null item of an
// array value written in the same change (its parent was emptied by it).
bool is_item_of_written_array(const expansion &expanded, const std::string &path)
{
    if (path.empty() || path.back() != ']')
        return false;
    std::size_t open = path.rfind('[');
    if (open == std::string::npos)
        return false;
    std::string_view digits(path.data() + open + 1, path.size() - open - 2);
    if (digits.empty())
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    auto parent = expanded.find(path.substr(0, open));
    return parent != expanded.end() && parent->second.array_value() && parent->second.array_value()->empty();
}

struct sink_order {
    bool operator()(const mirn::refc_obj<i_dom_notify_sink> &a,
                    const mirn::refc_obj<i_dom_notify_sink> &b) const
    {
        return std::less<const i_dom_notify_sink *>()(a.raw(), b.raw());
    }
};

using sink_set = std::set<mirn::refc_obj<i_dom_notify_sink>, sink_order>;

class dom_impl : public i_dom {
public:
    class modify_impl;

    explicit dom_impl(const element &content) : m_document(content) {}

    void subscribe(const std::string &path, const mirn::refc_obj<i_dom_notify_sink> &sink,
                   bool send_current) override
    {
        if (!sink)
            return;
        std::vector<qeljson::modify> current;
        {
            mirn::rec_lock lock(m_mutex);
            m_subscriptions[path].insert(sink);
            if (send_current)
                if (const element *value = find_path(m_document, path))
                    current.emplace_back(std::string(), *value);
        }
        if (!current.empty())
            sink->notify(current);
    }

    void unsubscribe(const std::string &path, const mirn::refc_obj<i_dom_notify_sink> &sink) override
    {
        mirn::rec_lock lock(m_mutex);
        auto at = m_subscriptions.find(path);
        if (at == m_subscriptions.end() || !sink)
            return;
        at->second.erase(sink);
        if (at->second.empty())
            m_subscriptions.erase(at);
    }

    void set(const std::string &path, const element &value) override
    {
        mirn::rec_lock lock(m_mutex);
        apply({qeljson::modify(path, value)});
    }

    void set_number(const std::string &path, long long value) override
    {
        element e;
        e.make_number() = value;
        set(path, e);
    }

    void set_string(const std::string &path, const std::string &value) override
    {
        element e;
        e.make_string() = value;
        set(path, e);
    }

    element get(const std::string &path) override
    {
        mirn::rec_lock lock(m_mutex);
        const element *value = find_path(m_document, path);
        return value ? *value : element();
    }

    long long get_number(const std::string &path, bool *found, long long fallback) override
    {
        mirn::rec_lock lock(m_mutex);
        const element *value = find_path(m_document, path);
        const long long *number = value ? value->number_value() : nullptr;
        if (found)
            *found = number != nullptr;
        return number ? *number : fallback;
    }

    std::string get_string(const std::string &path, bool *found, const std::string &fallback) override
    {
        mirn::rec_lock lock(m_mutex);
        const element *value = find_path(m_document, path);
        const std::string *text = value ? value->string_value() : nullptr;
        if (found)
            *found = text != nullptr;
        return text ? *text : fallback;
    }

    void dump_html(std::string &out) override
    {
        mirn::rec_lock lock(m_mutex);
        out = dump_element_html(m_document);
    }

    i_modify *begin_modify(const std::string &prefix) override;

    // Applies one list of records and notifies; the caller holds the mutex.
    void apply(const std::vector<qeljson::modify> &changes)
    {
        mirn::rec_lock lock(m_mutex);
        expansion expanded;
        element_modify_expand(m_document, changes, expanded);
        for (const auto &[path, value] : expanded)
            if (!value.is_null() && !indexes_acceptable(path))
                throw mirn::exception::function("set");

        for (const auto &[path, value] : expanded) {
            if (!value.is_null()) {
                m_document.get(path) = value;
            } else if (is_item_of_written_array(expanded, path)) {
                // A null item of an array value keeps its place; removing it
                // would move the items after it.
                m_document.get(path) = element();
            } else {
                try {
                    m_document.reset(path);
                } catch (const mirn::exception &) {
                    // Nothing was there to remove.
                }
            }
        }

        std::map<std::string, std::vector<qeljson::modify>> lists;
        if (!m_subscriptions.empty()) {
            for (const auto &[path, value] : expanded) {
                std::string_view changed(path);
                for (std::size_t k = changed.size() + 1; k-- > 0;) {
                    auto sub = m_subscriptions.find(changed.substr(0, k));
                    if (sub != m_subscriptions.end())
                        lists[sub->first].emplace_back(path.substr(k), value);
                }
            }
        }

        for (const auto &[path, records] : lists) {
            auto sub = m_subscriptions.find(path);
            if (sub == m_subscriptions.end())
                continue;
            sink_set sinks = sub->second;
            for (const mirn::refc_obj<i_dom_notify_sink> &sink : sinks) {
                mirn::refc_obj<i_dom_notify_sink> held(sink);
                held->notify(records);
            }
        }
    }

    mirn::rec_mutex m_mutex;
    std::map<std::string, sink_set, std::less<>> m_subscriptions;
    element m_document;
};

class dom_impl::modify_impl : public i_dom::i_modify {
public:
    modify_impl(dom_impl *dom, const std::string &prefix) : m_dom(dom), m_prefix(prefix)
    {
        m_dom->m_mutex.lock();
    }

    ~modify_impl() override { end(); }

    const element *get(const std::string &path) override
    {
        if (!m_dom)
            return nullptr;
        return find_path(m_dom->m_document, prefix_path(m_prefix, path));
    }

    element *set(const std::string &path) override
    {
        m_pending.emplace_back(prefix_path(m_prefix, path), element());
        return &m_pending.back().value;
    }

    void cancel() override { end(); }

    void commit() override
    {
        if (!m_dom)
            return;
        std::vector<qeljson::modify> pending;
        pending.swap(m_pending);
        struct ender {
            modify_impl *session;
            ~ender() { session->end(); }
        } at_exit{this};
        m_dom->apply(pending);
    }

private:
    void end() noexcept
    {
        m_pending.clear();
        if (!m_dom)
            return;
        // Unlock before the last reference can take the mutex with it.
        mirn::refc_obj<dom_impl> dom = m_dom;
        m_dom.reset();
        try {
            dom->m_mutex.unlock();
        } catch (const mirn::exception &) {
            // The mutex was not ours to unlock; nothing more can be done.
        }
    }

    mirn::refc_obj<dom_impl> m_dom;
    std::vector<qeljson::modify> m_pending;
    std::string m_prefix;
};

i_dom::i_modify *dom_impl::begin_modify(const std::string &prefix) { return new modify_impl(this, prefix); }

} // namespace

i_dom::modify::modify(const mirn::refc_obj<i_dom> &dom, const std::string &prefix)
    : m_session(dom->begin_modify(prefix))
{
}

i_dom::modify::~modify()
{
    // A destructor cannot pass a sink's exception on (commit() can): log it.
    try {
        m_session->commit();
    } catch (const std::exception &e) {
        mirn::errlog("JSON_DOM").log(0, std::string("Exception thrown: ") + e.what());
    } catch (...) {
        mirn::errlog("JSON_DOM").log(0, "Exception thrown: unknown");
    }
    delete m_session;
}

mirn::refc_obj<i_dom> create_dom(const element &content) { return mirn::refc_obj<i_dom>(new dom_impl(content)); }

std::string prefix_path(const std::string &prefix, const std::string &key)
{
    if (key.empty())
        return prefix;
    if (prefix.empty())
        return key;
    if (prefix.back() == '.' || key.front() == '.')
        return prefix + key;
    return prefix + "." + key;
}

void modify_expand(const std::string &path, const element &value, expansion &expanded)
{
    if (const element::array_t *items = value.array_value()) {
        expanded[path].make_array().clear();
        for (std::size_t i = 0; i < items->size(); ++i)
            modify_expand(index_path(path, i), (*items)[i], expanded);
        return;
    }
    if (const element::object_t *members = value.object_value()) {
        expanded[path].make_object().clear();
        for (const auto &[name, member] : *members)
            modify_expand(join_member(path, name), member, expanded);
        return;
    }
    expanded[path] = value;
}

std::string element_path_expand(const element &document, const std::string &path, expansion &expanded)
{
    std::string result;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = path.find('.', start);
        std::string piece = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);

        const element *at = find_path(document, result);
        if (!at || !at->object_value())
            expanded[result].make_object().clear();

        std::size_t open = piece.find('[');
        if (open != std::string::npos && piece.size() >= open + 2 && piece.back() == ']') {
            std::string_view name(piece.data(), open);
            std::string_view text(piece.data() + open + 1, piece.size() - open - 2);
            if (text.empty() || text == "+") {
                std::string list = join_member(result, name);
                const element *current = find_path(document, list);
                std::size_t n = 0;
                if (current && current->array_value())
                    n = current->array_value()->size();
                else
                    expanded[list].make_array().clear();
                // Earlier appends to the same list in this change took the
                // places after the document's last item.
                while (expansion_uses_item(expanded, index_path(list, n)))
                    ++n;
                piece = index_path(name, n);
            } else if (text.front() == '+') {
                // A concrete path names a place; inserting is not one.
                piece = std::string(name) + "[" + std::string(text.substr(1)) + "]";
            }
        }
        result = join_member(result, piece);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return result;
}

void element_modify_expand(const element &document, const std::vector<modify> &changes, expansion &expanded)
{
    for (const modify &change : changes) {
        std::string path = element_path_expand(document, change.path, expanded);
        if (!change.value.is_null())
            modify_expand(path, change.value, expanded);
        else
            expanded[change.path] = element();
    }
}

} // namespace qeljson
