#include "filter/HUtils.h"

#include "engine/HttpEng.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarvo {

namespace {

thread_local std::int32_t FilterLevel = 0;
thread_local TFilterRunState FilterRunState[FilterSlotCount];

constexpr std::size_t npos = std::string_view::npos;

char UpperAscii(char C) {
  return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

/// Case-insensitive (ASCII) test that Text begins with Prefix, which is
/// given in upper case.
bool StartsWithUpper(std::string_view Text, std::string_view Prefix) {
  if (Text.size() < Prefix.size())
    return false;
  for (std::size_t I = 0; I < Prefix.size(); ++I)
    if (UpperAscii(Text[I]) != Prefix[I])
      return false;
  return true;
}

/// Text without the bytes of codes 0 to 32 at both ends.
std::string_view TrimView(std::string_view S) {
  std::size_t B = 0, E = S.size();
  while (B < E && IsTrimmed(S[B]))
    ++B;
  while (E > B && IsTrimmed(S[E - 1]))
    --E;
  return S.substr(B, E - B);
}

/// What the tag scanner does with a character outside double quotes.
enum class TTagChar : std::uint8_t {
  tcAccept,     // letters, digits and the harmless punctuation
  tcControl,    // codes 0 to 31: a tag never spans a line end
  tcOpenParen,  // counts an opening parenthesis
  tcCloseParen, // counts a closing one, only after an opening one
  tcQuote,      // starts a quoted part, only after an opening parenthesis
  tcArgument,   // comma, < and >: only after an opening parenthesis
  tcBlank,      // only after a parenthesis or in an IF/ELSEIF tag
  tcForbidden,  // ! # % & ' * + - / (unless it is the delimiter)
};

struct TTagCharTable {
  TTagChar Of[256];
  constexpr TTagCharTable() : Of() {
    for (int C = 0; C < 256; ++C)
      Of[C] = C < 32 ? TTagChar::tcControl : TTagChar::tcAccept;
    Of[static_cast<unsigned char>('(')] = TTagChar::tcOpenParen;
    Of[static_cast<unsigned char>(')')] = TTagChar::tcCloseParen;
    Of[static_cast<unsigned char>('"')] = TTagChar::tcQuote;
    for (char C : {',', '<', '>'})
      Of[static_cast<unsigned char>(C)] = TTagChar::tcArgument;
    Of[static_cast<unsigned char>(' ')] = TTagChar::tcBlank;
    for (char C : {'!', '#', '%', '&', '\'', '*', '+', '-', '/'})
      Of[static_cast<unsigned char>(C)] = TTagChar::tcForbidden;
  }
};
constexpr TTagCharTable TagChars;

/// A blank is part of the tag text when the text begins with one of these
/// (in any case); a parenthesis right after the keyword allows blanks anyway.
bool BeginsAsConditionalTag(std::string_view Rest) {
  return StartsWithUpper(Rest, "IF ") || StartsWithUpper(Rest, "IF(") || StartsWithUpper(Rest, "ELSEIF ") ||
         StartsWithUpper(Rest, "ELSEIF(");
}

bool Writing(const TFilterRunState &S) {
  return S.Overflow == 0 && S.Enabled[S.Depth];
}

void WriteRun(std::string_view Run) {
  if (!Run.empty())
    WriteOutput(Run);
}

std::string TwoDigits(int N) {
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "%02d", N);
  return Buf;
}

/// The long time format: hh:nn:ss.
std::string FormatLongTime(const TLocalTime &T) {
  return TwoDigits(T.Hour) + ":" + TwoDigits(T.Minute) + ":" + TwoDigits(T.Second);
}

/// The short date format: dd/mm/yyyy.
std::string FormatShortDate(const TLocalTime &T) {
  return TwoDigits(T.Day) + "/" + TwoDigits(T.Month) + "/" + std::to_string(T.Year);
}

/// Text between the first PrefixLength characters and the last character.
std::string_view FunctionArgument(std::string_view Operand, std::size_t PrefixLength) {
  if (Operand.size() <= PrefixLength + 1)
    return {};
  return Operand.substr(PrefixLength, Operand.size() - PrefixLength - 1);
}

std::string Quoted(std::string_view Value) {
  std::string R;
  R.reserve(Value.size() + 2);
  R += '"';
  R += Value;
  R += '"';
  return R;
}

/// Compares two evaluated operands: as numbers when either side holds an
/// unquoted, non-empty text; as texts otherwise (equality ignoring ASCII
/// case, order by byte value).
bool CompareOperands(std::string Left, std::string Right, TConditionOperator Op) {
  bool Numeric = false;
  for (std::string *Side : {&Left, &Right}) {
    if (Side->empty())
      continue;
    if ((*Side)[0] == '"')
      *Side = Side->size() >= 2 ? Side->substr(1, Side->size() - 2) : std::string();
    else
      Numeric = true;
  }
  int Order;
  if (Numeric) {
    double A = ReadNumber(Left), B = ReadNumber(Right);
    Order = A < B ? -1 : (A > B ? 1 : 0);
  } else {
    if (Op == TConditionOperator::coEqual)
      return SameText(Left, Right);
    if (Op == TConditionOperator::coNotEqual)
      return !SameText(Left, Right);
    Order = std::string_view(Left).compare(Right); // unsigned bytes, prefix first
  }
  switch (Op) {
  case TConditionOperator::coEqual:
    return Order == 0;
  case TConditionOperator::coNotEqual:
    return Order != 0;
  case TConditionOperator::coLess:
    return Order < 0;
  case TConditionOperator::coLessEqual:
    return Order <= 0;
  case TConditionOperator::coGreater:
    return Order > 0;
  case TConditionOperator::coGreaterEqual:
    return Order >= 0;
  default:
    return false;
  }
}

} // namespace

