#pragma once
// Conversions between UTF-8, UTF-16 and UTF-32 (either byte order) and wide
// strings (32-bit units here), over the Unicode Consortium's reference
// conversion routines run leniently.
//
// Guarantees: every function appends to its output; bad input never throws:
// illegal units are dropped one at a time, an incomplete character at the end
// is dropped, and U+FFFD stands where the routines replace. Work goes through
// fixed 256-unit buffers, never a copy of the whole input.
#include <cstdint>
#include <string>

namespace xstd_llvm {

using UTF8 = unsigned char;
using UTF16 = uint16_t;
using UTF32 = uint32_t;

enum ConversionResult { conversionOK = 0, sourceExhausted = 1, targetExhausted = 2, sourceIllegal = 3 };
enum ConversionFlags { strictConversion = 0, lenientConversion = 1 };

ConversionResult ConvertUTF8toUTF16(const UTF8 **sourceStart, const UTF8 *sourceEnd, UTF16 **targetStart,
                                    UTF16 *targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF8toUTF32(const UTF8 **sourceStart, const UTF8 *sourceEnd, UTF32 **targetStart,
                                    UTF32 *targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF16toUTF32(const UTF16 **sourceStart, const UTF16 *sourceEnd, UTF32 **targetStart,
                                     UTF32 *targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF16(const UTF32 **sourceStart, const UTF32 *sourceEnd, UTF16 **targetStart,
                                     UTF16 *targetEnd, ConversionFlags flags);
ConversionResult ConvertUTF32toUTF8(const UTF32 **sourceStart, const UTF32 *sourceEnd, UTF8 **targetStart,
                                    UTF8 *targetEnd, ConversionFlags flags);

} // namespace xstd_llvm

namespace xstd {

// The byte-order flag is true for little-endian units, false for big-endian.
void llvm_convert_utf8_to_w(const std::string &utf8, std::wstring &out);
void llvm_convert_utf16_to_w(const std::string &utf16, bool little_endian, std::wstring &out);
void llvm_convert_utf32_to_w(const std::string &utf32, bool little_endian, std::wstring &out);
void llvm_convert_w_to_utf8(const std::wstring &wide, std::string &out);
void llvm_convert_w_to_utf16(const std::wstring &wide, std::string &out, bool little_endian);
void llvm_convert_w_to_utf32(const std::wstring &wide, std::string &out, bool little_endian);
void llvm_convert_utf8_to_utf16(const std::string &utf8, std::string &out, bool little_endian);
void llvm_convert_utf8_to_native_utf32(const unsigned char *utf8, unsigned long count,
                                       void (*fn)(void *user, const unsigned int *code_points, unsigned long count),
                                       void *user);
void llvm_convert_native_utf32_to_utf8(const unsigned int *code_points, unsigned long count,
                                       void (*fn)(void *user, const unsigned char *bytes, unsigned long count),
                                       void *user);

} // namespace xstd
