/*
 * Builds the process-wide event threads and pools once and spreads TCP settings over the sockets
 * on them. A global value is posted to every slot, stored there and handed to that slot's live
 * sockets through apply_setting_cb, which stores it per socket before calling apply_to_socket; a
 * socket that joins later gets the stored values from add. The rest turns textual control requests
 * into calls on a socket, forces exact kernel buffer sizes, and resolves names with one retry,
 * using the address formatters for its log lines.
 */
#include "tcp_engine.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/data/unixtime.h>
#include <platform/resolver/resolver.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace mirn {

bool g_netmt_tcpip_resolver_log = true;

namespace {

// Written once inside make_engine under g_engine_once and never freed. A plain pointer is enough
// because tcp_engine passes through call_once before reading it.
tcpip_engine *g_engine = nullptr;
// Null stands for the platform resolver. Atomic, since a replacement may be stored while another
// thread is resolving.
std::atomic<getaddrinfo_function> g_getaddrinfo{nullptr};

std::string hex(unsigned long long v)
{
    // The longest result is "0x", 16 digits and the terminator, 19 bytes, so nothing is cut off.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", v);
    return text;
}

} // namespace

// --- settings ---

namespace tcpip_common {

int32_t default_setting(int type)
{
    switch (type) {
    case send_buffer:
    case receive_buffer:
        return 131072;
    case max_send:
        return 2147483647;
    case max_unhandled:
        return 524288;
    // Covers no_delay and keep_alive, which are off until set, as well as types out of range.
    default:
        return 0;
    }
}

void tcp_socket_apply_setting::apply_setting_cb(int type, int32_t value)
{
    if (type < 0 || type >= setting_count)
        return;
    // An absent value never counts as equal, so the first set reaches the socket even when it
    // matches the default: send_buffer 131072 on a fresh socket is applied, a second 131072
    // returns here.
    if (m_values[type] && *m_values[type] == value)
        return;
    // Stored first, so the value stays stored if apply_to_socket throws; the exception goes on to
    // the caller.
    m_values[type] = value;
    apply_to_socket(type, value);
}

int32_t tcp_socket_apply_setting::get_setting(int type) const
{
    if (type >= 0 && type < setting_count && m_values[type])
        return *m_values[type];
    return default_setting(type);
}

void tcp_socket_global_settings::apply_setting(int type, int32_t value, bool propagate)
{
    if (type < 0 || type >= setting_count)
        return;
    // Without propagate the value still counts for sockets that join later, because add replays
    // it; only the live ones keep what they have.
    m_values[type] = value;
    if (!propagate)
        return;
    // A socket that fails may close and leave the set meanwhile.
    const std::set<i_tcp_socket_apply_setting *> sockets = m_sockets;
    // Erasing from the set while iterating over it could invalidate the iterator, hence the copy.
    // The count check then passes over a socket that left during an earlier turn, whose pointer
    // may be stale by now.
    for (i_tcp_socket_apply_setting *s : sockets) {
        if (!m_sockets.count(s))
            continue;
        // One socket's failure must not keep the value from the sockets after it.
        try {
            s->apply_setting_cb(type, value);
        } catch (...) {
        }
    }
}

// Brings a new socket up to the slot's global values. Types never set are skipped, so the socket
// keeps the kernel's own buffer sizes rather than the table's defaults. The pointer is not owned:
// a socket has to be removed before it is destroyed.
void tcp_socket_global_settings::add(i_tcp_socket_apply_setting *socket)
{
    m_sockets.insert(socket);
    for (int t = 0; t < setting_count; ++t) {
        if (!m_values[t])
            continue;
        try {
            socket->apply_setting_cb(t, *m_values[t]);
        } catch (...) {
        }
    }
}

void tcp_socket_global_settings::remove(i_tcp_socket_apply_setting *socket)
{
    m_sockets.erase(socket);
}

// Recognises a request by exact match or by prefix, the argument being the integer text behind the
// last "::". When it returns false, answer is untouched.
bool tcp_implement_ioctl(mirn::tcp_socket_interface *target, const std::string &request, std::string &answer)
{
    if (request == "tcpip::tcp") {
        answer = "1";
        return true;
    }
    struct setter {
        const char *prefix;
        void (*apply)(mirn::tcp_socket_interface *, int);
    };
    static const setter setters[] = {
        {"tcpip::tcp::set_send_buffer::", [](mirn::tcp_socket_interface *t, int v) { t->set_send_buffer(v); }},
        {"tcpip::tcp::set_receive_buffer::", [](mirn::tcp_socket_interface *t, int v) { t->set_receive_buffer(v); }},
        {"tcpip::tcp::set_no_delay::", [](mirn::tcp_socket_interface *t, int v) { t->set_no_delay(v != 0); }},
        {"tcpip::tcp::set_keep_alive::", [](mirn::tcp_socket_interface *t, int v) { t->set_keep_alive(v != 0); }},
        {"tcpip::tcp::set_max_send::", [](mirn::tcp_socket_interface *t, int v) { t->set_max_send(v); }},
        {"tcpip::tcp::set_max_unhandled::", [](mirn::tcp_socket_interface *t, int v) { t->set_max_unhandled(v); }},
    };
    for (const setter &s : setters) {
        if (starts_with(request, s.prefix)) {
            s.apply(target, destringify<int>(request.substr(std::strlen(s.prefix))));
            // Says only that the request was recognised: the setters post to the socket's thread,
            // so the value may not be in force yet.
            answer = "1";
            return true;
        }
    }
    static const char *const local = "tcpip::tcp::get_local_address::";
    static const char *const remote = "tcpip::tcp::get_remote_address::";
    const bool is_local = starts_with(request, local);
    if (!is_local && !starts_with(request, remote))
        return false;
    // A bit mask of the wanted parts: 1 address, 2 port, 4 both joined. With 5, a and ap are set
    // and p is null, so two strings are pushed. The push order is fixed, and a reader must unpack
    // address, port, joined form in that order.
    const int flags = destringify<int>(request.substr(std::strlen(is_local ? local : remote)));
    std::string address, address_port;
    int port = 0;
    std::string *a = (flags & 1) ? &address : nullptr;
    int *p = (flags & 2) ? &port : nullptr;
    std::string *ap = (flags & 4) ? &address_port : nullptr;
    if (is_local)
        target->get_local_address(a, p, ap);
    else
        target->get_remote_address(a, p, ap);
    if (a)
        mirn_packet<std::string>::push(answer, address);
    if (p)
        mirn_packet<int>::push(answer, port);
    if (ap)
        mirn_packet<std::string>::push(answer, address_port);
    return true;
}

void set_buffer(int fd, bool send, int size)
{
    const int option = send ? SO_SNDBUF : SO_RCVBUF;
    const char *set_call = send ? "setsockopt_SO_SNDBUF" : "setsockopt_SO_RCVBUF";
    const char *get_call = send ? "getsockopt_SO_SNDBUF" : "getsockopt_SO_RCVBUF";
    int value = size;
    // Pass 0 asks for size itself, pass 1 for a corrected value. On a kernel that doubles, size
    // 1000 reads back 2000, value becomes 1000 / 2000 * 1000 = 500, and the second pass reads back
    // 1000 and returns.
    for (int pass = 0; pass < 2; ++pass) {
        if (setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0)
            throw exception::system_error("set_buffer", set_call);
        int read = 0;
        socklen_t len = sizeof read;
        if (getsockopt(fd, SOL_SOCKET, option, &read, &len) != 0)
            throw exception::system_error("get_buffer", get_call);
        if (read == size)
            return;
        if (pass == 0) {
            // Zero cannot serve as the divisor below; leaving the loop ends in the throw.
            if (read == 0)
                break;
            // Computed in double because value * value overflows an int for common sizes, such as
            // 131072 squared.
            value = static_cast<int>(static_cast<double>(value) / read * value);
        }
    }
    throw exception::function("set_buffer");
}

} // namespace tcpip_common

