/*
 * Keeps packets with their "handled" tokens in a double-ended queue, and can merge a whole queue
 * into one buffer with one token. Buffers and tokens are handed over by swapping, so each has one
 * owner at a time. The merged token stands for a join object that holds the single tokens until it
 * is destroyed.
 */
#include "netmt_queue.h"

#include <deque>
#include <memory>
#include <vector>

namespace mirn {

namespace {

class c_queue : public i_netmt_queue {
public:
    // Entries hold bare content pointers; wrapping each in a netbuf lets that object's destructor
    // release it.
    ~c_queue() override
    {
        for (auto &p : m_pairs)
            if (p.content)
                netbuf drop(p.content, false);
    }

    void push(netbuf &data, netmt_packet_handled &token, bool at_back) override
    {
        entry e;
        // The size is recorded before take_content() takes the bytes out of data, and pop()
        // subtracts this same figure.
        e.size = data.size();
        if (token.object) {
            e.token = std::make_unique<netmt_packet_handled>();
            e.token->swap(token);
        }
        e.content = take_content(data);
        m_total += e.size;
        if (at_back)
            m_pairs.push_back(std::move(e));
        else
            m_pairs.push_front(std::move(e));
    }

    bool pop(netbuf &data, netmt_packet_handled &token, bool from_back) override
    {
        // On an empty queue both outputs stay as they were.
        if (m_pairs.empty())
            return false;
        entry e = std::move(from_back ? m_pairs.back() : m_pairs.front());
        if (from_back)
            m_pairs.pop_back();
        else
            m_pairs.pop_front();
        m_total -= e.size;
        netbuf taken(std::exchange(e.content, nullptr), false);
        // The swap leaves the caller's old bytes in taken, which releases them on return.
        data.swap(taken);
        if (e.token)
            token.swap(*e.token);
        else
            token.reset();
        return true;
    }

    int64_t byte_count() override { return m_total; }
    // Counts packets, not bytes: a queued empty packet gives true while byte_count() is 0.
    bool not_empty() override { return !m_pairs.empty(); }

private:
    struct entry {
        void *content = nullptr;
        int64_t size = 0;
        std::unique_ptr<netmt_packet_handled> token;
    };
    std::deque<entry> m_pairs;
    int64_t m_total = 0;
};

class c_join : public i_netmt_join_packet_handled {
public:
    // Resets the tokens in the order they were added, once the last reference to the join is gone.
    ~c_join() override
    {
        for (auto &t : m_tokens)
            t.reset();
    }

    void add(netmt_packet_handled &token) override
    {
        if (!token.object)
            return;
        auto t = std::make_unique<netmt_packet_handled>();
        // Leaves the caller's token empty, so join_queue() can reuse one variable for each packet.
        t->swap(token);
        m_tokens.push_back(std::move(t));
    }

private:
    std::vector<std::unique_ptr<netmt_packet_handled>> m_tokens;
};

} // namespace

refc_obj<i_netmt_queue> i_netmt_queue::create()
{
    return refc_obj<i_netmt_queue>(new c_queue);
}

refc_obj<i_netmt_join_packet_handled> i_netmt_join_packet_handled::create()
{
    return refc_obj<i_netmt_join_packet_handled>(new c_join);
}

void join_queue(i_netmt_queue &queue, netbuf &data, netmt_packet_handled &token)
{
    refc_obj<i_netmt_join_packet_handled> join = i_netmt_join_packet_handled::create();
    netbuf part;
    netmt_packet_handled part_token;
    // Pops from the front to keep the order, appending to whatever data already holds: packets of
    // 10, 20 and 30 bytes add 60 and leave the queue empty.
    while (queue.pop(part, part_token, false)) {
        data.append_move(part);
        join->add(part_token);
    }
    token = make_packet_handled(join);
}

} // namespace mirn
