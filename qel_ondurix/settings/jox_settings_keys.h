#pragma once
// The keys of the settings window: each stored value it shows, where it
// lives, for which kind of window, the control that shows it and how a
// stored text reads as a switch and is written back. The service reads the
// same keys, so names and value forms are fixed for both sides. The readers
// of the window and its Save use this table and nothing else.
#include <string>

namespace qel_jox::settings_keys {

enum class place {
    client_option,  // connection_def::get/set_jox_client_option of the window's client
    set_option,     // a client option holding a packed string set
    computer_key,   // "Qel Ondurix\<name>" of the system store, the empty client's option
    server_setting, // pushed by the relay server, never written
    connect_options // the automatic transport's options (empty product)
};

enum class window { both, computer, read_only };

enum class reading {
    on_unless_false, // checked unless "false" (on when absent)
    on_when_true,    // checked only for "true"
    not_empty,       // checked when not empty
    three_state,     // "" (server default), "true" or "false"
    text,            // shown as text
    set              // a string set
};

enum class saving {
    empty_or_false, // checked: "", unchecked: "false"
    true_or_empty,  // checked: "true", unchecked: ""
    value,          // the control's value (text, digest, set)
    three_state,    // "" while the default box is checked, else "true"/"false"
    never           // read only, or written elsewhere
};

struct key {
    const char *name;
    place where;
    window kind;
    reading read;
    saving save;
    const char *control; // object name of the form's control, or ""
};

// Client options and computer keys, in the order the window reads them.
extern const key all_keys[];
extern const int all_keys_count;

// The entry of `name` (a client option name or a "Qel Ondurix\..." key);
// null when the window has no such key.
const key *find(const std::string &name);

// How a stored text reads as the control's switch.
bool switch_state(reading read, const std::string &stored);
// The stored text of a switch that saves as `save` (empty_or_false or
// true_or_empty); three_state: "" while the default box is checked, else
// "true" or "false" after the setting.
std::string switch_text(saving save, bool checked);
std::string three_state_text(bool default_checked, bool checked);

// Names used by code, so no spelling drifts between reading and saving.
inline constexpr const char global[] = "global";
inline constexpr const char chmd5_conn[] = "chmd5_conn";
inline constexpr const char chmd5_one[] = "chmd5_one";
inline constexpr const char native_only[] = "native_only";
inline constexpr const char access_filters[] = "access_filters";
inline constexpr const char recording_path[] = "recording_path";
inline constexpr const char black_screen[] = "black_screen";
inline constexpr const char lock_computer[] = "lock_computer";
inline constexpr const char notify_show[] = "notify_show";
inline constexpr const char notify_timeout[] = "notify_timeout";
inline constexpr const char notify_allow_reject[] = "notify_allow_reject";
inline constexpr const char notify_reject_default[] = "notify_reject_default";
inline constexpr const char user_consent[] = "user_consent";
inline constexpr const char allow_headless[] = "allow_headless";
inline constexpr const char emails[] = "emails";
inline constexpr const char email_options[] = "email_options";
inline constexpr const char emails_all[] = "emails_all";
inline constexpr const char server_upgrades[] = "server_upgrades";
inline constexpr const char global_protect[] = "global_protect";
inline constexpr const char show_tray[] = "show_tray";
inline constexpr const char wol_addr[] = "wol_addr";
inline constexpr const char wol_secureon[] = "wol_secureon";
inline constexpr const char enabled[] = "enabled";
inline constexpr const char desktop_sharing[] = "desktop_sharing";
inline constexpr const char file_sharing[] = "file_sharing";
inline constexpr const char allow_sleep[] = "Qel Ondurix\\allow_sleep";
inline constexpr const char attach_session[] = "Qel Ondurix\\attach_session";
inline constexpr const char download_client[] = "Qel Ondurix\\download_client";
inline constexpr const char use_on_demand[] = "Qel Ondurix\\use_on_demand";
// Server settings that shape the window.
inline constexpr const char allow_native_only[] = "allow_native_only";
inline constexpr const char hide_wakeonlan[] = "hide_wakeonlan";
inline constexpr const char srv_use_on_demand[] = "use_on_demand";
inline constexpr const char srv_allow_sleep[] = "allow_sleep";
inline constexpr const char srv_allow_attach_session[] = "allow_attach_session";
inline constexpr const char srv_force_download_client[] = "force_download_client";
inline constexpr const char srv_allow_headless[] = "allow_headless";
// Grid settings.
inline constexpr const char grid_access[] = "Qel Ondurix::access";
inline constexpr const char grid_connections[] = "Qel Ondurix::connections";
// The words of "email_options".
inline constexpr const char *const email_words[] = {"desktop_sharing", "stop_desktop", "failed_desktop",
                                                    "file_download"};

} // namespace qel_jox::settings_keys
