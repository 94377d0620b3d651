#include "mail/MimeDec.h"

#include "mail/Charset.h"
#include "mail/MimeUtil.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

namespace tarvo {

namespace {

/// The line buffer starts at this size, owned by one decode call.
constexpr std::size_t InitialBufferSize = 2048;
/// Smallest growth of the buffer when a line does not fit.
constexpr std::size_t BufferGrowth = 32;
/// Bytes kept free by every read: the terminating zero and the one byte read
/// ahead to see whether a header line is folded.
constexpr std::size_t ReadReserve = 2;
/// A read asks for at least this much; less free space grows the buffer.
constexpr std::size_t MinRead = BufferGrowth + ReadReserve;
/// Replaces the line end (and a leading tab) where a header line is folded.
constexpr char FoldByte = 1;
/// A stream larger than the starting buffer is read in blocks up to this
/// size, so a large message costs few reads.
// NOLINTNEXTLINE(bugprone-implicit-widening-of-multiplication-result): a constant; int holds it
constexpr std::size_t LargeBuffer = 64 * 1024;
/// A uuencoded line holds at most 63 bytes (its count is six bits).
constexpr std::size_t MaxUULineBytes = 63;

bool IsHeaderSpace(char C) {
  return C == FoldByte || C == '\t' || C == '\n' || C == '\r' || C == ' ';
}

bool StartsWith(std::string_view S, std::string_view Prefix) {
  return S.substr(0, Prefix.size()) == Prefix;
}
/// The "-- cut here --" lines that some mailers put around a uuencoded block.
bool IsCutHere(std::string_view S) {
  return S.find("--") != std::string_view::npos && S.find("cut here") != std::string_view::npos;
}
std::string_view StripLineEnd(std::string_view S) {
  while (!S.empty() && (S.back() == '\r' || S.back() == '\n'))
    S.remove_suffix(1);
  return S;
}
std::string_view StripAngles(std::string_view S) {
  if (S.size() >= 2 && S.front() == '<' && S.back() == '>')
    return S.substr(1, S.size() - 2);
  return S;
}

/// Value of a hexadecimal digit as the decoder reads it: anything that is not
/// a decimal digit is masked, so bad digits give some value and never fail.
unsigned HexValue(char C) {
  auto U = static_cast<unsigned char>(C);
  return U >= '0' && U <= '9' ? U - '0' : (U & 15u) + 9;
}

/// Six-bit values of the base64 alphabet, 64 for "=", 255 for the rest.
struct TBase64Table {
  unsigned char V[128];
  constexpr TBase64Table() : V() {
    constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (auto &X : V)
      X = 255;
    for (int I = 0; I < 64; ++I)
      V[static_cast<unsigned char>(A[I])] = static_cast<unsigned char>(I);
    V[static_cast<unsigned char>('=')] = 64;
  }
};
constexpr TBase64Table Base64Table;

/// The same values for any byte (its code taken modulo 128), already shifted
/// into place for each of the four positions of a group; the top bit marks a
/// pad or a character outside the alphabet.
struct TBase64Shifted {
  std::uint32_t At[4][256];
  constexpr TBase64Shifted() : At() {
    for (int C = 0; C < 256; ++C) {
      std::uint32_t V = Base64Table.V[C & 127];
      std::uint32_t Odd = V >= 64 ? 0x80000000u : 0u;
      for (int K = 0; K < 4; ++K)
        At[K][C] = Odd | (V & 63u) << (18 - 6 * K);
    }
  }
};
constexpr TBase64Shifted Base64Shifted;

/// Cursor over one header line for the token and parameter readers.
class THeaderReader {
public:
  explicit THeaderReader(std::string_view Text) : P(Text.data()), E(Text.data() + Text.size()) {}

  /// Reads a lower-cased token and returns its delimiter (0 at the end). A
  /// value token also takes parenthesised text whole, without the parentheses.
  char Token(std::string &Out, bool Value) {
    Out.clear();
    SkipSpace();
    while (P < E) {
      char C = *P;
      // A fold byte stands where a line end was: it ends a token like any
      // other white space, so "text/plain" folded before its ";" stays clean.
      if (IsHeaderSpace(C) || C == ':' || C == ';' || C == '=')
        break;
      ++P;
      if (Value && C == '(') {
        while (P < E && *P != ')')
          Out += AsciiLower(*P++);
        if (P < E)
          ++P;
        continue;
      }
      Out += AsciiLower(C);
    }
    return Delimit();
  }

  /// A parameter value: a quoted string as it stands, or a lower-cased token.
  char ParamValue(std::string &Out) {
    SkipSpace();
    if (P >= E || *P != '"')
      return Token(Out, false);
    const char *S = ++P;
    while (P < E && *P != '"')
      ++P;
    Out.assign(S, P);
    if (P < E)
      ++P;
    return Delimit();
  }

