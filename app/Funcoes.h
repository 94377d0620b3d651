// Text routines of the gateway. Every routine takes and returns byte strings
// in the pages' single-byte character set (ISO-8859-1); positions count from
// 1 where a routine speaks of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvo {

/// The text with every blank (code 32) removed.
std::string TiraEspacos(std::string_view Text);
/// True when the text holds nothing but blanks.
bool EstaVazio(std::string_view Text);
/// The text with every character removed that occurs anywhere in Set.
std::string TiraCaracteres(std::string_view Text, std::string_view Set);
/// Every occurrence of Pattern, compared ignoring letter case (ISO-8859-1
/// letters included), replaced by Replacement, scanning from the left; the
/// inserted text is not scanned again. Empty when Text or Pattern is empty.
std::string TrocaTexto(std::string_view Text, std::string_view Pattern, std::string_view Replacement);
/// Field N (from 1) of Text, fields being separated by Separator. A
/// separator in the first position is skipped; every other one ends a field.
/// Empty when the field is empty or the text has fewer than N fields.
std::string PegaCampo(std::string_view Text, char Separator, int N);
/// The part of Text before the first occurrence of Mark (ASCII case
/// ignored); the whole text when Mark does not occur.
std::string AntesDe(std::string_view Text, std::string_view Mark);
/// The text after the first Opening and before the first Closing after it
/// (the whole rest without a Closing); empty without an Opening.
std::string EntreMarcas(std::string_view Text, std::string_view Opening, std::string_view Closing);
/// All decimal digits of Text read as one number; every other character is
/// ignored. 0 without digits and when the number does not fit in 32 bits.
std::int32_t SoNumeros(std::string_view Text);
/// Text with Character appended unless it already ends with it.
std::string TerminaCom(std::string_view Text, char Character);
/// The pieces one after the other, in one allocation.
std::string Junta(std::initializer_list<std::string_view> Pecas);
/// The folder of the program's own file, ending with "/".
std::string PastaPrograma();

} // namespace tarvo
