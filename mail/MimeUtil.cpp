#include "mail/MimeUtil.h"

#include "mail/Charset.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace tarvo {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t PadMarker = 64;
constexpr std::uint8_t InvalidMarker = 255;

constexpr std::array<std::uint8_t, 128> MakeDecodeTable() {
  std::array<std::uint8_t, 128> T{};
  for (auto &V : T)
    V = InvalidMarker;
  for (int I = 0; I < 64; ++I)
    T[static_cast<unsigned char>(Alphabet[I])] = static_cast<std::uint8_t>(I);
  T['='] = PadMarker;
  return T;
}
constexpr auto DecodeTable = MakeDecodeTable();

std::uint8_t Value(char C) {
  auto U = static_cast<unsigned char>(C);
  return U < 128 ? DecodeTable[U] : InvalidMarker;
}

// ---- addresses (RFC 5322, section 3.4)

/// The specials that end an atom, besides white space and controls.
constexpr std::string_view AddressSpecials = "()<>[]:;@\\,.\"";

/// White space, folds and every other control character: none is part of
/// an address.
bool IsAddressSpace(char C) {
  const auto B = static_cast<unsigned char>(C);
  return B <= ' ' || B == 127;
}

/// Where the comment that opens at Text[I] ends (nested comments and
/// quoted pairs inside it; the end of the text when it is never closed).
std::size_t CommentEnd(std::string_view Text, std::size_t I) {
  int Depth = 0;
  for (; I < Text.size(); ++I) {
    if (Text[I] == '\\') {
      ++I;
    } else if (Text[I] == '(') {
      ++Depth;
    } else if (Text[I] == ')' && --Depth == 0) {
      return I + 1;
    }
  }
  return Text.size();
}

/// Where the quoted string that opens at Text[I] ends, its closing quote
/// included (the end of the text when it is never closed).
std::size_t QuotedEnd(std::string_view Text, std::size_t I) {
  for (++I; I < Text.size(); ++I) {
    if (Text[I] == '\\')
      ++I;
    else if (Text[I] == '"')
      return I + 1;
  }
  return Text.size();
}

/// Where the domain literal that opens at Text[I] ends: after its "]", or,
/// when it is never closed, before the first byte no literal holds, so
/// that a broken one never swallows the brackets and mailboxes after it.
std::size_t LiteralEnd(std::string_view Text, std::size_t I) {
  for (++I; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == ']')
      return I + 1;
    if (IsAddressSpace(C) || C == '[' || C == '\\' || C == '<' || C == '>' || C == ',' || C == ';')
      return I;
  }
  return Text.size();
}

/// Where the word that starts at Text[I] ends: a quoted string, a domain
/// literal or an atom.
std::size_t WordEnd(std::string_view Text, std::size_t I) {
  if (Text[I] == '"')
    return QuotedEnd(Text, I);
  if (Text[I] == '[')
    return LiteralEnd(Text, I);
  while (I < Text.size() && !IsAddressSpace(Text[I]) && AddressSpecials.find(Text[I]) == std::string_view::npos)
    ++I;
  return I;
}

/// The address inside the angle brackets that open before Text[I]: its
/// words as written, without comments, white space or a source route.
std::string AngleAddress(std::string_view Text, std::size_t I) {
  std::string Address;
  while (I < Text.size() && Text[I] != '>') {
    const char C = Text[I];
    if (IsAddressSpace(C)) {
      ++I;
    } else if (C == '(') {
      I = CommentEnd(Text, I);
    } else if (C == ':' && !Address.empty() && Address[0] == '@') {
      // The end of a source route ("@relay,@other:"): what follows is the
      // address. A colon in a quoted string or a domain literal is taken
      // whole with it below and never ends a route.
      Address.clear();
      ++I;
    } else {
      const std::size_t End = C == '"' || C == '[' ? WordEnd(Text, I) : I + 1;
      Address.append(Text.substr(I, End - I));
      I = End;
    }
  }
  // A route whose colon an unclosed domain literal took in ends there all
  // the same; one that never ends, or whose colon stands in a quoted
  // string (no part of a route), leaves no address.
  if (!Address.empty() && Address[0] == '@') {
    const std::size_t Colon = Address.find(':');
    const bool Routed = Colon != std::string::npos && Address.find('"') > Colon;
    Address.erase(0, Routed ? Colon + 1 : Address.size());
  }
  return Address;
}

/// Appends the four characters of one group of 1 to 3 bytes.
void EncodeGroup(const unsigned char *In, std::size_t Len, std::string &Out) {
  unsigned B0 = In[0];
  unsigned B1 = Len > 1 ? In[1] : 0;
  unsigned B2 = Len > 2 ? In[2] : 0;
  Out += Alphabet[B0 >> 2];
  Out += Alphabet[((B0 & 3) << 4) | (B1 >> 4)];
  Out += Len > 1 ? Alphabet[((B1 & 15) << 2) | (B2 >> 6)] : '=';
  Out += Len > 2 ? Alphabet[B2 & 63] : '=';
}

