#pragma once
// Pieces the operator-access tests share: a service with remote access on
// and the global password "pw", the authentication delays recorded instead
// of slept, flags set explicitly, client messages and requests fed as the
// relay sends them, and the registry emptied after each test.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_client_object.h>
#include <qel_ondurix/control/jox_save_event.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/unixtime.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondurix_test {

using client_ref = qel_jox::control_rpc::client_ref;

// Values pushed in order into one packet.
struct packed {
    mirn::netbuf p;
    template <class T>
    packed &operator()(const T &v)
    {
        mirn_packet<T>::push(p, v);
        return *this;
    }
    packed &operator()(const char *s) { return (*this)(std::string(s)); }
    std::string hex() const { return hex_of(p.to_string()); }
};

inline void set_flag(const char *description, bool on)
{
    flag::item_api *item = mirn_flag_init_system()->find(description);
    ASSERT_NE(item, nullptr) << description;
    item->set(false, on);
}

class client_access_test : public control_conn_test {
protected:
    static constexpr const char *k_flags_set[] = {
        "2017-12-11 enable native authentication", "2017-12-11 report protocol capabilities",
        "2018-08-08 get native authentication from server", "2017-12-28 expand custom_filter syntax"};
    void SetUp() override
    {
        control_conn_test::SetUp();
        saved_delay = qel_jox::control_rpc::g_auth_delay;
        saved_modules = qel_jox::control_rpc::g_request_modules;
        qel_jox::control_rpc::g_auth_delay = [](int64_t ms) { delays().push_back(ms); };
        delays().clear();
        qel_jox::control_rpc::g_server_mode = true;
        set_system_value("Qel Ondurix\\enabled", "true");
        set_system_value("Qel Ondurix\\password", mirn::get_md5("pw"));
        set_flag(k_flags_set[0], true);
        set_flag(k_flags_set[1], true);
        set_flag(k_flags_set[2], false);
        set_flag(k_flags_set[3], false);
        c = make(stored_def("main"));
    }
    void TearDown() override
    {
        // Every object expires, and the sweep ends itself.
        fake_timers::advance(700000);
        qel_jox::control_rpc::sweep_clients();
        {
            mirn::global_lock l;
            qel_jox::control_rpc::consent_waits().clear();
        }
        qel_jox::control_rpc::g_auth_delay = saved_delay;
        qel_jox::control_rpc::g_request_modules = saved_modules;
        // The flags go back to their defaults: later tests of the same
        // process read them.
        for (const char *f : k_flags_set)
            mirn_flag_init_system()->find(f)->set(true, false);
        c = conn();
        control_conn_test::TearDown();
    }

    static std::vector<int64_t> &delays()
    {
        static std::vector<int64_t> d;
        return d;
    }

    // The stored digest of the global password "pw".
    const std::string pw = mirn::get_md5("pw");
    // The answer to the object's challenge with this stored secret.
    static std::string answer(const client_ref &client, const std::string &secret)
    {
        return mirn::get_md5(client->challenge["chmd5"] + secret);
    }
    // An "auth"/"connect" argument list: the map, the protocol list, scope.
    static mirn::netbuf auth_args(const string_map &fields, const std::string &protocol = "1-9",
                                  const std::string &scope = "")
    {
        packed p;
        p(scope)(protocol)(fields);
        return p.p;
    }
    struct decision {
        bool ok;
        mirn::netbuf reply;
        std::map<std::string, std::string> record;
    };
    decision check(const client_ref &client, const string_map &fields,
                   qel_jox::control_rpc::auth_roads roads = qel_jox::control_rpc::auth_roads::session_start,
                   const std::string &protocol = "1-9")
    {
        qel_jox::save_event record("connect", c.rpc->definition, false);
        mirn::netbuf request = auth_args(fields, protocol);
        decision d;
        d.ok = c.rpc->check_authentication(*client, request, d.reply, record, roads);
        d.record = record.fields;
        return d;
    }
    static std::string refusal_of(const client_ref &client)
    {
        packed p;
        p(client->challenge)("password");
        return p.hex();
    }

    // A "data" packet as the relay sends it.
    void data(const std::string &peer, bool from_client, const mirn::netbuf &body, const string_map &info,
              const string_map &extra = {})
    {
        packed info_p, extra_p, p;
        info_p(info);
        if (!extra.empty())
            extra_p(extra);
        p(extra_p.p)(info_p.p)(body)(peer)(from_client)("data");
        feed(*c.rpc, p.p);
    }
    // The client messages sent so far to `peer`, each as its hex.
    std::vector<std::string> to_client(const std::string &peer, const char *kind = "data_2_cli")
    {
        std::vector<std::string> out;
        for (size_t n = 0;; ++n) {
            mirn::netbuf p = c.rpc->packet(kind, n);
            if (p.empty())
                return out;
            std::string id;
            mirn::netbuf body, extra;
            mirn_packet<std::string>::pop(p, id);
            mirn_packet<mirn::netbuf>::pop(p, body);
            mirn_packet<mirn::netbuf>::pop(p, extra);
            if (id == peer)
                out.push_back(hex_of(body.to_string()));
        }
    }
    // The history's lines, each record as "key=value;..." of the keys given.
    std::vector<std::string> history_of(const std::vector<std::string> &keys, const std::string &file = "sessions.xml")
    {
        std::vector<std::string> out;
        std::string text = history(file);
        size_t at = 0;
        while ((at = text.find("<event>", at)) != std::string::npos) {
            const size_t end = text.find("</event>", at);
            const std::string line = text.substr(at, end - at);
            std::string shown;
            for (const std::string &k : keys) {
                const std::string open = "<" + k + ">", close = "</" + k + ">";
                const size_t s = line.find(open);
                if (s == std::string::npos)
                    continue;
                const size_t v = s + open.size();
                shown += (shown.empty() ? "" : ";") + k + "=" + line.substr(v, line.find(close, v) - v);
            }
            out.push_back(shown);
            at = end;
        }
        return out;
    }

    conn c;

private:
    void (*saved_delay)(int64_t) = nullptr;
    qel_jox::control_rpc::request_modules saved_modules;
};

} // namespace ondurix_test
