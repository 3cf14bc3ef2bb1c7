#pragma once
// What the stand-in manager server hands out for updates and deliveries:
// update packages (zip archives) and DELIVERYINFO replies. The updater inside
// a package is whatever program bytes the caller gives (tests sign their own).
#include <string>
#include <vector>

namespace manager_server {

struct ZipEntry
{
    std::string name;    // ends in "/" for a directory entry
    std::string content; // deflated into the archive
};

// A zip archive of `entries` in that order; empty when minizip fails.
std::string makeZip(const std::vector<ZipEntry> &entries);

// Update packages by variant:
//   good       updateData/ and updateData/updater64 (the given program)
//   dotdot     updateData/, then "../x" and "updateData/updater64"
//   abs        updateData/, then "/abs" and "updateData/updater64"
//   truncated  the good package cut to half its length
// Empty for an unknown variant.
std::string makeUpdatePackage(const std::string &variant, const std::string &updater);
const std::vector<std::string> &updatePackageVariants();

// A DELIVERYINFO reply naming `name`; the name "(no tags)" gives a reply
// without the <filename> tags.
std::string deliveryInfoReply(const std::string &name);
// The names the delivery tests serve, hostile ones included.
const std::vector<std::string> &deliveryNames();

} // namespace manager_server
