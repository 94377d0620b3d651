// Settings and their forwarding, the request log, and the shared utilities.
#include <regex>

#include <sys/stat.h>

#include "tests/engine/EngineKit.h"

namespace tarvo::test {
namespace {

// The getters are read through a const reference, so each one used here has to stay callable on a
// const engine.
TEST_F(EngineTest, InitialSettings) {
  const THttpEngine &E = *Engine;
  EXPECT_TRUE(E.AllowedMethods().Get());
  EXPECT_TRUE(E.AllowedMethods().Post());
  EXPECT_FALSE(E.AllowedMethods().Put());
  EXPECT_EQ(E.AutoContentType(), "text/html");
  EXPECT_TRUE(E.AutoReadInput());
  EXPECT_EQ(E.AutoReadLimit(), 0);
  EXPECT_EQ(E.InputTimeout(), std::chrono::seconds(30));
  EXPECT_TRUE(E.AutoHttpHeader());
  EXPECT_TRUE(E.TrimFormValues());
  EXPECT_EQ(E.CGIMode(), NormalMode);
  EXPECT_EQ(E.DebugMode(), NoDebug);
  EXPECT_FALSE(E.NoCache());
  EXPECT_EQ(E.TempDir(), "Temp");
  EXPECT_EQ(E.Version(), "5.6.0");
  EXPECT_EQ(E.SessionName(), "Default");
  EXPECT_EQ(E.CGISession().SessionType(), sPrivateCookie);
  EXPECT_TRUE(E.CGISession().FileBased());
  EXPECT_EQ(E.CGISession().Visibility(), AllApplications);
  EXPECT_TRUE(E.BufferedOutput());
}

// Both setters exist and may be called, but the call leaves the value as it was: buffering stays
// on after false, and the version stays "5.6.0" after "9".
TEST_F(EngineTest, ReadOnlyAndAlwaysOnSettingsStayPut) {
  Engine->SetBufferedOutput(false);
  Engine->SetVersion("9");
  EXPECT_TRUE(Engine->BufferedOutput());
  EXPECT_EQ(Engine->Version(), "5.6.0");
}

// Values set on First are then read from Adapter, because setters pass their value on to the
// current engine. That holds for plain settings, for the nested method set and session properties,
// and for the request handler. First must be built before Adapter, since the engine built last is
// the current one.
TEST_F(EngineTest, SettingsReachTheCurrentEngine) {
  TTestEngine First(nullptr);
  TTestEngine Adapter(nullptr); // created last: the current engine
  ASSERT_EQ(CurrentEngine(), &Adapter);
  bool Ran = false;
  First.SetNoCache(true);
  First.SetDebugMode(DebugAlways);
  First.SetAutoContentType("text/x");
  First.SetSessionName("S");
  First.AllowedMethods().SetPut(true);
  First.CGISession().SetSessionType(sGlobal);
  First.CGISession().SetEncryptionKey("K");
  First.SetOnExecRequest([&](TObject *) { Ran = true; });
  EXPECT_TRUE(Adapter.NoCache());
  EXPECT_EQ(Adapter.DebugMode(), DebugAlways);
  EXPECT_EQ(Adapter.AutoContentType(), "text/x");
  EXPECT_EQ(Adapter.SessionName(), "S");
  EXPECT_TRUE(Adapter.AllowedMethods().Put());
  EXPECT_EQ(Adapter.CGISession().SessionType(), sGlobal);
  EXPECT_EQ(Adapter.CGISession().EncryptionKey(), "K");
  // This has to stop the test on failure, because the next line calls the handler that was found
  // here.
  ASSERT_TRUE(Adapter.OnExecRequest());
  Adapter.OnExecRequest()(&Adapter);
  EXPECT_TRUE(Ran);
  // The current engine's own settings stay its own.
  Adapter.SetTempDir("Mine");
  // Forwarding goes one way. A value set on the current engine does not travel back, so First
  // still has the initial folder.
  EXPECT_EQ(First.TempDir(), "Temp");
}

// The two properties move each other, but not symmetrically. Switching FileBased off narrows
// Visibility to ThisApplication, and choosing AllApplications switches FileBased on.
TEST_F(EngineTest, FileBasedAndVisibilityAreCoupled) {
  TSessionProperties &S = Engine->CGISession();
  S.SetFileBased(false);
  EXPECT_EQ(S.Visibility(), ThisApplication);
  S.SetVisibility(AllApplications);
  EXPECT_TRUE(S.FileBased());
  // From here the test shows what does not happen: going from file-based off to on does not widen
  // Visibility again, so ThisApplication survives the round trip.
  S.SetVisibility(ThisApplication);
  S.SetFileBased(false);
  S.SetFileBased(true);
  EXPECT_EQ(S.Visibility(), ThisApplication);
}

// Every expectation builds a fresh engine after the environment has changed, so no earlier
// engine's key can answer for it. The variable is removed at the end because the environment
// belongs to the whole process and would reach later tests.
TEST_F(EngineTest, SessionKeyComesFromTheEnvironment) {
  EXPECT_EQ(std::string(BuiltInEncryptionKey), "3F1D8B2E94C07A6B5D0E2F4C81B9A37E");
  ::unsetenv("TARVO_SESSION_KEY");
  EXPECT_EQ(TTestEngine(nullptr).CGISession().EncryptionKey(), BuiltInEncryptionKey);
  ::setenv("TARVO_SESSION_KEY", "", 1);
  // A variable that is set but empty counts as unset, so the built-in key is used and not an empty
  // one.
  EXPECT_EQ(TTestEngine(nullptr).CGISession().EncryptionKey(), BuiltInEncryptionKey);
  ::setenv("TARVO_SESSION_KEY", "00112233445566778899AABBCCDDEEFF", 1);
  EXPECT_EQ(TTestEngine(nullptr).CGISession().EncryptionKey(), "00112233445566778899AABBCCDDEEFF");
  ::unsetenv("TARVO_SESSION_KEY");
}

TEST_F(EngineTest, NoSessionIsEverStarted) {
  std::string Message;
  // The exception is caught inside the handler, so the engine never sees it. If nothing were
  // thrown, Message would stay empty and the comparison below would fail.
  Serve({}, [&] {
    try {
      CheckSessionStarted();
    } catch (const EHttpEngineError &E) {
      Message = E.what();
    }
  });
  EXPECT_EQ(Message, "No Session started");
}

// One line is written with no request running and one from inside a handler. Both must have the
// same format and end up in the same log.
TEST_F(EngineTest, LogLineFormatAndFolder) {
  WriteLog("outside");
  Serve({}, [] { WriteLog("inside"); });
  const auto Lines = LogLines();
  ASSERT_EQ(Lines.size(), 2u);
  // regex_match needs the whole line to fit: two blanks after the comma, an id of one to four
  // digits, and the carriage return that is still at the end of each line.
  const std::regex Line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  (\d{1,4}) : (outside|inside)\r)");
  std::smatch M;
  for (const auto &L : Lines) {
    ASSERT_TRUE(std::regex_match(L, M, Line)) << L;
    EXPECT_LE(std::stoi(M[1]), 9999);
  }
  // The id in the line must be the one RequestId gives on this thread. The blank before it keeps
  // an id of 12 from matching inside 112.
  EXPECT_TRUE(Lines[1].find(" " + std::to_string(RequestId()) + " : inside") != std::string::npos);
}

// Each case sets the variable and asks for the folder again, so the answer must follow the
// environment at the time of the call. The expected folders end in a slash, whether or not the
// variable did.
TEST_F(EngineTest, LogFolderRules) {
  const std::string Program = ProgramFolder();
  struct Case {
    std::string Env;
    std::string Folder;
  } Cases[] = {
      {LogDir + "/", LogDir + "/"},         {Scratch + "/new", Scratch + "/new/"}, // created, one level
      {Scratch + "/no/such/deep", Program},                                        // cannot be made: beside the program
      {Scratch + "/file.txt", Program},                                            // a file, not a folder
      {"", NormalizeDir(Program + "log")},                                         // unset: ./log beside the program
  };
  // The file has to exist before the loop, or its case would be one more folder that can be
  // created.
  std::ofstream(Scratch + "/file.txt") << "x";
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Env);
    // An empty Env in the table stands for a variable that is absent, so it is removed and not set
    // to an empty string.
    if (C.Env.empty())
      ::unsetenv("CGI_LOG_DIR");
    else
      ::setenv("CGI_LOG_DIR", C.Env.c_str(), 1);
    EXPECT_EQ(LogFolder(), C.Folder);
  }
  // Only the last level of a path is created. The failed deep path must not leave its first level
  // behind either.
  EXPECT_TRUE(DirectoryExists(Scratch + "/new"));
  EXPECT_FALSE(DirectoryExists(Scratch + "/no"));
}

