#pragma once
// One transfer of files and folders, on either side of the channel.
//
// Guarantees: every step (the first step, each received message, the
// sending loop, the option callbacks) runs on the transfer's own executor,
// one at a time and in posting order, so the fields need no lock except the
// two rate meters, which the delivery thread and the "bps" callback also
// touch (guarded by the transfer's lock). received() only copies and posts.
// A transfer ends once (the end step); after it no message it still finds
// queued touches a file or reaches the peer. Each queued step holds a
// counted reference to the transfer.
//
// Receiving side: every file and folder the peer names is checked
// (ft_impl::checked_relative_path) and made below the destination without
// following links; part files are this user's alone (0600) until they are
// complete.
#include "ft_session.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ft {

extern std::atomic<int32_t> transfer_impl_cntr;   // "transfer_impl_count"
extern std::atomic<int32_t> transfer_dialog_cntr; // "transfer_dialog_count", never changed

class transfer_impl : public mirn::refc_obj_class {
public:
    virtual std::string key() const = 0;
    virtual void nop() {}
    virtual void received(long type, mirn::netbuf message) = 0;
    virtual std::string current_path() const = 0;
    // The channel is gone: end (cancelled, nothing sent) and drop the
    // option callbacks.
    virtual void shutdown() = 0;
};

// Test seam: how the bandwidth limit pauses the executor (milliseconds).
using sleep_function = void (*)(int64_t ms);
void set_sleep_function(sleep_function f); // null: the real sleep

} // namespace ft

namespace ft_impl {

class transfer_impl_state;

class transfer_impl final : public ft::transfer_impl {
public:
    static std::atomic<int> staticID; // the next local number is staticID + 1

    transfer_impl(const mirn::refc_obj<ft::transfer_session> &session, int local_number);
    ~transfer_impl() override;

    std::string key() const override;
    void received(long type, mirn::netbuf message) override;
    std::string current_path() const override;
    void shutdown() override;

    void init(bool sending, bool syncing, const std::string &identifier);
    void AddFile(const std::string &path);
    void initialize_receive();
    // Receiving side, from the transfer start message.
    void set_estimated_total(uint64_t total);

    uint64_t estimated_total() const;
    size_t item_count() const;
    int local_number() const;

    // The working state (the .cpp's); owned.
    transfer_impl_state *const m;
};

} // namespace ft_impl
