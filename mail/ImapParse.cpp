/*
 * Builds an IMAP server's response from the lines and literals received, parses it into a tree of
 * TValue, and decodes that tree into fetch items, flags, folders and body parts. TResponseReader
 * collects a TRawResponse, whose literal N belongs at the end of line N; ParseResponse walks it
 * with a TCursor that relies on this pairing. The decoders take the parsed TResponse or one of its
 * values, and DecodeFetch hands out pointers into it, so the response must outlive the fetch
 * items. Mailbox names go through a strict modified UTF-7 codec that accepts one spelling for a
 * name.
 */
#include "mail/ImapParse.h"

#include <algorithm>
#include <limits>

#include "mail/Charset.h"
#include "platform/Classes.h"

namespace tarvo {

namespace {

/// Lists nested deeper than this are taken as hostile.
constexpr int MaxDepth = 64;
/// Body parts nested deeper than this too: no mail program writes them.
constexpr int MaxPartDepth = 32;

bool IsDigit(char C) {
  return C >= '0' && C <= '9';
}

/// What a response's name (or a tag) is made of.
bool IsNameChar(char C) {
  return IsDigit(C) || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '-' || C == '.' || C == '_';
}

bool HasFlagIn(const std::vector<std::string> &Flags, std::string_view Flag) {
  for (const std::string &F : Flags)
    if (SameText(F, Flag))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Modified UTF-7

constexpr char Base64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// The inverse of Base64Chars: "," stands for 63 where ordinary base64 has "/", and -1 marks a
// character outside the alphabet, "/" and "=" among them.
int Base64Value(char C) {
  if (C >= 'A' && C <= 'Z')
    return C - 'A';
  if (C >= 'a' && C <= 'z')
    return C - 'a' + 26;
  if (C >= '0' && C <= '9')
    return C - '0' + 52;
  if (C == '+')
    return 62;
  if (C == ',')
    return 63;
  return -1;
}

bool IsPrintableAscii(char32_t C) {
  return C >= 0x20 && C <= 0x7E;
}

/// Writes UTF-16 units as one "&...-" run of modified base64.
void AppendBase64Run(std::string &Out, const std::u16string &Units) {
  // U+00E9 becomes "&AOk-": its 16 bits give 000000 (A) and 001110 (O), and the four left, 1001,
  // are filled up to 100100 (k).
  Out += '&';
  std::uint32_t Bits = 0;
  int Count = 0;
  for (const char16_t Unit : Units) {
    Bits = (Bits << 16) | Unit;
    Count += 16;
    while (Count >= 6) {
      Count -= 6;
      Out += Base64Chars[(Bits >> Count) & 0x3F];
    }
    // At most four bits stay behind here, so the next shift by 16 needs no more than 20 of the 32.
    Bits &= (1u << Count) - 1;
  }
  if (Count > 0)
    Out += Base64Chars[(Bits << (6 - Count)) & 0x3F];
  Out += '-';
}

/// Reads the base64 of a run up to its '-' (Pos at its first character,
/// moved past the '-') and appends its characters to Out.
bool DecodeBase64Run(std::string_view Wire, std::size_t &Pos, std::string &Out) {
  std::u16string Units;
  std::uint32_t Bits = 0;
  int Count = 0;
  for (; Pos < Wire.size() && Wire[Pos] != '-'; ++Pos) {
    const int Value = Base64Value(Wire[Pos]);
    if (Value < 0)
      return false;
    Bits = (Bits << 6) | static_cast<std::uint32_t>(Value);
    Count += 6;
    if (Count >= 16) {
      Count -= 16;
      Units += static_cast<char16_t>((Bits >> Count) & 0xFFFF);
      Bits &= (1u << Count) - 1;
    }
  }
  // What may be left after the last whole unit is fewer than six bits, all zero. "AOk" leaves 00
  // and passes; "AOl" leaves 01 and is refused, since it would be a second spelling of the same
  // character. A run without its "-" and an empty run fail here too.
  if (Pos >= Wire.size() || Count >= 6 || Bits != 0 || Units.empty())
    return false;
  ++Pos; // the '-'
  for (std::size_t I = 0; I < Units.size(); ++I) {
    char32_t C = Units[I];
    if (C >= 0xDC00 && C <= 0xDFFF)
      return false;
    if (C >= 0xD800 && C <= 0xDBFF) {
      if (I + 1 >= Units.size() || Units[I + 1] < 0xDC00 || Units[I + 1] > 0xDFFF)
        return false;
      C = 0x10000 + ((C - 0xD800) << 10) + (Units[++I] - 0xDC00);
    }
    // Printable ASCII stands for itself outside a run, so finding it encoded means a spelling that
    // ImapUtf7Encode does not produce.
    if (IsPrintableAscii(C))
      return false;
    Out += Utf8Of(C);
  }
  return true;
}

} // namespace

// Gathers neighbouring characters that are not printable ASCII in Run and writes them as one run
// when an ASCII character or the end comes: "A&" followed by U+00E9 becomes "A&-&AOk-". Control
// characters are encoded as well. On ill-formed UTF-8 it returns false, and Out may hold the part
// already converted.
bool ImapUtf7Encode(std::string_view Utf8, std::string &Out) {
  Out.clear();
  std::u16string Run;
  for (std::size_t Pos = 0; Pos < Utf8.size();) {
    const std::size_t Length = Utf8Length(Utf8, Pos);
    if (Length == 0)
      return false;
    char32_t C = Utf8CodePoint(Utf8.substr(Pos, Length));
    Pos += Length;
    if (!IsPrintableAscii(C)) {
      // Beyond U+FFFF a character takes two UTF-16 units: the upper ten bits of C - 0x10000 go
      // into the high surrogate, the lower ten into the low one.
      if (C >= 0x10000) {
        C -= 0x10000;
        Run += static_cast<char16_t>(0xD800 + (C >> 10));
        Run += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
      } else {
        Run += static_cast<char16_t>(C);
      }
      continue;
    }
    if (!Run.empty()) {
      AppendBase64Run(Out, Run);
      Run.clear();
    }
    Out += static_cast<char>(C);
    if (C == '&')
      Out += '-';
  }
  if (!Run.empty())
    AppendBase64Run(Out, Run);
  return true;
}

// Undoes ImapUtf7Encode and refuses whatever that would not have written, raw bytes of 128 and
// more included. On false, Out may hold the beginning of the name, so a caller must not use it.
bool ImapUtf7Decode(std::string_view Wire, std::string &Out) {
  Out.clear();
  bool AfterRun = false;
  for (std::size_t Pos = 0; Pos < Wire.size();) {
    const char C = Wire[Pos];
    if (!IsPrintableAscii(static_cast<unsigned char>(C)))
      return false;
    if (C != '&') {
      Out += C;
      ++Pos;
      AfterRun = false;
      continue;
    }
    ++Pos;
    // "&-" is a plain ampersand and not a run, so a run may stand directly before or after it.
    if (Pos < Wire.size() && Wire[Pos] == '-') {
      Out += '&';
      ++Pos;
      AfterRun = false;
      continue;
    }
    // Two runs side by side would be a second spelling of one.
    if (AfterRun || !DecodeBase64Run(Wire, Pos, Out))
      return false;
    AfterRun = true;
  }
  return true;
}

bool TImapFolder::HasFlag(std::string_view Flag) const {
  return HasFlagIn(Flags, Flag);
}

bool TImapFolder::Selectable() const {
  return !HasFlag("\\Noselect") && !HasFlag("\\NonExistent");
}

bool TImapMessage::HasFlag(std::string_view Flag) const {
  return HasFlagIn(Flags, Flag);
}

// The first parameter of that name wins. An empty result does not tell a missing parameter from
// one with an empty value.
std::string TImapBodyPart::Param(std::string_view Name) const {
  for (const auto &[Key, Value] : Params)
    if (SameText(Key, Name))
      return Value;
  return {};
}

// The disposition's "filename" goes before the content type's "name", even when its value is
// empty.
std::string TImapBodyPart::FileName() const {
  for (const auto &[Key, Value] : DispositionParams)
    if (SameText(Key, "filename"))
      return Value;
  return Param("name");
}

namespace mail::imap {

// Compares exactly, so Name must already be in upper case, as ParseResponse stores it.
bool TResponse::IsStatus() const {
  return Name == "OK" || Name == "NO" || Name == "BAD" || Name == "BYE" || Name == "PREAUTH";
}

// ---------------------------------------------------------------------------
// The reader

void TResponseReader::Reset() {
  FResponse = {};
  FLine.clear();
  FLiteralSize = FLiteralLeft = 0;
  FInLiteral = false;
}

// Takes a line in pieces, without its line ending, and Ends marks the last piece. While a literal
// is open the piece counts as literal bytes and Ends has no effect.
TFeed TResponseReader::AddLine(std::string_view Piece, bool Ends) {
  if (FInLiteral)
    return AddLiteral(Piece);
  if (FLine.empty())
    FLiteralSize = 0;
  // A limit of 0 means no limit. FLine was held to the same limit before each earlier append, so
  // the subtraction does not wrap: with a limit of 100 and 90 bytes collected, a piece of 11 is
  // refused and not appended.
  if (FLimits.LineBytes > 0 && Piece.size() > FLimits.LineBytes - FLine.size())
    return TFeed::TooLong;
  FLine.append(Piece);
  if (!Ends)
    return TFeed::NeedLine;
  return EndLine();
}

namespace {

/// Whether Line opens a status response (tagged or untagged OK, NO, BAD,
/// BYE or PREAUTH): its text is free text, where a "{5}" at the end is words
/// (a mailbox name the server repeats, say), never a literal.
bool IsStatusLine(std::string_view Line) {
  // The word after the first space decides: "* OK done" and "a1 NO {5}" are status lines, while "*
  // 5 FETCH (" is not, because its second word is "5".
  const std::size_t Space = Line.find(' ');
  if (Space == std::string_view::npos || Space == 0)
    return false;
  std::string_view Word = Line.substr(Space + 1);
  Word = Word.substr(0, Word.find(' '));
  for (const std::string_view Status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (SameText(Word, Status))
      return true;
  return false;
}

} // namespace

/// A whole line came: it ends the response, or announces a literal.
TFeed TResponseReader::EndLine() {
  std::string_view L = FLine;
  // Only the first line can open a status response; a later one continues after a literal and may
  // begin with any text.
  const bool Status = FResponse.Lines.empty() && IsStatusLine(L);
  const std::size_t Open = Status || L.empty() || L.back() != '}' ? std::string_view::npos : L.rfind('{');
  bool Literal = Open != std::string_view::npos;
  std::string_view Digits;
  if (Literal) {
    Digits = L.substr(Open + 1, L.size() - Open - 2);
    // "{n+}": a literal that does not wait for the server's go-ahead.
    if (!Digits.empty() && Digits.back() == '+')
      Digits.remove_suffix(1);
    // Nineteen digits always fit in 64 bits, so the sum below cannot overflow. Braces around
    // anything else, or around nothing, are ordinary text and the line completes the response.
    Literal = !Digits.empty() && Digits.size() <= 19;
    for (const char C : Digits)
      Literal = Literal && IsDigit(C);
  }
  FResponse.Lines.push_back(std::move(FLine));
  FLine.clear();
  if (!Literal)
    return TFeed::Complete;
  std::uint64_t Size = 0;
  for (const char C : Digits)
    Size = Size * 10 + static_cast<std::uint64_t>(C - '0');
  FLiteralSize = FLiteralLeft = Size;
  if (FLimits.LiteralBytes > 0 && Size > FLimits.LiteralBytes)
    return TFeed::TooLong;
  // A slot is added even for "{0}", which keeps literal and line numbers in step for
  // TCursor::TakeLiteral. A literal of size 0 also needs one AddLiteral call, with no bytes,
  // before the next line is added.
  FResponse.Literals.emplace_back();
  FInLiteral = true;
  return TFeed::NeedLiteral;
}

// With Keep false the bytes are counted but not stored, and the literal's slot remains. Bytes
// beyond the announced size are not taken over, so the caller has to split its input where the
// literal ends.
TFeed TResponseReader::AddLiteral(std::string_view Bytes, bool Keep) {
  if (!FInLiteral)
    return TFeed::NeedLine;
  if (Bytes.size() > FLiteralLeft)
    Bytes = Bytes.substr(0, FLiteralLeft);
  if (Keep)
    FResponse.Literals.back().append(Bytes);
  FLiteralLeft -= Bytes.size();
  if (FLiteralLeft > 0)
    return TFeed::NeedLiteral;
  FInLiteral = false;
  return TFeed::NeedLine;
}

const std::string &TResponseReader::LastLine() const {
  // Lets the method return a reference even before the first line has come.
  static const std::string None;
  return FResponse.Lines.empty() ? None : FResponse.Lines.back();
}

const std::string &TResponseReader::FirstLine() const {
  static const std::string None;
  return FResponse.Lines.empty() ? None : FResponse.Lines.front();
}

TRawResponse TResponseReader::Take() {
  // Meant for the moment after Complete, when FLine is empty and no literal is open; a response
  // given up halfway needs Reset, which clears those too.
  TRawResponse Out = std::move(FResponse);
  FResponse = {};
  return Out;
}

// ---------------------------------------------------------------------------
// The parser

namespace {

/// Walks the lines of a response and steps over each literal into the line
/// after it.
class TCursor {
public:
  // Keeps a reference, so Raw must outlive the cursor, and Raw needs at least one line because
  // Line does not check. ParseResponse turns an empty response away first.
  explicit TCursor(const TRawResponse &Raw) : FRaw(Raw) {}