std::int32_t CurrentFilterLevel() {
  return FilterLevel;
}

std::size_t FindTagStart(std::string_view Text, std::size_t From) {
  // A plain loop: find_first_of would look each character up in the set
  // of openers with a call of its own.
  for (std::size_t I = From; I < Text.size(); ++I)
    if (Text[I] == TagOpeners[0] || Text[I] == TagOpeners[1])
      return I;
  return npos;
}

std::size_t THttpTextFilterComponent::FindTagEnd(std::string_view Text, std::size_t Start, char Delimiter) const {
  const std::size_t N = Text.size();
  if (Start >= N)
    return npos;

  // A parenthesis soon after the opener marks a tag with arguments, which
  // may run much longer. Only the characters up to the second-to-last of the
  // text are looked at for it.
  std::int64_t Window = MaxTagLength;
  if (N >= 2 && MaxTagLength > 1) {
    std::size_t Last = std::min<std::size_t>(Start + static_cast<std::size_t>(MaxTagLength) - 2, N - 2);
    if (Last >= Start && Text.substr(Start, Last - Start + 1).find('(') != npos)
      Window = ExtendedTagLength;
  }
  if (Window < 0)
    Window = 0;
  const std::size_t End = std::min<std::size_t>(Start + static_cast<std::size_t>(Window), N - 1);

  const bool Conditional = BeginsAsConditionalTag(Text.substr(Start));
  std::size_t Quotes = 0, Opened = 0, Closed = 0;
  for (std::size_t I = Start; I <= End; ++I) {
    const char C = Text[I];
    const TTagChar Kind = TagChars.Of[static_cast<unsigned char>(C)];
    if (Kind == TTagChar::tcControl)
      return npos;
    if (Quotes % 2 == 1) {
      if (Kind == TTagChar::tcQuote)
        ++Quotes;
      continue;
    }
    if (C == Delimiter) {
      if (I == Start || Opened != Closed)
        return npos;
      return I;
    }
    switch (Kind) {
    case TTagChar::tcAccept:
      break;
    case TTagChar::tcOpenParen:
      ++Opened;
      break;
    case TTagChar::tcCloseParen:
      if (Opened == 0)
        return npos;
      ++Closed;
      break;
    case TTagChar::tcQuote:
      if (Opened == 0)
        return npos;
      ++Quotes;
      break;
    case TTagChar::tcArgument:
      if (Opened == 0)
        return npos;
      break;
    case TTagChar::tcBlank:
      if (Opened == 0 && !Conditional)
        return npos;
      break;
    case TTagChar::tcControl:
    case TTagChar::tcForbidden:
      return npos;
    }
  }
  return npos;
}

