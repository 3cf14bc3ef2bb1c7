#pragma once
// Start-up hooks and services of modules that the core calls but does not
// build itself. Until a module exists its stand-in in init_hooks.cpp keeps
// the start-up going (one block per module there); the module then defines
// the function for real and its block in init_hooks.cpp goes away. The
// declarations stay here, so the start-up needs no other header.
#include <cstddef>
#include <string>

struct mirn_api_t;

namespace mirn {

// --- error log ---
// One tagged level-0 line, as a mirn::errlog with that tag logs it.
void log_tagged(const char *tag, const std::string &line);
// One untagged level-0 line (the table's log slots).
void log_untagged(const char *text, size_t length);
void init_errlog();
// mirn::errlog::enable_errlog_stderr.
void errlog_enable_stderr(bool on);
// mirn::errlog::wait_for_flush and mirn::errlog::log_line_direct for the
// table; log_line_direct calls done(line) once the line is written.
void errlog_wait_for_flush_slot();
void errlog_log_line_direct_slot(const char *line, size_t length, size_t prefix, void (*done)(void *));

// --- byte buffers ---
// This copy's netbuf function table (netbuf_impl), for slot 3.
const void *netbuf_own_impl();
// netbuf::install(netbuf_impl), then netbuf::init(false, true) when this
// copy's table won.
void netbuf_install_own();

// --- files ---
// mirn::xfile::init: the CRC-32 table of the file layer.
void xfile_init();
void init_util_fs();

// --- signals, termination and crash reports ---
void disable_sigpipe();
void disable_sigchild();
void drop_dead();
void enable_debug_dump();

// --- system monitor ---
void init_sysmon();

// --- TLS sessions ---
void init_ssl(bool);

// --- socket engine ---
void init_util_sock();
void netmt_tcpip_init();

// --- relay connections ---
void init_conn();

// --- XML layer and translation engine ---
void init_xml_sax();
void init_translate();

} // namespace mirn

// --- socket layer ---
void init_socket();

// --- feature flags ---
namespace flag {
class init_item_api;
}
// The process's flag registry. Each program defines its own (the session
// host returns mirn_flag_init_system_full()); the library's stand-in is weak
// so that a program's definition wins.
flag::init_item_api *mirn_flag_init_system();

namespace xstd {
// --- random bytes ---
int init_crypto();
// --- configuration store ---
void init_storage();
// --- HTTP texts ---
void http_init_error_codes();
} // namespace xstd