  /// A file name parameter of a part header: a quoted string without its
  /// quotes, or else the whole rest of the line.
  std::string FileNameValue() {
    SkipSpace();
    if (P < E && *P == '"') {
      const char *S = ++P;
      while (P < E && *P != '"')
        ++P;
      return std::string(S, P);
    }
    return std::string(P, E);
  }

  std::string_view Rest() const { return {P, static_cast<std::size_t>(E - P)}; }

private:
  void SkipSpace() {
    while (P < E && IsHeaderSpace(*P))
      ++P;
  }
  /// Moves past the delimiter and the white space after it. White space
  /// followed by ":", ";" or "=" gives that byte as the delimiter.
  char Delimit() {
    if (P >= E)
      return 0;
    char D = *P++;
    if (IsHeaderSpace(D)) {
      SkipSpace();
      if (P < E && (*P == ':' || *P == ';' || *P == '='))
        D = *P++;
    }
    SkipSpace();
    return D;
  }

  const char *P;
  const char *E;
};

/// Reads parameters while the delimiter is ";": a name, and when "=" follows
/// it, a value, which goes to Take(Name, Value).
template <class F> void ReadParameters(THeaderReader &R, char D, F Take) {
  std::string Name, Value;
  while (D == ';') {
    D = R.Token(Name, false);
    if (D != '=')
      continue;
    D = R.ParamValue(Value);
    Take(Name, Value);
  }
}

/// Every run of white space that holds a fold byte or a line end becomes
/// one space; other runs stay as they are.
std::string Unfold(std::string_view T) {
  std::string Out;
  Out.reserve(T.size());
  for (std::size_t I = 0; I < T.size();) {
    if (!IsHeaderSpace(T[I])) {
      Out += T[I++];
      continue;
    }
    std::size_t J = I;
    bool Fold = false;
    for (; J < T.size() && IsHeaderSpace(T[J]); ++J)
      Fold = Fold || T[J] == FoldByte || T[J] == '\r' || T[J] == '\n';
    if (Fold)
      Out += ' ';
    else
      Out.append(T.substr(I, J - I));
    I = J;
  }
  return Out;
}

std::string DecodeWordB(std::string_view Text) {
  while (!Text.empty() && Text.front() == ' ')
    Text.remove_prefix(1);
  return DecodeBase64(Text.substr(0, Text.find(' ')));
}

std::string DecodeWordQ(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size();) {
    if (Text[I] != '=') {
      Out += Text[I++];
      continue;
    }
    if (I + 1 == Text.size())
      break; // a final "=" is dropped
    if (I + 2 == Text.size()) {
      Out += static_cast<char>(HexValue(Text[I + 1]));
      break;
    }
    Out += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
    I += 3;
  }
  return Out;
}

/// Header text outside the encoded words, in UTF-8: 8-bit bytes that form
/// UTF-8 are taken as UTF-8, any others as ISO-8859-1.
std::string PlainHeaderText(std::string_view T) {
  if (!HasEightBit(T) || IsUtf8(T))
    return std::string(T);
  return Latin1ToUtf8(T);
}

/// Words decoded from Charset, in UTF-8, up to their first zero byte; bytes
/// of a charset that stays as it is (missing, unknown, US-ASCII, ISO-8859-1)
/// read as ISO-8859-1.
std::string WordsAsUtf8(std::string_view Words, std::string_view Charset) {
  std::string Out;
  if (!ConvertToUtf8(Words, Charset, Out))
    Out = Latin1ToUtf8(Words);
  Out.resize(std::strlen(Out.c_str()));
  return Out;
}

bool AllHeaderSpace(std::string_view T) {
  return std::all_of(T.begin(), T.end(), IsHeaderSpace);
}

/// Decodes the encoded words of a header text and converts them from their
/// charsets to UTF-8. White space between two encoded words is dropped,
/// and adjacent words of one charset are converted together, so a character
/// that a mailer split between two words comes out whole.
std::string DecodeWordsUtf8(std::string_view T) {
  std::string Out;
  std::string Words, WordsCharset; // decoded, not yet converted
  auto EndWords = [&] {
    if (!Words.empty())
      Out += WordsAsUtf8(Words, WordsCharset);
    Words.clear();
  };
  auto AppendPlain = [&](std::string_view Text) {
    EndWords();
    Out += PlainHeaderText(Text);
  };
  bool AfterWord = false;
  for (;;) {
    auto Open = T.find("=?");
    if (Open == std::string_view::npos)
      break;
    auto Close = T.find("?=", Open + 2);
    // The "?" after the encoding letter is followed by "=" whenever a Q text
    // starts with an escaped byte ("=?iso-8859-1?q?=C9..."): that is not the
    // word's end.
    auto Q1 = T.find('?', Open + 2);
    auto Q2 = Q1 == std::string_view::npos ? Q1 : T.find('?', Q1 + 1);
    if (Close != std::string_view::npos && Close == Q2)
      Close = T.find("?=", Q2 + 1);
    if (Close == std::string_view::npos)
      break;
    std::string_view Before = T.substr(0, Open);
    std::string_view Word = T.substr(Open + 2, Close - Open - 2);
    T.remove_prefix(Close + 2);

    auto S1 = Word.find('?');
    std::string Charset = UpperCase(Word.substr(0, S1));
    std::string_view Rest = S1 == std::string_view::npos ? std::string_view() : Word.substr(S1 + 1);
    auto S2 = Rest.find('?');
    std::string Letter = UpperCase(Rest.substr(0, S2));
    std::string_view Text = S2 == std::string_view::npos ? std::string_view() : Rest.substr(S2 + 1);
    const bool Encoded = !Text.empty() && (Letter == "B" || Letter == "Q");
    // Only the blank between two encoded words goes; next to text that is
    // no encoded word it stays.
    if (!AfterWord || !Encoded || !AllHeaderSpace(Before))
      AppendPlain(Before);
    AfterWord = Encoded;
    if (!Encoded) {
      AppendPlain(Text);
      continue;
    }
    std::string Decoded = Letter == "B" ? DecodeWordB(Text) : DecodeWordQ(Text);
    // Up to its first zero byte; in a wide charset that is half of a
    // character, and the text is cut once converted.
    if (!IsWideCharset(Charset))
      Decoded.resize(std::strlen(Decoded.c_str()));
    if (Charset != WordsCharset)
      EndWords();
    WordsCharset = Charset;
    Words += Decoded;
  }
  AppendPlain(T);
  return Out;
}

/// The same in ISO-8859-1, as the header values are kept.
std::string DecodeWords(std::string_view T) {
  return Utf8ToLatin1(DecodeWordsUtf8(T));
}

/// Decodes a uuencoded line (count character, then groups of four) into Out,
/// which holds MaxUULineBytes + 3 bytes; returns the count. Characters missing
/// at the end of a short line count as zero bits.
std::size_t UUDecode(std::string_view Line, unsigned char *Out) {
  if (Line.empty())
    return 0;
  auto Six = [&](std::size_t I) -> unsigned {
    return I < Line.size() ? (static_cast<unsigned char>(Line[I]) - 32u) & 63u : 0u;
  };
  std::size_t Count = Six(0);
  for (std::size_t O = 0, I = 1; O < Count; O += 3, I += 4) {
    unsigned C0 = Six(I), C1 = Six(I + 1), C2 = Six(I + 2), C3 = Six(I + 3);
    Out[O] = static_cast<unsigned char>(C0 << 2 | C1 >> 4);
    Out[O + 1] = static_cast<unsigned char>(C1 << 4 | C2 >> 2);
    Out[O + 2] = static_cast<unsigned char>(C2 << 6 | C3);
  }
  return Count;
}

/// Whether the characters after the count byte fit the count: four per three
/// bytes, the last group possibly shorter.
bool UUSizeMatches(std::string_view Line) {
  std::size_t Count = (static_cast<unsigned char>(Line[0]) - 32u) & 63u;
  std::size_t Chars = Line.size() - 1;
  std::size_t Full = Count / 3, Left = Count % 3;
  std::size_t Least = Full * 4 + (Left ? Left + 1 : 0);
  std::size_t Most = (Full + (Left ? 1 : 0)) * 4;
  return Chars >= Least && Chars <= Most;
}

/// "begin " followed by at least two digits and a space; Name gets the rest.
bool IsUUBegin(std::string_view T, std::string_view &Name) {
  if (!StartsWith(T, "begin "))
    return false;
  std::size_t I = 6;
  while (I < T.size() && T[I] >= '0' && T[I] <= '9')
    ++I;
  if (I - 6 < 2 || I >= T.size() || T[I] != ' ')
    return false;
  Name = StripLineEnd(T.substr(I + 1));
  return true;
}

std::size_t ParseNumber(std::string_view T, std::string_view Key) {
  auto P = T.find(Key);
  if (P == std::string_view::npos)
    return 0;
  std::size_t N = 0;
  for (P += Key.size(); P < T.size() && T[P] >= '0' && T[P] <= '9'; ++P)
    N = std::min<std::size_t>(N * 10 + static_cast<std::size_t>(T[P] - '0'), SIZE_MAX / 20);
  return N;
}

} // namespace

