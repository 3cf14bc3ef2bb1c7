#include "recorder.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/timebase.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <tuple>

namespace qel_recording {

namespace {

std::atomic<uint64_t> g_pre_buffer{5242880};
std::atomic<uint64_t> g_posted_cap{uint64_t(64) << 20};
// Channel ids rise across every recorder of the process, within the 16
// bits by which a data record names its channel: 1 to 65535, then round
// again (a reader takes the channel last announced under an id).
std::atomic<uint32_t> g_channel_counter{0};
uint32_t next_channel_id() { return g_channel_counter.fetch_add(1) % 65535 + 1; }
std::atomic<int32_t> g_live{0};

// The writer thread all recorders share; each recorder keeps its own order.
mirn::executor writer_pool()
{
    static mirn::thread_pool *pool = new mirn::thread_pool(1, 2000);
    return pool->as_executor();
}

void put_u16(std::string &out, uint16_t v)
{
    out += char(v & 0xff);
    out += char(v >> 8);
}
void put_u32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xff);
}
void put_name(std::string &out, const std::string &name)
{
    std::string field(33, '\0');
    std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 32));
    out += field;
}

std::string channel_record(uint32_t id, const std::string &source, const std::string &module,
                           const std::string &stream)
{
    std::string r;
    r += 'C';
    r.append(3, '\0');
    put_u32(r, id);
    put_name(r, source);
    put_name(r, module);
    put_name(r, stream);
    r += '\0';
    return r;
}

std::string data_head(uint16_t id, int32_t time, uint32_t length)
{
    std::string r;
    r += 'D';
    r += '\0';
    put_u16(r, id);
    put_u32(r, uint32_t(time));
    put_u32(r, length);
    return r;
}

class rec_impl final : public recorder_i {
public:
    rec_impl() : m_queue(writer_pool()), m_limit(g_pre_buffer.load()), m_posted_cap(g_posted_cap.load()) { ++g_live; }
    ~rec_impl() override { --g_live; }

    void add_packet(const mirn::netbuf &packet) override
    {
        mirn::netbuf copy(packet);
        mirn_packet<uint32_t>::push(copy, uint32_t(mirn::relative_time()));
        const uint64_t size = uint64_t(copy.size());
        // Bounded while the writer is behind: the newest packet drops.
        if (m_posted.fetch_add(size) + size > m_posted_cap) {
            m_posted.fetch_sub(size);
            m_last_cut = mirn::relative_time();
            return;
        }
        post([copy, size](rec_impl &r) {
            r.m_posted.fetch_sub(size);
            r.m_packets.push_back(copy);
            r.m_queued += size;
            if (r.m_file) {
                r.flush();
                return;
            }
            while (r.m_queued > r.m_limit && !r.m_packets.empty()) {
                r.m_queued -= uint64_t(r.m_packets.front().size());
                r.m_packets.pop_front();
                r.m_last_cut = mirn::relative_time();
            }
        });
    }

    void start_file(std::unique_ptr<rec_file> file, const string_map &variables, bool reset) override
    {
        auto held = std::make_shared<std::unique_ptr<rec_file>>(std::move(file));
        post([held, variables, reset](rec_impl &r) {
            r.m_file.reset();
            if (reset) {
                r.m_packets.clear();
                r.m_queued = 0;
                r.m_last_cut = mirn::relative_time();
            }
            string_map v = variables;
            v["MAJOR_VERSION"] = "1";
            v["MINOR_VERSION"] = "1";
            v["MODULE"] = "QelLight";
            r.m_file = std::move(*held);
            if (!r.m_file)
                return;
            try {
                r.m_file->write("QEL_SR" + header_text(v) + std::string(1, '\0'));
            } catch (const std::exception &) {
                return;
            }
            r.flush();
        });
    }

