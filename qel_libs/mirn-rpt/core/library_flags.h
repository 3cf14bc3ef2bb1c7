#pragma once
// The library's own feature flags. Library code tests a flag only through
// its accessor, set during static initialisation to a function that tests
// the flag's item (declared off; the product table switches most of them
// on).

extern bool (*mirn_rpt_flag_2017_03_16_automatic_key_upgrade)();
extern bool (*mirn_rpt_flag_2017_03_22_disallow_cert_v1_downgrade)();
extern bool (*mirn_rpt_flag_2017_03_22_disallow_invalid_certs)();
extern bool (*mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id)();
extern bool (*mirn_rpt_flag_2017_04_19_check_http_tunnel_content_type)();
extern bool (*mirn_rpt_flag_2017_06_02_add_secure_ending_to_storage_file)();
extern bool (*mirn_rpt_flag_2017_06_20_no_ip_hints_for_web_proxy)();
extern bool (*mirn_rpt_flag_2017_10_18_enable_range_ip_matcher)();
extern bool (*mirn_rpt_flag_2017_10_23_fix_parser_order)();
extern bool (*mirn_rpt_flag_2017_12_04_reject_remote_ipc_clients)();
extern bool (*mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax)();
extern bool (*mirn_rpt_flag_2018_01_05_webapi2_client_flush)();
extern bool (*mirn_rpt_flag_2018_01_05_rqueue_report)();
extern bool (*mirn_rpt_flag_2018_03_12_win_clipboard_handling)();
extern bool (*mirn_rpt_flag_2018_03_12_wininet_js_pac_fallback_on_file)();
extern bool (*mirn_rpt_flag_2018_03_26_check_tar_setup_folder_exists)();
extern bool (*mirn_rpt_flag_2018_03_26_limit_lock_directory_retries)();
extern bool (*mirn_rpt_flag_2018_04_03_fix_import_network_start_log)();
extern bool (*mirn_rpt_flag_2018_05_17_crc32_queue_files)();
extern bool (*mirn_rpt_flag_2018_07_01_webapi2_client_send_agent)();
extern bool (*mirn_rpt_flag_2018_07_12_add_Host_header_to_CONNECT)();
extern bool (*mirn_rpt_flag_2018_09_17_store_FD_CLOSE_event)();
extern bool (*mirn_rpt_flag_2018_11_12_copy_obj_tag_string)();
