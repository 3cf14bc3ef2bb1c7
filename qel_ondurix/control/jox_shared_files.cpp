#include "jox_shared_files.h"

#include "jox_control_internal.h"
#include "jox_control_rpc.h"
#include "jox_file_transfer.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/url.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>

#include <atomic>
#include <map>
#include <vector>

namespace qel_jox {

// Declared on; the product table lists both rows too.
flag::item flag_web_file_upload("2017-05-18 web file upload", true);
flag::item flag_file_link_refactor("2018-08-12 refactor file link code", true);

const char *const jox_base64_encoding = "ABCDEFGHIJKLMNOPQRSTUVWXYZ8BC9EFGH3JKL4NOP5RST6VWX7Z0123456789012";

namespace {

const char *const k_prefix = "Qel Ondurix\\fs_";
std::atomic<bool> g_root_written{false};

void write_root_share()
{
    // Set before the work: a second object made meanwhile must not write it again.
    if (g_root_written.exchange(true))
        return;
    const std::string key = std::string(k_prefix) + "$/";
    const auto put = [&](const char *field, const std::string &value) {
        xstd::set_config_string_ex(xstd::system, key + field, value, xstd::memory);
    };
    put("file", "");
    put("desc", "Qel Ondurix");
    put("root", mirn::dirname(jox_utils::get_path("")));
    put("enabled", "true");
    put("type", "1");
}

mirn::ini_sections load_default_configuration()
{
    mirn::ini_sections sections;
    try {
        mirn::kvs_load_file(jox_utils::get_path_install("DefaultConfiguration.ini"), sections);
    } catch (...) {
        sections.clear();
    }
    return sections;
}

std::string take(const mirn::ini_sections &sections, const char *section, const char *key)
{
    auto s = sections.find(section);
    if (s == sections.end())
        return "";
    auto k = s->second.find(key);
    return k == s->second.end() ? "" : k->second;
}

std::string build_link(const std::string &base_link, const std::string &token)
{
    if (flag_file_link_refactor.enabled()) {
        mirn::url link(base_link);
        link.path = "/users/qelondurix/files.html";
        link.params["fid"] = token;
        return link.as_string(urlencode_unreserved);
    }
    return base_link + "/users/qelondurix/files.html?fid=" + token;
}

void trim_text(std::string &text)
{
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

void fix_fname(std::string &name)
{
    if (!name.empty() && name[0] == '/')
        name.erase(0, 1);
}

bool shared_files::valid_id(const std::string &id)
{
    if (id == "$")
        return true;
    if (id.empty())
        return false;
    for (const char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

void shared_files::reset_root_share() { g_root_written = false; }

shared_files::shared_files(const std::string &id) : m_id(id)
{
    write_root_share();
    if (m_id.empty()) {
        const std::string bytes = mirn::get_challenge(6);
        m_id = xstd::encode_base64(bytes.data(), (unsigned long)bytes.size(), jox_base64_encoding).to_string();
        return;
    }
    // An id that could name another key stays an unusable share.
    if (!valid_id(m_id))
        return;
    m_type = 0;
    const std::string type = get("type");
    if (!type.empty())
        m_type = mirn::destringify<int>(type);
}

std::string shared_files::reg_path() const { return std::string(k_prefix) + m_id + "/"; }

std::string shared_files::get(const char *field) const
{
    if (!valid_id(m_id))
        return "";
    return xstd::get_config_string_ex(xstd::system, reg_path() + field);
}

void shared_files::set(const char *field, const std::string &value) const
{
    if (!valid_id(m_id))
        throw mirn::exception::function("shared_files");
    xstd::set_config_string_ex(xstd::system, reg_path() + field, value, xstd::file);
}

std::string shared_files::base() const
{
    if (m_type >= 3)
        return jox_utils::get_path("ZADI") + "/";
    std::string root = get("root");
    if (!root.empty() && root.back() != '/')
        root += "/";
    return root;
}

std::string shared_files::file() const { return get("file"); }
std::string shared_files::full_path() const { return base() + file(); }

std::string shared_files::desc() const
{
    const std::string stored = get("desc");
    if (!stored.empty())
        return stored;
    if (m_type >= 0 && m_type <= 2)
        return base();
    if (m_type == 3)
        return desc_disks();
    return "";
}

std::string shared_files::desc_disks()
{
    std::vector<std::string> disks;
    for (const std::string &disk : mirn::get_disks())
        disks.push_back(disk);
    std::string out;
    for (size_t i = 0; i < disks.size(); ++i)
        out += (i ? ", " : "") + disks[i];
    return out;
}

jox::share::access shared_files::permission() const
{
    const std::string value = get("permission");
    if (value == "drop")
        return jox::share::drop;
    if (value == "full")
        return jox::share::full;
    return jox::share::read_only;
}

jox::share::auth shared_files::authentication() const
{
    const std::string value = get("auth");
    if (value == "anon")
        return jox::share::anonymous;
    if (value == "grant")
        return jox::share::by_grant;
    return jox::share::by_password;
}

bool shared_files::check() const { return m_type >= 0 && !base().empty(); }

bool shared_files::update_info(std::string &name, std::string &request_base)
{
    if (name.size() > 1 && name.find("..") != std::string::npos)
        return false;
    fix_fname(name);
    request_base = m_type == 3 ? std::string("/") : (m_type < 0 ? std::string() : base());
    m_request_base = request_base;
    return !m_request_base.empty();
}

std::string shared_files::local_path(const std::string &name_in)
{
    if (m_type < 0 || m_request_base.empty())
        throw mirn::exception::function("local_path");
    std::string name = name_in;
    if (name.size() > 1 && name.find("..") != std::string::npos)
        return "";
    // A NUL would cut the path short of what was checked.
    if (name.find('\0') != std::string::npos)
        return "";
    fix_fname(name);
    if (m_type == 3)
        return "";
    const std::string only = file();
    if (!only.empty() && only != "*" && name != only)
        return "";
    return m_request_base + name;
}

void shared_files::set_permission(jox::share::access value) const
{
    set("permission", value == jox::share::drop ? "drop" : value == jox::share::full ? "full" : "");
}

void shared_files::set_authentication(jox::share::auth value) const
{
    set("auth", value == jox::share::anonymous ? "anon" : value == jox::share::by_grant ? "grant" : "");
}

void shared_files::write_share(int type, const std::string &path) const
{
    jox_log("write_share", "creating share id: %3%, type: %1% path: %2%", type, path, m_id);
    std::string root = path;
    std::string only;
    if (type == 0) {
        if (!mirn::file_exists(path))
            return;
        if (!mirn::is_directory(path)) {
            root = mirn::dirname(path);
            only = mirn::basename(path);
        }
    }
    set("type", std::to_string(type));
    set("root", root);
    set("file", only);
}

void shared_files::delete_share() const
{
    if (valid_id(m_id))
        xstd::delete_config_storage(xstd::system, reg_path());
}

std::string shared_files::prepare_public(bool no_create)
{
    const std::string folder = mirn::user_dir_common() + "/" + "Qel Ondurix";
    if (!no_create) {
        try {
            mirn::create_directory(folder);
        } catch (...) {
        }
    }
    return folder;
}

std::string shared_files::url_link() const
{
    if (!check())
        return "";
    const std::string base_link = take(load_default_configuration(), "QelOndurix", "link");
    if (base_link.empty())
        return "";
    return build_link(base_link, share_token(m_id));
}

bool shared_files::invitation_info(jox::string_map &out) const
{
    if (!check())
        return false;
    out["type"] = "file";
    out["fid"] = share_token(m_id);
    out["cid"] = get_quid();
    out["description"] = desc();
    const mirn::ini_sections sections = load_default_configuration();
    const std::string base_link = take(sections, "QelOndurix", "link");
    if (!base_link.empty())
        out["link"] = build_link(base_link, out["fid"]);
    std::string host, domain;
    try {
        xstd::get_hostname(host, domain);
    } catch (...) {
    }
    out["computer"] = domain + "\\" + host;
    if (flag_mail_template_customization.enabled() && out.count("link")) {
        std::string subject = take(sections, "FileInvitation", "subject");
        std::string body = take(sections, "FileInvitation", "body");
        trim_text(subject);
        trim_text(body);
        if (!subject.empty() && !body.empty()) {
            jox_log("file", "using custom file invitation");
            out["subject"] = subject;
            out["body"] = body;
            return true;
        }
    }
    return false;
}

std::string share_token(const std::string &id)
{
    return jox::encode_token_data_url({{"id", get_quid()}, {"s", id}});
}

mirn::netbuf file_shares(const std::string &stream_id)
{
    std::map<std::string, mirn::netbuf> shares;
    const auto add = [&](const shared_files &share) {
        mirn::netbuf info;
        jox::share::push_share_info(info, share.permission(), share.authentication(), share.desc());
        shares[share_token(share.id())] = info;
    };
    add(shared_files("$"));
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", keys);
    for (const std::string &key : keys) {
        if (key.compare(0, 3, "fs_") != 0 || key.size() == 3)
            continue;
        const std::string id = key.substr(3);
        if (id == "$" || !shared_files::valid_id(id))
            continue;
        shared_files share(id);
        if (share.check() && (!stream_id.empty() || share.authentication() == jox::share::anonymous))
            add(share);
    }
    mirn::netbuf out;
    mirn_packet<std::map<std::string, mirn::netbuf>>::push(out, shares);
    return out;
}

} // namespace qel_jox