TMimeDecode::TMimeDecode(TComponent *AOwner) : TComponent(AOwner) {}

void TMimeDecode::TriggerHeaderBegin() {
  if (OnHeaderBegin)
    OnHeaderBegin(this);
}
void TMimeDecode::TriggerHeaderLine() {
  if (OnHeaderLine)
    OnHeaderLine(this);
}
void TMimeDecode::TriggerHeaderEnd() {
  if (OnHeaderEnd)
    OnHeaderEnd(this);
}
void TMimeDecode::TriggerPartHeaderBegin() {
  if (OnPartHeaderBegin)
    OnPartHeaderBegin(this);
}
void TMimeDecode::TriggerPartHeaderLine() {
  if (OnPartHeaderLine)
    OnPartHeaderLine(this);
}
void TMimeDecode::TriggerPartHeaderEnd() {
  if (OnPartHeaderEnd)
    OnPartHeaderEnd(this);
}
void TMimeDecode::TriggerPartBegin() {
  if (OnPartBegin)
    OnPartBegin(this);
}
void TMimeDecode::TriggerPartLine(const char *Data, int DataLen) {
  if (OnPartLine)
    OnPartLine(this, Data, DataLen);
}
void TMimeDecode::TriggerPartEnd() {
  if (OnPartEnd)
    OnPartEnd(this);
}
void TMimeDecode::TriggerMessageEnd() {
  if (OnMessageEnd)
    OnMessageEnd(this);
}
void TMimeDecode::TriggerInlineDecodeBegin(const std::string &Filename) {
  if (OnInlineDecodeBegin)
    OnInlineDecodeBegin(this, Filename);
}
void TMimeDecode::TriggerInlineDecodeLine(const char *Line, int Len) {
  if (OnInlineDecodeLine)
    OnInlineDecodeLine(this, Line, Len);
}
void TMimeDecode::TriggerInlineDecodeEnd(const std::string &Filename) {
  if (OnInlineDecodeEnd)
    OnInlineDecodeEnd(this, Filename);
}

