/*
 * Runs one real plug-in session in the test process over a joined transport: the test's messages
 * go straight into the session's sink, and what the session sends collects in the transport, where
 * each query decodes the list afresh. A test sets node state and attaches its scripted answers
 * first, then calls link(), then exchanges messages. Waiting means polling against a deadline,
 * with positions in the decoded list telling new messages from old. Closing releases the session
 * before the program and channel it points to are destroyed.
 */
#pragma once
// The file_transfer plug-in in tests: a fake peer that plays the other
// side's plug-in message by message (what the plug-in sends is decoded and
// waited for), scripted answers to the plug-in's questions, and message
// builders taken from the wire tables.
#include "../back_to_back.h"

#include <qel_light/plugins/file_transfer/file_transfer_plugin.h>
#include <qel_light/plugins/file_transfer/ft_protocol.h>
#include <qel_light/plugins/file_transfer/ft_transfer.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/crc_32.h>

#include <support/temp_dir.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace ft_test {

using element = qeljson::element;
using mirn::netbuf;
using string_map = std::map<std::string, std::string>;

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string random_bytes(size_t n, unsigned seed)
{
    // The sequence of std::mt19937 is fixed by the standard, so the same n and seed give the same
    // bytes in each run.
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(g());
    return s;
}

// Scripted answers to the plug-in's questions on a "file_transfer" node.
class answers final : public plugin::state_callback_proxy {
public:
    answers() : plugin::state_callback_proxy(mirn::executor::immediate()) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &name, const element &value) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Recorded before the lookup, so asked() also counts a question without a scripted reply,
        // which is answered with a default element.
        m_asked.emplace_back(name, value);
        auto it = m_replies.find(name);
        return it == m_replies.end() ? element() : it->second;
    }
    void reply(const std::string &name, const element &e)
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_replies[name] = e;
    }
    size_t asked(const std::string &name)
    {
        std::lock_guard<std::mutex> l(m_lock);
        size_t n = 0;
        for (const auto &a : m_asked)
            n += a.first == name;
        return n;
    }
    // Registers every name on the node.
    void attach(plugin::state node, std::initializer_list<const char *> names)
    {
        state_init(node.raw());
        for (const char *n : names)
            state_callback_add(n);
    }

private:
    std::mutex m_lock;
    std::map<std::string, element> m_replies;
    std::vector<std::pair<std::string, element>> m_asked;
};

inline element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}
inline element object(const string_map &m)
{
    element e;
    // Made an object before the loop, so an empty map still gives an object and not a default
    // element.
    e.make_object();
    for (const auto &[k, v] : m)
        e[k].make_string() = v;
    return e;
}
inline element paths(const std::vector<std::string> &p)
{
    element e;
    auto &a = e.make_array();
    for (const auto &s : p)
        a.push_back(text(s));
    return e;
}

// A decoded message of the plug-in.
struct message {
    long type = -1;
    std::string id;
    netbuf rest;
    long code = -1;                      // type 3
    // Empty when the message ends after its code; an offset of 0 that was sent is still a value.
    std::optional<unsigned long long> payload; // type 3
    std::string command;                 // a command message's name
};

inline message decode(const std::string &bytes)
{
    message m;
    const netbuf b = netbuf::from_string(bytes);
    try {
        // Tried first as a transfer frame: pop_frame throws on a command message, which leads to
        // the handler below.
        ft_impl::transfer_frame f = ft_impl::pop_frame(b);
        m.type = f.type;
        m.id = f.id;
        m.rest = f.rest;
        if (m.type == ft_impl::msg_ack) {
            netbuf r = f.rest;
            mirn_packet<long>::pop(r, m.code);
            if (!r.empty()) {
                unsigned long long v = 0;
                mirn_packet<unsigned long long>::pop(r, v);
                m.payload = v;
            }
        }
    } catch (...) {
        // An acknowledgement cut short throws after type 3 was stored, so the type is put back to
        // -1 before the bytes are tried as a command. If that fails too, command stays empty and
        // the message is returned all the same.
        m.type = -1;
        try {
            m.command = ft_impl::pop_command(b).name;
        } catch (...) {
        }
    }
    return m;
}

// Message builders (push order of the wire tables).
inline netbuf start_msg(const std::string &id, unsigned long long total, bool syncing = false)
{
    // The reader pops from the end, so fields are pushed in reverse of the reading order.
    // start_msg("42", 300) gives 2c 01 02 for the total, "42" 02 01 for the identifier and a
    // single 00 for type 0. The syncing flag goes in first to be read last, and is left out when
    // false.
    netbuf m;
    if (syncing)
        mirn_packet<bool>::push(m, true);
    mirn_packet<unsigned long long>::push(m, total);
    ft_impl::push_frame(m, id, ft_impl::msg_start);
    return m;
}
inline netbuf file_msg(const std::string &id, const std::string &path, bool is_file, unsigned long long size,
                       std::optional<std::pair<long, long>> times = std::nullopt)
{
    netbuf m;
    if (times) {
        mirn_packet<long>::push(m, 0L);
        mirn_packet<long>::push(m, times->first);
        mirn_packet<long>::push(m, times->second);
    }
    mirn_packet<unsigned long long>::push(m, size);
    mirn_packet<bool>::push(m, is_file);
    mirn_packet<std::string>::push(m, path);
    ft_impl::push_frame(m, id, ft_impl::msg_file);
    return m;
}
inline netbuf data_msg(const std::string &id, uint32_t crc, unsigned long long seq, const netbuf &block,
                       std::optional<std::pair<int, std::string>> zipped, bool ack)
{
    // Checksum and sequence number are written as given, not derived from the block, so a test can
    // send false ones. `zipped` is a length and a marker; an uncompressed block may carry them
    // too, with an empty marker, while nullopt leaves out both fields.
    netbuf m;
    mirn_packet<unsigned int>::push(m, crc);
    mirn_packet<unsigned long long>::push(m, seq);
    mirn_packet<netbuf>::push(m, block);
    if (zipped) {
        mirn_packet<int>::push(m, zipped->first);
        mirn_packet<std::string>::push(m, zipped->second);
    }
    mirn_packet<bool>::push(m, ack);
    ft_impl::push_frame(m, id, ft_impl::msg_data);
    return m;
}
inline netbuf ack_msg(const std::string &id, long code, std::optional<unsigned long long> payload = std::nullopt)
{
    return ft_impl::ack_message(id, code, payload);
}

