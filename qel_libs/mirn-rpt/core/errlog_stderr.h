#pragma once
// The time stamp of the error log's standard-error copy (mirn::errlog,
// enable_errlog_stderr): on by default; a command-line tool switches it off
// so its lines read as plain messages. The file always carries the stamp.
namespace mirn {

void enable_errlog_stderr_timestamp(bool on);

} // namespace mirn