void TMimeDecode::Reset() {
  for (auto *S : {&FFrom, &FFromHeader, &FTo, &FSubject, &FSubjectUtf8, &FReturnPath, &FDate, &FMimeVersion,
                  &FContentType, &FCharset, &FFormat, &FHeaderName, &FEncoding, &FDisposition, &FFileName, &FBoundary})
    S->clear();
  FIsMultipart = false;
  FEndOfMime = false;
  FHeaderLines.Clear();
  FPartNumber = 0;
  ClearPartValues();
  FHandler = THandler::MessageHeader;
  FBodyCoding = TBodyCoding::Plain;
  FHeaderFlag = true;
  FLineCount = 0;
  FPartOpened = false;
  FPartHeaderBeginRaised = false;
  FEmbeddedBoundaries.clear();
  ResetInline();
}

void TMimeDecode::ClearPartValues() {
  for (auto *S : {&FPartContentType, &FPartCharset, &FPartFormat, &FPartName, &FPartEncoding, &FPartDisposition,
                  &FPartFileName, &FPartContentID})
    S->clear();
}

void TMimeDecode::ResetInline() {
  FInline = TInlineKind::None;
  FInlineFileName.clear();
  FYEncLineLength = 0;
}

namespace {

/// The decoder's read buffer: bytes [Start, End) are not handed out as
/// lines yet, Buf[End] is a zero, and no line feed lies before Scan.
struct TReadBuffer {
  std::vector<char> Buf = std::vector<char>(InitialBufferSize);
  std::size_t Start = 0; // first byte of the line being read
  std::size_t End = 0;   // bytes in the buffer
  std::size_t Scan = 0;  // where the search for the next line feed goes on

  bool ReadMore(TStream &Stream, std::size_t Max) {
    std::int64_t N = Stream.Read(Buf.data() + End, static_cast<std::int64_t>(Max));
    if (N <= 0)
      return false;
    End += static_cast<std::size_t>(N);
    Buf[End] = 0;
    return true;
  }

  /// The next line feed at or after Scan, or nothing (Scan moves to End).
  std::optional<std::size_t> NextLineFeed() {
    auto *LF = static_cast<char *>(std::memchr(Buf.data() + Scan, '\n', End - Scan));
    if (!LF) {
      Scan = End;
      return std::nullopt;
    }
    return static_cast<std::size_t>(LF - Buf.data());
  }

  /// Where the line ending at the line feed I ends, without its CR.
  std::size_t LineEndBefore(std::size_t I) const { return I > Start && Buf[I - 1] == '\r' ? I - 1 : I; }

  /// A header line goes on when the next one starts with a blank: the line
  /// end becomes fold bytes and the search goes on (true). Reads one more
  /// byte when the line feed is the last byte read.
  bool JoinFold(TStream &Stream, std::size_t I) {
    if (I + 1 == End) {
      if (Buf.size() - End < ReadReserve)
        Buf.resize(Buf.size() + BufferGrowth);
      ReadMore(Stream, 1);
    }
    const std::size_t LineEnd = LineEndBefore(I);
    if (LineEnd <= Start || I + 1 >= End || !IsSpaceOrTab(Buf[I + 1]))
      return false;
    Buf[LineEnd] = FoldByte;
    Buf[I] = FoldByte;
    if (Buf[I + 1] == '\t')
      Buf[I + 1] = FoldByte;
    Scan = I + 1;
    return true;
  }

