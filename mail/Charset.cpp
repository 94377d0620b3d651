#include "mail/Charset.h"

#include "platform/Classes.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>
#include <vector>

namespace tarvo {

namespace {

/// The longest charset label worth asking iconv about; longer ones are
/// unknown.
constexpr std::size_t MaxLabel = 64;
/// Descriptors kept open per thread: a message rarely uses more charsets.
constexpr std::size_t MaxDescriptors = 8;
/// Written for a byte that is not valid in its charset and for a character
/// cut short at the end of the text.
constexpr char Replacement = '?';

// NOLINTNEXTLINE(performance-no-int-to-ptr): (iconv_t)-1 is how iconv_open says it failed
const iconv_t NoDescriptor = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t IconvFailed = static_cast<std::size_t>(-1);

constexpr const char *ToLatin1 = "ISO-8859-1//TRANSLIT";
constexpr const char *ToUtf8 = "UTF-8";

// Labels whose bytes stay as they are, lower case.
constexpr std::string_view AsciiLabels[] = {"us-ascii", "ascii",  "ansi_x3.4-1968", "us",      "iso646-us",
                                            "cp367",    "ibm367", "csascii",        "iso-ir-6"};
constexpr std::string_view Latin1Labels[] = {"iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1",
                                             "l1",         "cp819",     "ibm819",     "iso-ir-100",      "csisolatin1"};
/// Families whose ASCII bytes mean ASCII, so a text without 8-bit bytes needs
/// no conversion (unlike UTF-7, UTF-16 or the ISO-2022 forms).
constexpr std::string_view AsciiCompatiblePrefixes[] = {"utf-8",    "utf8",        "iso-8859-",
                                                        "iso8859-", "windows-125", "cp125"};

/// Families whose code units are two bytes and four bytes long.
constexpr std::string_view TwoBytePrefixes[] = {"utf-16", "utf16", "ucs-2", "ucs2"};
constexpr std::string_view FourBytePrefixes[] = {"utf-32", "utf32", "ucs-4", "ucs4"};
/// Labels of those families that leave the byte order to a byte-order mark.
/// Without one the text is big-endian (RFC 2781, and ISO 10646 for UCS),
/// where glibc would read the machine's own order.
constexpr std::string_view TwoByteUnordered[] = {"utf-16", "utf16", "ucs-2", "ucs2"};
constexpr std::string_view FourByteUnordered[] = {"utf-32", "utf32", "ucs-4", "ucs4"};

bool LabelByte(char C) {
  return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '_' || C == '.' || C == ':' || C == '(' ||
         C == ')' || C == '+';
}

/// Registered names of UCS-2 and UCS-4 that iconv does not know, with the
/// name it knows them by.
struct TAlias {
  std::string_view Name;
  std::string_view Known;
};
constexpr TAlias UcsAliases[] = {
    {"iso-10646-ucs-2", "ucs-2"}, {"csunicode", "ucs-2"}, {"iso-10646-ucs-4", "ucs-4"}, {"csucs4", "ucs-4"}};

/// The label lower-cased and without a language suffix; empty when it cannot
/// name a charset (which also keeps iconv's own "//" options out of it).
std::string Label(std::string_view Charset) {
  Charset = Charset.substr(0, Charset.find('*'));
  while (!Charset.empty() && (Charset.front() == ' ' || Charset.front() == '\t'))
    Charset.remove_prefix(1);
  while (!Charset.empty() && (Charset.back() == ' ' || Charset.back() == '\t'))
    Charset.remove_suffix(1);
  std::string L = LowerCase(Charset);
  if (L.size() > MaxLabel)
    return {};
  for (char C : L)
    if (!LabelByte(C))
      return {};
  for (const TAlias &A : UcsAliases)
    if (L == A.Name)
      return std::string(A.Known);
  return L;
}

template <std::size_t N> bool OneOf(const std::string &L, const std::string_view (&Set)[N]) {
  for (std::string_view S : Set)
    if (L == S)
      return true;
  return false;
}

template <std::size_t N> bool StartsWithOneOf(const std::string &L, const std::string_view (&Prefixes)[N]) {
  for (std::string_view P : Prefixes)
    if (L.compare(0, P.size(), P) == 0)
      return true;
  return false;
}

bool AsciiCompatible(const std::string &L) {
  return StartsWithOneOf(L, AsciiCompatiblePrefixes);
}

/// The length of a code unit of the charset: what an invalid one is skipped
/// by, so that the units after it keep their alignment.
std::size_t UnitLength(const std::string &L) {
  if (StartsWithOneOf(L, FourBytePrefixes))
    return 4;
  if (StartsWithOneOf(L, TwoBytePrefixes))
    return 2;
  return 1;
}

/// How many bytes from Text[I], where no well-formed sequence starts, one
/// Replacement stands for: a lead byte with the continuation bytes that
/// follow it (a character cut short), or else the one byte.
std::size_t IllFormedLength(std::string_view Text, std::size_t I) {
  const auto B = static_cast<unsigned char>(Text[I]);
  const std::size_t Expected = B >= 0xC2 && B <= 0xDF ? 2 : B >= 0xE0 && B <= 0xEF ? 3 : B >= 0xF0 && B <= 0xF4 ? 4 : 1;
  std::size_t Length = 1;
  while (Length < Expected && I + Length < Text.size() && (static_cast<unsigned char>(Text[I + Length]) & 0xC0) == 0x80)
    ++Length;
  return Length;
}

/// UTF-8 text with one Replacement for each ill-formed piece. glibc's own
/// UTF-8 reader lets code points beyond U+10FFFF through, so UTF-8 is
/// checked here.
std::string WellFormedUtf8(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size();) {
    if (const std::size_t Length = Utf8Length(Text, I); Length > 0) {
      Out.append(Text.substr(I, Length));
      I += Length;
      continue;
    }
    Out += Replacement;
    I += IllFormedLength(Text, I);
  }
  return Out;
}

bool IsUtf8Label(const std::string &L) {
  return L == "utf-8" || L == "utf8";
}

/// What iconv is asked to read: the label, or for a label that leaves the
/// byte order open the order its mark gives (the mark skipped), else
/// big-endian.
struct TSource {
  std::string Label;
  std::string_view Text;
};

TSource SourceOf(const std::string &L, std::string_view Text) {
  struct TMark {
    std::string_view Bytes;
    const char *Label;
  };
  static constexpr TMark TwoByteMarks[] = {{"\xFE\xFF", "utf-16be"}, {"\xFF\xFE", "utf-16le"}};
  static constexpr TMark FourByteMarks[] = {{{"\0\0\xFE\xFF", 4}, "utf-32be"}, {{"\xFF\xFE\0\0", 4}, "utf-32le"}};
  auto Ordered = [&](const auto &Marks, const char *Default) {
    for (const TMark &M : Marks)
      if (Text.substr(0, M.Bytes.size()) == M.Bytes)
        return TSource{M.Label, Text.substr(M.Bytes.size())};
    return TSource{Default, Text};
  };
  if (OneOf(L, TwoByteUnordered))
    return Ordered(TwoByteMarks, "utf-16be");
  if (OneOf(L, FourByteUnordered))
    return Ordered(FourByteMarks, "utf-32be");
  return {L, Text};
}

/// The thread's open descriptors, the oldest first; a label iconv refused
/// is kept too, so it is not asked again.
class TDescriptors {
public:
  TDescriptors() = default;
  TDescriptors(const TDescriptors &) = delete;
  TDescriptors &operator=(const TDescriptors &) = delete;
  ~TDescriptors() {
    for (auto &E : FEntries)
      Close(E.Cd);
  }

