#include "jox_settings_keys.h"

namespace qel_jox::settings_keys {

const key all_keys[] = {
    {global, place::client_option, window::both, reading::on_unless_false, saving::empty_or_false, "global"},
    {chmd5_conn, place::client_option, window::both, reading::not_empty, saving::value, "local"},
    {chmd5_one, place::client_option, window::both, reading::not_empty, saving::never, "one_time"},
    {native_only, place::client_option, window::both, reading::not_empty, saving::true_or_empty, "native_only"},
    {access_filters, place::client_option, window::both, reading::not_empty, saving::value, "net"},
    {server_upgrades, place::client_option, window::computer, reading::on_unless_false, saving::empty_or_false,
     "upgrades"},
    {global_protect, place::client_option, window::computer, reading::on_when_true, saving::true_or_empty,
     "global_protect"},
    {recording_path, place::client_option, window::both, reading::not_empty, saving::value, "session_recording"},
    {black_screen, place::client_option, window::both, reading::on_when_true, saving::true_or_empty, "black_screen"},
    {lock_computer, place::client_option, window::both, reading::on_when_true, saving::true_or_empty,
     "lock_computer"},
    {notify_show, place::client_option, window::both, reading::on_when_true, saving::true_or_empty, "notify_show"},
    {notify_allow_reject, place::client_option, window::both, reading::on_when_true, saving::true_or_empty,
     "notify_allow_reject"},
    {notify_reject_default, place::client_option, window::both, reading::on_when_true, saving::value,
     "notify_reject_default"},
    {user_consent, place::client_option, window::both, reading::on_when_true, saving::true_or_empty, "user_consent"},
    {notify_timeout, place::client_option, window::both, reading::text, saving::value, "notify_timeout"},
    {show_tray, place::client_option, window::computer, reading::on_unless_false, saving::empty_or_false,
     "show_tray"},
    {allow_sleep, place::computer_key, window::computer, reading::three_state, saving::three_state, "sleep_mode"},
    {attach_session, place::computer_key, window::computer, reading::three_state, saving::three_state,
     "attach_session"},
    {download_client, place::computer_key, window::computer, reading::three_state, saving::three_state,
     "download_client"},
    {use_on_demand, place::computer_key, window::computer, reading::three_state, saving::three_state,
     "use_on_demand"},
    {allow_headless, place::client_option, window::both, reading::three_state, saving::three_state, "headless"},
    {emails, place::set_option, window::both, reading::set, saving::value, ""},
    {email_options, place::set_option, window::both, reading::set, saving::value, ""},
    {emails_all, place::client_option, window::both, reading::not_empty, saving::never, ""},
    {wol_addr, place::client_option, window::computer, reading::text, saving::value, "wol_address"},
    {wol_secureon, place::client_option, window::computer, reading::text, saving::value, "secureon"},
    {enabled, place::client_option, window::read_only, reading::on_unless_false, saving::never, "overview_basic_1v"},
    {desktop_sharing, place::client_option, window::read_only, reading::on_unless_false, saving::never,
     "overview_basic_3v"},
    {file_sharing, place::client_option, window::read_only, reading::on_unless_false, saving::never,
     "overview_basic_4v"},
};
const int all_keys_count = int(sizeof all_keys / sizeof all_keys[0]);

const key *find(const std::string &name)
{
    for (const key &k : all_keys)
        if (name == k.name)
            return &k;
    return nullptr;
}

bool switch_state(reading read, const std::string &stored)
{
    switch (read) {
    case reading::on_unless_false:
        return stored != "false";
    case reading::on_when_true:
    case reading::three_state:
        return stored == "true";
    case reading::not_empty:
    case reading::text:
    case reading::set:
        return !stored.empty();
    }
    return false;
}

std::string switch_text(saving save, bool checked)
{
    switch (save) {
    case saving::empty_or_false:
        return checked ? "" : "false";
    case saving::true_or_empty:
        return checked ? "true" : "";
    case saving::three_state:
    case saving::value:
    case saving::never:
        break;
    }
    return std::string();
}

std::string three_state_text(bool default_checked, bool checked)
{
    return default_checked ? "" : checked ? "true" : "false";
}

} // namespace qel_jox::settings_keys
