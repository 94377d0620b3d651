/*
 * Runs the standard CGI adapter against in-memory streams and compares the bytes a client would
 * receive, then checks how the environment and command line decide which kind of process this is.
 * In most request tests an engine gets an OnExecRequest handler, and RunCGIRequest takes the
 * input, output and variables, runs the handler and writes the response. The later tests go
 * through process-wide state instead: environment variables, the program form and the
 * StandardInput and StandardOutput globals, which must be set before the request or module that
 * uses them. Tests that need to go on after a request switch auto-terminate off, because ending
 * the process appears here as a thrown TProcessEnded.
 */
#include "hosting/CGISEng.h"

#include <unistd.h>

#include "HostingFixture.h"

namespace tarvo::test {
namespace {

using CGIStd = HostingTest;

/// Runs one request on a standard adapter with its own streams and returns
/// every byte written to the client.
std::string Serve(TCGIStdEngine &E, std::unique_ptr<TStringList> Vars, std::string Body = "") {
  // Out is filled through the sink stream, which the engine receives by ownership, so the text is
  // returned only if RunCGIRequest returns. When the process end is thrown instead, the caller
  // gets nothing from here.
  std::string Out;
  E.RunCGIRequest(std::make_unique<TMemoryStream>(std::move(Body)), std::make_unique<TSinkStream>(Out),
                  std::move(Vars));
  return Out;
}

TEST_F(CGIStd, HeaderLineFormsFollowTheServerSoftware) {
  // Longer than the limit, so the cut shows. The 1032 characters kept include the blank after the
  // protocol: one blank plus 1031 letters, which is why the expected text uses substr(0, 1031).
  // With a bare "HTTP/" there is no blank to keep, and "Status:" ends the line.
  const std::string Long(2000, 'r');
  struct {
    std::string Software, Name, Value, Expected;
  } Cases[] = {
      {"Apache/2.4.72 (Debian)", "HTTP/1.1 302 Found", "", "Status: 302 Found\r\n"},
      {"Apache/1.3.27 (Unix)", "HTTP/1.1 200 OK", "", "Status: 200 OK\r\n"},
      {"Netscape-Enterprise/3.6", "http/1.0 404 Not Found", "", "Status: 404 Not Found\r\n"},
      {"Microsoft-IIS/5.0", "HTTP/1.1 302 Found", "", "Status: 302 Found\r\n"},
      {"Microsoft-IIS/3.0", "HTTP/1.1 302 Found", "", "HTTP/1.1 302 Found\r\n"},
      {"lighttpd/1.4.69", "HTTP/1.1 302 Found", "", "HTTP/1.1 302 Found\r\n"},
      {"", "HTTP/1.1 200 OK", "", "HTTP/1.1 200 OK\r\n"},
      // The status text after the protocol is cut at 1032 characters.
      {"Apache", "HTTP/1.1 " + Long, "", "Status: " + Long.substr(0, 1031) + "\r\n"},
      {"Apache", "HTTP/", "", "Status:\r\n"},
      {"Apache", "Location", "http://127.0.0.1/x", "Location: http://127.0.0.1/x\r\n"},
      {"Apache", "X-Whole: line", "", "X-Whole: line\r\n"},
      {"lighttpd/1.4.69", "content-type", "text/plain", "content-type: text/plain\r\n"},
  };
  for (const auto &C : Cases) {
    TCGIStdEngine E(nullptr);
    // Without this the engine would add its own header lines, and the output could not equal the
    // single line the handler sends.
    E.SetAutoHttpHeader(false);
    E.SetCGIAutoTerminate(false);
    // An empty value means that the name is already the whole line; otherwise the two are joined
    // with ": ".
    E.SetOnExecRequest([&](TObject *) { E.SendHeaderLine(C.Name, C.Value); });
    EXPECT_EQ(Serve(E, Variables({"SERVER_SOFTWARE=" + C.Software})), C.Expected)
        << C.Software << " / " << C.Name.substr(0, 40);
  }
}

// No RunCGIRequest has been made, so the engine has been given no output stream. Both calls must
// tolerate that.
TEST_F(CGIStd, OutsideARequestNothingIsWritten) {
  TCGIStdEngine E(nullptr);
  EXPECT_NO_THROW(E.SendHeaderLine("HTTP/1.1 200 OK", ""));
  EXPECT_NO_THROW(E.EndHeaders());
}

TEST_F(CGIStd, AWholeResponseUnderApacheAndLighttpd) {
  struct {
    const char *Software;
    std::string Expected;
  } Cases[] = {
      {"Apache/2.4.72 (Debian)", "Status: 200 OK\r\ncontent-type: text/html\r\ncontent-length: 4\r\n"
                                 "Connection: Keep-Alive\r\n\r\nbody"},
      {"lighttpd/1.4.69", "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 4\r\n"
                          "Connection: Keep-Alive\r\n\r\nbody"},
  };
  for (const auto &C : Cases) {
    TCGIStdEngine E(nullptr);
    E.SetCGIAutoTerminate(false);
    // The handler writes the body only. The status line, type and connection line come from the
    // engine, and so does the content-length of 4, the size of "body".
    E.SetOnExecRequest([](TObject *) { WriteOutput("body"); });
    EXPECT_EQ(Serve(E, Variables({std::string("SERVER_SOFTWARE=") + C.Software, "REQUEST_METHOD=GET"})), C.Expected);
  }
}

TEST_F(CGIStd, TheProcessEndsAfterItsRequestOnlyInNormalModeWithAutoTerminate) {
  struct {
    bool AutoTerminate;
    TCGIMode Mode;
    bool Ends;
  } Cases[] = {{true, NormalMode, true}, {false, NormalMode, false}, {true, ServerMode, false}};
  for (const auto &C : Cases) {
    // Cleared for every row, or the end recorded by the first row would still count for the rows
    // that must not end.
    Ended.reset();
    TCGIStdEngine E(nullptr);
    E.SetCGIAutoTerminate(C.AutoTerminate);
    E.SetCGIMode(C.Mode);
    E.SetOnExecRequest([](TObject *) { WriteOutput("x"); });
    std::string Out;
    // In the row that ends the process the exception leaves Serve before it returns, so Out stays
    // empty and only the recorded exit code is checked.
    try {
      Out = Serve(E, Variables({"SERVER_SOFTWARE=Apache", "REQUEST_METHOD=GET"}));
    } catch (const TProcessEnded &) {
    }
    EXPECT_EQ(Ended.has_value(), C.Ends) << C.AutoTerminate << " " << static_cast<int>(C.Mode);
    if (C.Ends) {
      EXPECT_EQ(*Ended, 0);
    }
  }
}

TEST_F(CGIStd, TheResponseIsCompleteBeforeTheProcessEnds) {
  std::string Out;
  {
    // Auto-terminate and mode are left alone, so the expected TProcessEnded also pins the
    // defaults: a fresh engine ends the process after its request.
    TCGIStdEngine E(nullptr);
    E.SetOnExecRequest([](TObject *) { WriteOutput("<wml><card/></wml>"); });
    EXPECT_THROW(E.RunCGIRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(Out),
                                 Variables({"SERVER_SOFTWARE=Apache", "HTTP_ACCEPT=text/vnd.wap.wml"})),
                 TProcessEnded);
  }
  // Compares an optional with a number, so it fails both for another exit code and when no end was
  // recorded at all.
  EXPECT_EQ(Ended, 0);
  EXPECT_NE(Out.find("content-type: text/vnd.wap.wml\r\n"), std::string::npos) << Out;
  EXPECT_TRUE(Out.ends_with("<wml><card/></wml>")) << Out;
}

TEST_F(CGIStd, AdapterTests) {
  const std::string Profile = testing::TempDir() + "tarvo_profile.ini";
  // The profile has to exist on disk: the row with "/no/such/profile" differs from the Windows CGI
  // rows in that no file is there, and it is not taken as Windows CGI.
  TStringList{"[CGI]"}.SaveToFile(Profile);
  // A word cut by the server at a "%00" is still the client's.
  const std::string ProfileThenNul = Profile + "%00x";
  // A null pointer means the variable is absent, not empty. The three answers are independent:
  // with no server software, "$$START_SERVER" followed by a second word makes all three true,
  // while the same word alone makes all three false.
  struct {
    const char *Software, *CgiVersion, *Query;
    std::vector<std::string> Args;
    bool Standard, Windows, Server;
  } Cases[] = {
      {"Apache/2.4.72", "CGI/1.1", nullptr, {}, true, false, false},
      {"Apache/2.4.72", nullptr, nullptr, {}, true, false, false},
      {"WebSite/1.1", "CGI/1.3a (Win)", nullptr, {Profile}, false, true, false},
      {"WebSite/1.1", "cgi/1.2 (wIn)", nullptr, {Profile}, false, true, false},
      {"WebSite/1.1", nullptr, nullptr, {Profile}, true, true, false},
      {"Apache/2.4.72", "CGI/1.1", nullptr, {Profile}, true, false, false},
      {"Apache/2.4.72", nullptr, nullptr, {"/no/such/profile"}, true, false, false},
      // No server software and no arguments: the resident server itself.
      {nullptr, nullptr, nullptr, {}, true, true, true},
      {nullptr, nullptr, nullptr, {"$$START_SERVER", "X"}, true, true, true},
      {nullptr, nullptr, nullptr, {" $$START_SERVER ", "anything"}, true, true, true},
      {nullptr, nullptr, nullptr, {"$$START_SERVER"}, false, false, false},
      {nullptr, "CGI/1.3 (Win)", nullptr, {}, false, true, true},
      // A server software text holding "ZB" reads as none.
      {"ZBServer/1.0", nullptr, nullptr, {}, true, true, true},
      // Words of a query without "=" come as arguments: they are the
      // client's (Apache escapes "$"), and choose neither a profile nor the
      // server mode. With "=" the query is not where they came from.
      {"Apache/2.4.72", nullptr, Profile.c_str(), {Profile}, true, false, false},
      {"Apache/2.4.72", nullptr, "page=1", {Profile}, true, true, false},
      {"Apache/2.4.72", nullptr, "$$START_SERVER+X", {"\\$\\$START_SERVER", "X"}, true, false, false},
      {"Apache/2.4.72", nullptr, "$$START_SERVER+X", {"$$START_SERVER", "X"}, true, false, false},
      {"Apache/2.4.72", nullptr, "page=1", {"$$START_SERVER", "X"}, true, true, true},
      {"Apache/2.4.72", nullptr, ProfileThenNul.c_str(), {Profile}, true, false, false},
      {"Apache/2.4.72", nullptr, "%24%24START_SERVER%00+X", {"\\$\\$START_SERVER", "X"}, true, false, false},
  };
  for (const auto &C : Cases) {
    SetEnv("SERVER_SOFTWARE", C.Software ? std::optional<std::string>(C.Software) : std::nullopt);
    SetEnv("CGI_VERSION", C.CgiVersion ? std::optional<std::string>(C.CgiVersion) : std::nullopt);
    SetEnv("QUERY_STRING", C.Query ? std::optional<std::string>(C.Query) : std::nullopt);
    // Argument zero is the program itself, so the words of a row start at index one.
    std::vector<std::string> Line{"prog"};
    Line.insert(Line.end(), C.Args.begin(), C.Args.end());
    SetCommandLine(Line);
    SCOPED_TRACE(std::string(C.Software ? C.Software : "-") + " " + (C.CgiVersion ? C.CgiVersion : "-") + " " +
                 (C.Query ? C.Query : "-") + " args " + std::to_string(C.Args.size()));
    EXPECT_EQ(IsStandardCgi(), C.Standard);
    EXPECT_EQ(IsWindowsCgi(), C.Windows);
    EXPECT_EQ(IsServerProcess(), C.Server);
  }
  DeleteFile(Profile);
}

TEST_F(CGIStd, EnvironmentListIsSortedAndComplete) {
  // The value holds an "=" of its own, so the lookup below proves that an entry is split at the
  // first one. The lower-case name of the next variable is then found by its upper-case spelling.
  SetEnv("TARVO_ZZ_PROBE", "last=one");
  SetEnv("tarvo_aa_probe", "first");
  auto L = EnvironmentList();
  EXPECT_TRUE(L->Sorted());
  EXPECT_EQ(L->Values("TARVO_ZZ_PROBE"), "last=one");
  EXPECT_EQ(L->Values("TARVO_AA_PROBE"), "first");
  EXPECT_EQ(L->Values("SERVER_SOFTWARE"), "Apache/2.4.72 (Debian)");
  EXPECT_EQ(static_cast<std::size_t>(L->Count()), EnvironmentStrings().size());
  // Starts at 1 because each entry is compared with the one before it. CompareText ignores case,
  // and equal neighbours are allowed.
  for (int I = 1; I < L->Count(); ++I)
    EXPECT_LE(CompareText((*L)[I - 1], (*L)[I]), 0) << (*L)[I];
}

TEST_F(CGIStd, ServerBaseNameLiesInTheProgramsTempFolder) {
  EXPECT_EQ(ServerBaseName(), ProgramFolder() + "./temp/" + ProgramFileName() + "_");
}

TEST_F(CGIStd, StartUpOpensTheStandardStreamsOnlyForACgiRequest) {
  StartStandardCgi();
  EXPECT_TRUE(StandardInput && StandardOutput);
  EXPECT_FALSE(StandardVariables); // only the console form keeps them

  // The streams opened by the first call are still set at this point, so the last check shows that
  // a second call drops them, not merely that it opens none.
  SetEnv("SERVER_SOFTWARE", std::nullopt);
  SetCommandLine({"prog", "some", "words"});
  StartStandardCgi();
  EXPECT_FALSE(StandardInput || StandardOutput);
}

// The web server closes the body pipe after the bytes it has. Waiting on for
// the rest would hold a small request until the engine's silence limit and
// get a large one (which the input watchdog guards) killed with no answer.
TEST_F(CGIStd, ABodyShorterThanAnnouncedEndsAtTheEndOfStandardInput) {
  ::alarm(10); // a request that waits for bytes that cannot come fails here
  SetEnv("REQUEST_METHOD", "POST");
  struct {
    std::string Announced, Sent, Fields;
  } Cases[] = {{"100", "a=1&b=22", "1,22"}, {"100", "", ","}, {"5000", "a=1", "1,"}, {"5000", "", ","}};
  for (const auto &C : Cases) {
    SetEnv("CONTENT_LENGTH", C.Announced);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // The few bytes fit in the pipe's buffer, so writing before there is a reader does not block.
    // The write end must then be closed here too: while any copy of it stays open, a reader waits
    // instead of seeing the end of the data.
    ASSERT_EQ(::write(Pipe[1], C.Sent.data(), C.Sent.size()), static_cast<ssize_t>(C.Sent.size()));
    ::close(Pipe[1]);
    TSavedFd In(STDIN_FILENO);
    ::dup2(Pipe[0], STDIN_FILENO);
    ::close(Pipe[0]);

    // Has to follow the dup2 call, so that the input stream is opened while descriptor 0 is
    // already the pipe.
    StartStandardCgi();
    ASSERT_TRUE(StandardInput);
    // Replaces the real standard output, keeping the response out of the test program's own
    // output.
    StandardOutput = std::make_unique<TMemoryStream>();
    // Tells a handler that never ran from one that ran and found both fields empty, which gives
    // ",".
    std::string Fields = "not served";
    TCGIStdEngine E(nullptr);
    E.SetCGIAutoTerminate(false);
    E.SetOnExecRequest([&](TObject *) { Fields = FormVariable("a") + "," + FormVariable("b"); });
    // With null arguments the engine takes the two global streams, leaving them empty, and works
    // from the environment set above.
    E.RunCGIRequest(nullptr, nullptr, nullptr);
    EXPECT_EQ(Fields, C.Fields) << C.Announced << " announced, sent: " << C.Sent;
    EXPECT_FALSE(StandardInput || StandardOutput) << "the request took the streams";
  }
  ::alarm(0);
}

/// A module that puts the standard adapter itself on it, with no general
/// engine in between.
class TAdapterModule : public TDataModule {
public:
  // The log is held by reference in both handlers and must outlive the module. OnCreate is
  // assigned after the adapter is built, yet "create" is logged first, so the adapter cannot serve
  // from its constructor.
  TAdapterModule(TComponent *AOwner, std::vector<std::string> &Log) : TDataModule(AOwner) {
    auto *Adapter = new TCGIStdEngine(this);
    Adapter->SetCGIAutoTerminate(false);
    Adapter->SetOnExecRequest([&Log](TObject *) { Log.push_back("exec"); });
    OnCreate = [&Log](TObject *) { Log.push_back("create"); };
  }
};

TEST_F(CGIStd, AnAdapterOnADataModuleServesAfterTheModulesCreationHandler) {
  std::vector<std::string> Log;
  std::string Out;
  StandardInput = std::make_unique<TMemoryStream>();
  StandardOutput = std::make_unique<TSinkStream>(Out);
  CreateDataModule<TAdapterModule>(nullptr, Log);
  EXPECT_EQ(Log, (std::vector<std::string>{"create", "exec"}));
  EXPECT_TRUE(Out.starts_with("Status: 200 OK\r\n")) << Out;

  // Not in the console form, nor where the process is no standard CGI.
  for (bool Console : {true, false}) {
    Log.clear();
    SetProgramForm(Console ? TProgramForm::Console : TProgramForm::Windowed);
    // Each row changes one condition: the console row keeps a standard CGI version, and the
    // windowed row has a Windows one. Either is enough to leave "exec" out of the log.
    SetEnv("CGI_VERSION", Console ? "CGI/1.1" : "CGI/1.3a (Win)");
    CreateDataModule<TAdapterModule>(nullptr, Log);
    EXPECT_EQ(Log, std::vector<std::string>{"create"}) << (Console ? "console" : "Windows CGI");
  }
}

} // namespace
} // namespace tarvo::test
