#pragma once
// qel_jox::shared_files: the view of one file share record of the system
// store ("Qel Ondurix\fs_<id>/"): its base folder, the one file it may be
// limited to, its description, permission and authentication, and the
// mapping of a client's name to a local path. Every accessor reads the
// store again, so a change of the settings window is seen by the next
// request. Also here: the share token, the share list of the control
// connection, the web link and the e-mail invitation.
//
// Guarantees:
// - Only "$" and ids of letters, digits, "_" and "-" name a share
//   (valid_id); any other id is an unusable share, so a peer's id never
//   becomes some other store key.
// - The built-in share "$" is written into the memory overlay of the store
//   by the first object of each process, never to disk.
// - local_path refuses names holding ".." or a NUL; it is text only: the
//   file commands open every path beneath the request base without
//   following links (see jox_file_ops.h).
// - No lock: each accessor is one store read or write; objects are
//   short-lived values of one thread.
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/core/netbuf.h>

#include <string>

namespace qel_jox {

// The id alphabet: 64 digits in value order (ids need no pad).
extern const char *const jox_base64_encoding;

// Removes one leading "/".
void fix_fname(std::string &name);

class shared_files : public mirn::rpcfile_reparse {
public:
    explicit shared_files(const std::string &id);

    const std::string &id() const { return m_id; }
    int share_type() const { return m_type; }
    std::string reg_path() const;
    std::string base() const;
    std::string file() const;
    std::string full_path() const;
    std::string desc() const;
    static std::string desc_disks();
    jox::share::access permission() const;
    jox::share::auth authentication() const;
    bool check() const;
    // The base folder of this request: "/" for the disks share, else
    // base(). False (name refused, or no base) when it cannot serve.
    bool update_info(std::string &name, std::string &request_base);
    const std::string &request_base() const { return m_request_base; }
    std::string local_path(const std::string &name) override;

    void set_permission(jox::share::access value) const;
    void set_authentication(jox::share::auth value) const;
    void write_share(int type, const std::string &path) const;
    void delete_share() const;
    static std::string prepare_public(bool no_create);

    std::string url_link() const;
    bool invitation_info(jox::string_map &out) const;

    // "$" or [A-Za-z0-9_-]+.
    static bool valid_id(const std::string &id);
    // Forgets that this process wrote the root share (tests).
    static void reset_root_share();

private:
    std::string get(const char *field) const;
    void set(const char *field, const std::string &value) const;

    std::string m_id;
    int m_type = -2;
    std::string m_request_base;
};

// The share token: {"id": computer uid, "s": share id}, URL-safe.
std::string share_token(const std::string &id);
// token -> packed share information of "$" and the usable shares; without
// a stream id only the anonymous ones. Packed as a string-to-buffer map.
mirn::netbuf file_shares(const std::string &stream_id);

} // namespace qel_jox