void THttpTextFilterComponent::FilterText(std::string_view Text) {
  TFilterRunState &S = FilterRunState[FilterLevel];
  S = TFilterRunState{};
  S.Enabled[0] = true;
  S.Untaken[0] = true;

  // Literal text is written in runs: an opener that starts no tag stays in
  // the run, which is written when the next real tag (or the end) is met.
  std::size_t RunStart = 0, From = 0;
  for (;;) {
    const std::size_t Open = FindTagStart(Text, From);
    if (Open == npos)
      break;
    const std::size_t Close = FindTagEnd(Text, Open + 1, Text[Open]);
    if (Close == npos) {
      From = Open + 1;
      continue;
    }
    if (Writing(S))
      WriteRun(Text.substr(RunStart, Open - RunStart));
    DispatchTag(S, TrimView(Text.substr(Open + 1, Close - Open - 1)));
    RunStart = From = Close + 1;
  }
  if (Writing(S))
    WriteRun(Text.substr(RunStart));
}

void THttpTextFilterComponent::DispatchTag(TFilterRunState &S, std::string_view Tag) {
  if (StartsWithUpper(Tag, "IF ") || StartsWithUpper(Tag, "IF(")) {
    if (S.Overflow > 0 || S.Depth == MaxIfDepth) {
      ++S.Overflow;
      return;
    }
    const std::int32_t D = ++S.Depth;
    S.Untaken[D] = true;
    S.Enabled[D] = false;
    if (S.Enabled[D - 1]) {
      S.Enabled[D] = EvaluateCondition(TrimView(Tag.substr(2)));
      S.Untaken[D] = !S.Enabled[D];
    }
    return;
  }
  const bool IsElseIf = StartsWithUpper(Tag, "ELSEIF ") || StartsWithUpper(Tag, "ELSEIF(");
  if (IsElseIf || StartsWithUpper(Tag, "ELSE")) {
    // At the top level there is no enclosing block to consult: a stray
    // ELSE or ELSEIF there changes nothing and evaluates nothing.
    const std::int32_t D = S.Depth;
    if (S.Overflow > 0 || D == 0)
      return;
    if (!(S.Untaken[D] && S.Enabled[D - 1])) {
      S.Enabled[D] = false;
      return;
    }
    S.Enabled[D] = IsElseIf ? EvaluateCondition(TrimView(Tag.substr(6))) : true;
    S.Untaken[D] = !S.Enabled[D];
    return;
  }
  if (SameText(Tag, "ENDIF")) {
    if (S.Overflow > 0) {
      --S.Overflow;
      return;
    }
    S.Enabled[S.Depth] = true;
    S.Untaken[S.Depth] = true;
    if (S.Depth > 0)
      --S.Depth;
    return;
  }
  if (Writing(S))
    ResolveValueTag(Tag);
}

void THttpTextFilterComponent::ResolveValueTag(std::string_view Tag) {
  if (OnHttpEntry) {
    bool Handled = true;
    OnHttpEntry(EntryNameOf(Tag), Handled);
    if (Handled)
      return;
  }
  const std::string Name(Tag);
  const std::string Server = ServerVariable(Name);
  if (!Server.empty() && Server != NotAvailableMarker) {
    WriteOutput(Server);
    return;
  }
  const std::string Form = FormVariable(Name, std::string(NotAvailableMarker));
  if (Name == "RANDOM_HIDDEN_INPUT") {
    const TLocalTime T = LocalTimeOf(Clock());
    const int Seconds = T.Hour * 3600 + T.Minute * 60 + T.Second;
    std::string Out(HiddenInputPrefix);
    Out += std::to_string(Seconds);
    Out += HiddenInputSuffix;
    WriteOutput(Out);
    return;
  }
  if (Form != NotAvailableMarker) {
    WriteRun(Form);
    return;
  }
  if (Name == "TIME")
    WriteOutput(FormatLongTime(LocalTimeOf(Clock())));
  else if (Name == "DATE")
    WriteOutput(FormatShortDate(LocalTimeOf(Clock())));
}