  iconv_t Get(const std::string &From, const char *To) {
    for (auto &E : FEntries)
      if (E.To == To && E.From == From)
        return E.Cd;
    if (FEntries.size() == MaxDescriptors) {
      Close(FEntries.front().Cd);
      FEntries.erase(FEntries.begin());
    }
    FEntries.push_back({From, To, iconv_open(To, From.c_str())});
    return FEntries.back().Cd;
  }

private:
  struct TEntry {
    std::string From;
    const char *To;
    iconv_t Cd;
  };
  static void Close(iconv_t Cd) {
    if (Cd != NoDescriptor)
      iconv_close(Cd);
  }
  std::vector<TEntry> FEntries;
};

iconv_t Descriptor(const std::string &From, const char *To) {
  thread_local TDescriptors Descriptors;
  return Descriptors.Get(From, To);
}

/// Converts the whole text: an invalid code unit of Unit bytes becomes one
/// Replacement and the conversion goes on after it; an incomplete character
/// at the end becomes one Replacement too.
std::string Run(iconv_t Cd, std::string_view Text, std::size_t Unit) {
  std::string Out;
  Out.reserve(Text.size() + Text.size() / 4);
  char Buffer[1024];
  auto Step = [&](char **In, std::size_t *InLeft) {
    char *O = Buffer;
    std::size_t Room = sizeof Buffer;
    const std::size_t R = iconv(Cd, In, InLeft, &O, &Room);
    const int Error = errno;
    Out.append(Buffer, static_cast<std::size_t>(O - Buffer));
    return R == IconvFailed ? Error : 0;
  };
  // A descriptor is reused: start from its initial shift state.
  iconv(Cd, nullptr, nullptr, nullptr, nullptr);
  char *In = const_cast<char *>(Text.data());
  std::size_t InLeft = Text.size();
  while (InLeft > 0) {
    const int Error = Step(&In, &InLeft);
    if (Error == 0 || Error == E2BIG)
      continue;
    Out += Replacement;
    if (Error != EILSEQ)
      break; // EINVAL: the text ends inside a character
    const std::size_t Skip = std::min(Unit, InLeft);
    In += Skip;
    InLeft -= Skip;
  }
  // The shift sequence that returns a stateful charset to its initial state.
  while (Step(nullptr, nullptr) == E2BIG) {
  }
  return Out;
}

} // namespace

