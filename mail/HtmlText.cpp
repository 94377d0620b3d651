#include "mail/HtmlText.h"

#include "mail/Charset.h"
#include "platform/Classes.h"

#include <algorithm>

namespace tarvo {

namespace {

/// Names of the characters U+00A0 to U+00FF, in order.
constexpr std::string_view Latin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
static_assert(std::size(Latin1Names) == 96);

struct TNamedCharacter {
  std::string_view Name;
  char32_t Code;
};
/// The other named references that mail written by word processors uses.
constexpr TNamedCharacter OtherNames[] = {
    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
    {"euro", 0x20AC},   {"hellip", 0x2026}, {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bdquo", 0x201E},
    {"bull", 0x2022},   {"trade", 0x2122},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"permil", 0x2030},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"OElig", 0x0152},  {"oelig", 0x0153},  {"Scaron", 0x0160},
    {"scaron", 0x0161}, {"Yuml", 0x0178},   {"fnof", 0x0192},   {"circ", 0x02C6},   {"tilde", 0x02DC},
    {"ensp", 0x2002},   {"emsp", 0x2003},   {"thinsp", 0x2009}, {"zwnj", 0x200C},   {"zwj", 0x200D},
    {"lrm", 0x200E},    {"rlm", 0x200F},    {"minus", 0x2212},  {"larr", 0x2190},   {"rarr", 0x2192},
};

/// Elements that begin and end a line of their own.
constexpr std::string_view BlockElements[] = {
    "address", "article",  "aside",      "blockquote", "body",   "caption", "center", "dd",   "div", "dl",
    "dt",      "fieldset", "figcaption", "figure",     "footer", "form",    "h1",     "h2",   "h3",  "h4",
    "h5",      "h6",       "head",       "header",     "hr",     "html",    "li",     "main", "nav", "ol",
    "p",       "section",  "table",      "tbody",      "tfoot",  "thead",   "tr",     "ul"};
/// Elements whose content a browser does not show.
constexpr std::string_view HiddenElements[] = {"script", "style", "title"};
/// Table cells: their texts stand apart on the row's line.
constexpr std::string_view CellElements[] = {"td", "th"};

/// What a numeric reference to 0x80 to 0x9F means: the Windows-1252
/// character of that code, as browsers read it; 0 where it has none.
constexpr char16_t Windows1252C1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/// The longest reference name looked up; a longer run is no reference.
constexpr std::size_t MaxReferenceName = 8;
constexpr char32_t ReplacementCharacter = 0xFFFD;
constexpr char32_t LastCode = 0x10FFFF;

template <std::size_t N> bool OneOf(std::string_view Name, const std::string_view (&Set)[N]) {
  return std::find(std::begin(Set), std::end(Set), Name) != std::end(Set);
}

bool IsHtmlSpace(char C) {
  return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f';
}
/// A control character, which shows nothing.
bool IsControl(char32_t C) {
  return C < 0x20 || C == 0x7F || (C >= 0x80 && C < 0xA0);
}
bool IsControlByte(char C) {
  return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
}
bool IsAsciiLetter(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}
bool IsAsciiDigit(char C) {
  return C >= '0' && C <= '9';
}
bool IsNameByte(char C) {
  return IsAsciiLetter(C) || IsAsciiDigit(C) || C == '-' || C == ':';
}

/// Code point of a named reference, 0 when the name is none.
char32_t NamedCharacter(std::string_view Name) {
  for (std::size_t K = 0; K < std::size(Latin1Names); ++K)
    if (Latin1Names[K] == Name)
      return static_cast<char32_t>(0xA0 + K);
  for (const auto &N : OtherNames)
    if (N.Name == Name)
      return N.Code;
  return 0;
}

/// Assembles the lines: white space collapses to one blank between words,
/// a soft break ends a line that has text, a hard break ends one always.
class TLines {
public:
  explicit TLines(THtmlReferences References) : FReferences(References) {}

  void Text(std::string_view S) {
    if (S.empty())
      return;
    if (FBlank && !FLine.empty())
      FLine += ' ';
    FBlank = false;
    FLine += S;
  }
  void Text(char C) { Text(std::string_view(&C, 1)); }
  /// Text kept as it stands, blanks included (inside <pre>).
  void Literal(char C) {
    FBlank = false;
    FLine += C;
  }
  void Blank() { FBlank = true; }
  void SoftBreak() {
    if (!FLine.empty())
      EndLine();
    FBlank = false;
  }
  void HardBreak() {
    EndLine();
    FBlank = false;
  }
  void Character(char32_t Code) {
    if (Code == 0 || Code > LastCode || (Code >= 0xD800 && Code <= 0xDFFF))
      Code = ReplacementCharacter;
    if (FReferences == THtmlReferences::Utf8)
      Text(Utf8Of(Code));
    else if (Code < 0x100)
      Text(static_cast<char>(Code));
    else
      Text(Utf8ToLatin1(Utf8Of(Code)));
  }
  std::string Finish() {
    SoftBreak();
    if (FLastEmpty)
      FOut.pop_back();
    return std::move(FOut);
  }

private:
  void EndLine() {
    const bool Empty = FLine.empty();
    if (Empty && (FOut.empty() || FLastEmpty))
      return;
    FLastEmpty = Empty;
    FOut += FLine;
    FOut += '\n';
    FLine.clear();
  }

  THtmlReferences FReferences;
  std::string FOut;
  std::string FLine;
  bool FBlank = false;
  bool FLastEmpty = false;
};

/// Where the end tag </Name (any letter case) starts at or after From; the
/// end of the text without one.
std::size_t FindEndTag(std::string_view H, std::size_t From, std::string_view Name) {
  for (std::size_t I = H.find("</", From); I != std::string_view::npos; I = H.find("</", I + 2)) {
    const std::size_t After = I + 2 + Name.size();
    if (After <= H.size() && SameText(H.substr(I + 2, Name.size()), Name) &&
        (After == H.size() || !IsNameByte(H[After])))
      return I;
  }
  return H.size();
}

class THtmlReader {
public:
  THtmlReader(std::string_view Html, THtmlReferences References) : H(Html), Lines(References) {}

