#include "rqueue.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/timebase.h>

uint64_t mirn_rqueue_report_state_size_limit = 65536;
int64_t mirn_rqueue_report_state_time_limit = 5000;

namespace mirn {

int64_t default_rqueue_api_t::relative_time() { return mirn::relative_time(); }
void default_rqueue_api_t::drop_dead() { mirn::drop_dead(); }
default_rqueue_api_t default_rqueue_api;

bool rqueue::g_log = true;

rqueue::rqueue(bool extended, rqueue_api *api)
    : m_api(api), m_extended(extended), m_last_report_time(api->relative_time())
{}

rqueue::~rqueue() = default;

void rqueue::set_limits(uint64_t max_data_frame, uint64_t outgoing_cap)
{
    // Frames are cut as netbuf ranges, whose counts are 32-bit.
    m_max_data_frame = max_data_frame < 0x7fffff00u ? max_data_frame : 0x7fffff00u;
    m_outgoing_cap = outgoing_cap;
}

void rqueue::push_by_user(netbuf &packet, netmt_packet_handled &token)
{
    const uint64_t size = uint64_t(packet.size());
    uint64_t header = 1;
    for (uint64_t v = (size + 1) >> 7; v; v >>= 7)
        ++header;
    if (m_outgoing_bytes + size + header > m_outgoing_cap)
        throw exception::function("push_by_user");
    entry e;
    e.bytes.swap(packet);
    vint_push(e.bytes, size + 1, false);
    token.move_into(e.token);
    m_outgoing_bytes += uint64_t(e.bytes.size());
    m_outgoing.emplace(++m_pushed, std::move(e));
}

bool rqueue::sending_pending() const
{
    return m_extended && (m_requests_to_send > 0 || m_answers_owed > 0 || m_notices_to_send > 0);
}

void rqueue::flush_packet(netbuf &out, bool append)
{
    int flags = 0;
    if (m_extended) {
        if (m_requests_to_send > 0) {
            flags |= 2;
            --m_requests_to_send;
        }
        if (m_answers_owed > 0) {
            flags |= 4;
            --m_answers_owed;
        }
        if (m_notices_to_send > 0) {
            flags |= 8;
            --m_notices_to_send;
        }
    }
    m_unreported_bytes = 0;
    m_report_requested = false;
    m_last_report_time = m_api->relative_time();
    netbuf frame;
    mirn_packet<unsigned long long>::push(frame, m_received_state);
    mirn_packet<int>::push(frame, flags);
    vint_push(frame, uint64_t(frame.size()), false);
    vint_push(frame, 0, false);
    if (append)
        out.append(frame);
    else
        out.swap(frame);
}

bool rqueue::pop_for_network(netbuf &out, netmt_packet_handled &token)
{
    const bool pending = sending_pending();
    auto it = m_outgoing.find(m_sent + 1);
    if (it == m_outgoing.end()) {
        if (!pending && !(m_report_requested && m_unreported_bytes != 0))
            return false;
        out.clear();
        do
            flush_packet(out, true);
        while (sending_pending());
        token.reset();
        return true;
    }
    const bool due = pending || (m_unreported_bytes != 0 &&
                                 (m_unreported_bytes > mirn_rqueue_report_state_size_limit ||
                                  m_api->relative_time() - m_last_report_time > mirn_rqueue_report_state_time_limit));
    out.clear();
    if (due) {
        do
            flush_packet(out, true);
        while (sending_pending());
    }
    out.append(it->second.bytes);
    token.reset();
    it->second.token.move_into(token);
    ++m_sent;
    return true;
}

void rqueue::control_frame(netbuf &packet)
{
    int flags = 0;
    mirn_packet<int>::pop(packet, flags);
    if (!m_extended) {
        if (flags == 0) {
            unsigned long long count = 0;
            mirn_packet<unsigned long long>::pop(packet, count);
            received_ok(count, false);
        } else if (flags == 1) {
            if (m_unreported_bytes != 0)
                m_report_requested = true;
        }
        return;
    }
    if (flags < 0 || flags > 15)
        return;
    if (flags != 1) {
        unsigned long long count = 0;
        mirn_packet<unsigned long long>::pop(packet, count);
        received_ok(count, false);
    }
    if ((flags & 1) && m_unreported_bytes != 0)
        m_report_requested = true;
    if (flags & 2) {
        ++m_answers_owed;
        ++m_received2;
    }
    if (flags & 4)
        ++m_received4;
    if (flags & 8)
        ++m_received8;
}

void rqueue::push_by_network(netbuf &data, netmt_packet_handled &token)
{
    m_input.append(data);
    for (;;) {
        unsigned long long value = 0;
        int count = 0;
        if (!vint_read_front(m_input, value, count))
            return;
        if (!m_reading_control && value == 0) {
            m_input.erase_front(count);
            m_reading_control = 1;
            continue;
        }
        const bool control = m_reading_control != 0;
        const uint64_t length = control ? value : value - 1;
        // Refused before a byte of it is kept: the link is the peer's.
        if (control ? length > max_control_frame : length > m_max_data_frame) {
            m_input.clear();
            m_reading_control = 0;
            throw exception::function("push_by_network");
        }
        if (uint64_t(m_input.size()) < uint64_t(count) + length)
            return;
        m_input.erase_front(count);
        netbuf payload(m_input, 0, int(length));
        m_input.erase_front(int(length));
        if (control) {
            m_reading_control = 0;
            control_frame(payload);
            continue;
        }
        m_unreported_bytes += length;
        entry e;
        e.bytes.swap(payload);
        e.token = token;
        m_incoming.emplace(++m_received_state, std::move(e));
    }
}

bool rqueue::pop_for_user(netbuf &out, netmt_packet_handled &token)
{
    auto it = m_incoming.begin();
    if (it == m_incoming.end())
        return false;
    out.clear();
    out.swap(it->second.bytes);
    token.reset();
    it->second.token.move_into(token);
    m_incoming.erase(it);
    return true;
}

void rqueue::received_ok(uint64_t count, bool set_sent)
{
    if (count > m_sent)
        throw exception::function("received_ok");
    if (count < m_pushed && m_outgoing.find(count + 1) == m_outgoing.end())
        throw exception::function("received_ok");
    if (set_sent)
        m_sent = count;
    while (!m_outgoing.empty() && m_outgoing.begin()->first <= count) {
        m_outgoing_bytes -= uint64_t(m_outgoing.begin()->second.bytes.size());
        m_outgoing.erase(m_outgoing.begin());
    }
}

void rqueue::reconnected(uint64_t count)
{
    if (g_log) {
        static const fmt_dbg log("Reconnect queue");
        log.fmt_verbose("new state for sent = %1%, old sent = %2%, last in buffer = %3%, received = %4%", count,
                        m_sent, m_pushed, m_received_state);
    }
    m_input.clear();
    m_reading_control = 0;
    m_unreported_bytes = 0;
    m_last_report_time = m_api->relative_time();
    m_report_requested = false;
    if (m_extended)
        m_answers_owed = m_requests_to_send = m_notices_to_send = m_received2 = m_received4 = m_received8 = 0;
    received_ok(count, true);
}

} // namespace mirn
