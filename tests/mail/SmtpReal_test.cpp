// Sends through a real SMTP server (started by smtp_real.sh, which passes
// its port, account and spool folder in the environment) and reads every
// delivered message back with the project's own MIME decoder.
#include "mail/SmtpProt.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/MimeDec.h"
#include "platform/SysUtils.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/RequestDone.h"

namespace tarvo {
namespace {

using test::PumpUntil;
using ::testing::ElementsAre;

// ADD_FAILURE records the failure but does not leave the function, so the caller carries on with
// an empty string.
std::string Env(const char *Name) {
  const std::string V = GetEnvironmentVariable(Name);
  if (V.empty())
    ADD_FAILURE() << Name << " is not set: run this through smtp_real.sh";
  return V;
}

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

/// Delivered messages, oldest first.
std::vector<std::string> Spooled() {
  // directory_iterator gives no fixed order, so the sort is what lets SendOne take the last name
  // as the newest; the server's file names must therefore sort by delivery.
  std::vector<std::string> Names;
  for (const auto &E : std::filesystem::directory_iterator(Env("SMTP_TEST_SPOOL")))
    if (E.path().extension() == ".eml")
      Names.push_back(E.path().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

struct TDecoded {
  std::string From, To, Subject, ContentType;
  std::vector<std::string> Headers;
  struct TPart {
    std::string ContentType, FileName, Bytes;
  };
  std::vector<TPart> Parts;          // a single-part body, or the preamble first
  std::vector<std::string> Envelope; // MAIL FROM, then the recipients
};

// The handlers fill D while DecodeStream runs, so they must be set before it: a part's beginning
// adds an entry with no bytes, and the data that follows goes to the last entry.
TDecoded Decode(const std::string &EmlPath) {
  TDecoded D;
  TMimeDecode M(nullptr);
  TMemoryStream S(ReadFile(EmlPath));
  M.OnPartBegin = [&](TObject *) { D.Parts.push_back({M.PartContentType(), M.PartFileName(), {}}); };
  M.OnPartLine = [&](TObject *, const char *Data, int Len) {
    // Data that comes before the first part is dropped, since back() on an empty vector is
    // undefined.
    if (!D.Parts.empty())
      D.Parts.back().Bytes.append(Data, static_cast<std::size_t>(Len));
  };
  M.DecodeStream(S);
  D.From = M.From();
  D.To = M.To();
  D.Subject = M.Subject();
  D.ContentType = M.ContentType();
  D.Headers = M.HeaderLines().Lines();
  // The envelope lies beside the message: "a.eml" loses its last four characters and becomes
  // "a.env". If it cannot be opened, Envelope stays empty.
  std::ifstream Env(EmlPath.substr(0, EmlPath.size() - 4) + ".env");
  for (std::string L; std::getline(Env, L);)
    D.Envelope.push_back(L);
  return D;
}

// Each test gets a fresh client with these defaults and changes what it needs before Open.
class SmtpRealServer : public ::testing::Test {
protected:
  SmtpRealServer() {
    C.Host = "127.0.0.1";
    C.Port = Env("SMTP_TEST_PORT");
    C.SignOn = "tarvo test";
    C.FromName = "Ana Lima <ana@tarvo.test>";
    C.HdrFrom = "Ana Lima <ana@tarvo.test>";
    C.HdrTo = "bob@example.test";
    C.RcptName().Add("bob@example.test");
    // The space after \xE1 also ends the escape; a hex digit there would be read as part of it.
    C.HdrSubject = "Ol\xE1 from the gateway";
    C.SetMailMessage(TStringList{"First line", ".a line with a leading dot", "", "Last line"});
    C.OnRequestDone = test::RecordInto(Done);
  }

  /// One operation, waited for as the gateway waits: its request-done code.
  int Run(void (TCustomSmtpClient::*Op)()) {
    // Zero means success; a refusal gives the server's reply code, such as 535. The client must be
    // back in smtpReady either way, even after Quit.
    const int Code = test::RunUntilDone(Done, [&] { (C.*Op)(); }).Code;
    EXPECT_EQ(C.State(), smtpReady);
    return Code;
  }

  /// Open, Mail, Quit; the new message, or a failure when none arrived.
  TDecoded SendOne() {
    // The checks up to Quit are EXPECTs, so the session is still ended when Open or Mail fails.
    const auto Before = Spooled().size();
    EXPECT_EQ(Run(&TCustomSmtpClient::Open), 0) << C.ErrorMessage();
    EXPECT_EQ(Run(&TCustomSmtpClient::Mail), 0) << C.ErrorMessage();
    EXPECT_EQ(Run(&TCustomSmtpClient::Quit), 0);
    const auto After = Spooled();
    if (After.size() != Before + 1) {
      ADD_FAILURE() << "no message delivered";
      // The empty result has no Parts, so tests that index them must first ASSERT their number.
      return {};
    }
    return Decode(After.back());
  }

  TSmtpCli C{nullptr};
  std::vector<test::TDone<TSmtpRequest>> Done;
};

TEST_F(SmtpRealServer, PlainHeloSend) {
  const auto D = SendOne();
  // The envelope holds the bare address although FromName carries a display name.
  EXPECT_THAT(D.Envelope, ElementsAre("ana@tarvo.test", "bob@example.test"));
  EXPECT_EQ(D.From, "Ana Lima <ana@tarvo.test>");
  EXPECT_EQ(D.To, "bob@example.test");
  EXPECT_EQ(D.Subject, "Ol\xE1 from the gateway");
  EXPECT_EQ(D.ContentType, "text/plain");
  ASSERT_EQ(D.Parts.size(), 1u);
  // SMTP doubles a leading dot in transit, so a single dot here shows that it was added and
  // removed again.
  EXPECT_EQ(D.Parts[0].Bytes, "First line\r\n.a line with a leading dot\r\n\r\nLast line\r\n");
  EXPECT_NE(std::find(D.Headers.begin(), D.Headers.end(), "X-Mailer: Zeltra SMTP Component V2.48"), D.Headers.end());
}

TEST_F(SmtpRealServer, EhloAuthLoginSendWithTwoRecipients) {
  C.AuthType = smtpAuthLogin;
  C.Username = Env("SMTP_TEST_USER");
  C.Password = Env("SMTP_TEST_PASS");
  C.HdrCc = "carl@example.test";
  // HdrCc fills the header, while this entry adds the envelope recipient.
  C.RcptName().Add("Carl <carl@example.test>");
  const auto D = SendOne();
  EXPECT_THAT(D.Envelope, ElementsAre("ana@tarvo.test", "bob@example.test", "carl@example.test"));
  EXPECT_THAT(C.AuthTypesSupported().Lines(), ::testing::Contains("LOGIN"));
  EXPECT_EQ(D.Subject, "Ol\xE1 from the gateway");
}

TEST_F(SmtpRealServer, AuthPlainAuthenticatesTheUserNotTheSender) {
  C.AuthType = smtpAuthPlain;
  C.Username = Env("SMTP_TEST_USER");
  C.Password = Env("SMTP_TEST_PASS");
  const auto D = SendOne();
  EXPECT_THAT(D.Envelope, ElementsAre("ana@tarvo.test", "bob@example.test"));
}

TEST_F(SmtpRealServer, RefusedPasswordIsReportedAndNothingDelivered) {
  const auto Before = Spooled().size();
  C.AuthType = smtpAuthLogin;
  C.Username = Env("SMTP_TEST_USER");
  C.Password = "wrong";
  EXPECT_EQ(Run(&TCustomSmtpClient::Open), 535);
  // Kind and ErrorMessage are checked before Quit, which is a request of its own.
  EXPECT_EQ(Done.back().Kind, smtpOpen);
  EXPECT_EQ(C.ErrorMessage().substr(0, 3), "535");
  EXPECT_EQ(Run(&TCustomSmtpClient::Quit), 0);
  EXPECT_EQ(Spooled().size(), Before);
}

TEST_F(SmtpRealServer, TwoAttachmentsArriveByteForByte) {
  // Spooled does not enter subfolders and takes only .eml files, so the attachments never count as
  // messages.
  const std::string Folder = Env("SMTP_TEST_SPOOL") + "/files";
  std::filesystem::create_directories(Folder);
  std::string Binary;
  for (int I = 0; I < 150000; ++I) // beyond the read-ahead of 64 KiB, which 54 does not divide
    Binary += static_cast<char>((I * 7 + I / 256) & 0xFF);
  // 162 bytes fill three lines of 54 with nothing left over, the edge case for ending the last
  // line.
  const std::string Text(54 * 3, 'x'); // a length that ends on a full line
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Mail reads it.
  std::ofstream(Folder + "/Photo.JPG", std::ios::binary) << Binary;
  std::ofstream(Folder + "/notes.txt", std::ios::binary) << Text;
  C.SetEmailFiles(TStringList{Folder + "/Photo.JPG", Folder + "/notes.txt"});

  const auto D = SendOne();
  EXPECT_EQ(D.ContentType, "multipart/mixed");
  // The preamble, the body and the two files make four.
  ASSERT_EQ(D.Parts.size(), 4u);
  EXPECT_EQ(D.Parts[0].Bytes.substr(0, 33), "This is a multipart MIME message.");
  EXPECT_EQ(D.Parts[1].ContentType, "text/plain");
  // Unlike the single-part body, this one ends with an extra empty line.
  EXPECT_EQ(D.Parts[1].Bytes, "First line\r\n.a line with a leading dot\r\n\r\nLast line\r\n\r\n");
  // The upper-case extension still maps to image/jpeg, and the file name keeps its case.
  EXPECT_EQ(D.Parts[2].ContentType, "image/jpeg");
  EXPECT_EQ(D.Parts[2].FileName, "Photo.JPG");
  EXPECT_EQ(D.Parts[2].Bytes, Binary);
  EXPECT_EQ(D.Parts[3].ContentType, "text/plain");
  EXPECT_EQ(D.Parts[3].FileName, "notes.txt");
  EXPECT_EQ(D.Parts[3].Bytes, Text);
}

} // namespace
} // namespace tarvo