// --- the engine ---

void tcpip_engine::set_global_setting(int type, int32_t value, bool apply_to_live)
{
    // Returns before any slot has the value, and the slots take it over at different moments. The
    // tasks may capture the bare slot pointer because slots are never freed.
    for (tcpip_thread_slot *slot : thread_slots)
        slot->listener->execute(runnable::make([slot, type, value, apply_to_live] {
            slot->global_settings.apply_setting(type, value, apply_to_live);
        }));
}


namespace {

// The first task of every event thread: the global lock is never taken there.
void forbid_global_lock(i_socket_event_listener &l, std::atomic<uint64_t> *thread_id)
{
    // Queued right after the listener is created and before anyone else can reach it, so it runs
    // ahead of other work. The pointer is null for accept listeners, whose thread id is not kept.
    l.execute(runnable::make([thread_id] {
        if (thread_id)
            *thread_id = get_current_thread_id();
        try {
            mirn_lock_forbidden(get_current_thread_id());
        } catch (...) {
        }
    }));
}

} // namespace

namespace {

std::once_flag g_engine_once;

void make_engine()
{
    long iov_max = sysconf(_SC_IOV_MAX);
    // sysconf gives -1 when the system states no limit, and the gather lists below need a real
    // length.
    if (iov_max < 1)
        iov_max = 1024;
    auto *e = new tcpip_engine;
    // Must be at least 1, because a descriptor is mapped to its thread modulo this number.
    e->cpu_count = hardware_threads() > 0 ? hardware_threads() : 1;
    e->resolver_pool = new thread_pool(20, 100);
    e->connect_pool = new thread_pool(e->cpu_count, 500);
    for (int i = 0; i < e->cpu_count; ++i) {
        auto *slot = new tcpip_thread_slot;
        e->thread_slots.push_back(slot);
        slot->iov.resize(static_cast<size_t>(iov_max));
        slot->listener = i_socket_event_listener::create();
        forbid_global_lock(*slot->listener, &slot->thread_id);
        e->accept_listeners.push_back(i_socket_event_listener::create());
        forbid_global_lock(*e->accept_listeners.back(), nullptr);
    }
    // Published last, when both lists hold cpu_count entries, so slot_of cannot index past a
    // half-filled one.
    g_engine = e;
}

} // namespace

