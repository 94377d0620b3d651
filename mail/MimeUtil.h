// Encodings and digests the mail clients share: base64 of strings (AUTH
// exchanges), a line-by-line base64 encoder over a file (attachments), the
// content type of a file name, quoted-printable and encoded header words for
// outgoing 8-bit text, and the MD5/HMAC hex digests (APOP, CRAM-*).
#pragma once

#include "platform/Classes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------
// Outgoing text in seven bits: quoted-printable body lines (RFC 2045) and
// encoded words in header fields (RFC 2047), for mail whose text holds bytes
// of 128 and up. Text without such bytes never comes here.

/// Longest line that quoted-printable and header encoding write, its
/// trailing "=" of a soft break included.
inline constexpr std::size_t EncodedLineLength = 76;

/// Appends the quoted-printable lines of one text line to Lines: bytes 33 to
/// 126 but "=" as they are, a space or TAB as it is unless it ends the line,
/// every other byte as "=" and two upper-case hex digits; lines longer than
/// EncodedLineLength are broken with a soft "=" at their end, never inside
/// an escape. A CR, LF or CR LF inside Line ends a line of the text, as it
/// would on the wire. An empty Line gives one empty line.
void AppendQuotedPrintable(std::string_view Line, TStringList &Lines);

/// What the encoded words of a header stand for.
enum class THeaderWords {
  /// Free text (a Subject): only runs of words holding a byte of 128 or
  /// more, a control byte or "=?" are encoded; the other words stay.
  Text,
  /// A display name: encoded whole, since a word of it left plain could
  /// hold a "," or "@" that would no longer be quoted.
  Phrase,
};

/// The lines of a header field: Lead (the field name, colon and space, or
/// the TAB that starts a further address) and Text with its words encoded
/// as THeaderWords says, as RFC 2047 "Q" words in Charset, then Tail as it
/// is. Lines are folded before white space so that each stays within
/// EncodedLineLength where the words allow (a plain word longer than that
/// keeps its line); a folded line begins with the white space it was cut
/// before, and the break between two encoded words is a single space, which
/// readers drop. White space at the end that finds no room is left out. An
/// encoded word holds at most 75 characters and never splits a character:
/// with a UTF-8 Charset a sequence stays whole, in any other each byte is a
/// character.
std::vector<std::string> EncodedHeaderLines(std::string_view Lead, std::string_view Text, std::string_view Tail,
                                            std::string_view Charset, THeaderWords Words);

/// MD5 of the bytes of Text as 32 upper-case hexadecimal digits.
std::string MD5HexDigest(std::string_view Text);

/// HMAC-MD5 of Text keyed with Key, as 32 lower-case hexadecimal digits
/// (the CRAM-MD5 response).
std::string HmacMD5HexDigest(std::string_view Key, std::string_view Text);

/// HMAC-SHA1 of Text keyed with Key, as 40 lower-case hexadecimal digits
/// (the CRAM-SHA1 response).
std::string HmacSHA1HexDigest(std::string_view Key, std::string_view Text);

} // namespace tarvo
