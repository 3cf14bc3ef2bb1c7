#include "UpdatePackages.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace manager_server {

std::string makeZip(const std::vector<ZipEntry> &entries)
{
    // minizip writes to files only: build in a private temporary file.
    char path[] = "/tmp/manager-zip-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::string();
    ::close(fd);
    zipFile zip = zipOpen(path, APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    for (const ZipEntry &entry : entries) {
        if (!ok)
            break;
        zip_fileinfo info{};
        ok = zipOpenNewFileInZip(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION) == ZIP_OK;
        if (ok && !entry.content.empty())
            ok = zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size())) ==
                 ZIP_OK;
        if (ok)
            ok = zipCloseFileInZip(zip) == ZIP_OK;
    }
    if (zip && zipClose(zip, nullptr) != ZIP_OK)
        ok = false;
    std::string bytes;
    if (ok) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        bytes = out.str();
    }
    ::unlink(path);
    return bytes;
}

std::string makeUpdatePackage(const std::string &variant, const std::string &updater)
{
    const ZipEntry dir{"updateData/", ""};
    const ZipEntry program{"updateData/updater64", updater};
    if (variant == "good")
        return makeZip({dir, program});
    if (variant == "dotdot")
        return makeZip({dir, {"../x", "outside"}, program});
    if (variant == "abs")
        return makeZip({dir, {"/abs", "outside"}, program});
    if (variant == "truncated") {
        std::string whole = makeZip({dir, program});
        return whole.substr(0, whole.size() / 2);
    }
    return std::string();
}

const std::vector<std::string> &updatePackageVariants()
{
    static const std::vector<std::string> variants = {"good", "dotdot", "abs", "truncated"};
    return variants;
}

std::string deliveryInfoReply(const std::string &name)
{
    if (name == "(no tags)")
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"deliveryinfo\"/>\r\n";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ynx2 ver=\"1.0\" type=\"deliveryinfo\"><filename>" + name +
           "</filename></ynx2>\r\n";
}

const std::vector<std::string> &deliveryNames()
{
    static const std::vector<std::string> names = {"tool", "sub/dir/tool", "../../x", ".", "(no tags)", "a;touch x"};
    return names;
}

} // namespace manager_server
