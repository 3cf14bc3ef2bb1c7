#pragma once
// Base64 (RFC 4648) with a caller-given 65-character alphabet: 64 digits in
// value order, then the pad. No line breaks are written or accepted.
#include <string>

#include <mirn-rpt/core/netbuf.h>

namespace xstd {

extern const char *base64_encoding; // the standard alphabet with "="

mirn::netbuf encode_base64(const char *bytes, unsigned long count, const char *alphabet = base64_encoding);
mirn::netbuf encode_base64(const mirn::netbuf &bytes, const char *alphabet = base64_encoding);
// Replaces the text by its bytes. Characters after the last complete group of
// four are ignored. Bad input throws mirn::exception
// "/xstd/base64/decode:Decode error"; the text is then undefined.
void decode_base64(std::string &text, const char *alphabet = base64_encoding);

} // namespace xstd