std::string ConvertToLatin1(std::string_view Text, std::string_view Charset) {
  const std::string L = Label(Charset);
  if (L.empty() || OneOf(L, AsciiLabels) || OneOf(L, Latin1Labels))
    return std::string(Text);
  if (!HasEightBit(Text) && AsciiCompatible(L))
    return std::string(Text);
  if (IsUtf8Label(L) && !IsUtf8(Text))
    return ConvertToLatin1(WellFormedUtf8(Text), L);
  const TSource Source = SourceOf(L, Text);
  const iconv_t Cd = Descriptor(Source.Label, ToLatin1);
  if (Cd == NoDescriptor)
    return std::string(Text);
  return Run(Cd, Source.Text, UnitLength(L));
}

std::string Utf8ToLatin1(std::string_view Text) {
  return ConvertToLatin1(Text, "utf-8");
}

bool ConvertToUtf8(std::string_view Text, std::string_view Charset, std::string &Out) {
  const std::string L = Label(Charset);
  if (L.empty() || OneOf(L, AsciiLabels) || OneOf(L, Latin1Labels))
    return false;
  if (IsUtf8Label(L)) {
    Out = WellFormedUtf8(Text);
    return true;
  }
  const TSource Source = SourceOf(L, Text);
  const iconv_t Cd = Descriptor(Source.Label, ToUtf8);
  if (Cd == NoDescriptor)
    return false;
  Out = Run(Cd, Source.Text, UnitLength(L));
  return true;
}

std::string Latin1OfCharacter(std::string_view Character) {
  const std::size_t Length = Utf8Length(Character, 0);
  if (Length == 0 || Length != Character.size())
    return std::string(1, Replacement);
  const auto Lead = static_cast<unsigned char>(Character[0]);
  if (Length == 1)
    return std::string(Character);
  if (Length == 2 && Lead <= 0xC3) // U+0080 to U+00FF: the byte of the same value
    return std::string(1, static_cast<char>((Lead & 0x03) << 6 | (Character[1] & 0x3F)));
  return Utf8ToLatin1(Character);
}

std::string Utf8ToLatin1Prefix(std::string_view Utf8, std::size_t Longest) {
  std::string Out;
  for (std::size_t I = 0; I < Utf8.size();) {
    const std::size_t Length = std::max<std::size_t>(Utf8Length(Utf8, I), 1);
    const std::string Latin1 = Latin1OfCharacter(Utf8.substr(I, Length));
    if (Out.size() + Latin1.size() > Longest)
      break;
    Out += Latin1;
    I += Length;
  }
  return Out;
}

bool IsWideCharset(std::string_view Charset) {
  return UnitLength(Label(Charset)) > 1;
}

bool IsLatin1Charset(std::string_view Charset) {
  return OneOf(Label(Charset), Latin1Labels);
}

bool HasEightBit(std::string_view Text) {
  for (char C : Text)
    if (static_cast<unsigned char>(C) >= 0x80)
      return true;
  return false;
}

bool IsUtf8(std::string_view Text) {
  for (std::size_t I = 0; I < Text.size();) {
    const std::size_t Length = Utf8Length(Text, I);
    if (Length == 0)
      return false;
    I += Length;
  }
  return true;
}

std::size_t Utf8Length(std::string_view Text, std::size_t I) {
  const auto B = static_cast<unsigned char>(Text[I]);
  if (B < 0x80)
    return 1;
  std::size_t Length;
  char32_t Code, Least;
  if (B >= 0xC2 && B <= 0xDF) {
    Length = 2, Code = B & 0x1F, Least = 0x80;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Length = 3, Code = B & 0x0F, Least = 0x800;
  } else if (B >= 0xF0 && B <= 0xF4) {
    Length = 4, Code = B & 0x07, Least = 0x10000;
  } else {
    return 0; // a continuation byte, an overlong lead or beyond U+10FFFF
  }
  if (Text.size() - I < Length)
    return 0;
  for (std::size_t K = 1; K < Length; ++K) {
    const auto C = static_cast<unsigned char>(Text[I + K]);
    if ((C & 0xC0) != 0x80)
      return 0;
    Code = Code << 6 | (C & 0x3F);
  }
  if (Code < Least || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF))
    return 0;
  return Length;
}

char32_t Utf8CodePoint(std::string_view Character) {
  const auto Lead = static_cast<unsigned char>(Character[0]);
  if (Character.size() == 1)
    return Lead;
  char32_t Code = Lead & (0x7F >> Character.size());
  for (std::size_t I = 1; I < Character.size(); ++I)
    Code = Code << 6 | (static_cast<unsigned char>(Character[I]) & 0x3F);
  return Code;
}

std::string Utf8Of(char32_t Code) {
  std::string Out;
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    Out += static_cast<char>(0xC0 | Code >> 6);
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | Code >> 12);
    Out += static_cast<char>(0x80 | (Code >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | Code >> 18);
    Out += static_cast<char>(0x80 | (Code >> 12 & 0x3F));
    Out += static_cast<char>(0x80 | (Code >> 6 & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
  return Out;
}

std::string Latin1ToUtf8(std::string_view Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() + Bytes.size() / 4);
  for (char C : Bytes)
    Out += Utf8Of(static_cast<unsigned char>(C));
  return Out;
}

} // namespace tarvo
