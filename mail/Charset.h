// Conversion of mail text to the pages' ISO-8859-1 through glibc's iconv.
// A character that ISO-8859-1 lacks is transliterated the way glibc does it
// ("EUR" for the euro sign) or else written as "?"; so is a byte (in UTF-16
// and UTF-32 a code unit) that is not valid in the text's charset, and a
// character cut short at the end of the text. A charset that is missing,
// that iconv does not know, or that is US-ASCII leaves the bytes as they are.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

/// Text, written in the charset Charset (a MIME charset label, any letter
/// case; an RFC 2231 language suffix "*lang" is ignored), as ISO-8859-1.
std::string ConvertToLatin1(std::string_view Text, std::string_view Charset);

/// UTF-8 text as ISO-8859-1: ConvertToLatin1 for the charset UTF-8.
std::string Utf8ToLatin1(std::string_view Text);

/// UTF-16, UTF-32, UCS-2 and UCS-4 read in the order their byte-order mark
/// gives (the mark itself is no text), and big-endian without one.

/// Text in Charset written as UTF-8 into Out. False, with Out untouched,
/// when the bytes stay as they are: the charset is missing, unknown,
/// US-ASCII or ISO-8859-1 (whose bytes are already the pages' own).
bool ConvertToUtf8(std::string_view Text, std::string_view Charset, std::string &Out);

/// Whether Charset writes every character with two or four bytes (UTF-16,
/// UTF-32, UCS-2, UCS-4, in either byte order), so that a byte 10 in its
/// text is not a line feed.
bool IsWideCharset(std::string_view Charset);
/// Whether Charset is one of the names of ISO-8859-1 (case aside).
bool IsLatin1Charset(std::string_view Charset);

/// Whether Text is well-formed UTF-8: no stray continuation byte, no
/// sequence cut short, no overlong form, no surrogate, nothing above
/// U+10FFFF. Plain ASCII is.
bool IsUtf8(std::string_view Text);

/// Whether Text holds a byte of 128 or more.
bool HasEightBit(std::string_view Text);

/// The UTF-8 bytes of the code point Code (below 0x110000, no surrogate).
std::string Utf8Of(char32_t Code);

/// Bytes read as ISO-8859-1, written as UTF-8 (Utf8ToLatin1 gives them
/// back as they were).
std::string Latin1ToUtf8(std::string_view Bytes);

/// The length of the well-formed UTF-8 sequence at Text[I], 0 when none
/// starts there.
std::size_t Utf8Length(std::string_view Text, std::size_t I);
/// The code point of Character, one well-formed UTF-8 sequence (as
/// Utf8Length measures it).
char32_t Utf8CodePoint(std::string_view Character);

/// One UTF-8 character in ISO-8859-1: its own byte, or the transliteration
/// that ConvertToLatin1 gives it ("EUR" for the euro sign); "?" for
/// anything but one well-formed character.
std::string Latin1OfCharacter(std::string_view Character);

/// As much of the start of Utf8 as fits in Longest bytes once written in
/// ISO-8859-1, in whole characters: a character that ISO-8859-1 writes with
/// several bytes ("EUR") is left out, with everything after it, when it
/// does not fit whole. A stray byte counts as "?".
std::string Utf8ToLatin1Prefix(std::string_view Utf8, std::size_t Longest);

} // namespace tarvo
