#include "state_callback_impl.h"

#include "plugin_counters.h"

#include "../session/configuration.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

plugin_abi::state_callback_ifc *g_plugin_abi_impl_missing_handler = nullptr;

namespace qel_light {

namespace {

const mirn::errlog g_log("state_impl");

using element = qeljson::element;
using xfut = mirn::xapi_fut<element>;

// Calls one handler bracketed by a temporary reference; its failure is
// logged with the caller's line mark and thrown on.
int32_t call_handler(const state_callback_ifc_impl::handler_ref &h, const std::string &name,
                     xapi_in<element> argument, const xfut &result, int line)
{
    try {
        state_callback_ifc_impl::handler_ref hold = h;
        xfut copy = result.copy();
        int32_t r = 1;
        try {
            r = hold->state_callback_f(xapi_in<std::string>::from(&name), argument, &copy);
        } catch (...) {
            copy.del();
            throw;
        }
        copy.del();
        return r;
    } catch (const mirn::exception &e) {
        g_log.log(0, mirn::format("bug in common: %2% line: %1%", line, e.description()));
        throw;
    } catch (...) {
        g_log.log(0, mirn::format("bug in common: NA line: %1%", line));
        throw;
    }
}

// Gathers the members' values of one broadcast into one array.
struct call_return {
    std::mutex lock;
    size_t pending = 0;
    element::array_t results;
    mirn::fut<element> result;

