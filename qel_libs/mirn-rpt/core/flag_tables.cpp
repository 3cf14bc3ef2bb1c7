// The product's flag tables: the flags the product switched on with the
// version that introduced them, and the flags its compiled code tests.
#include "flag.h"

namespace qel_jox {

namespace {

struct product_row {
    const char *version;
    const char *description;
};

const product_row k_product_flags[] = {
    {"4.4.0", "2017-05-18 web file upload"},
    {"4.4.0", "2017-06-02 add _secure ending to storage file"},
    {"4.4.0", "2017-08-09 call unknown connections before cli list"},
    {"4.4.0", "2017-08-09 rebuild connections on cli list empty"},
    {"4.4.1746", "2017-04-18 add output to translation unique id"},
    {"4.4.1746", "2017-04-19 check HTTP tunnel Content-Type"},
    {"4.4.1746", "2017-06-20 no ip hints for web proxy"},
    {"4.4.1746", "2017-10-18 enable range ip matcher"},
    {"4.4.1746", "2017-11-02 change launchd agent start procedure on osx 10.10"},
    {"4.4.1746", "2017-11-10 disable rnr when connect file is deleted ex"},
    {"4.4.1746", "2017-11-10 enable resume streaming in Qel Light Fast"},
    {"4.4.1746", "2017-11-10 move restart_resume from desktop to root"},
    {"4.4.1746", "2017-11-15 separate leave effects and font smoothing"},
    {"4.4.1746", "2017-11-17 remove login from grant access dialog"},
    {"4.4.1746", "2017-11-17 remove my computers tab in overview"},
    {"4.4.1746", "2017-11-17 remove obsolete code from restart and resume"},
    {"4.4.1746", "2017-11-17 remove test code"},
    {"4.4.1746", "2017-12-04 remove maximize button"},
    {"4.4.1746", "2017-12-04 fixed close qel light dialog deadlock"},
    {"4.4.1746", "2017-12-04 stop dialog on pipe error"},
    {"4.4.1746", "2017-12-18 call stop for fs_notifier and ipc"},
    {"4.4.1746", "2018-01-20 check computer password before ipc"},
    {"4.4.1746", "2018-02-15 prevent attaching to rdp session"},
    {"4.4.1746", "2018-02-28 delay monitor starting process in active sessions"},
    {"4.4.1746", "2018-03-04 delay starting binary in non active sessions"},
    {"4.4.1746", "2018-03-12 wininet js pac fallback on file"},
    {"4.4.1823", "2017-03-16 automatic key upgrade"},
    {"4.4.1823", "2017-03-22 disallow cert v1 downgrade"},
    {"4.4.1823", "2017-03-22 disallow invalid certs"},
    {"4.4.1823", "2017-10-23 fix parser order"},
    {"4.4.1823", "2017-11-27 register port forward plugin"},
    {"4.4.1823", "2017-12-04 reject remote ipc clients"},
    {"4.4.1823", "2017-12-11 enable native authentication"},
    {"4.4.1823", "2017-12-11 report protocol capabilities"},
    {"4.4.1823", "2017-12-13 lock computer on session end"},
    {"4.4.1823", "2017-12-27 fix bridge from dom notify to state notify"},
    {"4.4.1823", "2017-12-28 lock computer in native auth"},
    {"4.4.1823", "2017-12-28 enable headless mode"},
    {"4.4.1823", "2017-12-28 hide gui in headless"},
    {"4.4.1823", "2017-12-28 start headless process in background osx"},
    {"4.4.1823", "2017-12-28 start headless process in background win"},
    {"4.4.1823", "2017-12-28 add support for headless"},
    {"4.4.1823", "2017-12-28 expand custom_filter syntax"},
    {"4.4.1823", "2017-12-29 implement lock desktop"},
    {"4.4.1823", "2018-01-05 rqueue report"},
    {"4.4.1823", "2018-01-12 allow early stop"},
    {"4.4.1823", "2018-03-12 lock desktop ready access"},
    {"4.4.1823", "2018-03-12 win clipboard handling"},
    {"4.4.1823", "2018-03-12 clear clipboard using kvsc"},
    {"4.4.1823", "2018-03-12 win use new KVSC clipboard monitor"},
    {"4.4.1823", "2018-03-12 switch clipboard on focus switch"},
    {"4.4.1823", "2018-03-19 connect in on_demand mode when no ssl packets are sent"},
    {"4.4.1823", "2018-03-19 clipboard transfer from encoder when viewer is focused"},
    {"4.4.1823", "2018-03-19 send viewer focus status"},
    {"4.4.1823", "2018-03-22 desktop plugin sends empty desktop drivers"},
    {"4.4.1823", "2018-04-20 send gw mac on register"},
    {"4.4.1823", "2018-06-06 register talk plugin on windows for remote sounds"},
    {"4.4.1823", "2018-06-06 send remote sound caps in proto v9"},
    {"4.4.1823", "2018-06-06 register new talk audio plugin implementation"},
    {"4.4.1823", "2018-06-07 set topmost flag on whiteboard window when whiteboard changes"},
    {"4.4.1823", "2018-07-04 accept tags from cmd line"},
    {"4.4.1823", "2018-07-04 unify grant and grant_silent cmd lines"},
    {"4.4.1823", "2018-07-04 show alias and tags"},
    {"4.4.1823", "2018-07-04 show authentication"},
    {"4.4.1823", "2018-07-12 add Host header to CONNECT"},
    {"4.4.1823", "2018-07-27 disable browse button for recording path if session recording is disabled"},
    {"4.4.1823", "2018-07-31 update location of whiteboard when selecting new monitor"},
    {"4.4.1823", "2018-08-07 delay clipboard update while sending protocol options"},
    {"4.4.1823", "2018-08-08 get native authentication from server"},
    {"4.4.1823", "2018-08-12 refactor file link code"},
    {"4.4.1823", "2018-08-12 add customization for mail template for file access invitation"},
    {"4.4.1823", "2018-08-27 improve monitor starting on osx"},
    {"4.4.1823", "2018-08-30 refactor support rsess rattach"},
    {"4.4.1823", "2018-08-30 disable rsess on pf sessions"},
    {"4.4.1823", "2018-09-04 restore desktop control on record"},
    {"4.4.1823", "2018-09-10 update simple connects"},
    {"4.4.1823", "2018-09-10 check listen rule only when accepting new connection"},
    {"4.4.1823", "2018-09-12 disable lock_computer and native_only on osx 10.09 and less"},
    {"4.4.1823", "2018-09-17 store FD_CLOSE event"},
    {"4.4.1823", "2018-09-17 use transport acks"},
    {"4.4.1823", "2018-09-28 expose active tunnels in state"},
    {"4.4.1823", "2018-10-04 fix tunnel hash v2"},
    {"4.4.1823", "2018-10-17 fix tunnel hash v3"},
    {"4.4.1823", "2018-10-17 add support for schema username"},
    {"4.4.1823", "2018-10-17 dont wait for process exit with ssh schema"},
    {"4.4.1823", "2018-10-17 set default ssh schema"},
    {"4.4.1823", "2018-10-23 enable restart and resume in console session by default"},
    {"4.4.1823", "2018-10-23 add cmdline norestart all"},
    {"4.4.1823", "2018-10-24 send logoff signal on win WM_ENDSESSION"},
    {"4.4.1823", "2018-10-29 add support nostart all cmdline argument"},
    {"4.4.1823", "2018-11-12 copy obj_tag string"},
    {"4.4.1823", "2019-01-10 detect missing updates in kvsc desktop duplication driver"},
    {"4.4.1823", "2019-01-11 disable rattach on jox sessions"},
};

const char *const k_code_flags[] = {
    "2017-08-17 enable kvsc_daemon for streaming",
    "2017-11-20 support for recording consent",
    "2017-11-27 remove cmd line command on headless",
    "2017-12-11 fix file transfer command line arguments not working",
    "2017-12-12 topbar position cmd lines",
    "2018-01-21 check linux cursor size",
    "2018-01-21 fix linux cursor grabbing",
    "2018-02-21 send unique screenshot images",
    "2018-03-12 win DEBUG use old clipboard api",
    "2018-03-12 win switch notifier to input desktop",
    "2018-03-21 default viewer clipboard enable",
    "2018-03-27 ignore empty snapshots",
    "2018-03-27 os_ios ignore empty screenshots",
    "2018-03-27 stop view when desktop size is invalid",
    "2018-04-06 dont use relative paths",
    "2018-04-06 simplify how session state transport is generated",
    "2018-05-18 allow selection between multiple grids with same grid_id",
    "2018-06-06 ignore cmdline when registering talk plugin",
    "2018-06-06 add support for settings item order",
    "2018-06-29 define remote only remote_call",
    "2018-07-05 check dev version of actions",
    "2018-07-17 enable annotation tools when remote desktop control is disabled",
    "2018-08-23 win decode handle ime messages",
    "2018-08-23 win decode handle injected wm_chars",
    "2018-09-04 simplify view rec ifc",
    "2018-09-07 clean one-off commands from cmdline file",
    "2018-09-10 check loaded plugins also",
    "2018-09-27 use automatic keyboard input mode",
    "2018-09-27 enable automatic keyboard input for windows",
    "2018-09-27 win check JP input for automatic keyboard",
    "2018-11-15 get all grid opts",
    "2018-11-15 get default grid opts",
    "2018-11-15 http https conenct opts from grant",
    "2018-11-15 increase upgrade timeout",
    "2018-11-20 clean check user in cmdline file",
    "2018-12-06 delay sending network interfaces",
};

} // namespace

void jox_flags(void *context, void (*add)(void *context, const char *version, const char *description))
{
    for (const product_row &row : k_product_flags)
        add(context, row.version, row.description);
}

void jox_flags_cpp(void *context, void (*add)(void *context, const char *description))
{
    for (const char *description : k_code_flags)
        add(context, description);
}

} // namespace qel_jox