std::string Hex(const unsigned char *Bytes, unsigned Len, const char *Digits) {
  std::string Out;
  Out.reserve(std::size_t{Len} * 2);
  for (unsigned I = 0; I < Len; ++I) {
    Out += Digits[Bytes[I] >> 4];
    Out += Digits[Bytes[I] & 15];
  }
  return Out;
}

constexpr char LowerHex[] = "0123456789abcdef";
constexpr char UpperHex[] = "0123456789ABCDEF";

std::string HmacHex(const EVP_MD *Md, std::string_view Key, std::string_view Text) {
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned Len = 0;
  if (!HMAC(Md, Key.data(), static_cast<int>(Key.size()), reinterpret_cast<const unsigned char *>(Text.data()),
            Text.size(), Mac, &Len))
    throw std::runtime_error("HMAC digest failed");
  return Hex(Mac, Len, LowerHex);
}

} // namespace

std::string EncodeBase64(std::string_view Text) {
  std::string Out;
  Out.reserve((Text.size() + 2) / 3 * 4);
  const auto *P = reinterpret_cast<const unsigned char *>(Text.data());
  for (std::size_t I = 0; I < Text.size(); I += 3)
    EncodeGroup(P + I, std::min<std::size_t>(3, Text.size() - I), Out);
  return Out;
}

std::string DecodeBase64(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size() / 4 * 3 + 3);
  for (std::size_t I = 0; I < Text.size(); I += 4) {
    // A character missing at the end counts as the pad character.
    auto At = [&](std::size_t K) { return I + K < Text.size() ? Text[I + K] : '='; };
    std::uint8_t V1 = Value(At(0)), V2 = Value(At(1)), V3 = Value(At(2)), V4 = Value(At(3));
    Out += static_cast<char>(((V1 & 63) << 2) | ((V2 & 48) >> 4));
    if (At(2) == '=')
      continue;
    Out += static_cast<char>(((V2 & 15) << 4) | ((V3 & 60) >> 2));
    if (At(3) == '=')
      continue;
    Out += static_cast<char>(((V3 & 3) << 6) | (V4 & 63));
  }
  return Out;
}

std::string ContentTypeFromFileName(std::string_view FileName) {
  struct Entry {
    std::string_view Ext, Type;
  };
  static constexpr Entry Types[] = {
      {"htm", "text/html"},  {"html", "text/html"},  {"gif", "image/gif"},  {"bmp", "image/bmp"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"txt", "text/plain"},
  };
  auto Dot = FileName.rfind('.');
  if (Dot != std::string_view::npos) {
    std::string_view Ext = FileName.substr(Dot + 1);
    for (const auto &E : Types)
      if (SameText(E.Ext, Ext))
        return std::string(E.Type);
  }
  return "application/octet-stream";
}

std::unique_ptr<TStream> OpenFileForBase64(const std::string &FileName, unsigned ShareMode) {
  return std::make_unique<TFileStream>(FileName, fmOpenRead | (ShareMode & 0x00F0));
}

std::string NextBase64Line(TStream &Stream, bool &More) {
  unsigned char Buf[Base64LineBytes];
  std::int64_t Got = 0;
  // Fill the whole line: a stream may hand over fewer bytes than asked
  // before its end, and that must not end the attachment early.
  while (Got < Base64LineBytes) {
    std::int64_t N = Stream.Read(Buf + Got, Base64LineBytes - Got);
    if (N <= 0)
      break;
    Got += N;
  }
  std::string Line;
  Line.reserve(72);
  for (std::int64_t I = 0; I < Got; I += 3)
    EncodeGroup(Buf + I, static_cast<std::size_t>(std::min<std::int64_t>(3, Got - I)), Line);
  More = Got == Base64LineBytes;
  return Line;
}

void CloseBase64File(std::unique_ptr<TStream> &Stream) {
  Stream.reset();
}

std::string MailboxAddress(std::string_view Header) {
  // The words of a mailbox without angle brackets, as written; it is an
  // address only when no two words follow each other without "." or "@"
  // between them (that is a display name) and it holds an "@".
  std::string Bare;
  bool Phrase = false, AfterWord = false;
  auto IsAddress = [&] { return !Phrase && Bare.find('@') != std::string::npos; };
  auto Forget = [&] {
    Bare.clear();
    Phrase = AfterWord = false;
  };
  for (std::size_t I = 0; I < Header.size();) {
    const char C = Header[I];
    if (IsAddressSpace(C) || C == '>' || C == ')' || C == ']' || C == '\\') {
      ++I;
    } else if (C == '(') {
      I = CommentEnd(Header, I);
    } else if (C == '<') {
      return AngleAddress(Header, I + 1);
    } else if (C == ',' || C == ';') {
      // The end of a mailbox, or of a group.
      if (IsAddress())
        return Bare;
      Forget();
      ++I;
    } else if (C == ':') {
      // What came before was a group's name.
      Forget();
      ++I;
    } else if (C == '.' || C == '@') {
      Bare += C;
      AfterWord = false;
      ++I;
    } else {
      const std::size_t End = WordEnd(Header, I);
      Phrase = Phrase || AfterWord;
      AfterWord = true;
      Bare.append(Header.substr(I, End - I));
      I = End;
    }
  }
  return IsAddress() ? Bare : std::string();
}

