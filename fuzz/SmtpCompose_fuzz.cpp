// Header composition from arbitrary property values: whatever the values,
// the block either is refused with SmtpException or consists of lines that
// carry no CR or LF; the address rules never read outside their input; a
// subject and body lines, whatever their bytes, encode to 7-bit lines within
// the limit (a header's plain word longer than it aside).
// Input: NUL-separated values for HdrFrom, HdrTo, HdrCc, HdrReplyTo,
// HdrSubject, HdrSender, then a reply line.
#include "mail/SmtpProt.h"

#include "mail/MimeUtil.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

class TProbe : public tarvo::TSmtpCli {
public:
  TProbe() : TSmtpCli(nullptr) {}
  using TCustomSmtpClient::ComposeHeaders;
};

void Require(bool Condition) {
  if (!Condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  const std::string In(reinterpret_cast<const char *>(Data), Size);
  std::vector<std::string> F;
  std::size_t Pos = 0;
  while (F.size() < 7) {
    const auto End = In.find('\0', Pos);
    F.push_back(In.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos));
    if (End == std::string::npos)
      break;
    Pos = End + 1;
  }
  F.resize(7);

  for (const auto &V : F) {
    const std::string A = tarvo::AddressOfName(V);
    Require(A.size() <= V.size());
    tarvo::TStringList L;
    tarvo::AddAddressListLines("To:", V, L);
    for (int I = 0; I < L.Count(); ++I)
      Require(L[I].rfind(I == 0 ? "To: " : "\t", 0) == 0);
  }
  auto SevenBitText = [](const std::string &Line) {
    for (const char C : Line)
      Require((static_cast<unsigned char>(C) >= 32 && static_cast<unsigned char>(C) < 127) || C == '\t');
  };
  for (const char *Charset : {"iso-8859-1", "utf-8"}) {
    const auto Lines = tarvo::EncodedHeaderLines("Subject: ", F[4], "", Charset, tarvo::THeaderWords::Text);
    for (std::size_t I = 0; I < Lines.size(); ++I) {
      SevenBitText(Lines[I]);
      // Only one word (a plain one, or an encoded one after a run of white
      // space) that fits on no line makes one longer.
      std::string_view Rest(Lines[I]);
      if (I == 0)
        Rest.remove_prefix(9);
      Rest.remove_prefix(std::min(Rest.find_first_not_of(" \t"), Rest.size()));
      Require(Lines[I].size() <= tarvo::EncodedLineLength || Rest.find_first_of(" \t") == std::string_view::npos);
    }
  }
  tarvo::TStringList Body;
  tarvo::AppendQuotedPrintable(F[6], Body);
  for (const auto &Line : Body.Lines()) {
    Require(Line.size() <= tarvo::EncodedLineLength);
    SevenBitText(Line);
  }

  bool Continues = false;
  Require(tarvo::SmtpReplyCode(F[6], Continues) >= 0);

  TProbe P;
  P.HdrFrom = F[0];
  P.HdrTo = F[1];
  P.HdrCc = F[2];
  P.HdrReplyTo = F[3];
  P.HdrSubject = F[4];
  P.HdrSender = F[5];
  tarvo::TStringList Lines;
  try {
    P.ComposeHeaders(Lines);
  } catch (const tarvo::SmtpException &) {
    return 0;
  }
  for (const auto &Line : Lines.Lines())
    Require(Line.find_first_of("\r\n") == std::string::npos);
  return 0;
}