TEST_F(EngineTest, LogWritesOnlyToARegularFileOfItsOwn) {
  // Whatever an attacker plants under the log's name gets nothing: a link
  // is not followed, a FIFO is not waited on. A folder the log makes is
  // its user's alone.
  const std::string LogName = LogDir + "/" + ChangeFileExt(ProgramFileName(), ".Log");
  const std::string Victim = Scratch + "/victim";
  // The temporary stream closes at the end of this statement, so the five bytes of "kept\n" are on
  // disk before the size is compared with 5.
  std::ofstream(Victim) << "kept\n";
  std::filesystem::create_symlink(Victim, LogName);
  WriteLog("through a link");
  EXPECT_EQ(std::filesystem::file_size(Victim), 5u);
  EXPECT_TRUE(std::filesystem::is_symlink(LogName));
  // Removing a link removes the link and not its target. The name must be free before mkfifo can
  // use it.
  std::filesystem::remove(LogName);

  // The owner may write to this FIFO, so permissions are not what keeps the text out. A plain
  // blocking open for writing would wait for a reader, and the test would hang here.
  ASSERT_EQ(::mkfifo(LogName.c_str(), 0600), 0);
  WriteLog("into a FIFO"); // returns: nobody reads it, and it is no log
  std::filesystem::remove(LogName);

  WriteLog("plain");
  // ASSERT and not EXPECT, because the next line reads the first element.
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_NE(LogLines()[0].find(" : plain"), std::string::npos);

  const std::string Fresh = Scratch + "/fresh";
  ::setenv("CGI_LOG_DIR", Fresh.c_str(), 1);
  WriteLog("in a new folder");
  ::setenv("CGI_LOG_DIR", LogDir.c_str(), 1);
  // The mode must be exactly 0700, with no bit for group or others.
  EXPECT_EQ(std::filesystem::status(Fresh).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(EngineTest, BadInputWritesNoLogOutsideItsFolder) {
  // Size of the log beside the program, with 0 for no file. It is compared again at the end, so a
  // log left there by other runs does not disturb the test.
  const auto Before = std::filesystem::exists(ProgramFolder() + ChangeFileExt(ProgramFileName(), ".Log"))
                          ? std::filesystem::file_size(ProgramFolder() + ChangeFileExt(ProgramFileName(), ".Log"))
                          : 0;
  // With GET off, the first request is refused for its method. It is switched on again below so
  // that the second request can reach the handler that throws.
  Engine->AllowedMethods().SetGet(false);
  Run({"REQUEST_METHOD=GET", "QUERY_STRING=../../x%00%2e%2e/\r\n", "CONTENT_LENGTH=-1", "HTTP_ACCEPT=\xFF\x00"});
  Engine->SetOnExecRequest([](TObject *) { throw std::runtime_error("/../../etc/passwd\r\nforged"); });
  Engine->AllowedMethods().SetGet(true);
  Run({"QUERY_STRING=%%%", "CONTENT_LENGTH=junk"});
  std::vector<std::string> Files;
  for (const auto &Entry : std::filesystem::directory_iterator(LogDir))
    Files.push_back(Entry.path().filename());
  EXPECT_EQ(Files, std::vector<std::string>{ChangeFileExt(ProgramFileName(), ".Log")});
  // One line for the refusal plus two for the exception text, which its own CR LF splits, makes
  // three.
  EXPECT_EQ(LogLines().size(), 3u); // the refusal, and the message with its own line break
  const auto After = std::filesystem::exists(ProgramFolder() + ChangeFileExt(ProgramFileName(), ".Log"))
                         ? std::filesystem::file_size(ProgramFolder() + ChangeFileExt(ProgramFileName(), ".Log"))
                         : 0;
  EXPECT_EQ(Before, After);
}

TEST(EngineUtil, Encodings) {
  EXPECT_EQ(UrlEncode("a b_c/d.e\\F~-9\xE9"), "a+b%5Fc/d.e\\F%7E%2D9%E9");
  // Markup characters and bytes from 0xA0 up become decimal references. 0x9F and 0xA0 stand on
  // either side of that limit, so the first passes unchanged and the second becomes &#160;.
  EXPECT_EQ(HtmlEncode("<a href=\"x\">&\x9F\xA0\xFF"), "&#60;a href=&#34;x&#34;&#62;&#38;\x9F&#160;&#255;");
  // Hex digits may be in either case, so %4a gives J. An escape that is not complete, such as %4G
  // or a percent sign at the end, is kept as text.
  EXPECT_EQ(UrlDecode("a+b%41%4a%4G%"), "a bAJ%4G%");
  EXPECT_EQ(ReplaceChar('\\', '/', "a\\b\\c"), "a/b/c");
}

// Blanks at the ends, repeated slashes and "." parts go, and one slash closes the result. A double
// slash at the very start is kept, and empty input stays empty and does not turn into the root
// folder.
TEST(EngineUtil, NormalizeDir) {
  struct Case {
    std::string In, Out;
  } Cases[] = {
      {"/app//./log", "/app/log/"},
      {"  /app/log \t", "/app/log/"},
      {"//server/share//x", "//server/share/x/"},
      {"/a/././b///c/", "/a/b/c/"},
      {"", ""},
      {"rel", "rel/"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(NormalizeDir(C.In), C.Out) << C.In;
}

TEST(EngineUtil, HttpDateIsRfc1123InGmt) {
  const auto T = TClock::from_time_t(784111777);
  EXPECT_EQ(HttpDate(T), "Sun, 06 Nov 1994 08:49:37 GMT");
  // 2000 is divisible by 400 and so a leap year, which makes this the check for 29 February.
  EXPECT_EQ(HttpDate(TClock::from_time_t(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(EngineUtil, GetEnvVar) {
  ::setenv("SERVER_SOFTWARE", "ZBServer/1", 1);
  ::setenv("TARVO_TEST_ZB", "ZB", 1);
  // This value is reported as empty only for SERVER_SOFTWARE. The next line shows the same two
  // letters coming through under another name.
  EXPECT_EQ(GetEnvVar("SERVER_SOFTWARE"), "");
  EXPECT_EQ(GetEnvVar("TARVO_TEST_ZB"), "ZB");
  ::setenv("SERVER_SOFTWARE", "Apache/2.4", 1);
  EXPECT_EQ(GetEnvVar("SERVER_SOFTWARE"), "Apache/2.4");
  ::unsetenv("SERVER_SOFTWARE");
  EXPECT_EQ(GetEnvVar("SERVER_SOFTWARE"), "");
}

// Names match in any case, and for IIS the version decides: 4.0 and 5.0 take the header, 3.0 does
// not. An empty name or a bare "IIS/" gives false.
TEST(EngineUtil, ServerTakesStatusHeader) {
  struct Case {
    const char *Software;
    bool Takes;
  } Cases[] = {
      {"Apache/2.4.72 (Debian)", true},
      {"apache", true},
      {"Netscape-Enterprise/3.6", true},
      {"Stronghold/2.4", true},
      {"Microsoft-IIS/4.0", true},
      {"Microsoft-IIS/5.0", true},
      {"Microsoft-IIS/3.0", false},
      {"lighttpd/1.4.69", false},
      {"", false},
      {"IIS/", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(ServerTakesStatusHeader(C.Software), C.Takes) << C.Software;
}

// Decoding works on whole groups of four characters. "dXNlcjpwYQ" has two of them, which give
// "user:p", and the two characters left over add nothing to the password.
TEST(EngineUtil, DecodeBasicAuth) {
  struct Case {
    std::string Value, User, Password;
  } Cases[] = {
      {"Basic dXNlcjpwYXNz", "user", "pass"},
      {"dXNlcjpwYXNz", "user", "pass"}, // no scheme: the whole value
      {"Basic IHUgOiBwIA==", "u", "p"}, // " u : p " trimmed
      {"Basic dXNlcjpw", "user", "p"},
      {"Basic dXNlcjpwYQ", "user", "p"}, // incomplete group dropped
      {"Basic bm9jb2xvbg==", "", ""},
      {"Basic ", "", ""},
      {"", "", ""},
  };
  for (const Case &C : Cases) {
    const TBasicAuth A = DecodeBasicAuth(C.Value);
    EXPECT_EQ(A.User, C.User) << C.Value;
    EXPECT_EQ(A.Password, C.Password) << C.Value;
  }
}

// A given type is trimmed and wins over the extension. Without one the extension decides, in any
// case, and an unknown or absent one gives application/binary. The name sent is what follows the
// last slash or backslash.
TEST_F(EngineTest, DownloadHeaders) {
  struct Case {
    std::string Type, File, ExpectType, ExpectName;
  } Cases[] = {
      {"", "C:\\docs\\Report.PDF", "application/pdf", "Report.PDF"},
      {"", "/srv/files/Report.PDF", "application/pdf", "Report.PDF"},
      {"", "photo.jpeg", "application/binary", "photo.jpeg"},
      {"", "README", "application/binary", "README"},
      {"", "a.HTM", "text/html", "a.HTM"},
      {"", "notes.txt", "text/plain;charset=us-ascii", "notes.txt"},
      {"  text/x-given ", "x.doc", "text/x-given", "x.doc"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.File);
    TResponse R = Serve({}, [&] { CurrentEngine()->SetDownloadHeaders(C.Type, C.File); });
    // The whole list is compared, so the order of the headers counts too. The empty string at the
    // end is the blank line that closes them.
    EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Type: " + C.ExpectType,
                                                 "Content-Transfer-Encoding: 8bit",
                                                 "Content-Disposition: filename=" + C.ExpectName, ""}));
  }
}

TEST(EngineUtil, LocksAndLists) {
  auto Lock = NewLock();
  EnterLock(Lock.get());
  EnterLock(Lock.get()); // a critical section may be entered again by its owner
  LeaveLock(Lock.get());
  LeaveLock(Lock.get());
  // Entering and leaving a null lock must do nothing, so callers need not test for one.
  EnterLock(nullptr);
  LeaveLock(nullptr);
  // FreeLock also clears the caller's pointer, which is why the second call below meets null and
  // must accept it.
  FreeLock(Lock);
  EXPECT_EQ(Lock, nullptr);
  FreeLock(Lock);
  auto List = TextToStringList("a\r\nb\nc");
  EXPECT_EQ(List->Lines(), (std::vector<std::string>{"a", "b", "c"}));
  TSearchRec Rec;
  // FindFile returns 0 when it finds a match. The last check asks for a folder but names the
  // program's own file, so it must report failure.
  EXPECT_EQ(FindFile("/", faDirectory, Rec), 0);
  EXPECT_NE(FindFile("/no/such/thing", 0, Rec), 0);
  EXPECT_NE(FindFile(ModuleFileName(), faDirectory, Rec), 0);
}

} // namespace
} // namespace tarvo::test