void netmt_tcpip_init()
{
    // A plug-in's copy (bound to its host) starts no threads of its own at
    // load; its engine is made on first use.
    if (x_make_socket)
        return;
    std::call_once(g_engine_once, make_engine);
}

tcpip_engine &tcp_engine()
{
    // Creates the engine on the first call if netmt_tcpip_init left it out; concurrent first
    // callers wait until it is complete.
    std::call_once(g_engine_once, make_engine);
    return *g_engine;
}

// --- resolution and log texts ---

void set_netmt_getaddrinfo_function(getaddrinfo_function f)
{
    g_getaddrinfo = f;
}

// Resolves in at most two rounds. A failure with AI_ADDRCONFIG set clears that flag and goes round
// again; a failure without it, or with null hints, throws the code of the latest try. So
// AI_PASSIVE|AI_ADDRCONFIG is retried as AI_PASSIVE alone.
void netmt_getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result, bool log)
{
    fmt_dbg dbg("NetMT UNIX");
    const bool logging = log && g_netmt_tcpip_resolver_log;
    addrinfo copy{};
    // The caller's hints are const, so the flag is cleared in a copy.
    if (hints)
        copy = *hints;
    const addrinfo *use = hints ? &copy : nullptr;
    for (;;) {
        // Built anew in each round, so that the retry is logged with the reduced flags.
        const std::string prefix = format("getaddrinfo node=[%1%] service=%2% hints=%3%", node ? node : "(null)",
                                          service ? service : "(null)", use ? format_addrinfo(use) : "(null)");
        if (logging)
            dbg.fmt_verbose(prefix);
        getaddrinfo_function f = g_getaddrinfo.load();
        const int rc = f ? f(node, service, use, result) : platform::resolver_getaddrinfo(node, service, use, result);
        if (rc != 0) {
            if (use && (copy.ai_flags & AI_ADDRCONFIG)) {
                if (logging)
                    dbg.fmt_verbose(prefix + " error %1%, retrying without AI_ADDRCONFIG", rc);
                copy.ai_flags &= ~AI_ADDRCONFIG;
                continue;
            }
            throw getaddrinfo_exception(rc);
        }
        if (logging)
            for (const addrinfo *a = *result; a; a = a->ai_next)
                dbg.fmt_verbose(prefix + " %1%", format_addrinfo(a));
        return;
    }
}