  std::string_view Line() const { return FRaw.Lines[FLine]; }
  bool AtLineEnd() const { return FPos >= Line().size(); }
  // A NUL byte in the line looks the same as its end; where the difference matters, ask AtLineEnd.
  char Peek() const { return AtLineEnd() ? '\0' : Line()[FPos]; }
  void Skip(std::size_t N = 1) { FPos += N; }
  std::size_t Pos() const { return FPos; }
  // Skip does not check its range, and substr throws when it starts beyond the end, hence the min.
  std::string_view Rest() const { return Line().substr(std::min(FPos, Line().size())); }
  /// Skips one space; false when there is none.
  bool Space() {
    if (Peek() != ' ')
      return false;
    ++FPos;
    return true;
  }
  /// The literal announced at the end of this line; the cursor goes on
  /// with the next line.
  bool TakeLiteral(std::string &Out) {
    // A literal is always followed by the rest of its line, possibly empty, so without a next line
    // the response is incomplete.
    if (FLine >= FRaw.Literals.size() || FLine + 1 >= FRaw.Lines.size())
      return false;
    Out = FRaw.Literals[FLine];
    ++FLine;
    FPos = 0;
    return true;
  }
  /// At the end of the last line.
  bool AtEnd() const { return AtLineEnd() && FLine + 1 >= FRaw.Lines.size(); }

private:
  const TRawResponse &FRaw;
  std::size_t FLine = 0;
  std::size_t FPos = 0;
};

/// Ends an atom: a space, a list's bracket, a quote, a control character
/// (and, inside a response code, its closing bracket).
bool EndsAtom(char C, bool InCode) {
  return C == ' ' || C == '(' || C == ')' || C == '"' || static_cast<unsigned char>(C) < 0x20 || C == 0x7F ||
         (InCode && C == ']');
}

bool ParseValue(TCursor &In, TValue &Out, bool InCode, int Depth, std::string &Why);

bool ParseList(TCursor &In, TValue &Out, bool InCode, int Depth, std::string &Why) {
  // Bounds the recursion between ParseList and ParseValue, so that a long run of "(" cannot use up
  // the stack.
  if (Depth > MaxDepth) {
    Why = "lists nested too deep";
    return false;
  }
  In.Skip(); // '('
  Out.Kind = TValue::valList;
  for (bool First = true;; First = false) {
    // Tested before the separating space: "()" is an empty list, while "(a )" fails, since after
    // the space an atom is expected and ")" cannot start one.
    if (In.Peek() == ')') {
      In.Skip();
      return true;
    }
    // Parts of a multipart follow one another without a space.
    if (!First && !In.Space() && In.Peek() != '(') {
      Why = "no space between list items";
      return false;
    }
    if (In.AtLineEnd() && In.AtEnd()) {
      Why = "unclosed list";
      return false;
    }
    Out.Items.emplace_back();
    // The recursion adds to the new item's own Items and not to Out.Items, so the reference from
    // back() stays valid.
    if (!ParseValue(In, Out.Items.back(), InCode, Depth + 1, Why))
      return false;
  }
}

bool ParseQuoted(TCursor &In, TValue &Out, std::string &Why) {
  In.Skip(); // '"'
  Out.Kind = TValue::valString;
  for (;;) {
    if (In.AtLineEnd()) {
      Why = "unclosed quoted string";
      return false;
    }
    char C = In.Peek();
    In.Skip();
    if (C == '"')
      return true;
    if (C == '\\') {
      if (In.AtLineEnd()) {
        Why = "unclosed quoted string";
        return false;
      }
      C = In.Peek();
      In.Skip();
    }
    Out.Text += C;
  }
}

bool ParseLiteral(TCursor &In, TValue &Out, std::string &Why) {
  const std::string_view Rest = In.Rest();
  std::size_t End = 1;
  while (End < Rest.size() && IsDigit(Rest[End]))
    ++End;
  if (End < Rest.size() && Rest[End] == '+')
    ++End;
  // The braces must reach exactly to the line's end: for "{12}" End stops at 3 and the size is 4.
  // TakeLiteral stands last because it moves the cursor to the next line. The announced size is
  // not compared again here, the reader having counted it.
  if (End == 1 || End + 1 != Rest.size() || Rest[End] != '}' || !In.TakeLiteral(Out.Text)) {
    Why = "literal not at a line's end";
    return false;
  }
  Out.Kind = TValue::valString;
  return true;
}

/// An atom, which may hold a bracketed section ("BODY[HEADER.FIELDS (TO)]")
/// and a partial ("<0>") after it.
bool ParseAtom(TCursor &In, TValue &Out, bool InCode, std::string &Why) {
  const std::string_view Line = In.Line();
  const std::size_t Start = In.Pos();
  std::size_t Pos = Start;
  while (Pos < Line.size() && !EndsAtom(Line[Pos], InCode)) {
    if (Line[Pos] != '[' || InCode) {
      ++Pos;
      continue;
    }
    // A section is stepped over as a whole, since its spaces and parentheses would otherwise end
    // the atom. Inside a response code "[" is an ordinary character and "]" ends the atom.
    const std::size_t Close = Line.find(']', Pos);
    if (Close == std::string_view::npos) {
      Why = "unclosed section";
      return false;
    }
    Pos = Close + 1;
  }
  // Reached at a line's end or at a character that cannot start an atom, such as a ")" where a
  // value is due.
  if (Pos == Start) {
    Why = "empty atom";
    return false;
  }
  Out.Text.assign(Line.substr(Start, Pos - Start));
  In.Skip(Pos - Start);
  // Only the bare word counts; a quoted "NIL" is a string. Text is emptied so that the decoders
  // can read NIL as an empty text.
  if (SameText(Out.Text, "NIL")) {
    Out.Kind = TValue::valNil;
    Out.Text.clear();
    return true;
  }
  Out.Kind = TValue::valAtom;
  // A longer run of digits could overflow 64 bits and stays an atom. Numbers keep their Text as
  // well: "007" has Number 7 and Text "007", which lets a mailbox be named by digits.
  if (Out.Text.size() > 19)
    return true;
  std::uint64_t Value = 0;
  for (const char C : Out.Text) {
    if (!IsDigit(C))
      return true;
    Value = Value * 10 + static_cast<std::uint64_t>(C - '0');
  }
  Out.Kind = TValue::valNumber;
  Out.Number = Value;
  return true;
}

bool ParseValue(TCursor &In, TValue &Out, bool InCode, int Depth, std::string &Why) {
  switch (In.Peek()) {
  case '(':
    return ParseList(In, Out, InCode, Depth, Why);
  case '"':
    return ParseQuoted(In, Out, Why);
  case '{':
    return ParseLiteral(In, Out, Why);
  default:
    return ParseAtom(In, Out, InCode, Why);
  }
}

/// A word up to the next space (or a code's closing bracket).
std::string_view Word(TCursor &In, bool InCode) {
  const std::string_view Rest = In.Rest();
  std::size_t End = 0;
  while (End < Rest.size() && Rest[End] != ' ' && !(InCode && Rest[End] == ']'))
    ++End;
  In.Skip(End);
  return Rest.substr(0, End);
}

/// "[CODE args] text" of a status response.
void ParseStatusText(TCursor &In, TResponse &Out) {
  // "[UIDNEXT 42] Ready" gives the code UIDNEXT, one numeric argument 42 and the text "Ready".
  // Arguments that do not parse are dropped without failing the response.
  if (In.Peek() == '[') {
    In.Skip();
    Out.Code = UpperCase(Word(In, true));
    const std::size_t ArgsAt = In.Pos();
    bool Parsed = true;
    std::string Ignored;
    while (Parsed && In.Space()) {
      Out.CodeArgs.emplace_back();
      Parsed = In.Peek() != '{' && ParseValue(In, Out.CodeArgs.back(), true, 0, Ignored);
    }
    if (!Parsed || In.Peek() != ']') {
      // Arguments of a code this client does not read: skip to its end.
      Out.CodeArgs.clear();
      const std::size_t Close = In.Line().find(']', ArgsAt);
      // Close can lie before the cursor when a quoted argument held a "]". The unsigned difference
      // then wraps, and adding it in Skip brings the cursor back to Close. Without any "]" the
      // rest of the line is skipped and Text ends up empty.
      In.Skip((Close == std::string_view::npos ? In.Line().size() : Close) - In.Pos());
    }
    if (In.Peek() == ']')
      In.Skip();
    In.Space();
  }
  Out.Text.assign(In.Rest());
}

} // namespace

// Fills Out from the response, or returns false with the reason in Why; Out may then be partly
// filled. A continuation and a status response keep their rest as text, other untagged responses
// have it parsed into Data.
bool ParseResponse(const TRawResponse &Raw, TResponse &Out, std::string &Why) {
  Out = {};
  if (Raw.Lines.empty()) {
    Why = "no line";
    return false;
  }
  TCursor In(Raw);
  Out.Line = Raw.Lines.front();
  if (In.Peek() == '+') {
    Out.Kind = TResponse::respContinuation;
    In.Skip();
    In.Space();
    Out.Text.assign(In.Rest());
    return true;
  }
  if (In.Peek() == '*') {
    In.Skip();
    Out.Kind = TResponse::respUntagged;
  } else {
    Out.Kind = TResponse::respTagged;
    Out.Tag.assign(Word(In, false));
  }
  if (!In.Space()) {
    Why = "no space after the tag";
    return false;
  }
  std::string_view Name = Word(In, false);
  // In "* 12 FETCH (...)" the first word is the message number and the name follows it; a tagged
  // response has no such number.
  if (Out.Kind == TResponse::respUntagged && !Name.empty() &&
      Name.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t Number = 0;
    // The cap of UINT64_MAX / 16 leaves room for another multiplication by ten, so digits without
    // end cannot wrap round to a small number that passes the range check.
    for (const char C : Name)
      Number = std::min<std::uint64_t>(Number * 10 + static_cast<std::uint64_t>(C - '0'), UINT64_MAX / 16);
    if (Number > std::numeric_limits<std::uint32_t>::max() || !In.Space()) {
      Why = "bad message number";
      return false;
    }
    Out.Number = static_cast<std::uint32_t>(Number);
    Out.HasNumber = true;
    Name = Word(In, false);
  }
  // IsStatus and DecodeFetch compare the name exactly, so it is brought to upper case first.
  Out.Name = UpperCase(Name);
  if (Out.Name.empty() || !std::all_of(Out.Name.begin(), Out.Name.end(), IsNameChar)) {
    Why = "no response name";
    return false;
  }
  if (Out.IsStatus()) {
    In.Space();
    ParseStatusText(In, Out);
    return true;
  }
  if (Out.Kind == TResponse::respTagged) {
    Why = "a tagged response that is not OK, NO or BAD";
    return false;
  }
  while (In.Space()) {
    if (In.AtEnd())
      break; // a trailing space, as some servers write after SEARCH
    Out.Data.emplace_back();
    if (!ParseValue(In, Out.Data.back(), false, 0, Why))
      return false;
  }
  // Catches values that run together, such as a quoted string directly followed by a word, and
  // lines left over after the last value.
  if (!In.AtEnd()) {
    Why = "unexpected text after the data";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoders

const TValue *TFetchItems::Find(std::string_view Name) const {
  // The key is matched as the server wrote it, partial included: "BODY[]" does not find
  // "BODY[]<0>", for which FindPrefix serves. The result points into the response that was
  // decoded.
  for (const auto &[Key, Value] : Items)
    if (SameText(Key, Name))
      return Value;
  return nullptr;
}

const TValue *TFetchItems::FindPrefix(std::string_view Prefix, std::string *Name) const {
  // The first match wins, so the prefix has to be long enough: "BODY" also fits "BODYSTRUCTURE",
  // "BODY[" does not. Name is left as it was when nothing is found.
  for (const auto &[Key, Value] : Items)
    if (StartsWithNoCase(Key, Prefix)) {
      if (Name)
        *Name = Key;
      return Value;
    }
  return nullptr;
}

bool DecodeFetch(const TResponse &R, TFetchItems &Out) {
  Out = {};
  if (R.Name != "FETCH" || !R.HasNumber || R.Data.size() != 1 || R.Data[0].Kind != TValue::valList)
    return false;
  const std::vector<TValue> &Items = R.Data[0].Items;
  // The list alternates names and values, so an odd count means one of them is missing.
  if (Items.size() % 2 != 0)
    return false;
  Out.SeqNum = R.Number;
  for (std::size_t I = 0; I < Items.size(); I += 2) {
    if (Items[I].Kind != TValue::valAtom)
      return false;
    // Stores the address of the value inside R, not a copy; R must neither change nor go away
    // while Out is in use.
    Out.Items.emplace_back(Items[I].Text, &Items[I + 1]);
  }
  return true;
}

bool DecodeFlags(const TValue &List, std::vector<std::string> &Out) {
  Out.clear();
  if (List.Kind != TValue::valList)
    return false;
  for (const TValue &Flag : List.Items) {
    if (Flag.Kind != TValue::valAtom)
      return false;
    Out.push_back(Flag.Text);
  }
  return true;
}

bool DecodeList(const TResponse &R, TImapFolder &Out) {
  Out = {};
  // Flags, delimiter and name are required; further items are accepted and ignored.
  if (R.Data.size() < 3 || !DecodeFlags(R.Data[0], Out.Flags))
    return false;
  const TValue &Delimiter = R.Data[1];
  // An escaped backslash has become one character in ParseQuoted and passes. NIL leaves the
  // default delimiter, and a string of another length is refused.
  if (Delimiter.Kind == TValue::valString && Delimiter.Text.size() == 1)
    Out.Delimiter = Delimiter.Text[0];
  else if (Delimiter.Kind != TValue::valNil)
    return false;
  const TValue &Name = R.Data[2];
  if (Name.Kind != TValue::valString && Name.Kind != TValue::valAtom && Name.Kind != TValue::valNumber)
    return false;
  Out.RawName = Name.Text;
  // INBOX is the same mailbox in any letter case, so Name gets one spelling while RawName keeps
  // the server's.
  if (SameText(Out.RawName, "INBOX")) {
    Out.Name = "INBOX";
    return true;
  }
  // A name that is not valid modified UTF-7 is still listed, under its raw form; the assignment
  // replaces whatever the failed decoding left in Name.
  Out.NameDecoded = ImapUtf7Decode(Out.RawName, Out.Name);
  if (!Out.NameDecoded)
    Out.Name = Out.RawName;
  return true;
}

namespace {

bool IsText(const TValue &V) {
  return V.Kind == TValue::valString || V.Kind == TValue::valAtom || V.Kind == TValue::valNumber ||
         V.Kind == TValue::valNil;
}

/// "(name value ...)" or NIL, names lower-cased.
bool DecodeParams(const TValue &V, std::vector<std::pair<std::string, std::string>> &Out) {
  if (V.Kind == TValue::valNil)
    return true;
  if (V.Kind != TValue::valList || V.Items.size() % 2 != 0)
    return false;
  for (std::size_t I = 0; I < V.Items.size(); I += 2) {
    if (!IsText(V.Items[I]) || !IsText(V.Items[I + 1]))
      return false;
    Out.emplace_back(LowerCase(V.Items[I].Text), V.Items[I + 1].Text);
  }
  return true;
}

/// "(type (params))" or NIL.
bool DecodeDisposition(const TValue &V, TImapBodyPart &Out) {
  if (V.Kind == TValue::valNil)
    return true;
  if (V.Kind != TValue::valList || V.Items.size() < 2 || !IsText(V.Items[0]))
    return false;
  Out.Disposition = LowerCase(V.Items[0].Text);
  return DecodeParams(V.Items[1], Out.DispositionParams);
}

std::string Join(const std::string &Prefix, std::size_t Index) {
  // Join("", 2) is "2" and Join("2", 1) is "2.1".
  return Prefix.empty() ? std::to_string(Index) : Prefix + "." + std::to_string(Index);
}

bool DecodePart(const TValue &V, const std::string &Section, TImapBodyPart &Out, int Depth);

/// The body of a message whose section is Section ("" at the top): a
/// multipart takes the message's section, a single part is its part 1.
bool DecodeMessageBody(const TValue &V, const std::string &Section, TImapBodyPart &Out, int Depth) {
  // For a message in part 2, a multipart body keeps section "2" and its children become "2.1" and
  // "2.2", while a single body becomes "2.1" itself. At the top, a single body is "1".
  const bool Multipart = V.Kind == TValue::valList && !V.Items.empty() && V.Items[0].Kind == TValue::valList;
  return DecodePart(V, Multipart ? Section : Join(Section, 1), Out, Depth);
}

bool DecodeMultipart(const TValue &V, const std::string &Section, TImapBodyPart &Out, int Depth) {
  Out.Type = "multipart";
  std::size_t I = 0;
  // The leading lists are the children, numbered from 1; the first item that is no list must be
  // the subtype.
  for (; I < V.Items.size() && V.Items[I].Kind == TValue::valList; ++I) {
    Out.Children.emplace_back();
    if (!DecodePart(V.Items[I], Join(Section, I + 1), Out.Children.back(), Depth + 1))
      return false;
  }
  if (I >= V.Items.size() || !IsText(V.Items[I]))
    return false;
  Out.SubType = LowerCase(V.Items[I].Text);
  // Extension data: parameters, then the disposition.
  if (I + 1 < V.Items.size() && !DecodeParams(V.Items[I + 1], Out.Params))
    return false;
  // Extension data is optional, so a list that ends before the disposition is still valid.
  return I + 2 >= V.Items.size() || DecodeDisposition(V.Items[I + 2], Out);
}

bool DecodePart(const TValue &V, const std::string &Section, TImapBodyPart &Out, int Depth) {
  if (Depth > MaxPartDepth || V.Kind != TValue::valList || V.Items.empty())
    return false;
  Out.Section = Section;
  if (V.Items[0].Kind == TValue::valList)
    return DecodeMultipart(V, Section, Out, Depth);
  const std::vector<TValue> &F = V.Items;
  // The seven basic fields are type, subtype, parameters, id, description, encoding and size.
  if (F.size() < 7)
    return false;
  for (std::size_t I : {0, 1, 3, 4, 5})
    if (!IsText(F[I]))
      return false;
  if (F[6].Kind != TValue::valNumber || !DecodeParams(F[2], Out.Params))
    return false;
  Out.Type = LowerCase(F[0].Text);
  Out.SubType = LowerCase(F[1].Text);
  Out.Id = F[3].Text;
  Out.Description = F[4].Text;
  Out.Encoding = LowerCase(F[5].Text);
  Out.Size = F[6].Number;
  // Next is the index of the MD5 field, and the disposition comes one after it: at 8 for a plain
  // part, 9 for text and 11 for an embedded message.
  std::size_t Next = 7; // the first field after the basic ones
  if (Out.Type == "message" && (Out.SubType == "rfc822" || Out.SubType == "global") && F.size() >= 10) {
    // Envelope, the body of the message it holds, its lines.
    Out.Children.emplace_back();
    // The embedded body gets the section of the part that holds it, and DecodeMessageBody extends
    // it where needed.
    if (!DecodeMessageBody(F[8], Section, Out.Children.back(), Depth + 1) || F[9].Kind != TValue::valNumber)
      return false;
    Out.Lines = F[9].Number;
    Next = 10;
  } else if (Out.Type == "text") {
    if (F.size() < 8 || F[7].Kind != TValue::valNumber)
      return false;
    Out.Lines = F[7].Number;
    Next = 8;
  }
  // Extension data: MD5, then the disposition.
  return Next + 1 >= F.size() || DecodeDisposition(F[Next + 1], Out);
}

} // namespace

bool DecodeBodyStructure(const TValue &Body, TImapBodyPart &Out) {
  Out = {};
  return DecodeMessageBody(Body, "", Out, 0);
}

// Reads backwards from the announced literal: "* 1 FETCH (UID 7 BODY[TEXT]<0> {12}" gives
// "BODY[TEXT]<0>". The result is a view into Line, and it is empty when no item name stands there.
std::string_view LiteralItem(std::string_view Line) {
  const std::size_t Open = Line.rfind('{');
  if (Open == std::string_view::npos || Open == 0 || Line[Open - 1] != ' ')
    return {};
  std::size_t End = Open - 1; // one past the item name
  std::size_t Pos = End;
  if (Pos > 0 && Line[Pos - 1] == '>') {
    const std::size_t Lt = Line.rfind('<', Pos - 1);
    if (Lt == std::string_view::npos)
      return {};
    Pos = Lt;
  }
  // The section is jumped over up to its "[", because the walk below would stop at a space or
  // parenthesis inside it, as in "BODY[HEADER.FIELDS (TO)]".
  if (Pos > 0 && Line[Pos - 1] == ']') {
    const std::size_t Lb = Line.rfind('[', Pos - 1);
    if (Lb == std::string_view::npos)
      return {};
    Pos = Lb;
  }
  while (Pos > 0 && !EndsAtom(Line[Pos - 1], false))
    --Pos;
  // The name must be non-empty and preceded by a space or by the list's opening bracket; one that
  // starts the line is no fetch item.
  if (Pos == End || Pos == 0 || (Line[Pos - 1] != ' ' && Line[Pos - 1] != '('))
    return {};
  return Line.substr(Pos, End - Pos);
}

} // namespace mail::imap
} // namespace tarvo
