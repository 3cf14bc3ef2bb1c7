// Channel data, data addressed by plug-in name, forwarded commands and
// remote calls between the two ends.
#include "plugins.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/json_element.h>

namespace qel_light {

namespace {

const std::string k_remote_call = "remote_call";

std::string failure_text(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const mirn::exception &x) {
        return x.what();
    } catch (...) {
    }
    return "NA";
}

void log_bug(session_program_ifc_imp &p, int line)
{
    p.log(mirn::format("bug in common: %2% line: %1%", line, failure_text(std::current_exception())));
}

void send_command(session_program_ifc_imp &p, const mirn::netbuf &b)
{
    if (session *s = p.owner())
        if (auto ch = s->channel())
            ch->send(-1, b);
}

} // namespace

namespace plugin_routing {

void received_channel(session_program_ifc_imp &p, int32_t channel, const mirn::netbuf &data)
{
    session_program_ifc_imp::sink_ref sink;
    {
        mirn::rec_lock l(p.lock());
        auto it = p.bound_sinks.find(channel);
        if (it == p.bound_sinks.end() || !it->second) {
            // Nothing would ever read it: keeping it lets a peer grow the
            // host without end.
            if (p.dropped_channel_data[channel]++ == 0)
                p.log(mirn::format("dropping data on unlinked channel %1%", channel));
            return;
        }
        sink = it->second;
    }
    try {
        mirn::netbuf copy(data);
        socket_sink_ref(sink.raw()).received(copy.get_ptr());
    } catch (...) {
        log_bug(p, __LINE__);
        throw;
    }
}

void deliver_by_name(session_program_ifc_imp &p, const std::string &name, const mirn::netbuf &data)
{
    session_program_ifc_imp::sink_ref sink;
    {
        mirn::rec_lock l(p.lock());
        auto it = p.pin_table.find(name);
        if (it == p.pin_table.end() || !it->second.sink) {
            const size_t size = data.size();
            if (p.queued_by_name_bytes + size > p.queued_by_name_cap) {
                p.log(mirn::format("error: queue for %1% full, dropping %2% bytes", name, size));
                return;
            }
            p.queued_by_name_bytes += size;
            p.queued_by_name[name].push_back(data);
            return;
        }
        sink = it->second.sink;
    }
    try {
        mirn::netbuf copy(data);
        socket_sink_ref(sink.raw()).command(copy.get_ptr());
    } catch (...) {
        log_bug(p, __LINE__);
        throw;
    }
}

void forward_to_deskop(session_program_ifc_imp &p, const std::string &text)
{
    std::string target = "desktop";
    std::string bytes = text;
    if (bytes.compare(0, 8, "fwd_cmd ") == 0) {
        bytes.erase(0, 8);
        try {
            mirn_packet<std::string>::pop(bytes, target);
        } catch (...) {
            // The peer's malformed command ends here, not the channel.
            p.log("fwd_cmd without a target name: dropped");
            return;
        }
    } else {
        mirn::packet_push_unsigned(bytes, text.size());
    }
    deliver_by_name(p, target, mirn::netbuf::from_string(bytes));
}

void sysinfo_init(session_program_ifc_imp &p, const std::string &text)
{
    if (p.connect_socket("sysinfo", sysinfo_channel) == 0) {
        session_program_ifc_imp::sink_ref sink;
        {
            mirn::rec_lock l(p.lock());
            auto it = p.pin_table.find("sysinfo");
            if (it != p.pin_table.end())
                sink = it->second.sink;
        }
        if (sink)
            socket_sink_ref(sink.raw()).opened();
    }
    std::string bytes = text;
    mirn_packet<std::string>::push(bytes, std::string("init"));
    deliver_by_name(p, "sysinfo", mirn::netbuf::from_string(bytes));
}

void send_reply(session_program_ifc_imp &p, unsigned long long id, const qeljson::element *result)
{
    mirn::netbuf b;
    if (result)
        result->push(b);
    mirn_packet<unsigned long long>::push(b, id);
    mirn_packet<std::string>::push(b, std::string("r"));
    mirn::netbuf out = mirn::netbuf::from_string(k_remote_call);
    out.append(b);
    send_command(p, out);
}

void remote_call(session_program_ifc_imp &p, const std::string &text)
{
    if (text.compare(0, k_remote_call.size(), k_remote_call) != 0)
        return;
    mirn::netbuf b = mirn::netbuf::from_string(text.substr(k_remote_call.size()));
    std::string kind;
    try {
        mirn_packet<std::string>::pop(b, kind);
    } catch (...) {
        return;
    }
    if (kind == "q") {
        unsigned long long id = 0;
        try {
            mirn::rpc_call::pop(b, id);
            std::string name;
            mirn_packet<std::string>::pop(b, name);
            std::string target;
            {
                // Only the names of the handler table are callable by the
                // peer; no other named callback of the state tree is.
                mirn::rec_lock l(p.lock());
                auto it = p.remote_call_handlers.find(name);
                if (it == p.remote_call_handlers.end())
                    throw mirn::exception::function("remote_call");
                target = it->second.target;
            }
            qeljson::element argument;
            argument.pop(b, false);
            mirn::fut<qeljson::element> result = p.state().state_callback_invoke(target, argument, false);
            program_ref keep(&p);
            mirn::pcall_(
                mirn::executor::immediate(),
                [keep, id](const mirn::svar2<qeljson::element, mirn::exception> &outcome) {
                    auto &v = const_cast<mirn::svar2<qeljson::element, mirn::exception> &>(outcome);
                    if (v.tag() == 1)
                        send_reply(*keep.get(), id, &v.template get<1>());
                    else
                        send_reply(*keep.get(), id, nullptr);
                },
                mirn::pcatch(mirn::executor::immediate(), result));
        } catch (...) {
            p.log(mirn::format("remote call %1% error", id));
            send_reply(p, id, nullptr);
        }
    } else if (kind == "r") {
        try {
            p.pending_calls.received(b);
        } catch (...) {
        }
    } else if (kind == "c") {
        std::set<std::string> names;
        try {
            mirn_packet<std::set<std::string>>::pop(b, names);
        } catch (...) {
            return;
        }
        {
            mirn::rec_lock l(p.lock());
            p.peer_remote_calls = names;
        }
        std::string joined;
        for (const std::string &n : names)
            joined += (joined.empty() ? "" : ",") + n;
        p.log(mirn::format("remote calls: %1%", joined));
        try {
            p.state().state_set("remote_calls", names);
        } catch (...) {
        }
    }
}

} // namespace plugin_routing