    call_return() { ++g_broadcast_return_count; }
    ~call_return()
    {
        --g_broadcast_return_count;
        if (result.pending()) {
            try {
                result.set_exception(mirn::exception("no handler"));
            } catch (...) {
            }
        }
    }
    void take(const mirn::fut<element> &member)
    {
        std::unique_lock<std::mutex> l(lock);
        if (member.completed())
            results.push_back(member.get());
        if (--pending != 0)
            return;
        element all;
        all.make_array().swap(results);
        l.unlock();
        try {
            result.set(all);
        } catch (...) {
        }
    }
};

// One member's outstanding answer; frees itself once taken.
struct member_wait {
    std::shared_ptr<call_return> collector;
    mirn::fut<element> answer;
    static void on_value(void *self) { done(self); }
    static void on_exception(void *self, const char *) { done(self); }
    static void done(void *self)
    {
        std::unique_ptr<member_wait> w(static_cast<member_wait *>(self));
        w->collector->take(w->answer);
    }
};

} // namespace

class state_callback_ifc_impl::broadcast_proxy final : public plugin_abi::state_callback_ifc {
public:
    explicit broadcast_proxy(std::string group) : m_group(std::move(group)) { ++g_broadcast_state_count; }
    ~broadcast_proxy() { --g_broadcast_state_count; }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t state_callback_f(xapi_in<std::string>, xapi_in<element> argument, xfut *result) override
    {
        auto &reg = state_callback_ifc_impl::instance();
        std::vector<std::pair<handler_ref, std::string>> members;
        {
            mirn::rec_lock l(reg.m_lock);
            auto g = reg.m_groups.find(m_group);
            if (g != reg.m_groups.end())
                for (const auto &[name, e] : g->second)
                    members.emplace_back(e.handler, e.link);
        }
        auto collector = std::make_shared<call_return>();
        collector->pending = members.size();
        mirn::fut<element> combined = collector->result;
        for (const auto &[handler, name] : members) {
            mirn::fut<element> answer;
            xfut view = xfut::from(answer);
            try {
                call_handler(handler, name, argument, view, 303);
            } catch (...) {
                view.del();
                throw;
            }
            view.del();
            auto *w = new member_wait{collector, answer};
            bool registered = false;
            bool failed = false;
            answer.add_notify(mirn::xapi_fut_notify{w, &member_wait::on_value, &member_wait::on_exception},
                              [](void *flag) { *static_cast<bool *>(flag) = true; }, &registered, failed);
            if (!registered)
                member_wait::done(w);
        }
        collector.reset();
        mirn::px(mirn::executor::immediate(), *result, combined);
        return 0;
    }

private:
    std::atomic<int32_t> m_refs{0};
    std::string m_group;
};

state_callback_ifc_impl &state_callback_ifc_impl::instance()
{
    // Never destroyed: a pool thread may close a view, and so delete its
    // names, while the exit handlers run.
    static state_callback_ifc_impl *const registry = new state_callback_ifc_impl;
    return *registry;
}

std::string state_callback_ifc_impl::published_key(const std::string &full_name, bool wildcard)
{
    std::string key = full_name;
    for (char &c : key)
        if (c == '.')
            c = '_';
    return wildcard ? key + "*" : key;
}

void state_callback_ifc_impl::publish(const std::string &full_name, bool wildcard, bool add)
{
    configuration_ref root = configuration_simple("callbacks");
    const std::string key = published_key(full_name, wildcard);
    if (add)
        root->set(key, full_name);
    else
        root->erase(key);
}

void state_callback_ifc_impl::manage(const std::string &name_in, const handler_ref &handler_in, own_names &own,
                                     bool add, size_t name_pos, bool wildcard)
{
    // Own copies: a caller clearing its names passes a key and handler of
    // `own`, which the delete erases.
    const std::string full_name = name_in;
    const handler_ref handler = handler_in;
    std::string removed_group;
    // Dropped handlers are released after the lock: a Release may run a
    // plug-in's destructor, which may call back in.
    entry gone;
    handler_ref own_ref;
    {
        mirn::rec_lock l(m_lock);
        auto &map = wildcard ? m_wildcard : m_exact;
        auto it = map.find(full_name);
        if (add) {
            if (it != map.end())
                throw mirn::exception::function("manage");
            own[full_name] = handler;
            map[full_name] = entry{handler, name_pos, std::string()};
        } else {
            if (it == map.end())
                throw mirn::exception::function("manage");
            if (it->second.handler.raw() != handler.raw()) {
                if (wildcard || it->second.link.empty())
                    throw mirn::exception::function("manage");
                auto g = m_groups.find(it->second.link);
                if (g == m_groups.end())
                    throw mirn::exception::function("manage");
                auto member = g->second.find(full_name);
                if (member == g->second.end() || member->second.handler.raw() != handler.raw())
                    throw mirn::exception::function("manage");
                g->second.erase(member);
                if (g->second.empty()) {
                    removed_group = g->first;
                    m_groups.erase(g);
                }
            }
            gone = std::move(it->second);
            map.erase(it);
            auto o = own.find(full_name);
            if (o != own.end()) {
                own_ref = std::move(o->second);
                own.erase(o);
            }
        }
    }
    publish(full_name, wildcard, add);
    if (!removed_group.empty())
        publish(removed_group, false, false);
}

void state_callback_ifc_impl::invoke(const std::string &full_name, xapi_in<element> argument, const xfut &result,
                                     bool allow_missing)
{
    handler_ref handler;
    size_t name_pos = 0;
    {
        mirn::rec_lock l(m_lock);
        auto exact = m_exact.find(full_name);
        if (exact != m_exact.end()) {
            handler = exact->second.handler;
            name_pos = exact->second.name_pos;
        } else {
            // Every key that matches is a leading part of the name, and the
            // shortest one present comes first in key order: the scan starts
            // there instead of at the first key.
            auto it = m_wildcard.end();
            for (size_t n = 0; n <= full_name.size() && it == m_wildcard.end(); ++n)
                it = m_wildcard.find(std::string_view(full_name).substr(0, n));
            bool matched = false;
            for (; it != m_wildcard.end() && it->first <= full_name; ++it) {
                if (full_name.compare(0, it->first.size(), it->first) == 0) {
                    matched = true;
                    handler = it->second.handler;
                    name_pos = it->second.name_pos;
                } else if (matched) {
                    break;
                }
            }
        }
    }
    if (handler && call_handler(handler, full_name.substr(std::min(name_pos, full_name.size())), argument, result,
                                331) == 0)
        return;
    if (!handler && allow_missing && g_plugin_abi_impl_missing_handler) {
        g_log.log(0, mirn::format("missing handler for %1%", full_name));
        if (call_handler(handler_ref(g_plugin_abi_impl_missing_handler), full_name, argument, result, 337) == 0)
            return;
    }
    g_log.log(0, mirn::format("no handler for %1%", full_name));
    result.set_exception("no handler");
}

void state_callback_ifc_impl::broadcast_init(const std::string &member, const std::string &group)
{
    g_log.log(0, mirn::format("broadcast %1% to %2%", member, group));
    bool is_new = false;
    handler_ref proxy;
    {
        mirn::rec_lock l(m_lock);
        auto exact = m_exact.find(member);
        if (exact == m_exact.end())
            throw mirn::exception::function("broadcast_init");
        auto g = m_groups.find(group);
        if (g != m_groups.end() && g->second.count(member))
            throw mirn::exception::function("broadcast_init");
        is_new = g == m_groups.end();
        entry &e = exact->second;
        m_groups[group][member] = entry{e.handler, e.name_pos, member.substr(std::min(e.name_pos, member.size()))};
        // The exact entry keeps the member's handler alive through the group;
        // its old reference is dropped after the lock.
        proxy = std::exchange(e.handler, handler_ref(new broadcast_proxy(group)));
        e.link = group;
    }
    if (is_new)
        publish(group, false, true);
}

} // namespace qel_light
