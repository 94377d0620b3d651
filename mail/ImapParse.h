// The pure half of the IMAP client: what a mailbox, a message and its
// structure look like once read, modified UTF-7 mailbox names, and the
// reader that turns the server's lines and literals into responses. Nothing
// here touches a socket, so that tests and the fuzz target drive it as the
// client does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

/// One mailbox of a LIST reply.
struct TImapFolder {
  /// The name in UTF-8 (decoded from modified UTF-7); the wire name as it
  /// came when it does not decode (then NameDecoded is false).
  std::string Name;
  /// The name as the server wrote it, for commands that take it back.
  std::string RawName;
  bool NameDecoded = true;
  /// The hierarchy delimiter, or 0 when the server said NIL (a flat name).
  char Delimiter = 0;
  /// The name attributes as the server wrote them ("\\Noselect",
  /// "\\HasChildren", "\\Sent", ...).
  std::vector<std::string> Flags;

  /// Whether Flags holds Flag, ignoring ASCII case.
  bool HasFlag(std::string_view Flag) const;
  /// Neither \Noselect nor \NonExistent: SELECT may open it.
  bool Selectable() const;
};

/// What SELECT or EXAMINE told of the mailbox it opened, kept current by
/// the EXISTS, RECENT and EXPUNGE responses that follow.
struct TImapMailbox {
  /// The name asked for, in UTF-8.
  std::string Name;
  std::uint32_t Exists = 0;
  std::uint32_t Recent = 0;
  std::uint32_t UidValidity = 0;
  /// 0 when the server did not say.
  std::uint32_t UidNext = 0;
  /// The sequence number of the first unseen message; 0 when not given.
  std::uint32_t Unseen = 0;
  /// FLAGS: the flags the mailbox knows.
  std::vector<std::string> Flags;
  /// PERMANENTFLAGS: those a STORE keeps ("\\*": new keywords too).
  std::vector<std::string> PermanentFlags;
  /// EXAMINE, or a SELECT the server answered [READ-ONLY].
  bool ReadOnly = false;
};

/// One part of a BODYSTRUCTURE. Types, subtypes, the transfer encoding and
/// parameter and disposition names are lower-cased; values stay as sent
/// (NIL reads as empty).
struct TImapBodyPart {
  /// The section to fetch this part by: "1", "1.2", "2.1" ... A
  /// single-part message's only part is "1". A multipart's own section is
  /// the one of the message that holds it: "" at the top, "2" for the
  /// multipart body of a message/rfc822 part 2.
  std::string Section;
  std::string Type, SubType;
  /// Content-Type parameters (charset, name, boundary, ...), in order.
  std::vector<std::pair<std::string, std::string>> Params;
  std::string Id, Description, Encoding;
  /// Size of the part's body in octets, as encoded (0 for a multipart).
  std::uint64_t Size = 0;
  /// Text lines of a text/* or message/rfc822 part; 0 otherwise.
  std::uint64_t Lines = 0;
  /// "attachment", "inline", ... lower-cased; empty when there was none.
  std::string Disposition;
  /// Content-Disposition parameters (filename, ...), in order.
  std::vector<std::pair<std::string, std::string>> DispositionParams;
  /// The parts of a multipart; for a message/rfc822 part, one child: the
  /// body of the message it holds (a multipart or its single part, then
  /// numbered Section + ".1").
  std::vector<TImapBodyPart> Children;

  bool IsMultipart() const { return Type == "multipart"; }
  /// The value of the Content-Type parameter Name (lower-case), "" if none.
  std::string Param(std::string_view Name) const;
  /// The disposition's filename, else the Content-Type's name, else "".
  std::string FileName() const;
};

/// One message of a UID FETCH reply.
struct TImapMessage {
  std::uint32_t Uid = 0;
  /// Its sequence number when the reply came.
  std::uint32_t SeqNum = 0;
  std::vector<std::string> Flags;
  /// RFC822.SIZE: the message's size in octets.
  std::uint64_t Size = 0;
  /// The header bytes as the server sent them (the header fields asked
  /// for, or the whole header), ending with the blank line that ends it.
  std::string Header;
  /// The parsed BODYSTRUCTURE (UidFetchStructure only).
  TImapBodyPart Body;
  bool HasBody = false;

  /// Whether Flags holds Flag, ignoring ASCII case.
  bool HasFlag(std::string_view Flag) const;
};

/// UTF-8 to modified UTF-7 (the form of mailbox names on the wire). False,
/// Out undefined, for malformed UTF-8 (overlong forms, surrogates, values
/// past U+10FFFF, a cut sequence).
bool ImapUtf7Encode(std::string_view Utf8, std::string &Out);
/// Modified UTF-7 to UTF-8. False, Out undefined, for what is not in the
/// one form a name may take: bytes outside printable ASCII, a '&' run that
/// does not end with '-', characters outside the modified base64 alphabet,
/// left-over bits, an odd number of bytes, an unpaired surrogate, printable
/// ASCII written in base64, or two runs next to each other.
bool ImapUtf7Decode(std::string_view Wire, std::string &Out);

