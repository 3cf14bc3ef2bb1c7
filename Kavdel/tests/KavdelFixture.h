#pragma once
// A machine for the device-control tool under a fresh system root: accounts
// in the passwd fixture with their homes, the agent's conf folder, and an
// optional release in SystemVersion.plist.
#include "CYNX2DSObjCHelper.h"
#include "CZQPropertyListX.h"
#include "TempSystemRoot.h"

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kavdel_fixture {

struct Machine
{
    TempSystemRoot root;
    std::string passwd = "root:x:0:0:root:/var/root:/bin/sh\n";
    int nextUid = 1000;

    Machine() { root.mkdir("/usr/local/VelmoMacAgent/conf"); }

    // An account from uid 1000 on with an existing home; returns the home.
    std::string addUser(const std::string &name)
    {
        const std::string home = root.mkdir("/Users/" + name);
        const int uid = nextUid++;
        passwd += name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + home + ":/bin/sh\n";
        root.write("/etc/passwd", passwd);
        return home;
    }

    void setRelease(const std::string &version)
    {
        root.write("/System/Library/CoreServices/SystemVersion.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>ProductName</key><string>Mac OS X</string><key>ProductVersion</key><string>" +
                       version + "</string></dict></plist>\n");
    }

    std::string recordPath(const std::string &user) const
    {
        return CYNX2DSObjCHelper::recordDirectory() + "/" + user + ".plist";
    }

    // A record file holding `attributes` (name, values).
    void writeRecord(const std::string &user, const std::vector<std::pair<std::string, std::vector<std::string>>> &attributes)
    {
        CZQPropertyListX record = CZQPropertyListX::dictionary();
        for (const auto &[name, values] : attributes) {
            CZQPropertyListX array = CZQPropertyListX::array();
            for (const auto &value : values)
                array.append(CZQPropertyListX::string(value));
            record.set(name, array);
        }
        root.write("/var/db/dslocal/nodes/Default/users/" + user + ".plist", record.toXML());
    }

    // The values of one attribute of the stored record; `present` says
    // whether the attribute exists at all.
    std::vector<std::string> values(const std::string &user, const std::string &attribute, bool *present = nullptr) const
    {
        CZQPropertyListX record;
        std::vector<std::string> out;
        if (present)
            *present = false;
        if (!CZQPropertyListX::fromXML(TempSystemRoot::read(recordPath(user)), record))
            return out;
        const CZQPropertyListX *array = record.find(attribute);
        if (!array)
            return out;
        if (present)
            *present = true;
        for (size_t i = 0; i < array->size(); ++i)
            out.push_back(array->at(i)->text());
        return out;
    }
};

} // namespace kavdel_fixture
