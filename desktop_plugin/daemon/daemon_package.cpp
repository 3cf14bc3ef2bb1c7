#include "daemon_package.h"

#include "helper_error.h"
#include "installation.h"
#include "os_fs.h"
#include "safe_id.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>

#include <dlfcn.h>

namespace daemon_impl {

const char *const installed_package_name = "kvsc_daemon.json";

namespace {

bool parse(qeljson::element &e, const mirn::netbuf &bytes)
{
    const std::string text = bytes.to_string();
    try {
        qeljson::element::parse_json(e, text.data(), text.size());
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

qeljson::element read_daemon_package(const std::string &path)
{
    const mirn::fmt_dbg log("daemon");
    log.fmt_verbose("reading package %1% ...", path);
    mirn::netbuf bytes;
    try {
        bytes = fs().file_get(path, package_size_limit);
    } catch (...) {
        DAEMON_THROW("daemon file missing or too big");
    }
    log.fmt_verbose("parsing ...");
    qeljson::element package;
    if (!parse(package, bytes))
        DAEMON_THROW("invalid daemon package");
    log.fmt_verbose("checking ...");
    const qeljson::element *files = package.c_get("files");
    if (!files || !files->array_value() || files->array_value()->empty())
        DAEMON_THROW("files are missing");
    const qeljson::element *commands = package.c_get("commands");
    if (!commands || !commands->object_value() || commands->object_value()->empty())
        DAEMON_THROW("commands are missing");
    const qeljson::element *signature = package.c_get("signature");
    if (!signature || !signature->string_value() || signature->string_value()->empty())
        DAEMON_THROW("signature is missing");
    return package;
}

std::string daemon_package_id(const qeljson::element &package)
{
    const qeljson::element *signature = package.c_get("signature");
    std::string text = signature && signature->string_value() ? *signature->string_value() : std::string();
    if (text.empty())
        DAEMON_THROW("package signature is missing");
    try {
        xstd::decode_base64(text);
    } catch (...) {
        DAEMON_THROW("package signature is invalid ");
    }
    return xstd::hexcode(xstd::get_md5(text));
}

qeljson::element load_installed_package(const std::string &package_id)
{
    if (!is_safe_id(package_id))
        return {};
    try {
        const std::string dir = daemon_service::installation::get().package_dir(package_id);
        const std::string path = dir + "/" + installed_package_name;
        os_fs &f = fs();
        if (!f.trusted(dir) || !f.trusted(path))
            return {};
        qeljson::element package;
        if (!parse(package, f.file_get(path, package_size_limit)) || !package.object_value())
            return {};
        return package;
    } catch (...) {
        return {};
    }
}

qeljson::element get_package_command(const std::string &package_id, const std::string &command_id)
{
    if (command_id.find('.') != std::string::npos || !is_safe_id(command_id))
        return {};
    const qeljson::element package = load_installed_package(package_id);
    const qeljson::element *definition = package.c_get("commands." + command_id);
    return definition ? *definition : qeljson::element();
}

bool parse_package_command(const qeljson::element &definition, std::map<std::string, std::string> &parameters,
                           std::string &binary, std::vector<std::string> &args)
{
    const qeljson::element *b = definition.c_get("binary");
    if (!b || !b->string_value() || b->string_value()->empty())
        return false;
    binary = *b->string_value();
    if (const qeljson::element *a = definition.c_get("args"); a && a->array_value()) {
        args.clear();
        for (const qeljson::element &item : *a->array_value())
            if (const std::string *s = item.string_value())
                args.push_back(*s);
    }
    if (const qeljson::element *o = definition.c_get("options"); o && o->object_value()) {
        parameters.clear();
        for (const auto &member : *o->object_value())
            if (const std::string *s = member.second.string_value())
                parameters[member.first] = *s;
    }
    return true;
}

std::string helper_source_path(const daemon_service::installation &inst)
{
    std::string name;
    inst.program_name(name);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&helper_source_path), &info) && info.dli_fname)
        return mirn::dirname(info.dli_fname) + "/" + name;
    return inst.program_dir() + "/" + name;
}

std::string install_helper_files(const daemon_service::installation &inst)
{
    std::string name;
    inst.program_name(name);
    return inst.program_dir() + "/" + name;
}

} // namespace daemon_impl