  std::string Read() {
    while (I < H.size()) {
      const char C = H[I];
      if (C == '<') {
        Markup();
      } else if (C == '&') {
        Reference();
      } else if (IsHtmlSpace(C)) {
        Space(C);
        ++I;
      } else if (IsControlByte(C)) {
        ++I;
      } else {
        Lines.Text(C);
        ++I;
      }
    }
    return Lines.Finish();
  }

private:
  void Space(char C) {
    if (Pre == 0)
      Lines.Blank();
    else if (C == '\n')
      Lines.HardBreak();
    else if (C != '\r')
      Lines.Literal(C);
  }

  /// Past the end of the text when Marker does not follow From.
  std::size_t After(std::string_view Marker, std::size_t From) const {
    const std::size_t At = H.find(Marker, From);
    return At == std::string_view::npos ? H.size() : At + Marker.size();
  }

  void Markup() {
    if (H.compare(I, 4, "<!--") == 0) {
      I = After("-->", I + 4);
      return;
    }
    const char Next = I + 1 < H.size() ? H[I + 1] : '\0';
    if (Next == '!' || Next == '?') {
      I = After(">", I + 2);
      return;
    }
    const bool EndTag = Next == '/';
    std::size_t J = I + 1 + (EndTag ? 1 : 0);
    if (J >= H.size() || !IsAsciiLetter(H[J])) {
      Lines.Text('<');
      ++I;
      return;
    }
    const std::size_t NameStart = J;
    while (J < H.size() && IsNameByte(H[J]))
      ++J;
    const std::string Name = LowerCase(H.substr(NameStart, J - NameStart));
    // The tag ends at the first ">" outside a quoted attribute value.
    char Quote = 0;
    for (; J < H.size(); ++J) {
      const char C = H[J];
      if (Quote != 0) {
        if (C == Quote)
          Quote = 0;
      } else if (C == '"' || C == '\'') {
        Quote = C;
      } else if (C == '>') {
        break;
      }
    }
    const bool SelfClosing = J < H.size() && H[J - 1] == '/';
    I = J < H.size() ? J + 1 : H.size();
    Element(Name, EndTag, SelfClosing);
  }

  void Element(const std::string &Name, bool EndTag, bool SelfClosing) {
    if (OneOf(Name, HiddenElements)) {
      if (!EndTag && !SelfClosing)
        I = FindEndTag(H, I, Name);
      return;
    }
    if (Name == "br") {
      Lines.HardBreak();
    } else if (Name == "pre") {
      Lines.SoftBreak();
      if (EndTag) {
        Pre = std::max(Pre - 1, 0);
        return;
      }
      ++Pre;
      // A line feed right after the opening tag is not part of the text.
      if (H.compare(I, 2, "\r\n") == 0)
        I += 2;
      else if (H.compare(I, 1, "\n") == 0)
        I += 1;
    } else if (OneOf(Name, BlockElements)) {
      Lines.SoftBreak();
    } else if (OneOf(Name, CellElements)) {
      Lines.Blank();
    }
  }

  void Reference() {
    std::size_t J = I + 1;
    if (J < H.size() && H[J] == '#') {
      NumericReference(J + 1);
      return;
    }
    const std::size_t NameStart = J;
    while (J < H.size() && J - NameStart <= MaxReferenceName && (IsAsciiLetter(H[J]) || IsAsciiDigit(H[J])))
      ++J;
    const char32_t Code = J < H.size() && H[J] == ';' ? NamedCharacter(H.substr(NameStart, J - NameStart)) : 0;
    if (Code == 0) {
      Lines.Text('&');
      ++I;
      return;
    }
    Lines.Character(Code);
    I = J + 1;
  }

  /// From is the first byte after "&#"; the ";" after the digits may be
  /// missing.
  void NumericReference(std::size_t From) {
    const bool Hex = From < H.size() && (H[From] == 'x' || H[From] == 'X');
    std::size_t J = From + (Hex ? 1 : 0);
    const std::size_t Digits = J;
    char32_t Code = 0;
    for (; J < H.size(); ++J) {
      const char C = H[J];
      unsigned V;
      if (IsAsciiDigit(C))
        V = static_cast<unsigned>(C - '0');
      else if (Hex && ((C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F')))
        V = static_cast<unsigned>((C | 0x20) - 'a' + 10);
      else
        break;
      // Beyond the last code point the value only has to stay invalid.
      Code = std::min<char32_t>(Code * (Hex ? 16 : 10) + V, LastCode + 1);
    }
    if (J == Digits) {
      Lines.Text('&');
      ++I;
      return;
    }
    I = J < H.size() && H[J] == ';' ? J + 1 : J;
    if (Code == 0) {
      Lines.Character(ReplacementCharacter);
      return;
    }
    if (Code >= 0x80 && Code < 0xA0)
      Code = Windows1252C1[Code - 0x80];
    // A reference to white space is white space; a control shows nothing.
    if (Code < 0x80 && IsHtmlSpace(static_cast<char>(Code)))
      Space(static_cast<char>(Code));
    else if (!IsControl(Code))
      Lines.Character(Code);
  }

  std::string_view H;
  std::size_t I = 0;
  int Pre = 0;
  TLines Lines;
};

} // namespace

std::string HtmlToText(std::string_view Html, THtmlReferences References) {
  return THtmlReader(Html, References).Read();
}

} // namespace tarvo
