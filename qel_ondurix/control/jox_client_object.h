#pragma once
// qel_jox::control_rpc::connection_object: the service's object for one
// remote client (one relay peer id) of one grid: what the client told about
// itself, the challenge it was sent, how it got in, its consent state and
// connect options, and the files it has in transfer.
//
// Guarantees:
// - The challenge "chmd5" is 16 bytes from getrandom, made once per object.
// - `road` records how the client got in. Only a password road (global,
//   per-connection, one-time) makes password_authenticated() true: that is
//   what an "rpc2" "auth" and the file and action modules accept. Consent
//   and native entry let the client on only for the session start
//   ("connect_continue", "code"); consent counts only after the console
//   user agreed (control_rpc::send_get_code clears `consent_pending`).
// - A "code" is taken only after this client was asked for it
//   (`code_asked`, set by control_rpc::send_get_code and cleared by each
//   "connect" and by the code it lets through): while the local user's
//   question is open, after a rejection and after a time-out, a code
//   starts nothing.
// - Fail closed: a consent wait or option that cannot be read, or a native
//   check that throws, offers no such road.
// - Peer texts kept here (the consent text, the notify message) are cut at a
//   UTF-8 character boundary to at most 140 bytes and otherwise unchanged.
// - The fields are read and written without a lock by the dispatch thread
//   of its control connection and by the session-start calls, except
//   `code_asked`, which the Qt side sets while the client may be sending;
//   the registry holding the object is guarded by the global lock
//   (control_rpc).
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_rpc_file_item.h>
#include <qel_ondurix/control/jox_on_demand.h>

#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace qel_jox {


// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence (bytes that are no valid lead count as one
// character each).
std::string utf8_prefix(const std::string &text, size_t max_bytes);

// Appends an empty list of string maps and "connect_info".
void add_connect_info_reply(mirn::netbuf &reply);

class control_rpc::connection_object : public mirn::refc_obj_class {
public:
    // How the client got in.
    enum class auth_road { none, global_password, connection_password, one_time_password, consent, native };

    struct connect_options {
        string_set options;
        std::string session;
        bool received = false;
        bool continued = false;
        void clear()
        {
            options.clear();
            session.clear();
            received = false;
            continued = false;
        }
    };

    // Offers the consent road (interactive, "user_consent" for the client or
    // globally, no consent wait younger than 600 s) and the native road
    // (interactive, flag "2017-12-11 enable native authentication",
    // is_native_auth_allowed for the co_id). `expires` is now + 1000 ms.
    connection_object(const connection_def &def, const std::string &peer, const string_map &info, bool interactive);
    ~connection_object() override;

    // 1 authenticated, 0 refused without retry, -1 may answer again. With
    // password_only the consent and native roads are not tried, and only an
    // earlier password road counts as already authenticated.
    int is_authenticated(string_map &fields, bool password_only = false);
    // The access filters (IP, MAC, user); true once they passed.
    bool is_allowed(string_map &fields);

    // At most one e-mail notification per object: kinds "failed_desktop",
    // "desktop_sharing", "file_download", "conf_change". Never throws.
    void send_notification(control_rpc &rpc, const string_map &mail, const std::string &kind);

    // True only after a password road (see the class comment).
    bool password_authenticated() const
    {
        return authenticated && (road == auth_road::global_password || road == auth_road::connection_password ||
                                 road == auth_road::one_time_password);
    }
    std::string co_id() const;

    mirn::refc_obj<on_demand_rpc::latch> latch;
    connection_def def;
    // Lower-case hex MD5 of grid id + peer id.
    std::string key;
    std::map<std::string, mirn::refc_obj<rpc_file_item>> files;
    std::string peer;
    string_map challenge;
    string_map info;
    connect_options options;
    int64_t expires = 0;
    bool authenticated = false;
    auth_road road = auth_road::none;
    bool consent_pending = false;
    std::atomic<bool> code_asked{false};
    bool allowed = false;
    int32_t attempts = 0;
    bool native_auth = false;
    bool notification_sent = false;
    std::string protocol;
    std::string scope;
    bool interactive = false;
};

} // namespace qel_jox
