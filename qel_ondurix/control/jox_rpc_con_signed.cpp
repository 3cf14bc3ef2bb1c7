// Signed multi-part program packages: the cache query of a program request
// and the reading of the package the server streams back.
#include "jox_rpc_con.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace jox {

using mirn::netbuf;

namespace {

const mirn::errlog g_unpack_log("jox::control_rpc::unpack_signed");

const char part_prefix[] = "file_cache_";

// The non-root cache lives among whatever else the working directory holds
// (the temporary directory): a folder of this user alone, never a link.
void own_folder(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw mirn::exception::function("cacheDir");
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw mirn::exception::function("cacheDir");
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        throw mirn::exception::function("cacheDir");
}

// The folder is shared with the verified action packages: only the part
// files go.
void drop_part_files(const std::string &dir)
{
    try {
        mirn::read_dir list(dir);
        for (std::string name = list.next(); !name.empty(); name = list.next()) {
            if (name.compare(0, sizeof(part_prefix) - 1, part_prefix) != 0)
                continue;
            try {
                mirn::delete_file(dir + "/" + name);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

} // namespace

std::string control_rpc::cacheDir()
{
    if (::geteuid() == 0) {
        // Made on first use (0700: only the service reads its parts); an
        // existing folder is left as it is.
        const std::string dir = jox_utils::get_path_install("cache");
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }
    const std::string dir = mirn::get_current_dir() + "/part_cache";
    own_folder(dir);
    return dir;
}

void control_rpc::ico_programs_start(const std::string &name, int64_t ch, const std::string &client,
                                     const string_map &options, bool signed_format)
{
    string_map query = options;
    if (signed_format) {
        const std::string dir = cacheDir();
        mirn::construct_signed_parts::prepare_cache(dir, 50);
        // The answer comes in the signed form whether or not the list of
        // cached parts could be made; a failure of either step only drops
        // that list.
        try {
            mirn::construct_signed_parts::set_signed_format_query(query);
            std::set<std::string> digests;
            mirn::construct_signed_parts::get_my_md5(dir, digests);
            std::string packed;
            mirn_packet<std::set<std::string>>::push(packed, digests);
            query["my_md5"] = packed;
        } catch (...) {
            query.erase("my_md5");
        }
    }
    mirn::netbuf p;
    mirn_packet<std::string>::push(p, client);
    mirn_packet<std::string>::push(p, name);
    mirn_packet<string_map>::push(p, query);
    mirn_packet<long long>::push(p, static_cast<long long>(ch));
    mirn_packet<std::string>::push(p, std::string("programs_start_2"));
    send(p, true);
}

netbuf control_rpc::unpack_signed(const netbuf &package)
{
    netbuf rest = package;
    netbuf extension;
    mirn::construct_signed_parts parts;
    mirn_packet<netbuf>::pop(rest, extension);
    int type = 0;
    if (!extension.empty()) {
        netbuf reserved;
        mirn_packet<netbuf>::pop(extension, reserved);
        mirn_packet<int>::pop(extension, type);
    }
    mirn_packet<std::string>::pop(rest, parts.signature);
    unsigned long long count = 0;
    mirn_packet<unsigned long long>::pop(rest, count);
    // Every part takes several bytes: a count beyond the bytes left is a lie.
    if (count > static_cast<unsigned long long>(rest.size()))
        mirn::packet_throw_parse();
    parts.chunks.reserve(static_cast<size_t>(count));
    for (unsigned long long i = 0; i < count; ++i) {
        mirn::construct_signed_parts::chunk c;
        bool inline_part = false;
        mirn_packet<bool>::pop(rest, inline_part);
        if (inline_part)
            mirn_packet<netbuf>::pop(rest, c.data);
        else
            mirn_packet<std::string>::pop(rest, c.md5);
        netbuf reserved;
        mirn_packet<netbuf>::pop(rest, reserved);
        mirn_packet<bool>::pop(rest, c.no_cache);
        parts.chunks.push_back(std::move(c));
    }
    // Only a SHA-512 package ties the program to what the server signed;
    // anything else would be assembled unchecked.
    if (type != mirn::construct_signed_parts::signature_sha512) {
        g_unpack_log.log(0, "unsupported signature type " + std::to_string(type));
        return netbuf();
    }
    parts.signature_type = mirn::construct_signed_parts::signature_sha512;
    netbuf out;
    std::string dir;
    try {
        dir = cacheDir();
    } catch (...) {
        g_unpack_log.log(0, "error");
        return netbuf();
    }
    switch (parts.save(dir, out)) {
    case mirn::construct_signed_parts::ok:
        return out;
    case mirn::construct_signed_parts::corrupt_cache:
        g_unpack_log.log(0, "deleting cache");
        drop_part_files(dir);
        return netbuf();
    case mirn::construct_signed_parts::bad_signature:
        g_unpack_log.log(0, "signature error");
        return netbuf();
    default:
        g_unpack_log.log(0, "error");
        return netbuf();
    }
}

} // namespace jox