  /// No complete line is left: makes room for the rest of this one.
  void MakeRoom() {
    if (Start > Buf.size() * 3 / 4) {
      std::memmove(Buf.data(), Buf.data() + Start, End - Start);
      End -= Start;
      Scan -= Start;
      Start = 0;
      Buf[End] = 0;
      if (Buf.size() < LargeBuffer)
        Buf.resize(Buf.size() * 2);
    } else if (Buf.size() - End < MinRead) {
      // Grows in proportion to the buffer, so a very long line costs linear
      // time; the buffer stays within a small multiple of the longest line.
      Buf.resize(Buf.size() + std::max(BufferGrowth, Buf.size() / 2));
    }
  }
};

} // namespace

void TMimeDecode::DecodeStream(TStream &Stream) {
  Reset();
  // The buffer is a local; the boundary list and the scratch line are
  // released by this guard, whatever way the decode ends.
  struct TRelease {
    TMimeDecode *D;
    ~TRelease() {
      std::unordered_set<std::string>().swap(D->FEmbeddedBoundaries);
      std::string().swap(D->FScratch);
      std::string().swap(D->FLowerLine);
    }
  } Release{this};

  TReadBuffer B;
  while (B.ReadMore(Stream, B.Buf.size() - B.End - ReadReserve)) {
    while (const auto I = B.NextLineFeed()) {
      if (FHeaderFlag && B.JoinFold(Stream, *I))
        continue;
      const std::size_t LineEnd = B.LineEndBefore(*I);
      B.Buf[LineEnd] = 0;
      const std::size_t LineStart = B.Start;
      B.Start = B.Scan = *I + 1;
      HandleLine(B.Buf.data() + LineStart, LineEnd - LineStart, *I + 1 - LineStart);
    }
    B.MakeRoom();
  }
  if (B.Start < B.End)
    HandleLine(B.Buf.data() + B.Start, B.End - B.Start, B.Buf.size() - B.Start);

  if (FBoundary.empty() || FPartOpened)
    TriggerPartEnd();
  TriggerMessageEnd();
}

void TMimeDecode::HandleLine(char *Line, std::size_t Len, std::size_t Room) {
  switch (FHandler) {
  case THandler::MessageHeader:
    MessageHeaderLine(Line, Len);
    break;
  case THandler::Preamble:
    PreambleLine(Line, Len);
    break;
  case THandler::PartHeader:
    PartHeaderLine(Line, Len, Room);
    break;
  case THandler::PartBody:
    PartBodyLine(Line, Len, Room);
    break;
  case THandler::SinglePartBody:
    SinglePartBodyLine(Line, Len, Room);
    break;
  }
}

void TMimeDecode::MessageHeaderLine(char *Line, std::size_t Len) {
  if (Len == 0) {
    FHeaderFlag = false;
    TriggerHeaderEnd();
    FLineCount = 0;
    ResetInline();
    if (!FBoundary.empty()) {
      // The preamble is reported as a part of its own.
      FPartOpened = true;
      TriggerPartBegin();
      FHandler = THandler::Preamble;
    } else {
      FBodyCoding = CodingOf(FEncoding);
      FHandler = THandler::SinglePartBody;
    }
    return;
  }
  if (++FLineCount == 1)
    TriggerHeaderBegin();

  std::string_view Text(Line, Len);
  THeaderReader R(Text);
  std::string Key, Value;
  if (R.Token(Key, false) == ':') {
    std::string_view Rest = R.Rest();
    char D = R.Token(Value, true);
    if (Key == "from") {
      FFrom = DecodeWords(Rest);
      FFromHeader = Unfold(Rest);
    } else if (Key == "to") {
      FTo = DecodeWords(Rest);
    } else if (Key == "subject") {
      FSubjectUtf8 = DecodeWordsUtf8(Rest);
      FSubject = Utf8ToLatin1(FSubjectUtf8);
    } else if (Key == "return-path") {
      FReturnPath = std::string(StripAngles(DecodeWords(Rest)));
    } else if (Key == "date") {
      FDate = Unfold(Rest);
    } else if (Key == "mime-version") {
      FMimeVersion = Unfold(Rest);
    } else if (Key == "content-type") {
      FContentType = Value;
      ReadParameters(R, D, [this](const std::string &Name, const std::string &Param) {
        if (Name == "name") {
          FHeaderName = Param;
        } else if (Name == "charset") {
          FCharset = Param;
        } else if (Name == "format") {
          FFormat = Param;
        } else if (Name == "boundary") {
          FBoundary = "--" + LowerCase(Param);
          FIsMultipart = true;
        }
      });
    } else if (Key == "content-transfer-encoding") {
      FEncoding = Value;
    } else if (Key == "content-disposition") {
      FDisposition = Value;
      ReadParameters(R, D, [this](const std::string &Name, const std::string &Param) {
        if (Name == "filename")
          FFileName = Param;
      });
    }
  }
  FHeaderLines.Add(Unfold(Text));
  TriggerHeaderLine();
}