// One session of the plug-in whose channel's other end is the test.
class fake_peer {
public:
    fake_peer(const std::string &node, const std::string &instance, bool client = false)
        : prog(client, node, instance)
    {
        builtin_test::start_layer();
        plugin = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(plugin_file_transfer::make_session(&prog));
        out.set_delivery([this](const std::string &) { m_cv.notify_all(); });
    }
    ~fake_peer() { close(); }

    plugin::state node() { return plugin::state(prog.state().get_state_ifc("file_transfer").raw()); }
    plugin_abi::session_plugin_ifc_v2 *v2() { return static_cast<plugin_abi::session_plugin_ifc_v2 *>(plugin.raw()); }

    void link()
    {
        // The sink obtained below is what send() needs, so messages can go in only after link()
        // and before close(), which resets it.
        v2()->start();
        v2()->set_remote_version(10);
        sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(v2()->attach_socket(&out));
        sink->opened();
    }
    void send(netbuf m) { sink->received(m.get_ptr()); }
    void command(const std::string &name) { send(ft_impl::command_message(name)); }

    std::vector<message> sent()
    {
        std::vector<message> out_msgs;
        for (const auto &b : out.sent())
            out_msgs.push_back(decode(b));
        return out_msgs;
    }
    // The first message after `from` that the predicate takes.
    template <class P>
    std::optional<message> wait(P pred, size_t from = 0, int ms = 10000)
    {
        std::optional<message> found;
        // Each poll decodes the list again and scans it from `from`, so a message that has already
        // come matches at once. When time runs out the result stays empty.
        builtin_test::eventually(
            [&] {
                const auto all = sent();
                for (size_t i = from; i < all.size(); ++i)
                    if (pred(all[i])) {
                        found = all[i];
                        return true;
                    }
                return false;
            },
            std::chrono::milliseconds(ms));
        return found;
    }
    // Waits until the identifier has `n` acknowledgements of the code; the
    // count of messages then.
    size_t wait_acks(const std::string &id, long code, size_t n)
    {
        // 0 means that time ran out, since a match gives at least 1. With one command, two
        // matching acknowledgements and n = 2 the result is 3; passed to wait() as `from`, it
        // skips all three.
        size_t at = 0;
        builtin_test::eventually([&] {
            const auto all = sent();
            size_t seen = 0;
            for (size_t i = 0; i < all.size(); ++i)
                if (all[i].type == 3 && all[i].id == id && all[i].code == code && ++seen == n) {
                    at = i + 1;
                    return true;
                }
            return false;
        });
        return at;
    }
    // Searches from the first message, so an acknowledgement that came before the call counts too.
    // Where an older one could match, take a position from wait_acks() and pass it to wait().
    std::optional<message> wait_ack(const std::string &id, std::optional<long> code = std::nullopt, int ms = 10000)
    {
        return wait([&](const message &m) { return m.type == 3 && m.id == id && (!code || m.code == *code); }, 0, ms);
    }
    // The code that ended the identifier's transfer, -1 when none came.
    long ending_code(const std::string &id, int ms = 10000)
    {
        // Codes that leave a transfer running are passed over, such as the 0 that answers a start
        // or the 21 that asks for an MD5.
        auto m = wait([&](const message &x) { return x.type == 3 && x.id == id && !ft_impl::keeps_running(x.code); },
                      0, ms);
        return m ? m->code : -1;
    }

    void close()
    {
        // The destructor calls close() again after a test has done so itself; the second call must
        // find nothing to do.
        if (m_closed)
            return;
        m_closed = true;
        // The channel closes before the sink is told and the session shut, and the references go
        // last. The final wait reads a counter that is not tied to this peer, so another live
        // peer's transfers hold it up as well.
        out.close();
        if (sink)
            sink->closed();
        sink.reset();
        if (plugin)
            v2()->close();
        plugin.reset();
        // A transfer's queued task may still hold the channel or ask the
        // program; both are members, so they must outlive every such task.
        builtin_test::eventually([&] { return ft::transfer_impl_cntr.load() == 0 && out.refs() <= 0; });
    }

    // Declared before plugin and sink, as is out, and so destroyed after them: the session was
    // handed the addresses of both.
    builtin_test::program prog;
    builtin_test::joined_transport out;
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin;
    mirn_abi::refc_obj<plugin_abi::socket_sink> sink;

private:
    std::condition_variable m_cv;
    bool m_closed = false;
};

inline std::string unique_node(const std::string &base)
{
    // One counter for the process keeps names apart when a test makes several peers.
    // current_test_info() is null outside a running test, so call this from a test body or SetUp.
    static std::atomic<int> n{0};
    return base + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(++n);
}

// The names below a folder (recursive, relative), sorted.
inline std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> out;
    std::error_code ec;
    // Errors end the walk instead of throwing, so a missing root gives an empty list. A link to a
    // directory is listed but not entered, which is the iterator's default.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace ft_test
