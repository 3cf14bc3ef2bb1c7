#pragma once
// Packet queues with completion tokens, and a join that releases many tokens
// as one.
//
// Neither has a lock: each is used by one owner at a time (for instance on
// the connection's own thread).
#include "netmt_transport.h"

#include <cstdint>

namespace mirn {

// A double-ended queue of (buffer, token) pairs with a running byte total.
// Destroying it releases every queued buffer and token.
class i_netmt_queue : public refc_obj_class {
public:
    // Adds a pair at the back (at_back) or the front, taking the buffer's
    // bytes (left empty) and the token (left empty). An empty buffer adds a
    // pair but nothing to the total.
    virtual void push(netbuf &data, netmt_packet_handled &token, bool at_back) = 0;
    // False, arguments untouched, when empty. Else removes the last
    // (from_back) or first pair into the arguments (the token argument is
    // reset when the pair had none).
    virtual bool pop(netbuf &data, netmt_packet_handled &token, bool from_back) = 0;
    virtual int64_t byte_count() = 0;
    virtual bool not_empty() = 0;

    static refc_obj<i_netmt_queue> create();
};

// Collects tokens; destroying it releases them in the order they were added.
class i_netmt_join_packet_handled : public refc_obj_class {
public:
    // Moves a non-empty token in (the caller's becomes empty); an empty token
    // is ignored.
    virtual void add(netmt_packet_handled &token) = 0;

    static refc_obj<i_netmt_join_packet_handled> create();
};

// Pops every pair off the front of the queue into one buffer (appended) and
// one token that stands for all the popped tokens together.
void join_queue(i_netmt_queue &queue, netbuf &data, netmt_packet_handled &token);

} // namespace mirn