std::string format_sockaddr(const sockaddr *address)
{
    // Copying into zeroed storage gives proper alignment for the casts below, and the length
    // chosen by family keeps the read within what the caller's address holds.
    sockaddr_storage s{};
    std::memcpy(&s, address, address->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                             : address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                             : sizeof(sockaddr));
    std::string out = "{ss_family=";
    if (s.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&s);
        out += "AF_INET6,sin6_addr=" + ip_address::ipv6_from_raw(a->sin6_addr.s6_addr) +
               ",sin6_port=" + std::to_string(ntohs(a->sin6_port)) + ",sin6_flowinfo=" + hex(a->sin6_flowinfo) +
               ",sin6_scope_id=" + hex(a->sin6_scope_id);
    } else if (s.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&s);
        out += "AF_INET,sin_addr=" +
               ip_address::ipv4_from_raw(reinterpret_cast<const unsigned char *>(&a->sin_addr)) +
               ",sin_port=" + std::to_string(ntohs(a->sin_port));
    } else {
        // Other families show just their number, for example "{ss_family=0x1}".
        out += hex(s.ss_family);
    }
    return out + "}";
}

std::string format_addrinfo(const addrinfo *e)
{
    static const std::pair<int, const char *> flag_names[] = {
        {AI_PASSIVE, "AI_PASSIVE"},       {AI_CANONNAME, "AI_CANONNAME"}, {AI_NUMERICHOST, "AI_NUMERICHOST"},
        {AI_NUMERICSERV, "AI_NUMERICSERV"}, {AI_V4MAPPED, "AI_V4MAPPED"}, {AI_ALL, "AI_ALL"},
        {AI_ADDRCONFIG, "AI_ADDRCONFIG"},
    };
    std::string flags;
    unsigned rest = static_cast<unsigned>(e->ai_flags);
    for (const auto &f : flag_names) {
        // Each named bit is taken out of rest, so what remains has no name here and is added in
        // hex: AI_PASSIVE with an unlisted 0x400000 gives "AI_PASSIVE|0x400000".
        if (rest & static_cast<unsigned>(f.first)) {
            flags += (flags.empty() ? "" : "|") + std::string(f.second);
            rest &= ~static_cast<unsigned>(f.first);
        }
    }
    if (rest)
        flags += (flags.empty() ? "" : "|") + hex(rest);
    if (flags.empty())
        flags = "0x0";
    const std::string family = e->ai_family == AF_INET6 ? "AF_INET6"
                               : e->ai_family == AF_INET ? "AF_INET"
                               : e->ai_family == AF_UNSPEC ? "AF_UNSPEC"
                                                           : hex(static_cast<unsigned>(e->ai_family));
    const std::string type = e->ai_socktype == SOCK_STREAM ? "SOCK_STREAM"
                             : e->ai_socktype == SOCK_DGRAM ? "SOCK_DGRAM"
                                                            : hex(static_cast<unsigned>(e->ai_socktype));
    const std::string protocol = e->ai_protocol == IPPROTO_TCP ? "IPPROTO_TCP"
                                 : e->ai_protocol == IPPROTO_UDP ? "IPPROTO_UDP"
                                                                 : hex(static_cast<unsigned>(e->ai_protocol));
    // Hints normally carry no address, and format_sockaddr would dereference the null pointer.
    const std::string address = e->ai_addr && e->ai_addrlen ? format_sockaddr(e->ai_addr) : "{}";
    return "{ai_flags=" + flags + ",ai_family=" + family + ",ai_socktype=" + type + ",ai_protocol=" + protocol +
           ",ai_addr=" + address + ",ai_canonname=[" + (e->ai_canonname ? e->ai_canonname : "") + "]}";
}

void unmap_ipv4_address(sockaddr_storage *address)
{
    if (address->ss_family != AF_INET6)
        return;
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(address);
    unsigned char v4[4];
    if (!ip_address::if_ipv4_from_ipv6_raw(v4, a6->sin6_addr.s6_addr))
        return;
    const in_port_t port = a6->sin6_port;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = port;
    std::memcpy(&a4.sin_addr, v4, 4);
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &a4, sizeof a4);
}

} // namespace mirn
