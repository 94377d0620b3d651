// Encodings and digests the mail clients share: base64 of strings (AUTH
// exchanges), a line-by-line base64 encoder over a file (attachments), the
// content type of a file name, and the MD5/HMAC hex digests (APOP, CRAM-*).
#pragma once

#include "platform/Classes.h"

#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

/// Base64 (RFC 2045 alphabet) of the bytes of Text, padded with "=" to a
/// multiple of four characters, without line breaks.
std::string EncodeBase64(std::string_view Text);

/// The bytes encoded by Text, read four characters at a time from its start;
/// a group cut short by the end counts as padded. Nothing is rejected or
/// skipped: a character outside the alphabet (white space and codes of 128
/// or more included) acts as the six-bit value 63 once masked, and a "=" in
/// the third or fourth place ends its group.
std::string DecodeBase64(std::string_view Text);

/// Content type for the extension of FileName (after its last dot, compared
/// in lower case): html/htm, gif, bmp, jpg/jpeg, txt; anything else, or no
/// extension, gives "application/octet-stream".
std::string ContentTypeFromFileName(std::string_view FileName);

/// Opens FileName for reading. ShareMode takes the fmShare* flags, which are
/// accepted and have no meaning on this platform. Throws EStreamError when
/// the file cannot be opened.
std::unique_ptr<TStream> OpenFileForBase64(const std::string &FileName, unsigned ShareMode);

/// Bytes of the file that make one base64 line: 54 bytes, 72 characters.
inline constexpr int Base64LineBytes = 54;

/// The next base64 line of Stream: up to 54 bytes encoded as 72 characters
/// (a short final group padded with "="). More is true when the line took a
/// full 54 bytes, so a file whose length is a multiple of 54 ends with an
/// empty line and More false. A read error of the stream is an end of file.
std::string NextBase64Line(TStream &Stream, bool &More);

/// Frees the stream and clears the reference; a cleared reference is left
/// alone.
void CloseBase64File(std::unique_ptr<TStream> &Stream);

/// The address of the first mailbox in Header, the text of a From, To or
/// Reply-To header as RFC 5322 writes it: the address in angle brackets
/// after a display name ("Maria <maria@example.org>"), or a bare address
/// ("maria@example.org (Maria Silva)"). Comments, white space and a source
/// route ("<@relay:joe@example.org>") are dropped; a quoted display name
/// may hold "<", "@" or "," without standing for the address; a group's
/// first member counts. Encoded words are not decoded first, so a display
/// name never passes for the address. Empty when the first mailbox has no
/// address (a bare text without "@", "<>").
std::string MailboxAddress(std::string_view Header);

/// MD5 of the bytes of Text as 32 upper-case hexadecimal digits.
std::string MD5HexDigest(std::string_view Text);

/// HMAC-MD5 of Text keyed with Key, as 32 lower-case hexadecimal digits
/// (the CRAM-MD5 response).
std::string HmacMD5HexDigest(std::string_view Key, std::string_view Text);

/// HMAC-SHA1 of Text keyed with Key, as 40 lower-case hexadecimal digits
/// (the CRAM-SHA1 response).
std::string HmacSHA1HexDigest(std::string_view Key, std::string_view Text);

} // namespace tarvo
