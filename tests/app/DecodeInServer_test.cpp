// The library form keeps one data module for every request of the web
// server that loads it: ana's and bob's views in turn, through the ISAPI
// entry point of libTarvo.so, against the Dovecot that decode_e2e.sh
// started and filled (TARVO_POP3_PORT). Every deck goes through Kannel's
// WML compiler.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hosting/InServerHost.h"

namespace tarvo::host {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

const std::string GatewayLibrary = TARVO_GATEWAY_LIBRARY;
constexpr const char *WmlTester = "/usr/lib/kannel/test/wml_tester";

std::string Env(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value ? Value : "";
}

/// What Kannel's WML compiler says of Deck: empty when it compiles it.
std::string WmlErrors(const std::string &Deck, const fs::path &File) {
  std::ofstream(File, std::ios::binary) << Deck;
  const std::string Command = std::string(WmlTester) + " -c ISO-8859-1 '" + File.string() + "' 2>&1";
  std::string Out;
  if (FILE *P = popen(Command.c_str(), "r")) {
    char Buf[4096];
    for (std::size_t N; (N = fread(Buf, 1, sizeof Buf, P)) > 0;)
      Out.append(Buf, N);
    pclose(P);
  }
  return Out.find("wml_compile returned: 0") != std::string::npos ? "" : Out;
}

std::string BodyOf(const std::string &Response) {
  const std::size_t At = Response.find("\r\n\r\n");
  return At == std::string::npos ? std::string() : Response.substr(At + 4);
}

class GatewayLibraryForm : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(Env("TARVO_POP3_PORT").empty()) << "run through decode_e2e.sh, which starts Dovecot";
    Site =
        fs::path(Env("TARVO_WORK").empty() ? fs::temp_directory_path() : fs::path(Env("TARVO_WORK"))) / "library-site";
    fs::create_directories(Site);
    setenv("CGI_LOG_DIR", Site.c_str(), 1);
    fs::copy_file(GatewayLibrary, Site / "libTarvo.so", fs::copy_options::overwrite_existing);
    std::ofstream(Site / "Tarvo.Cfg") << "ServidorPop=127.0.0.1:" << Env("TARVO_POP3_PORT")
                                      << "\r\nTempoEspera=10\r\nLinhasPorMensagem=20\r\n";
    Library = TLibrary::Load((Site / "libTarvo.so").string());
    ASSERT_EQ(Library.Error, "");
    isapi::HSE_VERSION_INFO Info{};
    ASSERT_EQ(Library.GetExtensionVersion(&Info), isapi::TRUE_);
  }
  void TearDown() override { Library.Unload(); }

  /// The deck of one phone's request, which the WML compiler must take.
  std::string Deck(const std::string &Query) {
    TIsapiRequest R;
    R.Query = Query;
    R.Variables = {{"SERVER_SOFTWARE", "TestHost/1.0"},
                   {"SCRIPT_NAME", "/wap/tarvo"},
                   {"REMOTE_ADDR", "127.0.0.1"},
                   {"HTTP_ACCEPT", "text/vnd.wap.wml"}};
    EXPECT_EQ(RunIsapi(Library, R), isapi::HSE_STATUS_SUCCESS);
    const std::string Body = BodyOf(R.Response);
    EXPECT_EQ(WmlErrors(Body, Site / ("deck" + std::to_string(++Decks) + ".wml")), "") << Body;
    return Body;
  }

  fs::path Site;
  TLibrary Library;
  int Decks = 0;
};

// Ana's messages 1 to 3 end without a line end (base64, a quoted-printable
// soft break, UTF-16): the last line is hers, and bob's view, served next by
// the same data module, begins with his own text.
TEST_F(GatewayLibraryForm, EachViewShowsItsOwnMessagesLastLineOnly) {
  for (int N = 1; N <= 3; ++N) {
    SCOPED_TRACE("ana's message " + std::to_string(N));
    EXPECT_THAT(Deck("parametros=ana;senha-ana;2;" + std::to_string(N) + ";1"),
                HasSubstr("</b></p>\r\n<p>Primeira linha</p><p>ULTIMA LINHA SEM FIM</p><p><a href="));
    const std::string Bob = Deck("parametros=bob;senha-bob;2;1;1");
    EXPECT_THAT(Bob, HasSubstr("</b></p>\r\n<p>Oi Bob, tudo bem?</p><p><a href="));
    EXPECT_THAT(Bob, Not(HasSubstr("ULTIMA")));
  }
}

} // namespace
} // namespace tarvo::host