bool THttpTextFilterComponent::EvaluateCondition(std::string_view Condition) {
  // Logical operators group to the right, so a chain is walked in a loop
  // instead of recursing on its right part; Invert carries the XORs met.
  bool Invert = false;
  std::string Rest(Condition);
  for (;;) {
    TConditionSplit Split = SplitCondition(Rest);
    switch (Split.Operator) {
    case TConditionOperator::coOr:
      if (EvaluateCondition(Split.Left))
        return !Invert;
      break;
    case TConditionOperator::coAnd:
      if (!EvaluateCondition(Split.Left))
        return Invert;
      break;
    case TConditionOperator::coXor:
      Invert ^= EvaluateCondition(Split.Left);
      break;
    case TConditionOperator::coNone:
      return Invert != EvaluateTerm(Split.Left);
    default:
      return Invert != CompareOperands(EvaluateOperand(Split.Left), EvaluateOperand(Split.Right), Split.Operator);
    }
    Rest = std::move(Split.Right);
  }
}

bool THttpTextFilterComponent::EvaluateTerm(std::string_view Term) {
  // Stripping outer parentheses can leave blanks inside them, as in
  // "( True )": the word is what stands between those blanks.
  Term = TrimView(Term);
  // A lone quoted string or function call is no word; neither is nothing.
  if (Term.empty() || Term.find_first_of("\"()") != npos)
    return false;
  if (SameText(Term, "True"))
    return true;
  if (SameText(Term, "False") || !OnHttpLogicalEntry)
    return false;
  bool Value = false;
  OnHttpLogicalEntry(std::string(Term), Value);
  return Value;
}

void THttpMemoFilter::Execute() {
  // The caller's slot is restored on every way out, so an exception that an
  // outer handler catches leaves the outer run and later runs undisturbed.
  struct TLevelGuard {
    std::int32_t Saved = FilterLevel;
    TLevelGuard() { FilterLevel = (FilterLevel + 1) % FilterSlotCount; }
    ~TLevelGuard() { FilterLevel = Saved; }
  } Guard;
  const std::string Joined = FText.Text();
  FilterText(Joined);
}

std::string EntryNameOf(std::string_view Tag) {
  const std::size_t Paren = Tag.find('(');
  if (Paren == npos)
    return std::string(Tag);
  return std::string(TrimView(Tag.substr(0, Paren)));
}

bool ParenthesesBalanced(std::string_view Text) {
  bool InQuotes = false;
  std::int64_t Depth = 0;
  for (char C : Text) {
    if (C == '"')
      InQuotes = !InQuotes;
    else if (InQuotes)
      continue;
    else if (C == '(')
      ++Depth;
    else if (C == ')' && --Depth < 0)
      return false;
  }
  return Depth == 0;
}

std::string Unquote(std::string_view Text) {
  if (Text.size() > 1 && Text[0] == '"')
    return std::string(Text.substr(1, Text.size() - 2));
  return std::string(Text);
}

TConditionSplit SplitCondition(std::string_view Condition) {
  std::string_view S = TrimView(Condition);
  while (S.size() >= 2 && S.front() == '(' && S.back() == ')' && ParenthesesBalanced(S.substr(1, S.size() - 2)))
    S = S.substr(1, S.size() - 2);

  // The keyword test looks at the text before the current position with its
  // blanks trimmed: it spans First..LastWord.
  std::size_t First = 0;
  while (First < S.size() && IsTrimmed(S[First]))
    ++First;
  auto EndsWith = [&](std::ptrdiff_t LastWord, std::string_view Word, bool AfterSeparator) {
    const std::ptrdiff_t Begin = LastWord - static_cast<std::ptrdiff_t>(Word.size()) + 1;
    const std::ptrdiff_t From = AfterSeparator ? Begin - 1 : Begin;
    if (From < static_cast<std::ptrdiff_t>(First))
      return false;
    if (AfterSeparator && S[Begin - 1] != ' ' && S[Begin - 1] != ')')
      return false;
    return StartsWithUpper(S.substr(Begin), Word);
  };
  auto Part = [&](std::size_t From, std::size_t Count = npos) { return std::string(TrimView(S.substr(From, Count))); };
  auto Comparison = [&](std::size_t At, std::size_t Length, TConditionOperator Op) {
    return TConditionSplit{Part(0, At), Part(At + Length), Op};
  };

  bool InQuotes = false;
  std::int64_t Depth = 0;
  std::ptrdiff_t LastWord = -1; // last non-blank character before I
  for (std::size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    if (InQuotes || C == '"') {
      if (C == '"')
        InQuotes = !InQuotes;
    } else if (Depth == 0 && (C == ' ' || C == '(')) {
      struct TKeyword {
        std::string_view Word;
        TConditionOperator Op;
      };
      static constexpr TKeyword Keywords[] = {
          {"OR", TConditionOperator::coOr}, {"AND", TConditionOperator::coAnd}, {"XOR", TConditionOperator::coXor}};
      for (const TKeyword &K : Keywords)
        if (EndsWith(LastWord, K.Word, true))
          return {Part(0, static_cast<std::size_t>(LastWord + 1) - K.Word.size()), Part(I), K.Op};
      if (EndsWith(LastWord, "NOT", false))
        return {"True", Part(I), TConditionOperator::coXor};
      if (C == '(')
        ++Depth;
    } else if (C == '(') {
      ++Depth;
    } else if (C == ')') {
      --Depth;
    } else if (Depth == 0) {
      const char Next = I + 1 < S.size() ? S[I + 1] : '\0';
      if (C == '<' && Next == '>')
        return Comparison(I, 2, TConditionOperator::coNotEqual);
      if (C == '<' && Next == '=')
        return Comparison(I, 2, TConditionOperator::coLessEqual);
      if (C == '<')
        return Comparison(I, 1, TConditionOperator::coLess);
      if (C == '=')
        return Comparison(I, 1, TConditionOperator::coEqual);
      if (C == '>' && Next == '=')
        return Comparison(I, 2, TConditionOperator::coGreaterEqual);
      if (C == '>')
        return Comparison(I, 1, TConditionOperator::coGreater);
    }
    if (!IsTrimmed(C))
      LastWord = static_cast<std::ptrdiff_t>(I);
  }
  return {std::string(S), {}, TConditionOperator::coNone};
}

