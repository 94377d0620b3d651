#include "mail/Charset.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

using namespace std::string_literals;

struct ConversionCase {
  std::string Text;
  const char *Charset;
  std::string Expected;
};

// clang-format off
const ConversionCase ConversionCases[] = {
    {"Caf\xC3\xA9", "UTF-8", "Caf\xE9"},
    {"Caf\xC3\xA9", "utf8", "Caf\xE9"},
    {"Caf\xC3\xA9", "UTF-8*pt-BR", "Caf\xE9"},
    // What ISO-8859-1 lacks is transliterated, or else a "?".
    {"\xE2\x82\xAC" "5 \xE2\x80\x9Cq\xE2\x80\x9D \xC5\x93", "utf-8", "EUR5 \"q\" oe"},
    {"a\xE4\xB8\xAD" "b \xF0\x9F\x98\x80", "utf-8", "a?b ?"},
    // An invalid byte is one "?" and the text goes on; a character cut
    // short at the end is one "?".
    {"a\xFF" "b\xC3\xA9", "utf-8", "a?b\xE9"},
    {"a\xE2\x82", "utf-8", "a?"},
    // Surrogates and code points beyond U+10FFFF are no UTF-8 either.
    {"\xED\xA0\x80" "a\xF4\x90\x80\x80" "b\xF7\x85\x86\x86", "utf-8", "?a?b????"},
    {"\x93x\x94 \x80 \x96 \x9C \xE9", "windows-1252", "\"x\" EUR - oe \xE9"},
    {"\x81", "cp1252", "?"},
    {"\xA4 \xBD \xE9", "ISO-8859-15", "EUR oe \xE9"},
    // Stateful and wide charsets.
    {"+AOk-", "UTF-7", "\xE9"},
    {"\xE9\x00" "a\x00"s, "UTF-16LE", "\xE9" "a"},
    // In a wide charset an invalid unit is one "?" and the units after it
    // keep their alignment.
    {"a\x00" "\x00\xDC" "b\x00" "c\x00"s, "UTF-16LE", "a?bc"},
    {"\x00" "a" "\xD8\x00" "\x00" "b"s, "utf-16be", "a?b"},
    {"a\x00\x00\x00" "\x00\x00\x11\x00" "b\x00\x00\x00"s, "UTF-32LE", "a?b"},
    {"\x1B$B$\"\x1B(B!", "ISO-2022-JP", "?!"},
    // UTF-16 and UTF-32 in the order their mark gives, big-endian without
    // one; UCS-2 and UCS-4 alike.
    {"\x00O\x00l\x00\xE1\x00 \x20\xAC"s, "UTF-16", "Ol\xE1 EUR"},
    {"\xFE\xFF\x00O\x00l"s, "utf-16", "Ol"},
    {"\xFF\xFEO\x00l\x00"s, "UTF-16", "Ol"},
    {"\x00\x00\x00O\x00\x00\x00\xE1"s, "UTF-32", "O\xE1"},
    {"\xFF\xFE\x00\x00O\x00\x00\x00"s, "utf-32", "O"},
    {"\x00\x00\xFE\xFF\x00\x00\x00O"s, "UTF32", "O"},
    {"\x00O\x00\xE1"s, "UCS-2", "O\xE1"},
    {"\xFF\xFEO\x00"s, "ucs-2", "O"},
    {"\x00\x00\x00O"s, "UCS-4", "O"},
    // Their registered names, which iconv does not know.
    {"\x00O\x00\xE1"s, "ISO-10646-UCS-2", "O\xE1"},
    {"\xFF\xFEO\x00"s, "csUnicode", "O"},
    {"\x00\x00\x00O"s, "iso-10646-ucs-4", "O"},
    // The bytes stay as they are.
    {"Caf\xE9 \x80", "ISO-8859-1", "Caf\xE9 \x80"},
    {"Caf\xE9", "Latin1", "Caf\xE9"},
    {"Caf\xE9 \xC3\xA9", "us-ascii", "Caf\xE9 \xC3\xA9"},
    {"Caf\xC3\xA9", "", "Caf\xC3\xA9"},
    {"Caf\xC3\xA9", "x-desconhecido", "Caf\xC3\xA9"},
    {"Caf\xC3\xA9", "utf-8//IGNORE", "Caf\xC3\xA9"},
    {"Caf\xC3\xA9", "utf 8", "Caf\xC3\xA9"},
    {"", "utf-8", ""},
};
// clang-format on

TEST(Charset, ConvertsToLatin1) {
  for (const auto &C : ConversionCases)
    EXPECT_EQ(ConvertToLatin1(C.Text, C.Charset), C.Expected) << C.Charset << ": " << C.Text;
}