void TMimeDecode::PreambleLine(char *Line, std::size_t Len) {
  if (MatchBoundary({Line, Len}, false) != TBoundaryMatch::None) {
    EndPart();
    return;
  }
  PassPiece(Line, Len);
}

void TMimeDecode::EndPart() {
  FPartOpened = false;
  TriggerPartEnd();
  ClearPartValues();
  FHeaderFlag = true;
  FLineCount = 0;
  ResetInline();
  FPartHeaderBeginRaised = false;
  FHandler = THandler::PartHeader;
}

void TMimeDecode::EndPartHeader() {
  if (!FPartHeaderBeginRaised) {
    ++FPartNumber;
    FPartHeaderBeginRaised = true;
    TriggerPartHeaderBegin();
  }
  TriggerPartHeaderEnd();
  FHeaderFlag = false;
  FLineCount = 0;
  ResetInline();
  FBodyCoding = CodingOf(FPartEncoding);
  FHandler = THandler::PartBody;
}

void TMimeDecode::PartHeaderLine(char *Line, std::size_t Len, std::size_t Room) {
  if (Len == 0) {
    EndPartHeader();
    return;
  }
  if (++FLineCount == 1) {
    ++FPartNumber;
    FPartHeaderBeginRaised = true;
    TriggerPartHeaderBegin();
  }
  if (IsSpaceOrTab(Line[0])) {
    // Not a header line: the part's header was empty and this is its body.
    EndPartHeader();
    PartBodyLine(Line, Len, Room);
    return;
  }

  THeaderReader R({Line, Len});
  std::string Key, Value, ParamName;
  R.Token(Key, false);
  if (Key == "content-type") {
    const char D = R.Token(FPartContentType, true);
    ReadParameters(R, D, [this](const std::string &Name, const std::string &Param) {
      if (Name == "name") {
        FPartName = Param;
      } else if (Name == "charset") {
        FPartCharset = Param;
      } else if (Name == "format") {
        FPartFormat = Param;
      } else if (Name == "boundary") {
        FEmbeddedBoundaries.insert("--" + LowerCase(Param));
      }
    });
  } else if (Key == "content-transfer-encoding") {
    R.Token(FPartEncoding, true);
  } else if (Key == "content-id") {
    FPartContentID = std::string(StripAngles(R.Rest()));
  } else if (Key == "content-disposition" || (Key == "content-description" && FPartFileName.empty())) {
    const char D = R.Token(Value, true);
    if (Key == "content-disposition")
      FPartDisposition = Value;
    if (D == ';' && R.Token(ParamName, false) == '=' && ParamName == "filename")
      FPartFileName = R.FileNameValue();
  }
  TriggerPartHeaderLine();
}

void TMimeDecode::PartBodyLine(char *Line, std::size_t Len, std::size_t Room) {
  if (Len > 0) {
    TBoundaryMatch M = MatchBoundary({Line, Len}, true);
    if (M == TBoundaryMatch::MessageClosing)
      FEndOfMime = true;
    if (M != TBoundaryMatch::None) {
      EndPart();
      return;
    }
  }
  if (!FPartOpened) {
    FPartOpened = true;
    TriggerPartBegin();
  }
  DecodeBodyLine(FBodyCoding, Line, Len, Room);
}

void TMimeDecode::SinglePartBodyLine(char *Line, std::size_t Len, std::size_t Room) {
  if (++FLineCount == 1)
    TriggerPartBegin();
  DecodeBodyLine(FBodyCoding, Line, Len, Room);
}

TMimeDecode::TBoundaryMatch TMimeDecode::MatchBoundary(std::string_view Line, bool AllowClosing) const {
  // Every boundary starts with "--": most lines are rejected here.
  if (Line.size() < 2 || Line[0] != '-' || Line[1] != '-')
    return TBoundaryMatch::None;
  bool Closing = AllowClosing && Line.size() >= 4 && Line.substr(Line.size() - 2) == "--";
  if (!FBoundary.empty()) {
    if (SameText(Line, FBoundary))
      return TBoundaryMatch::Message;
    if (Closing && Line.size() == FBoundary.size() + 2 && SameText(Line.substr(0, FBoundary.size()), FBoundary))
      return TBoundaryMatch::MessageClosing;
  }
  if (FEmbeddedBoundaries.empty())
    return TBoundaryMatch::None;
  // A set, so that a message declaring many boundaries costs no more per line.
  FLowerLine = LowerCase(Line);
  if (FEmbeddedBoundaries.count(FLowerLine))
    return TBoundaryMatch::Embedded;
  if (Closing) {
    FLowerLine.resize(FLowerLine.size() - 2);
    if (FEmbeddedBoundaries.count(FLowerLine))
      return TBoundaryMatch::Embedded;
  }
  return TBoundaryMatch::None;
}