std::string EvaluateOperand(std::string_view Operand) {
  if (Operand.size() <= 2)
    return std::string(Operand);
  if (StartsWithUpper(Operand, "VAL("))
    return Unquote(EvaluateOperand(FunctionArgument(Operand, 4)));
  if (StartsWithUpper(Operand, "FORMVAR("))
    return Quoted(FormVariable(Unquote(EvaluateOperand(FunctionArgument(Operand, 8))), ""));
  if (StartsWithUpper(Operand, "SERVERVAR("))
    return Quoted(ServerVariable(Unquote(EvaluateOperand(FunctionArgument(Operand, 10)))));
  return std::string(Operand);
}

double ReadNumber(std::string_view Text) {
  std::size_t I = 0;
  auto IsDigit = [&](std::size_t At) { return At < Text.size() && Text[At] >= '0' && Text[At] <= '9'; };
  const bool Negative = I < Text.size() && Text[I] == '-';
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-'))
    ++I;
  const std::size_t MantissaStart = I;
  // Decimal place of the first significant digit, to tell an overflow from
  // an underflow when the value does not fit.
  std::int64_t Place = 0, Integral = 0;
  bool Significant = false;
  std::size_t Count = 0;
  for (; IsDigit(I); ++I, ++Count, ++Integral)
    if (!Significant && Text[I] != '0') {
      Significant = true;
      Place = -Integral;
    }
  if (I < Text.size() && Text[I] == '.') {
    for (++I; IsDigit(I); ++I, ++Count)
      if (!Significant && Text[I] != '0') {
        Significant = true;
        Place = -static_cast<std::int64_t>(Count);
      }
  }
  if (Count == 0)
    return 0; // no digit: a sign or a lone point is no number
  Place += Integral;
  std::size_t MantissaEnd = I;
  std::int64_t Exponent = 0;
  if (I < Text.size() && (Text[I] == 'e' || Text[I] == 'E')) {
    std::size_t J = I + 1;
    const bool NegativeExponent = J < Text.size() && Text[J] == '-';
    if (J < Text.size() && (Text[J] == '+' || Text[J] == '-'))
      ++J;
    for (; IsDigit(J); ++J) {
      MantissaEnd = J + 1;
      Exponent = std::min<std::int64_t>(Exponent * 10 + (Text[J] - '0'), 100000);
    }
    if (NegativeExponent)
      Exponent = -Exponent;
  }
  const std::string_view Number = Text.substr(MantissaStart, MantissaEnd - MantissaStart);
  double Value = 0;
  if (std::from_chars(Number.data(), Number.data() + Number.size(), Value).ec == std::errc::result_out_of_range)
    Value = Place + Exponent > 0 ? HUGE_VAL : 0.0;
  return Negative ? -Value : Value;
}

} // namespace tarvo