namespace mail::imap {

/// Bounds on what one response may hold, in bytes.
struct TLimits {
  /// One line outside literals (without its line end).
  std::size_t LineBytes = 64 * 1024;
  /// One literal (the client bounds a fetched part by what it asked for).
  std::size_t LiteralBytes = 4 * 1024 * 1024;
};

/// A value of a response's data.
struct TValue {
  enum TKind : unsigned char { valNil, valAtom, valNumber, valString, valList };
  TKind Kind = valNil;
  /// The atom (flags and fetch item names included: "\\Seen",
  /// "BODY[HEADER.FIELDS (FROM)]<0>"), the number's digits, or the string's
  /// bytes (quoted, unescaped, or a literal's).
  std::string Text;
  /// A number's value (numbers past 64 bits do not parse).
  std::uint64_t Number = 0;
  std::vector<TValue> Items;
};

/// The lines and literals of one response, as they came: a line that ends
/// with a literal's size announcement is followed by the literal and then
/// by the next line.
struct TRawResponse {
  std::vector<std::string> Lines;
  /// Literals handed elsewhere (a fetched part) are empty here.
  std::vector<std::string> Literals;
};

/// What the reader wants next.
enum class TFeed {
  NeedLine,    ///< more of a line
  NeedLiteral, ///< LiteralSize bytes of a literal (AddLiteral)
  Complete,    ///< a response is ready (Take)
  TooLong,     ///< a line or a literal passed its bound: read no further
};

/// Assembles responses from line pieces and literal bytes. A line ending in
/// "{n}" or "{n+}" announces a literal of n bytes that the caller reads by
/// count and hands over whole or in pieces; only then does the response go
/// on with the next line. Literals are never looked at for line ends.
class TResponseReader {
public:
  void SetLimits(TLimits Value) { FLimits = Value; }
  const TLimits &Limits() const { return FLimits; }

  /// A piece of a line (Ends: its line end came). TooLong once the line
  /// passes LineBytes, or when the literal it announces passes
  /// LiteralBytes (nothing of it need be read).
  TFeed AddLine(std::string_view Piece, bool Ends);
  /// The size of the literal the last line announced.
  std::uint64_t LiteralSize() const { return FLiteralSize; }
  /// The line that announced the pending literal, its size announcement
  /// included.
  const std::string &LiteralLine() const { return LastLine(); }
  /// The last whole line of the response being read (empty before one).
  const std::string &LastLine() const;
  /// The first line of the response being read (empty before one).
  const std::string &FirstLine() const;
  /// Bytes of the pending literal; Complete or NeedLine once it is whole.
  /// With Keep false the bytes are counted and not kept (the caller
  /// streams them elsewhere).
  TFeed AddLiteral(std::string_view Bytes, bool Keep = true);
  /// The response assembled; the reader starts over.
  TRawResponse Take();
  /// Forgets everything (a new connection).
  void Reset();

private:
  TFeed EndLine();

  TLimits FLimits;
  TRawResponse FResponse;
  std::string FLine;
  std::uint64_t FLiteralSize = 0;
  std::uint64_t FLiteralLeft = 0;
  bool FInLiteral = false;
};

/// One response, parsed.
struct TResponse {
  enum TKind : unsigned char { respContinuation, respUntagged, respTagged };
  TKind Kind = respUntagged;
  /// A tagged response's tag.
  std::string Tag;
  /// "* 3 EXISTS": 3 (HasNumber).
  std::uint32_t Number = 0;
  bool HasNumber = false;
  /// The response's name, upper-cased: OK, NO, BAD, BYE, PREAUTH,
  /// CAPABILITY, LIST, FLAGS, SEARCH, EXISTS, RECENT, EXPUNGE, FETCH ...
  /// (empty for a continuation).
  std::string Name;
  /// A status response's code name, upper-cased ("UIDVALIDITY",
  /// "CAPABILITY", "READ-ONLY"); empty when it had none.
  std::string Code;
  /// The code's arguments, when they parse as values.
  std::vector<TValue> CodeArgs;
  /// A status response's (or continuation's) text after the code.
  std::string Text;
  /// The values after Name of a data response.
  std::vector<TValue> Data;
  /// The first line as it came (for traces and error texts).
  std::string Line;

  bool IsStatus() const;
};

/// Parses one assembled response. False, Why saying where, for one that
/// does not follow the grammar; a status response's free text never fails.
bool ParseResponse(const TRawResponse &Raw, TResponse &Out, std::string &Why);

/// The fetch items of a FETCH response's data, by name as sent.
struct TFetchItems {
  std::uint32_t SeqNum = 0;
  std::vector<std::pair<std::string, const TValue *>> Items;
  /// The item named Name (ignoring case), or nullptr.
  const TValue *Find(std::string_view Name) const;
  /// The first item whose name starts with Prefix (ignoring case), its
  /// name in Name; nullptr when none.
  const TValue *FindPrefix(std::string_view Prefix, std::string *Name = nullptr) const;
};

/// Reads a FETCH response into its items (pointing into R). False for one
/// whose data is not a list of name-value pairs.
bool DecodeFetch(const TResponse &R, TFetchItems &Out);

/// Reads the values of a flag list "(\\Seen \\Answered)"; false for one
/// that holds anything but atoms.
bool DecodeFlags(const TValue &List, std::vector<std::string> &Out);

/// Reads a LIST response's data. False for malformed data; a name that is
/// not valid modified UTF-7 still reads (NameDecoded false).
bool DecodeList(const TResponse &R, TImapFolder &Out);

/// Reads a BODYSTRUCTURE value, numbering its parts; false when it is not
/// one (extension data is skipped, NIL stands anywhere a string may).
bool DecodeBodyStructure(const TValue &Body, TImapBodyPart &Out);

/// The fetch item that a literal announced at the end of Line belongs to:
/// "BODY[1.2]<0>" for "* 3 FETCH (UID 9 BODY[1.2]<0> {120}"; empty when
/// the literal is not a fetch item's value.
std::string_view LiteralItem(std::string_view Line);

} // namespace mail::imap
} // namespace tarvo
