#pragma once
// OpenSSL-style cipher strings ("HIGH:MEDIUM:!aNULL:@STRENGTH") turned into
// the zero-terminated suite-number list that Mbed TLS configurations take.
//
// Contract: a pure function over a constant table of 63 suites, ordered
// strongest first. Words are cut at spaces, commas and colons and matched
// exactly (case-sensitive) against 46 keywords or, failing that, a suite
// name; '+' inside a word intersects, a leading '!' removes for good, '-'
// removes, '+' moves to the end, "@STRENGTH" sorts by rank, anything else
// appends. Unknown words select nothing and nothing is reported. The
// working state lives in fixed arrays on the stack: nothing is allocated.
namespace mirn {

// Room the output needs: every suite plus the terminating 0.
inline constexpr int openssl_cipher_list_size = 64;

// Writes the suite numbers of `ciphers` to `out` in list order, then 0.
void mbedtls_openssl_ciphers(int out[openssl_cipher_list_size], const char *ciphers);

// Number of suites in the table and the name of one, by rank (0 = strongest);
// for diagnosis and tests.
int openssl_cipher_table_size();
const char *openssl_cipher_name(int position);
int openssl_cipher_id(int position);

} // namespace mirn
