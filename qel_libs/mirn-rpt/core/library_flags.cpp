#include "library_flags.h"

#include "flag.h"

namespace {

flag::item mirn_rpt_flag_2017_03_16_automatic_key_upgrade_item("2017-03-16 automatic key upgrade", false);
flag::item mirn_rpt_flag_2017_03_22_disallow_cert_v1_downgrade_item("2017-03-22 disallow cert v1 downgrade", false);
flag::item mirn_rpt_flag_2017_03_22_disallow_invalid_certs_item("2017-03-22 disallow invalid certs", false);
flag::item mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id_item("2017-04-18 add output to translation unique id", false);
flag::item mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type_item("2017-04-19 check HTTP tunnel Content-Type", false);
flag::item mirn_rpt_flag_2017_06_02_add_secure_ending_to_storage_file_item("2017-06-02 add _secure ending to storage file", false);
flag::item mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy_item("2017-06-20 no ip hints for web proxy", false);
flag::item mirn_rpt_flag_2017_10_18_enable_range_ip_matcher_item("2017-10-18 enable range ip matcher", false);
flag::item mirn_rpt_flag_2017_10_23_fix_parser_order_item("2017-10-23 fix parser order", false);
flag::item mirn_rpt_flag_2017_12_04_reject_remote_ipc_clients_item("2017-12-04 reject remote ipc clients", false);
flag::item mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax_item("2017-12-28 expand custom_filter syntax", false);
flag::item mirn_rpt_flag_2018_01_05_webapi2_client_flush_item("2018-01-05 webapi2 client flush", false);
flag::item mirn_rpt_flag_2018_01_05_rqueue_report_item("2018-01-05 rqueue report", false);
flag::item mirn_rpt_flag_2018_03_12_win_clipboard_handling_item("2018-03-12 win clipboard handling", false);
flag::item mirn_rpt_flag_2018_03_12_wininet_js_pac_fallback_on_file_item("2018-03-12 wininet js pac fallback on file", false);
flag::item mirn_rpt_flag_2018_03_26_check_tar_setup_folder_exists_item("2018-03-26 check tar setup folder exists", false);
flag::item mirn_rpt_flag_2018_03_26_limit_lock_directory_retries_item("2018-03-26 limit lock directory retries", false);
flag::item mirn_rpt_flag_2018_04_03_fix_import_network_start_log_item("2018-04-03 fix import network start log", false);
flag::item mirn_rpt_flag_2018_05_17_crc32_queue_files_item("2018-05-17 crc32 queue files", false);
flag::item mirn_rpt_flag_2018_07_01_webapi2_client_send_agent_item("2018-07-01 webapi2 client send agent", false);
flag::item mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT_item("2018-07-12 add Host header to CONNECT", false);
flag::item mirn_rpt_flag_2018_09_17_store_FD_CLOSE_event_item("2018-09-17 store FD_CLOSE event", false);
flag::item mirn_rpt_flag_2018_11_12_copy_obj_tag_string_item("2018-11-12 copy obj_tag string", false);

} // namespace

bool (*mirn_rpt_flag_2017_03_16_automatic_key_upgrade)() = [] { return mirn_rpt_flag_2017_03_16_automatic_key_upgrade_item.enabled(); };
bool (*mirn_rpt_flag_2017_03_22_disallow_cert_v1_downgrade)() = [] { return mirn_rpt_flag_2017_03_22_disallow_cert_v1_downgrade_item.enabled(); };
bool (*mirn_rpt_flag_2017_03_22_disallow_invalid_certs)() = [] { return mirn_rpt_flag_2017_03_22_disallow_invalid_certs_item.enabled(); };
bool (*mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id)() = [] { return mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id_item.enabled(); };
bool (*mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type)() = [] { return mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type_item.enabled(); };
bool (*mirn_rpt_flag_2017_06_02_add_secure_ending_to_storage_file)() = [] { return mirn_rpt_flag_2017_06_02_add_secure_ending_to_storage_file_item.enabled(); };
bool (*mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy)() = [] { return mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy_item.enabled(); };
bool (*mirn_rpt_flag_2017_10_18_enable_range_ip_matcher)() = [] { return mirn_rpt_flag_2017_10_18_enable_range_ip_matcher_item.enabled(); };
bool (*mirn_rpt_flag_2017_10_23_fix_parser_order)() = [] { return mirn_rpt_flag_2017_10_23_fix_parser_order_item.enabled(); };
bool (*mirn_rpt_flag_2017_12_04_reject_remote_ipc_clients)() = [] { return mirn_rpt_flag_2017_12_04_reject_remote_ipc_clients_item.enabled(); };
bool (*mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax)() = [] { return mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax_item.enabled(); };
bool (*mirn_rpt_flag_2018_01_05_webapi2_client_flush)() = [] { return mirn_rpt_flag_2018_01_05_webapi2_client_flush_item.enabled(); };
bool (*mirn_rpt_flag_2018_01_05_rqueue_report)() = [] { return mirn_rpt_flag_2018_01_05_rqueue_report_item.enabled(); };
bool (*mirn_rpt_flag_2018_03_12_win_clipboard_handling)() = [] { return mirn_rpt_flag_2018_03_12_win_clipboard_handling_item.enabled(); };
bool (*mirn_rpt_flag_2018_03_12_wininet_js_pac_fallback_on_file)() = [] { return mirn_rpt_flag_2018_03_12_wininet_js_pac_fallback_on_file_item.enabled(); };
bool (*mirn_rpt_flag_2018_03_26_check_tar_setup_folder_exists)() = [] { return mirn_rpt_flag_2018_03_26_check_tar_setup_folder_exists_item.enabled(); };
bool (*mirn_rpt_flag_2018_03_26_limit_lock_directory_retries)() = [] { return mirn_rpt_flag_2018_03_26_limit_lock_directory_retries_item.enabled(); };
bool (*mirn_rpt_flag_2018_04_03_fix_import_network_start_log)() = [] { return mirn_rpt_flag_2018_04_03_fix_import_network_start_log_item.enabled(); };
bool (*mirn_rpt_flag_2018_05_17_crc32_queue_files)() = [] { return mirn_rpt_flag_2018_05_17_crc32_queue_files_item.enabled(); };
bool (*mirn_rpt_flag_2018_07_01_webapi2_client_send_agent)() = [] { return mirn_rpt_flag_2018_07_01_webapi2_client_send_agent_item.enabled(); };
bool (*mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT)() = [] { return mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT_item.enabled(); };
bool (*mirn_rpt_flag_2018_09_17_store_FD_CLOSE_event)() = [] { return mirn_rpt_flag_2018_09_17_store_FD_CLOSE_event_item.enabled(); };
bool (*mirn_rpt_flag_2018_11_12_copy_obj_tag_string)() = [] { return mirn_rpt_flag_2018_11_12_copy_obj_tag_string_item.enabled(); };
