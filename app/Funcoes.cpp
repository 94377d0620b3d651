/*
 * Small helpers on byte strings that keep no state between calls and return new values, leaving
 * their input as it was. They strip characters, replace patterns, cut out fields and marked spans,
 * read digits and join pieces. Some rest on others: the emptiness test on the removal of blanks,
 * and that on the general removal of characters.
 */
#include "app/Funcoes.h"

#include <limits>

#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

/// Upper case of an ISO-8859-1 byte: ASCII letters and the accented letters
/// à to þ (but ÷, which has no case).
unsigned char Latin1Upper(unsigned char C) {
  if (C >= 'a' && C <= 'z')
    return static_cast<unsigned char>(C - 32);
  // Lower and upper case lie 32 apart here too: 0xE3 (ã) becomes 0xC3 (Ã). 0xFF is left out
  // because its capital is not in ISO-8859-1.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7)
    return static_cast<unsigned char>(C - 32);
  return C;
}

bool SameLatin1(std::string_view A, std::string_view B) {
  // Keeps B[I] in range below, and keeps TrocaTexto from matching a tail shorter than its pattern.
  if (A.size() != B.size())
    return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (Latin1Upper(static_cast<unsigned char>(A[I])) != Latin1Upper(static_cast<unsigned char>(B[I])))
      return false;
  return true;
}

} // namespace

std::string TiraEspacos(std::string_view Text) {
  return TiraCaracteres(Text, " ");
}

// Only code 32 counts as blank, so a text holding just a tab is not empty.
bool EstaVazio(std::string_view Text) {
  return TiraEspacos(Text).empty();
}

std::string TiraCaracteres(std::string_view Text, std::string_view Set) {
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text)
    if (Set.find(C) == std::string_view::npos)
      Result += C;
  return Result;
}

std::string TrocaTexto(std::string_view Text, std::string_view Pattern, std::string_view Replacement) {
  if (Text.empty() || Pattern.empty())
    return {};
  std::string Result;
  Result.reserve(Text.size());
  std::size_t I = 0;
  while (I < Text.size()) {
    // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    if (SameLatin1(Text.substr(I, Pattern.size()), Pattern)) {
      Result += Replacement;
      I += Pattern.size();
    } else {
      Result += Text[I++];
    }
  }
  return Result;
}

std::string PegaCampo(std::string_view Text, char Separator, int N) {
  if (Text.empty() || N < 1)
    return {};
  // With "/" as separator, "/a//b" has the fields "a", "" and "b"; asking for a fourth gives an
  // empty string.
  std::size_t Start = Text[0] == Separator ? 1 : 0;
  for (int Field = 1;; ++Field) {
    const std::size_t End = Text.find(Separator, Start);
    if (Field == N)
      return std::string(Text.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos)
      return {};
    Start = End + 1;
  }
}

std::string AntesDe(std::string_view Text, std::string_view Mark) {
  // The position found in the upper-case copy is used on Text itself, which relies on UpperCase
  // keeping every byte in its place.
  const std::size_t At = UpperCase(Text).find(UpperCase(Mark));
  return std::string(At == std::string::npos ? Text : Text.substr(0, At));
}

std::string EntreMarcas(std::string_view Text, std::string_view Opening, std::string_view Closing) {
  const std::size_t Open = Text.find(Opening);
  if (Open == std::string_view::npos)
    return {};
  const std::string_view Rest = Text.substr(Open + Opening.size());
  return std::string(Rest.substr(0, Rest.find(Closing)));
}

std::int32_t SoNumeros(std::string_view Text) {
  std::int64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9')
      continue;
    // Value is at most 2147483647 before this step, so ten times that plus a digit fits in 64 bits
    // and the check below sees the true number. "a1b2" gives 12.
    Value = Value * 10 + (C - '0');
    if (Value > std::numeric_limits<std::int32_t>::max())
      return 0;
  }
  return static_cast<std::int32_t>(Value);
}

std::string TerminaCom(std::string_view Text, char Character) {
  std::string Result(Text);
  if (Result.empty() || Result.back() != Character)
    Result += Character;
  return Result;
}

// Measures first and copies second, so the viewed strings must stay alive until the call returns;
// temporaries in the argument list do.
std::string Junta(std::initializer_list<std::string_view> Pecas) {
  std::size_t Size = 0;
  for (std::string_view P : Pecas)
    Size += P.size();
  std::string Out;
  Out.reserve(Size);
  for (std::string_view P : Pecas)
    Out += P;
  return Out;
}

std::string PastaPrograma() {
  return TerminaCom(ProgramFolder(), '/');
}

} // namespace tarvo
