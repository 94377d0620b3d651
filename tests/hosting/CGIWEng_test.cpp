/*
 * Writes small Windows CGI profiles to disk and checks what is made of them, first by calling
 * ReadWinCgiProfile directly and then by running whole requests through TCGIWinEngine. The direct
 * tests look at the results the reader hands back: output file name, body stream, variable list
 * and output stream. The engine tests put the profile's path on the command line, run the request
 * and read the response back from the output file once the engine is gone. The fixture's helpers
 * write and read these files, so its folder has to exist before they are called.
 */
#include "hosting/CGIWEng.h"

#include <fstream>
#include <optional>
#include <vector>

#include "HostingFixture.h"

namespace tarvo::test {
namespace {

/// Each test writes its profile, content and output files in a folder of
/// its own.
class WinCgi : public HostingTest {
protected:
  void SetUp() override {
    HostingTest::SetUp();
    Folder = testing::TempDir() + "tarvo_wincgi_" + testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_TRUE(ForceDirectories(Folder));
  }
  void TearDown() override {
    for (const std::string &Name : FindFiles(Folder, "*"))
      DeleteFile(Folder + Name);
    RemoveDir(Folder);
    HostingTest::TearDown();
  }
  // Creates the file anew, so a loop can reuse one name such as profile.ini for its cases. The
  // temporary stream is destroyed at the end of its statement, before a caller opens the returned
  // path.
  std::string Write(const std::string &Name, const std::string &Bytes) {
    TFileStream(Folder + Name, fmCreate).WriteString(Bytes);
    return Folder + Name;
  }
  std::string ReadFile(const std::string &Path) {
    TFileStream F(Path, fmOpenRead);
    std::string Bytes(static_cast<std::size_t>(F.Size()), '\0');
    F.ReadBuffer(Bytes.data(), F.Size());
    return Bytes;
  }
  // Leaves the profile inside the System section, so text appended to it has to open a section
  // first unless it belongs there.
  std::string Output() { return "[System]\r\nOutput File=" + Folder + "out\r\n"; }
  // Takes zero as well as a negative count as the end, because the body stream reports its end as
  // -1.
  static std::string ReadAll(TStream &S) {
    std::string Bytes;
    char Buf[512];
    for (std::int64_t N; (N = S.Read(Buf, sizeof Buf)) > 0;)
      Bytes.append(Buf, static_cast<std::size_t>(N));
    return Bytes;
  }
  std::string Folder;
};

TEST_F(WinCgi, ProfileLinesBySection) {
  const std::string External = Write("external", "a&b=c");
  // With K= in front this makes exactly 16383 bytes, 2 + 16381, so the cut falls right before Y=2
  // in the case that uses it.
  const std::string Long(16381, 'x');
  struct {
    const char *What;
    std::string Profile;
    std::vector<std::string> Variables; // after Output_File
    std::optional<std::string> Body;
  } Cases[] = {
      {"keys keep their case, blanks become _",
       "[CGI]\r\nRequest Method=GET\r\nQuery String=a=1\r\n",
       {"Request_Method=GET", "Query_String=a=1"},
       std::nullopt},
      {"section names: trimmed, upper-cased, blanks as _; keys and values trimmed",
       "[ extra headers ]\r\nUser Agent =  Phone/1.0 \r\n",
       {"User_Agent=Phone/1.0"},
       std::nullopt},
      {"a [ line without ] keeps the section", "[CGI]\r\n[broken\r\nA=1\r\n", {"A=1"}, std::nullopt},
      {"blanks and control bytes before a line go, LF among them",
       "\r\n\t  [cgi]\n\r\n \x01Key=V\r\n",
       {"Key=V"},
       std::nullopt},
      {"lines without =, with an empty key, or in other sections are ignored; an empty value stays",
       "[CGI]\r\nno equals\r\n=v\r\nK=\r\n[Other]\r\nB=2\r\n",
       {"K="},
       std::nullopt},
      {"the last line without its CR is lost", "[CGI]\r\nA=1\r\nB=2", {"A=1"}, std::nullopt},
      {"LF alone ends no line", "[CGI]\r\nA=1\nB=2\r\n", {"A=1\nB=2"}, std::nullopt},
      {"a line is cut after 16383 bytes, the rest is the next line",
       "[CGI]\r\nK=" + Long + "Y=2\r\n",
       {"K=" + Long, "Y=2"},
       std::nullopt},
      {"accepted types in profile order; only Yes, in any case",
       "[Accept]\r\ntext/vnd.wap.wml=Yes\r\nimage/gif=No\r\ntext/html=yES\r\n",
       {"HTTP_ACCEPT=text/vnd.wap.wml,text/html"},
       std::nullopt},
      {"literal fields are encoded into a body",
       "[Form Literal]\r\nname=Blue Sky\r\nx=1\r\n",
       {},
       "name=Blue+Sky&x=1&"},
      {"external fields: that many bytes of the file; a missing file or a bad length skips the line",
       "[Form External]\r\nf=" + External + " 3\r\ng=" + Folder + "none 3\r\nh=" + External +
           " three\r\nl=" + External + " 99\r\n",
       {},
       "f=a%26b&l=a%26b%3Dc&"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    std::string Name;
    std::unique_ptr<TStream> Input, Out;
    TStringList Variables;
    ReadWinCgiProfile(Write("profile.ini", Output() + C.Profile), Name, Input, Variables, Out);
    std::vector<std::string> Want{"Output_File=" + Folder + "out"};
    Want.insert(Want.end(), C.Variables.begin(), C.Variables.end());
    EXPECT_EQ(Variables.Lines(), Want);
    EXPECT_EQ(Name, Folder + "out");
    ASSERT_NE(Out, nullptr);
    // A profile without a usable form field gives no body at all: Input stays null instead of
    // becoming an empty stream. The assertion also guards the dereference of C.Body below.
    ASSERT_EQ(Input != nullptr, C.Body.has_value());
    if (Input) {
      EXPECT_EQ(ReadAll(*Input), *C.Body);
    }
  }
}

TEST_F(WinCgi, AContentFileThatExistsTakesPrecedenceOverTheFormFields) {
  const std::string Content = Write("content", "a=from+the+file");
  std::string Name;
  std::unique_ptr<TStream> Input, Out;
  TStringList Variables;
  ReadWinCgiProfile(Write("profile.ini", "[Form Literal]\r\na=literal\r\n[System]\r\nContent File=" + Content +
                                             "\r\nOutput File=" + Folder + "out\r\n"),
                    Name, Input, Variables, Out);
  ASSERT_NE(Input, nullptr);
  EXPECT_EQ(ReadAll(*Input), "a=from+the+file");
  EXPECT_EQ(Input->Read(&Name, 1), -1) << "the end of the body reads as a failure: no wait for more";

  // A content file that is not there leaves the rebuilt body.
  Variables.Clear();
  ReadWinCgiProfile(Write("profile.ini", "[Form Literal]\r\na=literal\r\n[System]\r\nContent File=" + Folder +
                                             "none\r\nOutput File=" + Folder + "out\r\n"),
                    Name, Input, Variables, Out);
  ASSERT_NE(Input, nullptr);
  EXPECT_EQ(ReadAll(*Input), "a=literal&");
}

TEST_F(WinCgi, AMissingProfileOrAnOutputFileThatCannotBeMadeRaises) {
  std::string Name;
  std::unique_ptr<TStream> Input, Out;
  TStringList Variables;
  // Two different failures share one exception type: here the profile itself cannot be opened,
  // below the profile is readable but its output file lies in the folder no/such, which does not
  // exist.
  EXPECT_THROW(ReadWinCgiProfile(Folder + "none.ini", Name, Input, Variables, Out), EStreamError);
  EXPECT_THROW(ReadWinCgiProfile(Write("profile.ini", "[System]\r\nOutput File=" + Folder + "no/such/out\r\n"), Name,
                                 Input, Variables, Out),
               EStreamError);
  EXPECT_EQ(Out, nullptr);
}

TEST_F(WinCgi, ALineLongerThanAnyServerWritesRefusesTheProfile) {
  // 64 KiB between two CRs are still read (cut at 16383 bytes, as any long
  // line); one byte more refuses the profile, its line ended or not.
  SetEnv("CGI_LOG_DIR", Folder);
  // 2 bytes for K= and 65534 for the value give 65536, the longest line still read. One more x, or
  // one blank in front, makes 65537.
  const std::string AtBound = "K=" + std::string(64 * 1024 - 2, 'x');
  struct {
    const char *What;
    std::string Line;
    bool Refused;
  } Cases[] = {
      {"a line of 64 KiB", AtBound + "\r\n", false},
      {"one byte more", AtBound + "x\r\n", true},
      {"one byte more, the last line, without its CR", AtBound + "x", true},
      {"the blanks that start a line count", " " + AtBound + "\r\n", true},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // The accepted case creates this file, and a leftover from it would make the check below that
    // no output exists fail for the wrong reason.
    DeleteFile(Folder + "out");
    std::string Name;
    std::unique_ptr<TStream> Input, Out;
    TStringList Variables;
    const std::string Profile = Write("profile.ini", Output() + "[CGI]\r\n" + C.Line + "A=1\r\n");
    if (!C.Refused) {
      ReadWinCgiProfile(Profile, Name, Input, Variables, Out);
      // The first 16383 bytes keep K= and 16381 x. The other 49153 are cut into further lines of
      // bare x, which have no = and are ignored, so A=1 comes next.
      EXPECT_EQ(Variables.Lines(),
                (std::vector<std::string>{"Output_File=" + Folder + "out", "K=" + std::string(16381, 'x'), "A=1"}));
      continue;
    }
    EXPECT_THROW(ReadWinCgiProfile(Profile, Name, Input, Variables, Out), EWinCgiProfileError);
    EXPECT_EQ(Out, nullptr);
    EXPECT_FALSE(FileExists(Folder + "out")) << "no response is written for a refused profile";
    // CGI_LOG_DIR points to the test's folder, so the log is found here and goes away with it. The
    // last line is the one of interest, since earlier cases may have written to the same log.
    std::ifstream Log(Folder + ChangeFileExt(ProgramFileName(), ".Log"));
    std::string Last, Line;
    while (std::getline(Log, Line))
      Last = Line;
    EXPECT_NE(Last.find("Windows CGI profile refused, a line is longer than 65536 bytes: " + Profile),
              std::string::npos)
        << Last;
  }
}

// Form fields rebuilt into a body are request input under the engine's
// read limit: a body that would pass it is refused as one announced over it
// is, and what would take it there is not read.
TEST_F(WinCgi, FormFieldsAreReadUnderTheRequestsReadLimit) {
  // Letters encode to themselves, so f= and the closing & make a body of 103 bytes. That is why
  // limit 103 is served and limit 102 refused.
  const std::string Hundred = Write("hundred", std::string(100, 'a'));
  // Each & becomes %26, so these 50 bytes grow to 150 and the body to 153. Counted raw, 53 bytes
  // would pass the limit of 100.
  const std::string Ampersands = Write("ampersands", std::string(50, '&'));
  const std::string Content = Write("content", "c=from+the+file");
  const std::string Refused = "refused";
  struct {
    const char *What;
    std::string Fields;
    int Limit;
    std::string Served; // the sizes of f, g and c, or Refused
  } Cases[] = {
      {"no limit: the whole field", "[Form External]\r\nf=" + Hundred + " 100\r\n", 0, "100,0,0"},
      {"a body that fits the limit exactly", "[Form External]\r\nf=" + Hundred + " 100\r\n", 103, "100,0,0"},
      {"one byte over", "[Form External]\r\nf=" + Hundred + " 100\r\n", 102, Refused},
      {"a file shorter than announced counts what it holds", "[Form External]\r\nf=" + Hundred + " 5000\r\n", 103,
       "100,0,0"},
      {"400 MB of /dev/zero", "[Form External]\r\nf=/dev/zero 400000000\r\n", 1048576, Refused},
      {"bytes whose encoding passes the limit as they come in", "[Form External]\r\nf=" + Ampersands + " 50\r\n", 100,
       Refused},
      {"two fields that fit alone but not together",
       "[Form External]\r\nf=" + Hundred + " 100\r\ng=" + Hundred + " 100\r\n", 150, Refused},
      {"literal fields count as well", "[Form Literal]\r\ng=" + std::string(200, 'b') + "\r\n", 100, Refused},
      {"with a content file the fields are not used, however long",
       "[Form External]\r\nf=/dev/zero 400000000\r\n[CGI]\r\nContent Length=15\r\n[System]\r\nContent File=" + Content +
           "\r\n",
       1048576, "0,0,13"},
  };
  // The fixture sets up an Apache CGI process; both variables are changed so that the process
  // looks like one started through Windows CGI.
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  SetEnv("CGI_VERSION", "CGI/1.3a (Win)");
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string Profile = Write("profile.ini", "[CGI]\r\nRequest Method=POST\r\n" + Output() + C.Fields);
    SetCommandLine({"prog", Profile});
    // Only the request handler replaces this, so a value still equal to Refused after the run
    // means that no handler was called.
    std::string Sizes = Refused;
    {
      TCGIWinEngine E(nullptr);
      // A served request then returns normally. A refused one still ends the process through its
      // error page, hence the catch.
      E.SetCGIAutoTerminate(false);
      E.SetAutoReadLimit(C.Limit);
      E.SetOnExecRequest([&](TObject *) {
        const TStringList &Fields = *E.FormVariableList();
        Sizes = std::to_string(Fields.Values("f").size()) + "," + std::to_string(Fields.Values("g").size()) + "," +
                std::to_string(Fields.Values("c").size());
      });
      try {
        E.RunCGIRequest(nullptr, nullptr, nullptr);
      } catch (const TProcessEnded &) {
        // the error page ends a CGI process
      }
    }
    EXPECT_EQ(Sizes, C.Served);
    const std::string Out = ReadFile(Folder + "out");
    EXPECT_EQ(Out.find("Unhandled Exception: Content length exceeds allowed limit") != std::string::npos,
              C.Served == Refused)
        << Out;
  }
}

// The whole request: the profile's variables, its accepted types (which make
// the client a WAP browser) and its form fields reach the handler, and the
// response replaces whatever the output file held.
TEST_F(WinCgi, ARequestIsServedFromTheProfileIntoTheOutputFile) {
  // Used for its length alone: 14 bytes for name=Blue+Sky& and 4 for x=1& make a Content Length of
  // 18, which is what the literal fields encode to.
  const std::string Body = "name=Blue+Sky&x=1&";
  const std::string Profile =
      Write("profile.ini",
            "[CGI]\r\nRequest Method=POST\r\nQuery String=a=1\r\nContent Length=" + std::to_string(Body.size()) +
                "\r\nContent Type=application/x-www-form-urlencoded\r\nServer Software=WebSite/1.1\r\n"
                "[Accept]\r\ntext/vnd.wap.wml=Yes\r\ntext/html=Yes\r\n"
                "[Form Literal]\r\nname=Blue Sky\r\nx=1\r\n" +
                Output());
  // 4096 bytes are longer than the response, so an output file that was overwritten but not cut
  // would still end in #.
  Write("out", std::string(4096, '#'));
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  SetEnv("CGI_VERSION", "CGI/1.3a (Win)");
  SetCommandLine({"prog", Profile});
  ASSERT_TRUE(IsWindowsCgi());
  bool Wap = false;
  {
    TCGIWinEngine E(nullptr);
    E.SetCGIAutoTerminate(false);
    E.SetOnExecRequest([&](TObject *) {
      Wap = E.IsWapBrowser();
      // One answer collects the sources: name and x come from the form fields, a from the query
      // string and the method from the CGI section.
      WriteOutput("<wml><card><p>" + FormVariable("name") + "," + FormVariable("x") + "," + FormVariable("a") + "," +
                  ServerVariable("REQUEST_METHOD") + "</p></card></wml>");
    });
    E.RunCGIRequest(nullptr, nullptr, nullptr);
  }
  EXPECT_TRUE(Wap);
  std::string Out = ReadFile(Folder + "out");
  EXPECT_TRUE(Out.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/vnd.wap.wml\r\n")) << Out;
  EXPECT_TRUE(Out.ends_with("<wml><card><p>Blue Sky,1,1,POST</p></card></wml>")) << Out;
  EXPECT_EQ(Out.find('#'), std::string::npos) << "the old bytes of the output file trail the response";
}

} // namespace
} // namespace tarvo::test