TMimeDecode::TBodyCoding TMimeDecode::CodingOf(const std::string &Encoding) {
  using C = TBodyCoding;
  if (Encoding == "base64")
    return C::Base64;
  if (Encoding == "quoted-printable")
    return C::QuotedPrintable;
  if (Encoding == "x-uuencode")
    return C::UUEncode;
  return C::Plain;
}

void TMimeDecode::DecodeBodyLine(TBodyCoding Coding, char *Line, std::size_t Len, std::size_t Room) {
  switch (Coding) {
  case TBodyCoding::Base64:
    return DecodeBase64Line(Line, Len);
  case TBodyCoding::QuotedPrintable:
    return DecodeQuotedPrintableLine(Line, Len, Room);
  case TBodyCoding::UUEncode:
    return DecodeUULine(Line, Len);
  case TBodyCoding::Plain: {
    // A line that an inline block took ends there: its line end is no text.
    if (Len > 0 && FPartContentType.empty() && InlineDecode(Line, Len))
      return;
    TriggerPartLine(Line, static_cast<int>(std::min<std::size_t>(Len, INT_MAX)));
    char LineEnd[] = {'\r', '\n'};
    TriggerPartLine(LineEnd, sizeof LineEnd);
    return;
  }
  }
}

void TMimeDecode::DecodeBase64Line(char *Line, std::size_t Len) {
  std::size_t S = 0, E = Len;
  while (S < E && IsSpaceOrTab(Line[S]))
    ++S;
  while (E > S && IsSpaceOrTab(Line[E - 1]))
    --E;
  // In place: each group of four characters becomes at most three bytes.
  char *In = Line + S;
  const auto *U = reinterpret_cast<const unsigned char *>(In);
  std::size_t N = E - S, O = 0, I = 0;
  auto Group = [&](unsigned C0, unsigned C1, unsigned C2, unsigned C3) {
    const auto &V = Base64Table.V;
    // The masks of the decoding rule amount to six bits from each value.
    unsigned Bits = (V[C0] & 63u) << 18 | (V[C1] & 63u) << 12 | (V[C2] & 63u) << 6 | (V[C3] & 63u);
    In[O++] = static_cast<char>(Bits >> 16);
    if (C2 == '=')
      return;
    In[O++] = static_cast<char>(Bits >> 8);
    if (C3 == '=')
      return;
    In[O++] = static_cast<char>(Bits);
  };
  const auto &At = Base64Shifted.At;
  for (; I + 4 <= N; I += 4) {
    std::uint32_t Bits = At[0][U[I]] | At[1][U[I + 1]] | At[2][U[I + 2]] | At[3][U[I + 3]];
    if (Bits & 0x80000000u) {
      // A pad or a character outside the alphabet.
      Group(U[I] & 127u, U[I + 1] & 127u, U[I + 2] & 127u, U[I + 3] & 127u);
      continue;
    }
    In[O] = static_cast<char>(Bits >> 16);
    In[O + 1] = static_cast<char>(Bits >> 8);
    In[O + 2] = static_cast<char>(Bits);
    O += 3;
  }
  if (I < N) {
    // A character missing at the end counts as "=".
    auto At = [&](std::size_t K) -> unsigned { return I + K < N ? U[I + K] & 127u : '='; };
    Group(At(0), At(1), At(2), At(3));
  }
  PassPiece(In, O);
}

void TMimeDecode::DecodeQuotedPrintableLine(char *Line, std::size_t Len, std::size_t Room) {
  std::size_t O = 0, I = 0;
  bool Soft = false;
  for (;;) {
    auto *Eq = static_cast<char *>(std::memchr(Line + I, '=', Len - I));
    std::size_t J = Eq ? static_cast<std::size_t>(Eq - Line) : Len;
    if (O != I)
      std::memmove(Line + O, Line + I, J - I);
    O += J - I;
    I = J;
    if (!Eq)
      break;
    if (I + 1 == Len) {
      Soft = true; // the line goes on in the next one
      break;
    }
    if (I + 2 == Len)
      break; // "=" and one last character are dropped
    Line[O++] = static_cast<char>(HexValue(Line[I + 1]) * 16 + HexValue(Line[I + 2]));
    I += 3;
  }
  if (Soft) {
    PassPiece(Line, O);
    return;
  }
  if (O + 2 <= Room) {
    Line[O] = '\r';
    Line[O + 1] = '\n';
    PassPiece(Line, O + 2);
    return;
  }
  // A bare line feed leaves one byte too few for CR LF.
  FScratch.assign(Line, O);
  FScratch += "\r\n";
  PassPiece(FScratch.data(), FScratch.size());
}