// ---------------------------------------------------------------------------
// Outgoing text in seven bits

namespace {

/// Longest encoded word (RFC 2047, 2).
constexpr std::size_t MaxEncodedWordLength = 75;
constexpr std::string_view EncodedWordClose = "?=";

void AppendEscape(unsigned char Byte, std::string &Out) {
  Out += '=';
  Out += UpperHex[Byte >> 4];
  Out += UpperHex[Byte & 15];
}

bool IsBlank(unsigned char Byte) {
  return Byte == ' ' || Byte == '\t';
}

/// The quoted-printable lines of one line of text that holds no line break.
void EncodeQuotedPrintableLine(std::string_view Line, TStringList &Lines) {
  std::string Out;
  std::string Token;
  for (std::size_t I = 0; I < Line.size(); ++I) {
    const auto Byte = static_cast<unsigned char>(Line[I]);
    const bool Last = I + 1 == Line.size();
    Token.clear();
    // A blank that ends the line would be lost by readers that trim lines.
    if ((Byte >= 33 && Byte <= 126 && Byte != '=') || (IsBlank(Byte) && !Last))
      Token += Line[I];
    else
      AppendEscape(Byte, Token);
    // A token that is not the last keeps room for the "=" of a soft break
    // after it.
    if (Out.size() + Token.size() + (Last ? 0 : 1) > EncodedLineLength) {
      Lines.Add(Out + "=");
      Out.clear();
    }
    Out += Token;
  }
  Lines.Add(std::move(Out));
}

/// Bytes that stand for themselves in a "Q" word anywhere in a header, a
/// display name included (RFC 2047, 5 (3)).
bool IsQLiteral(unsigned char Byte) {
  return (Byte >= 'A' && Byte <= 'Z') || (Byte >= 'a' && Byte <= 'z') || (Byte >= '0' && Byte <= '9') || Byte == '!' ||
         Byte == '*' || Byte == '+' || Byte == '-' || Byte == '/';
}

void AppendQ(std::string_view Bytes, std::string &Out) {
  for (const char C : Bytes) {
    const auto Byte = static_cast<unsigned char>(C);
    if (IsQLiteral(Byte))
      Out += C;
    else if (Byte == ' ')
      Out += '_';
    else
      AppendEscape(Byte, Out);
  }
}

/// A word of a header's text that must not go out as it is.
bool NeedsEncodedWord(std::string_view Word) {
  // "=?" would be read as the start of an encoded word.
  return Word.find("=?") != std::string_view::npos || std::any_of(Word.begin(), Word.end(), [](char C) {
           const auto Byte = static_cast<unsigned char>(C);
           return Byte < 32 || Byte >= 127;
         });
}

/// A word of a header's text and the white space before it.
struct TAtom {
  std::string_view Blank, Word;
};

/// Text cut into words at runs of spaces and TABs; white space at the end
/// is a last atom with an empty word.
std::vector<TAtom> AtomsOf(std::string_view Text) {
  std::vector<TAtom> Atoms;
  std::size_t I = 0;
  while (I < Text.size()) {
    const std::size_t WordStart = std::min(Text.find_first_not_of(" \t", I), Text.size());
    const std::size_t WordEnd = std::min(Text.find_first_of(" \t", WordStart), Text.size());
    Atoms.push_back({Text.substr(I, WordStart - I), Text.substr(WordStart, WordEnd - WordStart)});
    I = WordEnd;
  }
  return Atoms;
}

/// Fills the lines of one header field: plain words and encoded words go on
/// the current line while it has room, and the line is folded before white
/// space when it has not.
class THeaderFolder {
public:
  THeaderFolder(std::string_view Lead, std::string_view Charset)
      : FLine(Lead), FOpen("=?" + std::string(Charset) + "?Q?"),
        FUtf8(SameText(Charset, "utf-8") || SameText(Charset, "utf8")) {}

  void Plain(std::string_view Blank, std::string_view Word) {
    const bool Fits = FLine.size() + Blank.size() + Word.size() <= EncodedLineLength;
    // White space that ends the text and has no room is left out: alone on
    // a line it would not be a header line, and readers drop it anyway.
    if (Word.empty() && !Fits)
      return;
    if (!Blank.empty() && !FFresh && !Fits)
      Fold();
    FLine += Blank;
    FLine += Word;
    FFresh = FFresh && Word.empty();
  }

