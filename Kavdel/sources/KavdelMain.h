#pragma once
// The command line of Kavdel64: three key/value pairs in any order,
//   device_flg 0|1 device_cd_dvd 0|1|2 device_other 0|1|2
// A prohibition (2) is kept by the user-side logger, which ejects such media,
// so the user records get read/write for it; control on with both states
// read/write is control off. The saved device-control document records the
// request as it was asked (a 2 stays 2), since the daemon compares it with
// the settings to decide whether the tool must run again.
#include <iosfwd>
#include <optional>

struct KavdelRequest
{
    int flag = -1;
    int cdDvd = -1;
    int other = -1;
    // The three values as the command line gave them, before the rules above.
    int askedFlag = -1;
    int askedCdDvd = -1;
    int askedOther = -1;
};

// The request the arguments make (argv[0] is the program); none when the
// usage text is due.
std::optional<KavdelRequest> parseKavdelArguments(int argc, const char *const *argv);
// The usage text for the program name `program`.
void printKavdelUsage(std::ostream &err, const char *program);
// The whole tool: 0 when applied or removed, 1 after the usage text or on a
// system the tool does not support.
int kavdelMain(int argc, const char *const *argv, std::ostream &err);
