#pragma once
// Applies or removes the removable-media restrictions for every local user:
// the flags and settings documents go into each user record of the local
// node, and the applied state is saved for the daemon to compare against.
//
// Records of network or mobile accounts (with an OriginalNFSHomeDirectory)
// and the guest account are never changed; a record that cannot be opened
// is skipped and the next user follows. Single-threaded.
#include "CYNX2DSObjCHelper.h"

#include <memory>
#include <optional>
#include <string>

class CYNX2MainController
{
public:
    static constexpr const char *ORIGINAL_HOME = "dsAttrTypeStandard:OriginalNFSHomeDirectory";

    // Null on a system older than 10.4 (or one whose release is unknown as such).
    static std::unique_ptr<CYNX2MainController> init();

    void enableKavdel(int cdDvd, int other);
    void disableKavdel();

    int version() const { return mVersion; }
    const std::string &nodeName() const { return mNodeName; }

private:
    CYNX2MainController() = default;
    // Opens each local user's record and hands it to `change`.
    template <typename Change> void forEachLocalUser(Change change);

    std::optional<CYNX2DSObjCHelper> mDSHelper;
    int mVersion = 0;
    std::string mNodeName;
};