  /// Bytes as encoded words after Blank; the words after the first are
  /// parted by one space, which a reader drops between encoded words.
  void Encoded(std::string_view Blank, std::string_view Bytes) {
    std::string_view Before = Blank;
    for (std::size_t I = 0; I < Bytes.size(); Before = " ") {
      std::string First;
      AppendQ(Bytes.substr(I, CharLength(Bytes, I)), First);
      const std::size_t Least = FOpen.size() + First.size() + EncodedWordClose.size();
      if (!Before.empty() && !FFresh && FLine.size() + Before.size() + Least > EncodedLineLength)
        Fold();
      FLine += Before;
      const std::size_t Room =
          std::min(EncodedLineLength - std::min(FLine.size(), EncodedLineLength), MaxEncodedWordLength);
      std::string Word = FOpen;
      // At least one character, even on a line that has no room left.
      do {
        const std::size_t Length = CharLength(Bytes, I);
        std::string Q;
        AppendQ(Bytes.substr(I, Length), Q);
        if (Word.size() > FOpen.size() && Word.size() + Q.size() + EncodedWordClose.size() > Room)
          break;
        Word += Q;
        I += Length;
      } while (I < Bytes.size());
      Word += EncodedWordClose;
      FLine += Word;
      FFresh = false;
    }
  }

  std::vector<std::string> Finish() {
    FLines.push_back(std::move(FLine));
    return std::move(FLines);
  }

private:
  void Fold() {
    FLines.push_back(std::move(FLine));
    FLine.clear();
    FFresh = true;
  }
  /// The bytes of the character at Bytes[I].
  std::size_t CharLength(std::string_view Bytes, std::size_t I) const {
    const std::size_t Length = FUtf8 ? Utf8Length(Bytes, I) : 1;
    return Length > 0 ? Length : 1;
  }

  std::vector<std::string> FLines;
  std::string FLine;
  const std::string FOpen;
  const bool FUtf8;
  bool FFresh = true; // the line holds only its lead or the white space it was folded before
};

/// Text's words into F: each run of words that needs encoding, with the
/// white space inside it, as encoded words; the others as they are.
void FoldTextWords(std::string_view Text, THeaderFolder &F) {
  const std::vector<TAtom> Atoms = AtomsOf(Text);
  for (std::size_t I = 0; I < Atoms.size(); ++I) {
    if (!NeedsEncodedWord(Atoms[I].Word)) {
      F.Plain(Atoms[I].Blank, Atoms[I].Word);
      continue;
    }
    std::size_t Last = I;
    while (Last + 1 < Atoms.size() && !Atoms[Last + 1].Word.empty() && NeedsEncodedWord(Atoms[Last + 1].Word))
      ++Last;
    const char *Start = Atoms[I].Word.data();
    const char *End = Atoms[Last].Word.data() + Atoms[Last].Word.size();
    F.Encoded(Atoms[I].Blank, std::string_view(Start, static_cast<std::size_t>(End - Start)));
    I = Last;
  }
}

} // namespace

void AppendQuotedPrintable(std::string_view Line, TStringList &Lines) {
  for (;;) {
    const auto Break = Line.find_first_of("\r\n");
    EncodeQuotedPrintableLine(Line.substr(0, Break), Lines);
    if (Break == std::string_view::npos)
      return;
    Line.remove_prefix(Break + (Line.compare(Break, 2, "\r\n") == 0 ? 2 : 1));
  }
}

std::vector<std::string> EncodedHeaderLines(std::string_view Lead, std::string_view Text, std::string_view Tail,
                                            std::string_view Charset, THeaderWords Words) {
  THeaderFolder F(Lead, Charset);
  if (Words == THeaderWords::Phrase) {
    if (!Text.empty())
      F.Encoded({}, Text);
  } else {
    FoldTextWords(Text, F);
  }
  for (const TAtom &A : AtomsOf(Tail))
    F.Plain(A.Blank, A.Word);
  return F.Finish();
}

std::string MD5HexDigest(std::string_view Text) {
  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned Len = 0;
  if (!EVP_Digest(Text.data(), Text.size(), Md, &Len, EVP_md5(), nullptr))
    throw std::runtime_error("MD5 digest failed");
  return Hex(Md, Len, UpperHex);
}

std::string HmacMD5HexDigest(std::string_view Key, std::string_view Text) {
  return HmacHex(EVP_md5(), Key, Text);
}

std::string HmacSHA1HexDigest(std::string_view Key, std::string_view Text) {
  return HmacHex(EVP_sha1(), Key, Text);
}

} // namespace tarvo