TEST(Charset, ManyCharsetsInTurnKeepConverting) {
  // More charsets than the descriptors kept open, twice over.
  const char *Charsets[] = {"utf-8",    "windows-1252", "iso-8859-15", "iso-8859-2", "windows-1250", "koi8-r",
                            "utf-16le", "utf-7",        "cp850",       "iso-8859-9", "x-nada"};
  for (int Round = 0; Round < 2; ++Round) {
    EXPECT_EQ(ConvertToLatin1("\xC3\xA9", "utf-8"), "\xE9");
    EXPECT_EQ(ConvertToLatin1("\xE9", "iso-8859-2"), "\xE9");
    EXPECT_EQ(ConvertToLatin1("\x82", "cp850"), "\xE9");
    for (const char *C : Charsets)
      ConvertToLatin1("a\xE9", C);
    EXPECT_EQ(ConvertToLatin1("\x80", "windows-1252"), "EUR");
  }
}

TEST(Charset, ATextLeftInAShiftedStateDoesNotShiftTheNext) {
  // The descriptors are reused: each text starts in the initial state.
  const struct {
    const char *Charset;
    std::string Shifted, Next, NextExpected;
  } Cases[] = {
      {"ISO-2022-JP", "a\x1B$B$\"", "$\"!", "$\"!"},
      {"UTF-7", "a+AOk", "AOk", "AOk"},
  };
  for (const auto &C : Cases) {
    ConvertToLatin1(C.Shifted, C.Charset);
    EXPECT_EQ(ConvertToLatin1(C.Next, C.Charset), C.NextExpected) << C.Charset;
    std::string Utf8;
    ConvertToUtf8(C.Shifted, C.Charset, Utf8);
    EXPECT_TRUE(ConvertToUtf8(C.Next, C.Charset, Utf8));
    EXPECT_EQ(Utf8, C.NextExpected) << C.Charset;
  }
}

TEST(Charset, ToUtf8OnlyWhereTheBytesChange) {
  std::string Out = "untouched";
  EXPECT_TRUE(ConvertToUtf8("\x93\xE9\x94", "windows-1252", Out));
  EXPECT_EQ(Out, "\xE2\x80\x9C\xC3\xA9\xE2\x80\x9D");
  EXPECT_TRUE(ConvertToUtf8("a\xFF\xC3\xA9\xF4\x90\x80\x80\xE2\x82", "utf-8", Out));
  EXPECT_EQ(Out, "a?\xC3\xA9??");
  Out = "untouched";
  for (const char *Charset : {"", "ISO-8859-1", "us-ascii", "x-nada"}) {
    EXPECT_FALSE(ConvertToUtf8("\xE9", Charset, Out)) << Charset;
    EXPECT_EQ(Out, "untouched");
  }
}

TEST(Charset, Utf16WithoutAMarkIsBigEndianInUtf8Too) {
  std::string Out;
  ASSERT_TRUE(ConvertToUtf8("\x00O\x00\n\x00\xE1"s, "UTF-16", Out));
  EXPECT_EQ(Out, "O\n\xC3\xA1");
  ASSERT_TRUE(ConvertToUtf8("\xFF\xFEO\x00\n\x00"s, "UTF-16", Out));
  EXPECT_EQ(Out, "O\n");
}

TEST(Charset, APrefixKeepsWholeCharacters) {
  const std::string Euro = "\xE2\x82\xAC";
  const struct {
    std::string Utf8;
    std::size_t Longest;
    std::string Expected;
  } Cases[] = {
      // "EUR" goes in whole or not at all, and nothing after it does.
      {std::string(29, 'x') + Euro + "y", 30, std::string(29, 'x')},
      {std::string(27, 'x') + Euro + "y", 30, std::string(27, 'x') + "EUR"},
      {std::string(26, 'x') + Euro + "yz", 30, std::string(26, 'x') + "EURy"},
      // Two UTF-8 bytes, one ISO-8859-1 byte.
      {[] {
         std::string S;
         for (int I = 0; I < 31; ++I)
           S += "\xC3\xA9";
         return S;
       }(),
       30, std::string(30, '\xE9')},
      {"abc", 30, "abc"},
      {"a\xFF"
       "b",
       30, "a?b"},
      {"", 30, ""},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(Utf8ToLatin1Prefix(C.Utf8, C.Longest), C.Expected) << C.Utf8;
}

TEST(Charset, Utf8IsRecognisedStrictly) {
  for (const char *Valid : {"", "abc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(IsUtf8(Valid)) << Valid;
  // Latin-1 text, stray and missing continuations, overlong forms, a
  // surrogate, beyond U+10FFFF.
  for (const char *Invalid : {"Caf\xE9", "\xA9", "\xC3", "\xC3x", "\xE2\x82", "\xC0\xAF", "\xE0\x80\x80",
                              "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"})
    EXPECT_FALSE(IsUtf8(Invalid)) << Invalid;
}

} // namespace
} // namespace tarvo
