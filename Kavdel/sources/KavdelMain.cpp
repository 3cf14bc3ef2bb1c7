#include "KavdelMain.h"

#include "CYNX2DeviceSettings.h"
#include "CYNX2MainController.h"
#include "YNX2DeviceControl.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>

namespace {

// The C library's decimal conversion: leading digits count, no number is 0.
// Out of the int range it is a value no key accepts.
int decimal(const char *text)
{
    const long value = std::strtol(text, nullptr, 10);
    if (value < INT_MIN || value > INT_MAX)
        return -1;
    return static_cast<int>(value);
}

} // namespace

std::optional<KavdelRequest> parseKavdelArguments(int argc, const char *const *argv)
{
    if (argc != 7)
        return std::nullopt;
    KavdelRequest request;
    for (int i = 1; i < argc;) {
        int *slot = nullptr;
        if (std::strcmp(argv[i], YNX2_DEVICE_CONTROL::DEVICE_CONTROL_STATUS_KEY) == 0)
            slot = &request.flag;
        else if (std::strcmp(argv[i], YNX2_DEVICE_CONTROL::CD_DVD_DEVICE_STATUS_KEY) == 0)
            slot = &request.cdDvd;
        else if (std::strcmp(argv[i], YNX2_DEVICE_CONTROL::EXTERNAL_DEVICE_STATUS_KEY) == 0)
            slot = &request.other;
        if (!slot) {
            ++i;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        *slot = decimal(argv[i + 1]);
        i += 2;
    }
    request.askedFlag = request.flag;
    request.askedCdDvd = request.cdDvd;
    request.askedOther = request.other;
    if (request.cdDvd == 2)
        request.cdDvd = 0;
    if (request.other == 2)
        request.other = 0;
    if (request.flag == 1 && request.cdDvd == 0 && request.other == 0)
        request.flag = 0;
    const auto state = [](int value) { return value >= 0 && value <= 2; };
    if ((request.flag != 0 && request.flag != 1) || !state(request.cdDvd) || !state(request.other))
        return std::nullopt;
    return request;
}

void printKavdelUsage(std::ostream &err, const char *program)
{
    err << "usage: " << program
        << " KAVDEL_STATUS_KEY [0|1] CD_DVD_DEVICE_STATUS_KEY [0|1|2] EXTERNAL_DEVICE_STATUS_KEY [0|1|2]\n"
        << "\tKAVDEL_STATUS_KEY 0:disable device controll, 1:enable device control\n"
        << "\tCD_DVD_DEVICE_STATUS_KEY DCTL_R_W:rw, DCTL_R_ONLY:r_only, DCTL_PROHIBITION:prohibit\n"
        << "\tEXTERNAL_DEVICE_STATUS_KEY DCTL_R_W:rw, DCTL_R_ONLY:r_only, DCTL_PROHIBITION:prohibit\n";
    err.flush();
}

int kavdelMain(int argc, const char *const *argv, std::ostream &err)
{
    const auto request = parseKavdelArguments(argc, argv);
    if (!request) {
        printKavdelUsage(err, YNX2_DEVICE_CONTROL::DEVICE_CONTROL_PLUGIN_NAME);
        return 1;
    }
    auto controller = CYNX2MainController::init();
    if (!controller)
        return 1;
    if (request->flag == 1)
        controller->enableKavdel(request->cdDvd, request->other);
    else
        controller->disableKavdel();
    // What the daemon will compare with its settings: the request as asked,
    // so that unchanged settings do not run the tool again.
    if (request->askedFlag == 1)
        CYNX2DeviceSettings::saveSettings(true, request->askedCdDvd, request->askedOther);
    return 0;
}
