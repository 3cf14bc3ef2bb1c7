/*
 * A request is built by chaining pushes on file_args and closing it with head(), and the fixture
 * hands it to qel_jox::file_packet along with its own connection state and a client. run() returns
 * the reply and lets failures through, while refusal() turns them into strings that a table can
 * compare. SetUp() clears share and cache state that outlives a single test, so it has to run
 * before a share is made. Shares live in folders under `shares`, with their permission and auth
 * words written straight to the store.
 */
#pragma once
// Pieces the file-share tests share: a store and installation tree per
// test, shares on temporary folders, a client object that records its
// notifications, and request packets built as a remote client sends them.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_file_transfer.h>
#include <qel_ondurix/control/jox_shared_files.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ondurix_test {

// Switches a flag by its description for this process, or back to its
// default (on = -1).
inline void set_flag(const char *description, int on)
{
    flag::item_api *f = mirn_flag_init_system()->find(description);
    // A failed ASSERT returns from this helper only; the calling test carries on with the flag
    // unchanged.
    ASSERT_NE(f, nullptr) << description;
    // The three inputs map to set(true, false) for -1, set(false, false) for 0 and set(false,
    // true) for 1.
    f->set(on < 0, on > 0);
}
inline const char *const k_upload_flag = "2017-05-18 web file upload";
inline const char *const k_link_flag = "2018-08-12 refactor file link code";
inline const char *const k_invitation_flag = "2018-08-12 add customization for mail template for file access invitation";

// Plain fields stand behind the overrides, so a test copies a client and changes one field to get
// a variant of the same person.
struct fake_file_client : qel_jox::file_client {
    qel_jox::string_map opts;
    bool by_password = false;
    std::string auth_scope;
    bool was_notified = false;
    std::string id = "c0ffee";
    qel_jox::upload_items items;
    std::vector<qel_jox::string_map> notifications;

    const qel_jox::string_map &options() const override { return opts; }
    bool password_authenticated() const override { return by_password; }
    std::string scope() const override { return auth_scope; }
    bool notified() const override { return was_notified; }
    void send_notification(const qel_jox::string_map &data, const std::string &kind) override
    {
        // Repeats are dropped here, so `notifications` holds at most one entry until a test clears
        // was_notified.
        if (was_notified)
            return;
        was_notified = true;
        qel_jox::string_map copy = data;
        // Set after the copy, so `kind` replaces an entry of that name in `data`.
        copy["kind"] = kind;
        notifications.push_back(copy);
    }
    std::string object_id() const override { return id; }
    qel_jox::upload_items &uploads() override { return items; }
};

// Request fields in the order the client pushes them: the head last.
struct file_args {
    mirn::netbuf packet;
    file_args &u64(uint64_t v)
    {
        mirn_packet<uint64_t>::push(packet, v);
        return *this;
    }
    file_args &flag(bool v)
    {
        mirn_packet<bool>::push(packet, v);
        return *this;
    }
    file_args &text(const std::string &v)
    {
        mirn_packet<std::string>::push(packet, v);
        return *this;
    }
    file_args &data(const std::string &v)
    {
        mirn_packet<mirn::netbuf>::push(packet, mirn::netbuf::from_string(v));
        return *this;
    }
    file_args &map(const qel_jox::string_map &v)
    {
        mirn_packet<qel_jox::string_map>::push(packet, v);
        return *this;
    }
    file_args &names(const std::vector<std::string> &v)
    {
        mirn_packet<std::vector<std::string>>::push(packet, v);
        return *this;
    }
    file_args &i32(int32_t v)
    {
        mirn_packet<int32_t>::push(packet, v);
        return *this;
    }
    mirn::netbuf head(const std::string &share, const std::string &command, const std::string &name)
    {
        // The pushes go to `out`, with the share last, after the command and the name.
        mirn::netbuf out = packet;
        mirn_packet<std::string>::push(out, name);
        mirn_packet<std::string>::push(out, command);
        mirn_packet<std::string>::push(out, share);
        return out;
    }
};

class file_share_test : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        qel_jox::shared_files::reset_root_share();
        qel_jox::reset_file_caches();
        con.definition = stored_def("gridA");
        con.own_id = "0wn";
        con.server_protocols = "1-30";
        client.opts = {{"username", "anna"}, {"address", "10.0.0.9"}, {"co_id", "op1"}};
        shares = root + "/shares";
        std::filesystem::create_directories(shares);
    }
    void TearDown() override
    {
        // Upload items are released before the base fixture is torn down, because an item that is
        // still incomplete deletes its file when it goes.
        con.own_uploads.clear();
        client.items.clear();
        qel_jox::reset_file_caches();
        control_conn_test::TearDown();
    }

    // A share of `folder` with the given store words.
    std::string make_share(const std::string &id, const std::string &folder, const char *permission,
                           const char *auth)
    {
        // The folder must exist before write_share(), which records nothing for a path that is not
        // there.
        std::filesystem::create_directories(folder);
        qel_jox::shared_files share(id);
        share.write_share(0, folder);
        xstd::set_config_string_ex(xstd::system, share.reg_path() + "permission", permission, xstd::file);
        xstd::set_config_string_ex(xstd::system, share.reg_path() + "auth", auth, xstd::file);
        return folder;
    }

    qel_jox::file_reply run(mirn::netbuf packet, qel_jox::file_client *who)
    {
        // Two different clients send the same stream name, so a test that tells them apart relies
        // on the client object. Without a client the name is empty.
        return qel_jox::file_packet(con, who, packet, who ? "stream1" : "");
    }
public:
    // The refusal's message, or "" when the request went through.
    std::string refusal(mirn::netbuf packet, qel_jox::file_client *who)
    {
        try {
            run(packet, who);
        } catch (const qel_jox::file_failure &f) {
            // An authentication failure shows its method, as in "auth:grant"; other refusals show
            // their message.
            return f.auth_failure ? "auth:" + f.method : f.message;
        } catch (const mirn::exception &e) {
            return "exception:" + e.description();
        }
        return "";
    }

protected:
    qel_jox::file_connection con;
    fake_file_client client;
    std::string shares;
};

} // namespace ondurix_test
