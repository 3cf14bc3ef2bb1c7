#include "configuration.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/json_dom.h>

#include <mutex>
#include <set>
#include <utility>

namespace qel_light {

namespace {

std::mutex g_tree_mutex;
mirn::refc_obj<qeljson::i_dom> g_tree;

mirn::refc_obj<qeljson::i_dom> process_tree()
{
    std::lock_guard<std::mutex> lock(g_tree_mutex);
    if (!g_tree)
        g_tree = qeljson::create_dom(qeljson::element());
    return g_tree;
}

const mirn::errlog g_log("update_notify_callback");
const mirn::errlog g_major("major");

// Turns the tree's change lists for one sink into calls of its change slot.
// The paths it is registered on are kept by the view, under the view's lock.
class dom_2_state_notify : public qeljson::i_dom_notify_sink {
public:
    explicit dom_2_state_notify(const configuration_i::sink_ref &sink) : m_sink(sink) {}

    void notify(const std::vector<qeljson::modify> &changes) override
    {
        plugin_abi::state_notify_ifc *sink = m_sink.raw();
        for (const qeljson::modify &change : changes) {
            sink->AddRef();
            try {
                sink->changed(xapi_in<std::string>::from(&change.path));
            } catch (...) {
                // A sink must not throw; one that does loses only its own call.
            }
            sink->Release();
        }
    }

    std::set<std::string> paths;

private:
    configuration_i::sink_ref m_sink;
};

class simple_configuration : public configuration_i {
public:
    simple_configuration(mirn::refc_obj<qeljson::i_dom> tree, std::string root)
        : m_tree(std::move(tree)), m_root(std::move(root))
    {
    }

    ~simple_configuration() override
    {
        try {
            close();
        } catch (...) {
        }
    }

    bool get(const std::string &key, qeljson::element &out) override
    {
        qeljson::i_dom::modify scope(m_tree, m_root);
        const qeljson::element *value = scope.get(key);
        if (!value)
            return false;
        out = *value;
        return true;
    }

    uint32_t count(const std::string &key) override
    {
        qeljson::i_dom::modify scope(m_tree, m_root);
        const qeljson::element *value = scope.get(key);
        if (!value)
            return 0;
        if (const auto *members = value->object_value())
            return uint32_t(members->size());
        if (const auto *items = value->array_value())
            return uint32_t(items->size());
        return 0;
    }

    void set(const std::string &key, const qeljson::element &value) override
    {
        if (value.is_null()) {
            erase(key);
            return;
        }
        qeljson::i_dom::modify scope(m_tree, m_root);
        *scope.set(key) = value;
        scope.commit();
    }

    // The tree would build the parents of a removal that finds nothing (and
    // turn a string on the way into an object), so a missing key is left
    // alone; the check and the removal share one scope.
    void erase(const std::string &key) override
    {
        qeljson::i_dom::modify scope(m_tree, m_root);
        if (!scope.get(key))
            return;
        scope.set(key);
        scope.commit();
    }

    std::string prefix_path(const std::string &key) override { return qeljson::prefix_path(m_root, key); }

    void notify_manage(const std::string &key, const sink_ref &sink_in, bool add, bool initial) override
    {
        try {
            sink_ref sink(sink_in);
            if (!sink)
                return;
            const std::string path = prefix_path(key);
            mirn::refc_obj<dom_2_state_notify> bridge;
            if (add) {
                {
                    mirn::rec_lock lock(m_mutex);
                    auto at = m_bridges.find(sink.raw());
                    if (at == m_bridges.end()) {
                        bridge = new dom_2_state_notify(sink);
                        bridge->paths.insert(path);
                        m_bridges.emplace(sink.raw(), bridge);
                    } else {
                        g_log.log(0, mirn::format("setting cb on exiting cb %1%", path));
                        bridge = at->second;
                        if (!bridge->paths.insert(path).second) {
                            g_log.log(0, mirn::format("setting cb on exiting path %1%", path));
                            g_major.log(0, mirn::format("bug in common: %1%", 842));
                            return;
                        }
                    }
                }
                m_tree->subscribe(path, bridge, initial);
            } else {
                {
                    mirn::rec_lock lock(m_mutex);
                    auto at = m_bridges.find(sink.raw());
                    if (at == m_bridges.end() || !at->second->paths.count(path)) {
                        g_log.log(0, mirn::format("deleting cb but path not set %1%", path));
                        g_major.log(0, mirn::format("bug in common: %1%", 857));
                        return;
                    }
                    bridge = at->second;
                    bridge->paths.erase(path);
                    if (bridge->paths.empty())
                        m_bridges.erase(at);
                }
                m_tree->unsubscribe(path, bridge);
            }
        } catch (...) {
            // Registration never fails its caller.
        }
    }

    void close() override
    {
        std::map<plugin_abi::state_notify_ifc *, mirn::refc_obj<dom_2_state_notify>> bridges;
        {
            mirn::rec_lock lock(m_mutex);
            bridges.swap(m_bridges);
        }
        for (auto &[sink, bridge] : bridges)
            for (const std::string &path : bridge->paths)
                m_tree->unsubscribe(path, bridge);
    }

private:
    mirn::rec_mutex m_mutex;
    mirn::refc_obj<qeljson::i_dom> m_tree;
    std::string m_root;
    std::map<plugin_abi::state_notify_ifc *, mirn::refc_obj<dom_2_state_notify>> m_bridges;
};

} // namespace

std::string configuration_i::get(const std::string &key)
{
    qeljson::element value;
    if (!get(key, value))
        return std::string();
    if (std::string *text = value.as_string())
        return *text;
    return std::string();
}

configuration_i::string_map configuration_i::get_map(const std::string &key)
{
    string_map out;
    qeljson::element value;
    if (!get(key, value))
        return out;
    if (value.object_value())
        for (auto &[name, member] : value.make_object())
            if (std::string *text = member.as_string())
                out[name] = *text;
    return out;
}

std::vector<std::string> configuration_i::get_vector(const std::string &key)
{
    std::vector<std::string> out;
    qeljson::element value;
    if (!get(key, value))
        return out;
    if (value.array_value())
        for (qeljson::element &item : value.make_array())
            if (std::string *text = item.as_string())
                out.push_back(*text);
    return out;
}

void configuration_i::set(const std::string &key, const std::string &value)
{
    qeljson::element e;
    e.make_string() = value;
    set(key, e);
}

void configuration_i::set_map(const std::string &key, const string_map &map)
{
    qeljson::element e;
    auto &members = e.make_object();
    for (const auto &[name, text] : map)
        members[name].make_string() = text;
    set(key, e);
}

void configuration_i::set_vector(const std::string &key, const std::vector<std::string> &items)
{
    qeljson::element e;
    auto &array = e.make_array();
    for (const std::string &text : items)
        array.emplace_back().make_string() = text;
    set(key, e);
}

void configuration_i::append(const std::string &prefix, const string_map &map)
{
    for (const auto &[name, text] : map)
        set(qeljson::prefix_path(prefix, name), text);
}

configuration_ref configuration_simple(const std::string &root)
{
    return configuration_ref(new simple_configuration(process_tree(), root));
}

void configuration_reset_tree()
{
    mirn::refc_obj<qeljson::i_dom> fresh = qeljson::create_dom(qeljson::element());
    std::lock_guard<std::mutex> lock(g_tree_mutex);
    std::swap(g_tree, fresh);
}

} // namespace qel_light