// ------------------------------------------------------------ remote calls

remote_call_callbacks::remote_call_callbacks(const program_ref &program)
    : plugin::state_callback_proxy(mirn::executor::immediate()), m_program(program)
{
    state_init(program->state().raw());
}

qeljson::element remote_call_callbacks::handle_callback(const std::string &, const qeljson::element &)
{
    throw mirn::exception::function("handle_callback");
}

mirn::fut<qeljson::element> remote_call_callbacks::handle_callback_ex(const std::string &name,
                                                                       const qeljson::element &argument)
{
    session_program_ifc_imp &p = *m_program.get();
    const mirn::errlog log("remote_call", true, &p.tag());
    bool offered = false;
    session_program_ifc_imp::remote_call_handler handler;
    mirn::fut<mirn::netbuf> reply;
    {
        mirn::rec_lock l(p.lock());
        offered = p.peer_remote_calls.count(name) > 0;
        auto it = p.remote_call_handlers.find(name);
        if (it != p.remote_call_handlers.end())
            handler = it->second;
        if (offered) {
            log.log(0, mirn::format("calling remote: %1%", name));
            mirn::netbuf request;
            argument.push(request);
            mirn_packet<std::string>::push(request, name);
            reply = p.pending_calls.add(request);
            mirn_packet<std::string>::push(request, std::string("q"));
            mirn::netbuf out = mirn::netbuf::from_string("remote_call");
            out.append(request);
            request = out;
            l.unlock();
            try {
                if (session *s = p.owner())
                    if (auto ch = s->channel())
                        ch->send(-1, request);
            } catch (...) {
            }
        }
    }
    if (offered) {
        return mirn::pcall_(
            mirn::executor::immediate(),
            [](const mirn::svar2<mirn::netbuf, mirn::exception> &outcome) -> qeljson::element {
                auto &v = const_cast<mirn::svar2<mirn::netbuf, mirn::exception> &>(outcome);
                if (v.tag() != 1)
                    throw v.template get<2>();
                mirn::netbuf rest = v.template get<1>();
                qeljson::element e;
                try {
                    e.pop(rest, false);
                } catch (...) {
                    throw mirn::exception::function("unwrap");
                }
                return e;
            },
            mirn::pcatch(mirn::executor::immediate(), reply));
    }
    if (flag_remote_call_remote_only.enabled()) {
        if (!handler.available) {
            log.log(0, mirn::format("remote handler is not available: %1%", name));
            throw mirn::exception::function("handle_callback_ex");
        }
        log.log(0, mirn::format("calling local %1% => %2%", name, handler.target));
    } else {
        log.log(0, mirn::format("calling local: %1%", name));
    }
    return get_state().state_callback_invoke(handler.target, argument, false);
}

} // namespace qel_light