void TMimeDecode::DecodeUULine(char *Line, std::size_t Len) {
  std::string_view T(Line, Len);
  if (StartsWithNoCase(T, "begin ")) {
    if (!IsCutHere(T)) {
      auto Space1 = T.find(' ');
      auto Space2 = T.find(' ', Space1 + 1);
      FInlineFileName = Space2 == std::string_view::npos ? std::string() : std::string(T.substr(Space2 + 1));
    }
    return;
  }
  if (StartsWithNoCase(T, "end")) {
    if (!IsCutHere(T))
      FInlineFileName.clear();
    return;
  }
  if (FInlineFileName.empty())
    return;
  unsigned char Out[MaxUULineBytes + 3];
  std::size_t N = UUDecode(T, Out);
  PassPiece(reinterpret_cast<char *>(Out), N);
}

void TMimeDecode::PassPiece(char *Data, std::size_t Len) {
  if (Len > 0 && FPartContentType.empty() && InlineDecode(Data, Len))
    return;
  TriggerPartLine(Data, static_cast<int>(std::min<std::size_t>(Len, INT_MAX)));
}

void TMimeDecode::EndInlineBlock() {
  std::string Name;
  Name.swap(FInlineFileName);
  FInline = TInlineKind::None;
  TriggerInlineDecodeEnd(Name);
}

bool TMimeDecode::InlineDecode(char *Data, std::size_t Len) {
  if (FInline == TInlineKind::None) {
    // Outside a block only a begin line is taken.
    if (Data[0] != 'b' && Data[0] != '=')
      return false;
    std::string_view T(Data, strnlen(Data, Len));
    std::string_view Name;
    if (IsUUBegin(T, Name)) {
      if (!IsCutHere(T)) {
        FInline = TInlineKind::UUEncode;
        FInlineFileName = Name;
        TriggerInlineDecodeBegin(FInlineFileName);
      }
      return true;
    }
    if (StartsWith(T, "=ybegin ")) {
      std::string_view Params = StripLineEnd(T.substr(8));
      auto NamePos = Params.find("name=");
      std::string_view Before = Params.substr(0, NamePos);
      FInline = TInlineKind::YEnc;
      // Without a line length the whole line is data.
      FYEncLineLength = Before.find("line=") == std::string_view::npos ? SIZE_MAX : ParseNumber(Before, "line=");
      FInlineFileName = NamePos == std::string_view::npos ? std::string() : std::string(Params.substr(NamePos + 5));
      TriggerInlineDecodeBegin(FInlineFileName);
      return true;
    }
    return false;
  }

  std::string_view T(Data, strnlen(Data, Len));
  if (std::all_of(T.begin(), T.end(), [](char C) { return static_cast<unsigned char>(C) <= ' '; }))
    return false;
  if (StartsWithNoCase(T, "end")) {
    if (!IsCutHere(T))
      EndInlineBlock();
    return true;
  }
  if (StartsWith(T, "=yend ")) {
    EndInlineBlock();
    return true;
  }
  if (StartsWith(T, "=ypart ") || !OnInlineDecodeLine)
    return true;

  if (FInline == TInlineKind::YEnc) {
    // yEnc escapes CR and LF, so at the end of the piece (a quoted-printable
    // line carries its CR LF) they can only be the line end: not data.
    std::string_view Y = StripLineEnd(T);
    // In place: an escape pair gives one byte.
    std::size_t O = 0;
    for (std::size_t I = 0; I < Y.size() && I < FYEncLineLength;) {
      char C = Y[I++];
      if (C != '=') {
        Data[O++] = static_cast<char>(static_cast<unsigned char>(C) - 42);
        continue;
      }
      if (I >= Y.size())
        break;
      Data[O++] = static_cast<char>(static_cast<unsigned char>(Y[I++]) - 106);
    }
    TriggerInlineDecodeLine(Data, static_cast<int>(std::min<std::size_t>(O, INT_MAX)));
    return true;
  }
  std::string_view Line = StripLineEnd(T);
  unsigned char Out[MaxUULineBytes + 3];
  std::size_t N = UUSizeMatches(Line) ? UUDecode(Line, Out) : 0;
  TriggerInlineDecodeLine(reinterpret_cast<char *>(Out), static_cast<int>(N));
  return true;
}

} // namespace tarvo