    void resume_file(std::unique_ptr<rec_file> file, int64_t time_base) override
    {
        auto held = std::make_shared<std::unique_ptr<rec_file>>(std::move(file));
        post([held, time_base](rec_impl &r) {
            r.m_file.reset();
            r.m_time_base = uint32_t(time_base);
            r.m_packets.clear();
            r.m_queued = 0;
            r.m_last_cut = mirn::relative_time();
            r.m_file = std::move(*held);
            // Channels are announced again in the appended part.
            r.m_channels.clear();
            r.m_channel_of_id.clear();
        });
    }

    void close_file() override
    {
        post([](rec_impl &r) { r.m_file.reset(); });
    }

    int64_t last_cut_time() override
    {
        mirn::fut<int64_t> answer;
        post([answer](rec_impl &r) { answer.set(r.m_last_cut.load()); });
        return answer.sync(-1, false);
    }

    uint32_t time_base() override { return m_time_base.load(); }

private:
    template <class F>
    void post(F f)
    {
        mirn::refc_obj<rec_impl> self(this);
        m_queue.post([self, f]() mutable { f(*self.get()); });
    }

    void flush()
    {
        while (!m_packets.empty()) {
            mirn::netbuf p = m_packets.front();
            m_packets.pop_front();
            m_queued -= uint64_t(p.size());
            uint32_t time = 0;
            std::string module, source, stream;
            try {
                mirn_packet<uint32_t>::pop(p, time);
                mirn_packet<std::string>::pop(p, module);
                mirn_packet<std::string>::pop(p, source);
                mirn_packet<std::string>::pop(p, stream);
            } catch (const std::exception &) {
                continue;
            }
            // A packet without its names stalls the flush until the next one.
            if (module.empty() || source.empty() || stream.empty())
                return;
            try {
                const auto key = std::make_tuple(source, module, stream);
                auto it = m_channels.find(key);
                if (it == m_channels.end()) {
                    const uint32_t id = next_channel_id();
                    m_file->write(channel_record(id, source, module, stream));
                    if (m_time_base.load() == 0)
                        m_time_base = time;
                    // A channel that held this id before is announced
                    // again when it next sends: a reader now takes the id
                    // for this one.
                    auto [holder, fresh] = m_channel_of_id.try_emplace(id, key);
                    if (!fresh) {
                        m_channels.erase(holder->second);
                        holder->second = key;
                    }
                    it = m_channels.emplace(key, id).first;
                }
                const std::string payload = p.to_string();
                m_file->write(data_head(uint16_t(it->second), int32_t(time - m_time_base.load()),
                                        uint32_t(payload.size())) +
                              payload);
            } catch (const std::exception &) {
                // That packet is lost; the rest go on.
            }
        }
    }

    mirn::queued_executor m_queue;
    const uint64_t m_limit;
    const uint64_t m_posted_cap;
    std::atomic<uint64_t> m_posted{0};
    std::deque<mirn::netbuf> m_packets;
    uint64_t m_queued = 0;
    std::unique_ptr<rec_file> m_file;
    std::map<std::tuple<std::string, std::string, std::string>, uint32_t> m_channels;
    std::map<uint32_t, std::tuple<std::string, std::string, std::string>> m_channel_of_id;
    std::atomic<uint32_t> m_time_base{0};
    std::atomic<int64_t> m_last_cut{0};
};

} // namespace

std::string header_text(const string_map &variables)
{
    auto clean = [](std::string s) {
        for (char &c : s)
            if (c == '\n' || c == '\0')
                c = ' ';
        return s;
    };
    std::string out;
    for (const auto &[name, value] : variables)
        out += clean(name) + "=" + clean(value) + "\n";
    return out;
}

int32_t live_recorders() { return g_live.load(); }

mirn::refc_obj<recorder_i> get_recorder()
{
    return mirn::refc_obj<recorder_i>(new rec_impl);
}

void set_limits(uint64_t pre_buffer, uint64_t posted)
{
    g_pre_buffer = pre_buffer;
    g_posted_cap = posted;
}

} // namespace qel_recording
