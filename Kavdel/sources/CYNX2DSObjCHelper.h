#pragma once
// The computer's local directory node, seen as user records with named
// attributes that each hold a list of text values (the managed preferences
// live in two of them).
//
// Here the node is file-backed: one XML property list per user (a dictionary
// of attribute name to an array of strings) in recordDirectory() under the
// system root; both local node paths name it. The user names come from the
// account database (CZQUserAccountX::listUsers).
//
// Contract:
// - One record is open at a time; every attribute operation acts on it and,
//   when it changes something, rewrites the record file whole (0600, written
//   under a temporary name and renamed, never through a link) before it
//   returns. A failed write leaves the old file and reports false.
// - A record whose file exists but is no regular file or no readable record
//   cannot be opened; an account without a file opens as an empty record.
// - Used by one thread; operations report failure by their result only.
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CYNX2DSObjCHelper
{
public:
    static constexpr const char *LOCAL_NODE = "/Local/Default";
    static constexpr const char *NETINFO_LOCAL_NODE = "/NetInfo/DefaultLocalNode";
    static constexpr const char *GUEST_USER = "Guest";

    // Null when the path names no node this machine has.
    static std::optional<CYNX2DSObjCHelper> initWithPath(const std::string &nodePath);
    // The folder of the record files, under the system root.
    static std::string recordDirectory();

    bool openRecord(const std::string &userName);
    bool closeRecord();
    bool isRecordOpen() const { return mOpen; }

    // The attribute's first value; none when absent, empty or no record is open.
    std::optional<std::string> getAttributeValueInOpenedRecord(const std::string &attribute) const;
    // Removes the attribute with its values; an absent one counts as success.
    bool removeAttributeInOpenedRecord(const std::string &attribute);
    // Removes every value, keeping the attribute; an absent one counts as success.
    bool removeAttributeValueInOpenedRecord(const std::string &attribute);
    // Appends the value, creating the attribute when it is absent.
    bool addAttributeInOpenedRecord(const std::string &attribute, const std::string &value);

    // The user names of the node, "Guest" left out; none when there are none
    // or the node path names no node.
    static std::optional<std::vector<std::string>> getUserNames(const std::string &nodePath);

private:
    using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

    CYNX2DSObjCHelper() = default;
    bool save(const Attributes &changed);

    bool mOpen = false;
    std::string mRecordName;
    Attributes mAttributes;
};
