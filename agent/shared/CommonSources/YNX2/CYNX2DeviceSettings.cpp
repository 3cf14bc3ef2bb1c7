#include "CYNX2DeviceSettings.h"

#include "CYNX2Settings.h"
#include "CZQPropertyListX.h"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CZQPropertyListX entriesFor(int state)
{
    CZQPropertyListX entries = CZQPropertyListX::array();
    if (state == CYNX2DeviceSettings::DCTL_R_ONLY) {
        entries.append(CZQPropertyListX::string("read-only"));
    } else if (state == CYNX2DeviceSettings::DCTL_PROHIBITION) {
        entries.append(CZQPropertyListX::string("eject"));
        entries.append(CZQPropertyListX::string("alert"));
    }
    return entries;
}

// A one-element "Forced" array holding the preference settings.
CZQPropertyListX forced(CZQPropertyListX settings)
{
    CZQPropertyListX element = CZQPropertyListX::dictionary();
    element.set("mcx_preference_settings", std::move(settings));
    CZQPropertyListX array = CZQPropertyListX::array();
    array.append(std::move(element));
    CZQPropertyListX domain = CZQPropertyListX::dictionary();
    domain.set("Forced", std::move(array));
    return domain;
}

int stateOf(const CZQPropertyListX *entries)
{
    const CZQPropertyListX *first = entries ? entries->at(0) : nullptr;
    if (!first)
        return CYNX2DeviceSettings::DCTL_R_W;
    return first->text() == "eject" ? CYNX2DeviceSettings::DCTL_PROHIBITION : CYNX2DeviceSettings::DCTL_R_ONLY;
}

bool writeWhole(const std::string &path, const std::string &content)
{
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace

void CYNX2DeviceSettings::getSettingsPath(std::string &path) { path = CYNX2Settings::getConfDir() + LAUNCHD_PREFIX + SETTINGS_FILE_SUFFIX; }

void CYNX2DeviceSettings::getMCXPath(std::string &path) { path = CYNX2Settings::getConfDir() + MCX_FILE_NAME; }

void CYNX2DeviceSettings::saveSettings(bool flag, int cdDvd, int other)
{
    std::string path;
    getSettingsPath(path);
    if (!flag) {
        unlink(path.c_str());
        return;
    }

    CZQPropertyListX mounts = CZQPropertyListX::dictionary();
    mounts.set("harddisk-internal", CZQPropertyListX::array());
    // Blank media are refused whenever optical media are restricted at all.
    CZQPropertyListX blank = cdDvd != DCTL_R_W ? entriesFor(DCTL_PROHIBITION) : entriesFor(DCTL_R_W);
    mounts.set("blankcd", blank);
    mounts.set("blankdvd", blank);
    mounts.set("cd", entriesFor(cdDvd));
    mounts.set("dvd", entriesFor(cdDvd));
    mounts.set("disk-image", entriesFor(cdDvd));
    mounts.set("harddisk-external", entriesFor(other));

    CZQPropertyListX ui = CZQPropertyListX::dictionary();
    ui.set("logout-eject", CZQPropertyListX::dictionary());
    ui.set("mount-controls", std::move(mounts));

    CZQPropertyListX burn = CZQPropertyListX::dictionary();
    burn.set("BurnSupport", CZQPropertyListX::string(cdDvd != DCTL_R_W ? "off" : "on"));

    CZQPropertyListX applications = CZQPropertyListX::dictionary();
    applications.set("com.apple.systemuiserver", forced(std::move(ui)));
    applications.set("com.apple.DiscRecording", forced(std::move(burn)));
    CZQPropertyListX root = CZQPropertyListX::dictionary();
    root.set("mcx_application_data", std::move(applications));

    writeWhole(path, root.toXML());
}

void CYNX2DeviceSettings::getLatestSaved(bool &flag, int &cdDvd, int &other)
{
    flag = false;
    cdDvd = DCTL_R_W;
    other = DCTL_R_W;

    std::string path;
    getSettingsPath(path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CZQPropertyListX root;
    if (!CZQPropertyListX::parse(bytes, root))
        return;
    flag = true;

    const CZQPropertyListX *node = root.find("mcx_application_data");
    node = node ? node->find("com.apple.systemuiserver") : nullptr;
    node = node ? node->find("Forced") : nullptr;
    node = node ? node->at(0) : nullptr;
    node = node ? node->find("mcx_preference_settings") : nullptr;
    node = node ? node->find("mount-controls") : nullptr;
    if (!node)
        return;
    cdDvd = stateOf(node->find("cd"));
    other = stateOf(node->find("harddisk-external"));
}
