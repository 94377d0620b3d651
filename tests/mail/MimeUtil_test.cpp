#include "mail/MimeUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tarvo {
namespace {
using namespace std::string_literals;

struct Base64Case {
  std::string Plain, Encoded;
};

TEST(MimeUtil, EncodeBase64PadsShortGroups) {
  const Base64Case Cases[] = {
      {"", ""},
      {"M", "TQ=="},
      {"Ma", "TWE="},
      {"Man", "TWFu"},
      {"user\0pass"s, "dXNlcgBwYXNz"},
      {"\xFF\xFE\x00\x80"s, "//4AgA=="},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(EncodeBase64(C.Plain), C.Encoded) << C.Encoded;
    EXPECT_EQ(DecodeBase64(C.Encoded), C.Plain) << C.Encoded;
  }
}

TEST(MimeUtil, EncodeDecodeEveryByteValue) {
  std::string All;
  for (int I = 0; I < 256; ++I)
    All += static_cast<char>(I);
  for (std::size_t Len : {0u, 1u, 2u, 3u, 254u, 255u, 256u})
    EXPECT_EQ(DecodeBase64(EncodeBase64(All.substr(0, Len))), All.substr(0, Len)) << Len;
}

TEST(MimeUtil, DecodeBase64MasksInsteadOfRejecting) {
  const Base64Case Cases[] = {
      // A group cut short by the end counts as padded.
      {"M", "TQ"},
      {"Ma", "TWE"},
      {"\x00"s, "A"},
      // An invalid character is the value 255, masked to six bits of 1.
      {"\xFF\xFF\xFF", "!!!!"},
      {"Mo", "TW\xE9="},
      {"\xFF\xFF\xFF", "\x80\xFF\x7F~"},
      // No white space or line breaks are skipped: they count as positions.
      {"Man\xFF\xF4\xD6\x16", "TWFu\r\nTWFu"},
      // "=" in the third place ends the group even when a fourth follows.
      {"M", "TQ=u"},
      // "=" in the first or second place is the value 64, masked to 0 bits.
      {"\x00\x00\x00"s, "==AA"},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(DecodeBase64(C.Encoded), C.Plain) << C.Encoded;
}

TEST(MimeUtil, ContentTypeFromFileName) {
  const std::pair<const char *, const char *> Cases[] = {
      {"index.htm", "text/html"},
      {"Index.HTML", "text/html"},
      {"a.gif", "image/gif"},
      {"a.bmp", "image/bmp"},
      {"photo.JPEG", "image/jpeg"},
      {"x.y.jpg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"Report.PDF", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"archive.txt.gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto &[Name, Type] : Cases)
    EXPECT_EQ(ContentTypeFromFileName(Name), Type) << Name;
}

class Base64File : public ::testing::Test {
protected:
  void TearDown() override {
    if (!Path.empty())
      std::filesystem::remove(Path);
  }
  std::string Write(const std::string &Bytes) {
    Path = (std::filesystem::temp_directory_path() / ("mimeutil-" + std::to_string(::getpid()) + ".bin")).string();
    std::ofstream(Path, std::ios::binary) << Bytes;
    return Path;
  }
  /// Every line the encoder gives until More is false.
  static std::vector<std::string> Lines(TStream &S) {
    std::vector<std::string> Out;
    bool More = true;
    while (More)
      Out.push_back(NextBase64Line(S, More));
    return Out;
  }
  std::string Path;
};

TEST_F(Base64File, LinesOf54BytesAndTheEmptyLastLine) {
  struct Case {
    std::size_t Size;
    std::vector<std::size_t> LineLengths;
  };
  const Case Cases[] = {
      {0, {0}}, {1, {4}}, {53, {72}}, {54, {72, 0}}, {55, {72, 4}}, {108, {72, 72, 0}}, {110, {72, 72, 4}},
  };
  for (const auto &C : Cases) {
    std::string Bytes;
    for (std::size_t I = 0; I < C.Size; ++I)
      Bytes += static_cast<char>(I * 7);
    auto S = OpenFileForBase64(Write(Bytes), fmShareDenyWrite);
    auto Got = Lines(*S);
    std::vector<std::size_t> Lengths;
    std::string Joined;
    for (const auto &L : Got) {
      Lengths.push_back(L.size());
      Joined += L;
    }
    EXPECT_EQ(Lengths, C.LineLengths) << C.Size;
    EXPECT_EQ(Joined, EncodeBase64(Bytes)) << C.Size;
    CloseBase64File(S);
  }
}

TEST_F(Base64File, FiftyFiveBytesEndWithPaddedGroup) {
  auto S = OpenFileForBase64(Write(std::string(55, 'x')), fmShareDenyNone);
  bool More = false;
  EXPECT_EQ(NextBase64Line(*S, More).size(), 72u);
  EXPECT_TRUE(More);
  EXPECT_EQ(NextBase64Line(*S, More), "eA==");
  EXPECT_FALSE(More);
}

/// A stream that hands over one byte per read, as a pipe may.
class TrickleStream : public TMemoryStream {
public:
  using TMemoryStream::TMemoryStream;
  std::int64_t Read(void *Buffer, std::int64_t Count) override {
    return TMemoryStream::Read(Buffer, std::min<std::int64_t>(Count, 1));
  }
};

TEST(MimeUtil, ShortReadsDoNotEndTheFileEarly) {
  std::string Bytes(100, 'q');
  TrickleStream S(Bytes);
  bool More = false;
  std::string Joined = NextBase64Line(S, More);
  EXPECT_TRUE(More);
  Joined += NextBase64Line(S, More);
  EXPECT_FALSE(More);
  EXPECT_EQ(Joined, EncodeBase64(Bytes));
}

TEST_F(Base64File, OpenFailureRaisesAndCloseClearsTheReference) {
  EXPECT_THROW(OpenFileForBase64("/nonexistent/dir/file.bin", fmShareDenyWrite), EStreamError);
  auto S = OpenFileForBase64(Write("abc"), fmShareExclusive);
  CloseBase64File(S);
  EXPECT_EQ(S, nullptr);
  CloseBase64File(S);
  EXPECT_EQ(S, nullptr);
}

TEST(MimeUtil, MailboxAddressAsTheMailStandardWritesIt) {
  const struct {
    const char *Header;
    const char *Address;
  } Cases[] = {
      {"Maria Silva <maria@example.org>", "maria@example.org"},
      {"bare@example.org", "bare@example.org"},
      {"maria@example.org (Maria Silva)", "maria@example.org"},
      {"(Maria) maria@example.org", "maria@example.org"},
      {"\"O'Brien & <Co>\" <ob@example.org>", "ob@example.org"},
      {"\"Silva, Maria\" <m@example.org>, ana@example.org", "m@example.org"},
      {"O'Brien & Co <o'brien&co@example.org>", "o'brien&co@example.org"},
      // An encoded word is no address, whatever it decodes to.
      {"=?UTF-8?B?PHBoaXNoQGV2aWwuZXhhbXBsZT4=?= <ceo@bank.example>", "ceo@bank.example"},
      {"=?UTF-8?Q?phish@evil.example?= ceo@bank.example", ""},
      {"joe@fake.example <joe@real.example>", "joe@real.example"},
      {"Maria < maria @ example.org (casa) >", "maria@example.org"},
      {"<@relay.example,@other.example:joe@example.org>", "joe@example.org"},
      {"john . doe @ example . org", "john.doe@example.org"},
      {"\"john doe\"@example.org", "\"john doe\"@example.org"},
      {"joe@[192.0.2.1]", "joe@[192.0.2.1]"},
      // Broken input: an unclosed literal ends where no literal goes on.
      {"<@r[elay:ob@example.org>, ana@example.org", "ob@example.org"},
      // A colon inside a quoted string ends no route.
      {"x <@relay, \"a: b@example.org>", ""},
      {"joe@[192.0.2.1 (x), ana@example.org", "joe@[192.0.2.1"},
      {"(a (nested) comment) joe@example.org (unclosed", "joe@example.org"},
      {"Equipe: ana@example.org, bob@example.org;", "ana@example.org"},
      {"undisclosed-recipients:;, carla@example.org", "carla@example.org"},
      {"Jo\xC3\xA3o <jo\xC3\xA3o@example.org>", "jo\xC3\xA3o@example.org"},
      {"Maria Silva", ""},
      {"maria", ""},
      {"<>", ""},
      {"", ""},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(MailboxAddress(C.Header), C.Address) << C.Header;
}

TEST(MimeUtil, DigestsMatchPublishedVectors) {
  // RFC 1321 test suite (upper-case here, as APOP callers lower it).
  EXPECT_EQ(MD5HexDigest(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(MD5HexDigest("abc"), "900150983CD24FB0D6963F7D28E17F72");
  // RFC 1939's APOP example.
  EXPECT_EQ(MD5HexDigest("<1896.697170952@dbc.mtview.ca.us>tanstaaf"), "C4C9334BAC560ECC979E58001B3E22FB");
  // RFC 2202 HMAC vectors, and RFC 2195's CRAM-MD5 exchange.
  EXPECT_EQ(HmacMD5HexDigest("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(HmacSHA1HexDigest("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HmacMD5HexDigest("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "b913a602c7eda7a495b4e6e7334d3890");
  // A key longer than the block is hashed first (RFC 2202 case 6).
  EXPECT_EQ(HmacSHA1HexDigest(std::string(80, '\xAA'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

} // namespace
} // namespace tarvo
