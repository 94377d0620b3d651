// The library form under a web server played by this program: the probe
// library (tests/hosting/ProbeLibrary.cpp) for the adapters' behaviour, and
// libTarvo.so for the gateway's login card, checked against the same page
// from the Tarvo program run as a CGI process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hosting/InServerHost.h"

// Plays the web server against the built libraries and compares what arrives on the server's side
// with exact expected bytes. A test fills in a TIsapiRequest or TWsapiRequest, passes it to
// RunIsapi or RunWsapi with a loaded library, then reads the response and the recorded calls back
// from the same object. The probe library is loaded once per suite and shared by its tests, so
// tests that need untouched library state load a copy under another file name. Environment
// variables steer the probe and are process-wide, so a test that sets one clears it again. The
// gateway tests add a site folder, a small POP3 server and a CGI run whose output is the reference
// for both in-server interfaces.
extern char **environ;

namespace tarvo::host {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

// The three paths come from macros given by the build; SetUpTestSuite loads or copies the files
// found there.
const std::string ProbeLibrary = TARVO_PROBE_LIBRARY;
const std::string GatewayLibrary = TARVO_GATEWAY_LIBRARY;
const std::string GatewayProgram = TARVO_GATEWAY_PROGRAM;

// Binary mode keeps CR LF pairs and bytes above 127 as they are on disk. A file that cannot be
// opened gives an empty string, so a HasSubstr check on it fails instead of throwing.
std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// Every log line the libraries wrote into Folder.
std::string LogText(const fs::path &Folder) {
  // The extension match is case-sensitive and subfolders are not entered. Logs pile up over the
  // whole suite, so a match shows that a line was written at some time, not necessarily by the
  // current test.
  std::string Text;
  for (const auto &Entry : fs::directory_iterator(Folder))
    if (Entry.path().extension() == ".Log")
      Text += ReadFile(Entry.path());
  return Text;
}

/// The response the engine makes for a plain-text page Body.
std::string PlainResponse(const std::string &Body) {
  // Header order and letter case are part of the expectation, because callers compare the whole
  // string. For "POST:partial" the length line reads content-length: 12, as the prefix counts too.
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " + std::to_string(Body.size()) +
         "\r\nConnection: Keep-Alive\r\n\r\n" + Body;
}

// The same N and Seed give the same text on every run, since the output of mt19937 is fixed by the
// standard. Only lower-case letters occur, so the result can stand in a form body or a query
// without being escaped.
std::string Letters(std::size_t N, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::string S(N, 'a');
  for (char &C : S)
    C = static_cast<char>('a' + Gen() % 26);
  return S;
}

/// Text as a query-string value.
std::string Encoded(const std::string &Text) {
  // Reading the text as unsigned char matters twice: isalnum must not get a negative value, and
  // the shift must give an index from 0 to 15. A colon, 0x3A, becomes %3A and a space becomes %20.
  static const char Hex[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Text)
    if (std::isalnum(C))
      Out += static_cast<char>(C);
    else
      Out += {'%', Hex[C >> 4], Hex[C & 15]};
  return Out;
}

/// The lines of Text split at CR LF.
std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> Out;
  for (std::size_t From = 0; From < Text.size();) {
    // A last line without CR LF is taken up to the end of the text, and a closing CR LF adds no
    // empty line after it. So "a\r\nb" and "a\r\nb\r\n" both give two lines, and empty text gives
    // none.
    std::size_t End = Text.find("\r\n", From);
    if (End == std::string::npos)
      End = Text.size();
    Out.push_back(Text.substr(From, End - From));
    From = End + 2;
  }
  return Out;
}

/// The body after the header block of a response.
std::string BodyOf(const std::string &Response) {
  // The first blank line ends the header, so a body may contain blank lines of its own. A response
  // without one gives an empty body.
  const std::size_t At = Response.find("\r\n\r\n");
  return At == std::string::npos ? std::string() : Response.substr(At + 4);
}

/// One folder for the suite: the log folder and the copies of libraries.
class InServerHost : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs that run at the same time out of each other's folder.
    Folder = fs::temp_directory_path() / ("tarvo_inserver_" + std::to_string(getpid()));
    fs::create_directories(Folder);
    // Set before the library is loaded, so that code running at load time already sees it. LogText
    // looks for the logs in this same folder.
    setenv("CGI_LOG_DIR", Folder.c_str(), 1);
    Probe = new TLibrary(TLibrary::Load(ProbeLibrary));
  }
  static void TearDownTestSuite() {
    // The library has to be unloaded while the folder still exists; remove_all then also takes the
    // logs and the library copies.
    Probe->Unload(); // its data module and engines are freed on the way out
    delete Probe;
    Probe = nullptr;
    fs::remove_all(Folder);
  }
  // A fatal failure here skips the test body, which would otherwise call through entry points that
  // were not found.
  void SetUp() override { ASSERT_EQ(Probe->Error, "") << ProbeLibrary; }

  /// A library loaded from a copy of its own, so that it starts afresh.
  static TLibrary FreshCopy(const std::string &Source, const std::string &Name) {
    // Opening the same file twice with dlopen returns the library already loaded, with its static
    // data shared. A copy is a different file, so it gets static data of its own, and Name also
    // decides the name of its log. The caller must unload the result.
    const fs::path Copy = Folder / Name;
    fs::copy_file(Source, Copy, fs::copy_options::overwrite_existing);
    return TLibrary::Load(Copy.string());
  }

  // Method, path and body keep the defaults of TIsapiRequest, so this is a GET for "/" with
  // nothing to read.
  static TIsapiRequest Get(const std::string &Query) {
    TIsapiRequest R;
    R.Query = Query;
    R.Variables = {{"SERVER_SOFTWARE", "TestHost/1.0"}, {"SCRIPT_NAME", "/probe"}};
    return R;
  }
  // Body must start with a two-character prefix such as "a=", since the tests expect the echo to
  // return what follows it. PreRead is how many of its bytes the server hands over at once; the
  // tests keep it between 0 and the body's size.
  static TIsapiRequest Post(const std::string &Body, DWORD PreRead) {
    TIsapiRequest R = Get("op=echo");
    R.Method = "POST";
    R.Body = Body;
    R.PreRead = PreRead;
    R.Variables["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    return R;
  }

  // Static because the suite-level functions fill them, and inherited by GatewayInServer, whose
  // suite sets them up anew after this one has torn them down.
  static inline fs::path Folder;
  static inline TLibrary *Probe = nullptr;
};

TEST_F(InServerHost, OnlyTheEntryPointsLeaveTheLibrary) {
  // The strings are mangled names and contain the parameter types. dlsym also returns null for a
  // name that does not exist at all, so these must follow the functions when a name or signature
  // changes, or the check proves nothing.
  EXPECT_EQ(dlsym(Probe->Handle, "_ZN5tarvo13CurrentEngineEv"), nullptr); // tarvo::CurrentEngine()
  EXPECT_EQ(dlsym(Probe->Handle, "_ZN5tarvo8WriteLogESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);
  EXPECT_EQ(dlsym(Probe->Handle, "_ZN5tarvo19BuildIsapiVariablesEv"), nullptr);
}

// ---------------------------------------------------------------- body

TEST_F(InServerHost, TheBodyComesFromThePreReadBufferThenFromReadClientInChunks) {
  // 100002 bytes with the prefix. With 1000 of them pre-read, 99002 are left for ReadClient.
  const std::string Big = "a=" + Letters(100000, 1);
  struct TCase {
    const char *Name;
    std::string Body;
    DWORD PreRead;
    std::string Software;
    // For a server whose name starts with Netscape, the pre-read bytes must be ignored and the
    // whole body read again. That is why even the 7-byte body, fully pre-read, expects 7 bytes
    // through ReadClient.
    bool Stale;            // the server's buffer does not hold the body
    std::size_t ReadBytes; // bytes expected through ReadClient
  } Cases[] = {
      {"fits in the pre-read buffer", "a=short", 7, "TestHost/1.0", false, 0},
      {"pre-read part then ReadClient", Big, 1000, "TestHost/1.0", false, Big.size() - 1000},
      {"nothing pre-read", Big, 0, "TestHost/1.0", false, Big.size()},
      {"a Netscape server, any case", Big, 4000, "netscape-Enterprise/3.6", true, Big.size()},
      {"Netscape with a short body", "a=short", 7, "NETSCAPE-FastTrack/2.0", true, 7},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    TIsapiRequest R = Post(C.Body, C.PreRead);
    R.Variables["SERVER_SOFTWARE"] = C.Software;
    R.ReadWholeBody = C.Stale;
    ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
    EXPECT_EQ(R.Response, PlainResponse("POST:" + C.Body.substr(2)));
    std::size_t Read = 0;
    // ReadSizes holds the sizes asked for, so the exact sum also requires the last request to be
    // cut to what remains. The 100002 bytes with nothing pre-read take at least four requests:
    // three of 32386 make 97158, and 2844 are left.
    for (DWORD Size : R.ReadSizes) {
      EXPECT_LE(Size, 32386u);
      Read += Size;
    }
    EXPECT_EQ(Read, C.ReadBytes);
    if (C.ReadBytes == 0) {
      EXPECT_TRUE(R.ReadSizes.empty());
    }
  }
}

TEST_F(InServerHost, AClientThatSendsLessThanAnnouncedKeepsWhatCame) {
  TIsapiRequest R = Post("a=partial", 4);
  // The server promises 50 bytes but the client sends 9, of which 4 are pre-read. The library has
  // to stop when nothing more comes and serve the shorter body, neither failing nor padding it.
  R.Announced = 50;
  ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
  EXPECT_EQ(R.Response, PlainResponse("POST:partial"));
}

// ---------------------------------------------------------------- variables

TEST_F(InServerHost, TheVariablesComeFromTheControlBlockTheServerAndTheHeaderBlock) {
  TIsapiRequest R = Get("op=vars");
  R.Variables["HTTP_ACCEPT"] = "text/html";
  R.Variables["REMOTE_ADDR"] = "10.0.0.7";
  // Each line tests one rule of the header block: a dash in a name becomes an underscore, blanks
  // around the value go, and the block's HTTP_ACCEPT replaces the one the server gave for the
  // single variable. The last line has no colon and must not spoil the rest.
  R.Variables["ALL_HTTP"] = "HTTP_USER_AGENT:xyz\nHTTP_X_MY-HEADER:  a b \nHTTP_ACCEPT:text/vnd.wap.wml\nZ\n";
  ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
  const std::vector<std::string> Got = Lines(BodyOf(R.Response));
  for (const char *Line : {"QUERY_STRING=op=vars", "REQUEST_METHOD=GET", "PATH_INFO=/", "CONTENT_LENGTH=0",
                           "REMOTE_ADDR=10.0.0.7", "SCRIPT_NAME=/probe", "SERVER_SOFTWARE=TestHost/1.0",
                           "HTTP_USER_AGENT=xyz", "HTTP_X_MY_HEADER=a b", "HTTP_ACCEPT=text/vnd.wap.wml"})
    EXPECT_THAT(Got, testing::Contains(std::string(Line)));
  // A variable the server does not know must be missing from the list, not present with an empty
  // value. The HTTP_ACCEPT entry makes sure the replaced value is not listed beside the new one.
  for (const char *Name : {"PATH_TRANSLATED=", "HTTP_ACCEPT=text/html", "REMOTE_USER=", "HTTP_COOKIE="})
    EXPECT_THAT(Got, Not(testing::Contains(testing::StartsWith(Name))));

  // A value that needs a larger buffer is asked for several times in a row, so neighbouring
  // repeats count as one question and only the order of names is compared.
  std::vector<std::string> Asked;
  for (const auto &[Name, Size] : R.VariableCalls)
    if (Asked.empty() || Asked.back() != Name)
      Asked.push_back(Name);
  const std::vector<std::string> Order = {
      "HTTP_COOKIE",          "CONTENT_TYPE",    "REMOTE_ADDR", "REMOTE_HOST", "REMOTE_USER",
      "UNMAPPED_REMOTE_USER", "SCRIPT_NAME",     "SERVER_NAME", "SERVER_PORT", "SERVER_PORT_SECURE",
      "SERVER_PROTOCOL",      "SERVER_SOFTWARE", "HTTP_ACCEPT", "URL",         "ALL_HTTP"};
  // Fatal, because the next line takes 15 names from the list and would run past the end of a
  // shorter one.
  ASSERT_GE(Asked.size(), Order.size());
  EXPECT_EQ(std::vector<std::string>(Asked.begin(), Asked.begin() + 15), Order);
}

TEST_F(InServerHost, ALongVariableIsFetchedWithAGrowingBuffer) {
  // The cookie is 5002 bytes long. Buffers have 2048·n−1 bytes, so 2047 and 4095 are too small and
  // 6143 is the first that holds it; a server that reports the needed size saves the middle step.
  const std::string Cookie = "c=" + Letters(5000, 2);
  struct TCase {
    const char *Name;
    TVariableBuffers Buffers;
    std::vector<DWORD> Sizes;
  } Cases[] = {
      // The published way: refused, with the size needed; one step more.
      {"server refuses a small buffer", TVariableBuffers::Refuse, {2047, 6143}},
      // A server that cuts: the buffer grows by a step while the value fills it.
      {"server cuts the value", TVariableBuffers::Truncate, {2047, 4095, 6143}},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    TIsapiRequest R = Get("op=var&name=HTTP_COOKIE");
    R.Variables["HTTP_COOKIE"] = Cookie;
    R.Buffers = C.Buffers;
    ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
    EXPECT_EQ(R.Response, PlainResponse(Cookie));
    // Other variables are fetched during the same request, so only the cookie's calls are kept.
    // The exact list also rules out a second round of calls when the handler asks for the value.
    std::vector<DWORD> Sizes;
    for (const auto &[Name, Size] : R.VariableCalls)
      if (Name == "HTTP_COOKIE")
        Sizes.push_back(Size);
    EXPECT_EQ(Sizes, C.Sizes);
  }
}

// ---------------------------------------------------------------- response

TEST_F(InServerHost, ALocationGoesToTheServerWholeAndIsNotWritten) {
  for (const std::string &Url :
       {std::string("http://example.test/next?x=1"), "http://example.test/" + Letters(3000, 3)}) {
    SCOPED_TRACE(Url.size());
    // The address has to be escaped, or its own question mark and equals sign would end up raw in
    // the query string. The lengths tried are 28 and 3020 bytes.
    TIsapiRequest R = Get("op=redirect&to=" + Encoded(Url));
    ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
    EXPECT_EQ(R.Redirects, 1);
    EXPECT_EQ(R.RedirectUrl, Url);
    // The length handed to the server counts the characters only, without a terminating null.
    EXPECT_EQ(R.RedirectLength, Url.size());
    // The server sends the whole redirect response: nothing of the
    // engine's, not even its status line, may precede or follow it.
    EXPECT_EQ(R.Response, "");
  }
}

TEST_F(InServerHost, HeaderLinesGoThroughWriteClientInTheEnginesOrder) {
  // No Location is set here, so the header is written through WriteClient instead of the redirect
  // call. The exact comparison below fixes the order of the lines, their letter case and the blank
  // line before the body.
  TIsapiRequest R = Get("op=headers&status=" + Encoded("HTTP/1.1 404 Not Found") + "&conn=close");
  ASSERT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_SUCCESS);
  // The handler's own status line comes after the automatic content type.
  EXPECT_EQ(R.Response, "content-type: text/plain\r\nHTTP/1.1 404 Not Found\r\nSet-Cookie: id=1\r\n"
                        "Connection: close\r\nContent-Encoding: identity\r\n"
                        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 4\r\n\r\ndone");
  EXPECT_EQ(R.Redirects, 0);
}

TEST_F(InServerHost, AnExceptionEscapingTheRequestIsStatus4AndALogLine) {
  TIsapiRequest R = Get("op=echo");
  // The exception starts in the host's callback and passes into the library that called it. The
  // library has to catch it before its entry point returns, write no part of a response and log
  // the message.
  R.ThrowFromVariables = true;
  EXPECT_EQ(RunIsapi(*Probe, R), isapi::HSE_STATUS_ERROR);
  EXPECT_EQ(R.Response, "");
  EXPECT_THAT(LogText(Folder), HasSubstr(" : the server's variable table is gone"));
  // The next request is served as usual.
  TIsapiRequest Next = Get("op=echo");
  EXPECT_EQ(RunIsapi(*Probe, Next), isapi::HSE_STATUS_SUCCESS);
  EXPECT_EQ(Next.Response, PlainResponse("GET:"));
}

// ---------------------------------------------------------------- entry points

TEST_F(InServerHost, GetExtensionVersionTakesTheHandlersDescriptionOrRefusal) {
  struct TCase {
    const char *Desc; // PROBE_DESC, or null
    isapi::BOOL Result;
    std::string Expected;
  } Cases[] = {
      {nullptr, isapi::TRUE_, ""}, {"Probe extension", isapi::TRUE_, "Probe extension"}, {"raise", isapi::FALSE_, ""}};
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Desc ? C.Desc : "(none)");
    if (C.Desc)
      setenv("PROBE_DESC", C.Desc, 1);
    else
      unsetenv("PROBE_DESC");
    isapi::HSE_VERSION_INFO Info{};
    // Filling the field with Z shows that the library itself writes the terminator: with no
    // description set, the expected result is an empty string, not the leftover filling.
    std::memset(Info.lpszExtensionDesc, 'Z', sizeof Info.lpszExtensionDesc);
    EXPECT_EQ(Probe->GetExtensionVersion(&Info), C.Result);
    // The version is expected even when the handler refuses to load; the description is compared
    // only after success.
    EXPECT_EQ(Info.dwExtensionVersion, 0x00020000u);
    if (C.Result) {
      EXPECT_EQ(std::string(Info.lpszExtensionDesc), C.Expected);
    }
  }
  // The environment belongs to the process, so a value left here would reach later tests and any
  // library loaded after this one.
  unsetenv("PROBE_DESC");
  EXPECT_THAT(LogText(Folder), HasSubstr(" : the probe refuses to load"));

  // 400 characters do not fit: 255 are kept, and the string must still be terminated.
  setenv("PROBE_DESC", std::string(400, 'd').c_str(), 1);
  isapi::HSE_VERSION_INFO Info{};
  EXPECT_EQ(Probe->GetExtensionVersion(&Info), isapi::TRUE_);
  EXPECT_EQ(std::string(Info.lpszExtensionDesc), std::string(255, 'd')); // cut to the field
  unsetenv("PROBE_DESC");
}

TEST_F(InServerHost, TheFilterEntryPointsHandTheNotificationToTheEvent) {
  isapi::HTTP_FILTER_VERSION Version{};
  // This field is the server's input. The check further down makes sure the library leaves it
  // alone while it fills in its own version, flags and description.
  Version.dwServerFilterVersion = 0x00040000;
  ASSERT_EQ(Probe->GetFilterVersion(&Version), isapi::TRUE_);
  EXPECT_EQ(std::string(Version.lpszFilterDesc), "Probe filter");
  EXPECT_EQ(Version.dwFlags, isapi::SF_NOTIFY_PREPROC_HEADERS);
  EXPECT_EQ(Version.dwFilterVersion, 0x00020000u);
  EXPECT_EQ(Version.dwServerFilterVersion, 0x00040000u);

  struct TCase {
    const char *Name;
    // What the server answers for this call. A case that has only ALL_HTTP makes the filter fall
    // back to the header block, where the name is matched without regard to case, a colon or an
    // equals sign may separate the value, and blanks around it are dropped.
    std::map<std::string, std::string> Variables;
    DWORD Notification;
    DWORD Result;
    std::string Written;
  } Cases[] = {
      {"the server has the variable",
       {{"HTTP_X_PROBE", "v1"}},
       isapi::SF_NOTIFY_PREPROC_HEADERS,
       isapi::SF_STATUS_REQ_HANDLED_NOTIFICATION,
       "filter:v1"},
      {"only the header block has it, with a colon",
       {{"ALL_HTTP", "HTTP_HOST:h\nHTTP_X_PROBE: block \n"}},
       isapi::SF_NOTIFY_PREPROC_HEADERS,
       isapi::SF_STATUS_REQ_HANDLED_NOTIFICATION,
       "filter:block"},
      {"only the header block has it, with an equals sign",
       {{"ALL_HTTP", "http_x_probe=eq\n"}},
       isapi::SF_NOTIFY_PREPROC_HEADERS,
       isapi::SF_STATUS_REQ_HANDLED_NOTIFICATION,
       "filter:eq"},
      {"nobody has it",
       {{"ALL_HTTP", "HTTP_HOST:h\n"}},
       isapi::SF_NOTIFY_PREPROC_HEADERS,
       isapi::SF_STATUS_REQ_HANDLED_NOTIFICATION,
       "filter:"},
      {"a notification the event leaves alone",
       {{"HTTP_X_PROBE", "v1"}},
       isapi::SF_NOTIFY_LOG,
       isapi::SF_STATUS_REQ_NEXT_NOTIFICATION,
       ""},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A new call object per case, so that Written holds only what this notification produced.
    TFilterCall Call;
    Call.Variables = C.Variables;
    EXPECT_EQ(RunFilter(*Probe, Call, C.Notification), C.Result);
    EXPECT_EQ(Call.Written, C.Written);
  }
}

TEST_F(InServerHost, WithoutAnEngineTheFilterIsNotLoaded) {
  // Must be set before the copy is loaded and stay set until GetFilterVersion has returned. The
  // suite's shared probe is not used here, so its engine stays as it was.
  setenv("PROBE_NO_ENGINE", "1", 1);
  TLibrary Bare = FreshCopy(ProbeLibrary, "libProbeBare.so");
  ASSERT_EQ(Bare.Error, "");
  isapi::HTTP_FILTER_VERSION Version{};
  EXPECT_EQ(Bare.GetFilterVersion(&Version), isapi::FALSE_);
  unsetenv("PROBE_NO_ENGINE");
  // The log takes its name from the library file, so this text can only come from the copy and not
  // from the shared probe.
  EXPECT_THAT(ReadFile(Folder / "libProbeBare.Log"), HasSubstr(" : Filter not loaded: THttpEngine undefined"));
  TIsapiRequest R = Get("op=echo");
  // PROBE_NO_ENGINE is already cleared at this point. The request still ends in an error, because
  // the copy keeps the state it got while the variable was set.
  EXPECT_EQ(RunIsapi(Bare, R), isapi::HSE_STATUS_ERROR);
  Bare.Unload();
}

TEST_F(InServerHost, TerminateExtensionAllowsTheUnloadOnceARequestHasEnded) {
  // The shared probe may have served requests in earlier tests, and the first check needs a
  // library that has served none.
  TLibrary Fresh = FreshCopy(ProbeLibrary, "libProbeFresh.so");
  ASSERT_EQ(Fresh.Error, "");
  // Before any request the library refuses to be unloaded; after one finished request the same
  // call has to agree.
  EXPECT_EQ(Fresh.TerminateExtension(1), isapi::FALSE_);
  TIsapiRequest R = Get("op=echo");
  ASSERT_EQ(RunIsapi(Fresh, R), isapi::HSE_STATUS_SUCCESS);
  EXPECT_EQ(Fresh.TerminateExtension(1), isapi::TRUE_);
  Fresh.Unload(); // frees its data module and engines
}

// ---------------------------------------------------------------- WSAPI

constexpr std::size_t KeepAliveAt = 7184, ContentLengthAt = 7584, ContentTypeAt = 7588, ContentEncodingAt = 7844,
                      LocationAt = 8100, LastModifiedAt = 9124, StatusAt = 10928, MethodAt = 336, AcceptAt = 3472,
                      RefererAt = 5648, UserAgentAt = 6928;

TWsapiRequest WsapiGet(const std::string &Query) {
  TWsapiRequest R;
  R.Variables = {{"QUERY_STRING", Query}, {"SCRIPT_NAME", "/probe"}};
  // The method is a text field of the control block at byte 336, unlike the query and script name,
  // which the library gets by asking for server variables.
  R.SetText(MethodAt, "GET");
  return R;
}

TEST_F(InServerHost, WsapiFixedVariablesComeFirstInTheirOrderThenTheHeaders) {
  TWsapiRequest R = WsapiGet("op=vars");
  // Not a clean number, so the library is expected to report a length of 0 and not the 12 at its
  // start.
  R.Variables["CONTENT_LENGTH"] = "12x";
  R.Variables["AUTH_USER"] = "ana";
  R.SetText(ContentTypeAt, "text/plain");
  R.SetText(UserAgentAt, "Phone/1.0");
  R.SetText(RefererAt, "http://ref.test/");
  R.SetText(AcceptAt, "text/vnd.wap.wml");
  R.RemoteHost = "phone.test";
  R.RemoteAddr = "10.1.2.3";
  R.AuthType = "Basic";
  R.Headers = {{"X-Probe", "one"}, {"accept-language", "pt"}};
  ASSERT_EQ(RunWsapi(*Probe, R), 1);
  // The whole list must match, with no extra lines. Unlike the ISAPI side, fields without a value
  // appear with an empty one, as REMOTE_NAME does, and request headers follow in upper case with
  // their dashes kept. Response holds only the body here, so no header has to be cut off.
  EXPECT_THAT(
      Lines(R.Response),
      ElementsAreArray(std::vector<std::string>{
          "QUERY_STRING=op=vars", "SCRIPT_NAME=/probe", "REQUEST_METHOD=GET", "CONTENT_LENGTH=0",
          "CONTENT_TYPE=text/plain", "CONTENT_ENCODING=", "REMOTE_HOST=phone.test", "REMOTE_ADDR=10.1.2.3",
          "REMOTE_NAME=", "USER_AGENT=Phone/1.0", "HTTP_REFERER=http://ref.test/", "HTTP_ACCEPT=text/vnd.wap.wml",
          "AUTH_TYPE=Basic", "AUTH_USER=ana", "AUTH_PASSWORD=", "X-PROBE=one", "ACCEPT-LANGUAGE=pt"}));
  // The library registers with the server once, not once per request; the thread test checks the
  // same count after many more requests.
  EXPECT_EQ(BindCalls().size(), 1u);
  EXPECT_EQ(BindCalls().at(0).A, 1);
  EXPECT_EQ(BindCalls().at(0).B, 1);
  EXPECT_EQ(BindCalls().at(0).C, 0);
}

TEST_F(InServerHost, WsapiHeadersGoIntoTheControlBlockByName) {
  struct TCase {
    const char *Status;
    const char *Connection;
    // The code is the number after the protocol version in the status line; a line without one
    // gives 0. The connection value is compared without regard to case, and anything other than
    // keep-alive, empty included, gives 0 where keep-alive gives -1.
    std::int32_t Code;
    std::int32_t KeepAlive;
  } Cases[] = {{"HTTP/1.1 302 Found", "keep-alive", 302, -1},
               {"HTTP/1.0 200 OK", "KEEP-Alive", 200, -1},
               {"HTTP/1.1 404 Not Found", "close", 404, 0},
               {"HTTP/1.1 nothing", "", 0, 0}};
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Status);
    TWsapiRequest R = WsapiGet(std::string("op=headers&status=") + C.Status + "&conn=" + C.Connection);
    // 7 is neither of the expected results, so both -1 and 0 can only be there because the library
    // wrote them.
    R.SetInt(KeepAliveAt, 7);
    ASSERT_EQ(RunWsapi(*Probe, R), 1);
    EXPECT_EQ(R.Int(StatusAt), C.Code);
    EXPECT_EQ(R.Int(KeepAliveAt), C.KeepAlive);
    // The header fields lie back to back: the length at 7584 takes 4 bytes, the type starts at
    // 7588, the encoding 256 bytes later at 7844 and the location at 8100. A longer text in one
    // would run into the next.
    EXPECT_EQ(R.Text(ContentTypeAt), "text/plain");
    EXPECT_EQ(R.Int(ContentLengthAt), 4);
    EXPECT_EQ(R.Text(ContentEncodingAt), "identity");
    EXPECT_EQ(R.Text(LastModifiedAt), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The cookie and every header line stay out of the body.
    EXPECT_EQ(R.Response, "done");
    // The flag starts at 1, so 0 proves that send_http_header was called. Only then does the size
    // below mean something: the header went out before the first byte of the body.
    EXPECT_EQ(R.HeaderFlag, 0);
    EXPECT_EQ(R.HeaderSentAt, 0u);
    EXPECT_GE(R.Flushes, 1);
  }
  // The query names no status, yet 302 is expected in the block because a location was set. The
  // address goes into the block as well, as this interface has no redirect call like the one in
  // the ISAPI tests.
  TWsapiRequest R = WsapiGet("op=redirect&to=http://example.test/next");
  ASSERT_EQ(RunWsapi(*Probe, R), 1);
  EXPECT_EQ(R.Text(LocationAt), "http://example.test/next");
  EXPECT_EQ(R.Int(StatusAt), 302);
}

TEST_F(InServerHost, WsapiVariableBufferGrowsBy512WhileTheValueFillsIt) {
  struct TCase {
    std::size_t Length;
    // Expected buffer sizes, each 512·n−1. A value of 510 characters fills 511 bytes with its
    // terminator, which looks the same as a cut value, so a second call with 1023 follows. 1100
    // characters need the third size, 1535.
    std::vector<int> Sizes;
  } Cases[] = {{100, {511}}, {510, {511, 1023}}, {600, {511, 1023}}, {1100, {511, 1023, 1535}}};
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Length);
    TWsapiRequest R = WsapiGet("op=var&name=X_LONG");
    R.Variables["X_LONG"] = Letters(C.Length, 4);
    ASSERT_EQ(RunWsapi(*Probe, R), 1);
    EXPECT_EQ(R.Response, R.Variables["X_LONG"]);
    std::vector<int> Sizes;
    for (const auto &[Name, Size] : R.VariableCalls)
      if (Name == "X_LONG")
        Sizes.push_back(Size);
    EXPECT_EQ(Sizes, C.Sizes);
  }
}

TEST_F(InServerHost, WsapiBodyIsReadThroughNreadWhateverTheServersPortions) {
  // With 7 bytes per call the 50002-byte body takes at least 7144 reads, so the library must go on
  // after short reads. The largest limit exceeds the body and cuts nothing.
  for (int Limit : {1000, 7, 100000}) {
    SCOPED_TRACE(Limit);
    TWsapiRequest R = WsapiGet("op=echo");
    R.SetText(MethodAt, "POST");
    R.Body = "a=" + Letters(50000, 5);
    R.ReadLimit = Limit;
    R.Variables["CONTENT_LENGTH"] = std::to_string(R.Body.size());
    ASSERT_EQ(RunWsapi(*Probe, R), 1);
    EXPECT_EQ(R.Response, "POST:" + R.Body.substr(2));
    // After the run this field holds the length of the response, 50005 bytes: the 50000 letters
    // and the five characters of "POST:".
    EXPECT_EQ(R.Int(ContentLengthAt), static_cast<std::int32_t>(R.Response.size()));
  }
}

// ---------------------------------------------------------------- threads

TEST_F(InServerHost, ManyRequestsOnSeveralThreadsEachGetTheirOwnResponse) {
  constexpr int Threads = 6, PerThread = 120;
  std::atomic<int> Failures{0};
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T)
    Pool.emplace_back([T, &Failures] {
      // Each thread has its own generator, because mt19937 must not be shared without a lock.
      // Seeding it with the thread number makes the sizes the same on every run.
      std::mt19937 Gen(static_cast<unsigned>(T));
      for (int I = 0; I < PerThread; ++I) {
        const std::string Value = Letters(1 + Gen() % 70000, static_cast<unsigned>(T * 1000 + I));
        const std::string Body = "a=" + Value;
        if (I % 2 == 0) {
          // The remainder runs from 0 to the full body size, so both extremes, nothing pre-read
          // and everything pre-read, are possible.
          TIsapiRequest R = Post(Body, static_cast<DWORD>(Gen() % (Body.size() + 1)));
          const DWORD Status = RunIsapi(*Probe, R);
          if (Status != isapi::HSE_STATUS_SUCCESS || R.Response != PlainResponse("POST:" + Value))
            ++Failures;
        } else if (I % 4 == 1) {
          // A variable only the server's own lookup knows: the request must
          // reach the WSAPI adapter even while other threads serve ISAPI.
          TWsapiRequest R = WsapiGet("op=var&name=X_NATIVE");
          R.Variables["X_NATIVE"] = Value;
          if (RunWsapi(*Probe, R) != 1 || R.Response != Value)
            ++Failures;
        } else {
          TWsapiRequest R = WsapiGet("op=echo");
          R.SetText(MethodAt, "POST");
          R.Body = Body;
          R.ReadLimit = 1 + static_cast<int>(Gen() % 5000);
          R.Variables["CONTENT_LENGTH"] = std::to_string(Body.size());
          if (RunWsapi(*Probe, R) != 1 || R.Response != "POST:" + Value ||
              R.Int(ContentLengthAt) != static_cast<std::int32_t>(Value.size() + 5))
            ++Failures;
        }
      }
    });
  for (std::thread &T : Pool)
    T.join();
  EXPECT_EQ(Failures, 0);
  // The threads may reach the WSAPI side at the same moment, and still only one registration is
  // allowed.
  EXPECT_EQ(BindCalls().size(), 1u);
}

// ---------------------------------------------------------------- the gateway

/// Runs Program as a CGI process with Env; its standard output.
std::string RunCgi(const std::string &Program, const std::vector<std::string> &Env) {
  int Pipe[2];
  if (pipe(Pipe) != 0)
    return {};
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The child writes its standard output into the pipe, gives up the reading end and finds an
  // empty standard input in place of the test program's own.
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  // The pointers refer to the strings in Env, which therefore must not change before the spawn.
  // The list has to end with a null, and the child sees these variables only, none of the test
  // program's.
  std::vector<char *> Envp;
  for (const std::string &E : Env)
    Envp.push_back(const_cast<char *>(E.c_str()));
  Envp.push_back(nullptr);
  char *Argv[] = {const_cast<char *>(Program.c_str()), nullptr};
  pid_t Pid = 0;
  const int Spawned = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv, Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  // The parent must close its writing end before it reads: as long as one is open, read waits for
  // more instead of reporting the end.
  close(Pipe[1]);
  std::string Out;
  char Buf[4096];
  // The output is drained before waitpid. A child that writes more than the pipe holds would
  // otherwise block while the parent waits for it to exit. If the spawn failed, the loop is
  // skipped and the result is empty.
  for (ssize_t N; Spawned == 0 && (N = read(Pipe[0], Buf, sizeof Buf)) > 0;)
    Out.append(Buf, static_cast<std::size_t>(N));
  close(Pipe[0]);
  int Status = 0;
  if (Spawned == 0)
    waitpid(Pid, &Status, 0);
  return Out;
}

/// A POP3 server for any number of clients at once, each on a thread of its
/// own: every login succeeds and every mailbox is empty.
class TEmptyMailboxes {
public:
  TEmptyMailboxes() {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads it back. If
    // any step fails, Port stays 0 and no thread is started, which is why the destructor asks
    // whether there is one to join.
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof A;
    if (bind(FListen, reinterpret_cast<sockaddr *>(&A), Len) != 0 || listen(FListen, 64) != 0 ||
        getsockname(FListen, reinterpret_cast<sockaddr *>(&A), &Len) != 0)
      return;
    Port = ntohs(A.sin_port);
    FAccept = std::thread([this] {
      // The conversation threads are detached and may outlive this object. Converse is static and
      // touches only its socket and the static counter, so it must not start using members.
      for (int Conn; (Conn = accept(FListen, nullptr, nullptr)) >= 0;)
        std::thread(Converse, Conn).detach();
    });
  }
  ~TEmptyMailboxes() {
    // On Linux closing a socket does not wake a thread blocked in accept, but shutting it down
    // does. Without this step the join below could wait forever.
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    if (FAccept.joinable())
      FAccept.join();
  }
  int Port = 0;
  // Shared by all instances and not reset, so a test has to compare with the value it read before.
  static inline std::atomic<int> Logins{0};

private:
  static void Converse(int Conn) {
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the whole test program with
    // SIGPIPE.
    auto Say = [Conn](const std::string &Line) { return send(Conn, Line.data(), Line.size(), MSG_NOSIGNAL) > 0; };
    std::string In;
    char Buf[512];
    Say("+OK ready\r\n");
    for (ssize_t N; (N = recv(Conn, Buf, sizeof Buf, 0)) > 0;) {
      // TCP keeps no line boundaries: one read may bring half a command or several. The inner loop
      // answers each complete line and removes it, and an unfinished rest waits in the buffer for
      // the next read.
      In.append(Buf, static_cast<std::size_t>(N));
      for (std::size_t End; (End = In.find("\r\n")) != std::string::npos; In.erase(0, End + 2)) {
        const std::string Line = In.substr(0, End);
        if (Line.rfind("PASS ", 0) == 0)
          ++Logins;
        // "+OK 0 0" reports no messages and no bytes. Every other command just gets +OK, so any
        // user name and password is accepted.
        Say(Line == "STAT" ? "+OK 0 0\r\n" : "+OK\r\n");
        if (Line == "QUIT") {
          close(Conn);
          return;
        }
      }
    }
    close(Conn);
  }
  int FListen = -1;
  std::thread FAccept;
};

class GatewayInServer : public InServerHost {
protected:
  static void SetUpTestSuite() {
    // Must come first: it creates the folder the site is placed in, and loads the probe that the
    // inherited SetUp checks before each test.
    InServerHost::SetUpTestSuite();
    Site = Folder / "site";
    fs::create_directories(Site);
    fs::copy_file(GatewayProgram, Site / "Tarvo");
    fs::copy_file(GatewayLibrary, Site / "libTarvo.so");
    // The mail server has to exist before the settings are written, as they contain its port. The
    // settings in turn are complete before the library is loaded, because the temporary stream
    // closes at the end of its statement.
    Pop = new TEmptyMailboxes;
    std::ofstream(Site / "Tarvo.Cfg") << "ServidorPop=127.0.0.1:" << Pop->Port
                                      << "\r\nTempoEspera=5\r\nDominio=example.test\r\nTitulo=Correio & Teste\r\n";
    Gateway = new TLibrary(TLibrary::Load((Site / "libTarvo.so").string()));
  }
  static void TearDownTestSuite() {
    // Taken down in reverse order: the library goes before the mail server it talks to, and the
    // base part, which deletes the folder with the site in it, goes last.
    Gateway->Unload();
    delete Gateway;
    Gateway = nullptr;
    delete Pop;
    Pop = nullptr;
    InServerHost::TearDownTestSuite();
  }
  static inline fs::path Site;
  static inline TLibrary *Gateway = nullptr;
  static inline TEmptyMailboxes *Pop = nullptr;
  static constexpr const char *Accept = "text/vnd.wap.wml, image/vnd.wap.wbmp";
};

TEST_F(GatewayInServer, TheLoginCardIsTheSameThroughIsapiWsapiAndCgi) {
  ASSERT_EQ(Gateway->Error, "");
  // This output is the reference for the two in-server interfaces, so its settings have to match
  // theirs below: the same script name, address and accept list. The three checks after it make
  // sure that it is a real page and not an error or an empty string that both sides could share.
  const std::string Cgi = RunCgi((Site / "Tarvo").string(),
                                 {"SERVER_SOFTWARE=TestHost/1.0", "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET",
                                  "QUERY_STRING=", "SCRIPT_NAME=/wap/tarvo", "REMOTE_ADDR=127.0.0.1",
                                  std::string("HTTP_ACCEPT=") + Accept, "CGI_LOG_DIR=" + Folder.string()});
  ASSERT_THAT(Cgi, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_THAT(Cgi, HasSubstr("Correio &amp; Teste")); // its Tarvo.Cfg, beside it
  ASSERT_THAT(Cgi, HasSubstr("/wap/tarvo"));

  isapi::HSE_VERSION_INFO Info{};
  // As a web server does, this is called once before the first request is sent.
  ASSERT_EQ(Gateway->GetExtensionVersion(&Info), isapi::TRUE_);
  std::atomic<int> Failures{0};
  std::vector<std::thread> Pool;
  for (int T = 0; T < 4; ++T)
    Pool.emplace_back([&Failures, &Cgi] {
      for (int I = 0; I < 25; ++I) {
        TIsapiRequest R;
        R.Variables = {{"SERVER_SOFTWARE", "TestHost/1.0"},
                       {"SCRIPT_NAME", "/wap/tarvo"},
                       {"REMOTE_ADDR", "127.0.0.1"},
                       {"HTTP_ACCEPT", Accept}};
        // Through ISAPI the library writes header and body itself, so the whole response must
        // equal the CGI output byte for byte.
        if (RunIsapi(*Gateway, R) != isapi::HSE_STATUS_SUCCESS || R.Response != Cgi)
          ++Failures;

        TWsapiRequest W = WsapiGet("");
        W.Variables["SCRIPT_NAME"] = "/wap/tarvo";
        W.RemoteAddr = "127.0.0.1";
        W.SetText(AcceptAt, Accept);
        // Through WSAPI the header arrives as fields in the control block. The body is compared
        // alone, then the type and length lines are rebuilt from the fields and compared with the
        // part of the CGI header between "content-type" and "Connection". Status 200 and
        // keep-alive -1 stand for the remaining lines.
        if (RunWsapi(*Gateway, W) != 1 || W.Response != BodyOf(Cgi) ||
            "content-type: " + W.Text(ContentTypeAt) + "\r\n" +
                    "content-length: " + std::to_string(W.Int(ContentLengthAt)) + "\r\n" !=
                Cgi.substr(Cgi.find("content-type"), Cgi.find("Connection") - Cgi.find("content-type")) ||
            W.Int(StatusAt) != 200 || W.Int(KeepAliveAt) != -1)
          ++Failures;
      }
    });
  for (std::thread &T : Pool)
    T.join();
  EXPECT_EQ(Failures, 0);
}

// The mail clients answer on whichever of the server's threads serves the
// request, one request after another: every request logs in and gets the
// card of an empty mailbox.
TEST_F(GatewayInServer, TheMailboxIsOpenedOnTheServersOwnThreads) {
  // Fatal, since without a listening mail server each request below would fail for a reason that
  // has nothing to do with threads.
  ASSERT_NE(Pop->Port, 0);
  isapi::HSE_VERSION_INFO Info{};
  ASSERT_EQ(Gateway->GetExtensionVersion(&Info), isapi::TRUE_);
  // Other tests in the process may already have raised the counter, so only the growth from here
  // on is judged.
  const int Before = TEmptyMailboxes::Logins;
  std::atomic<int> Failures{0};
  std::vector<std::thread> Pool;
  for (int T = 0; T < 3; ++T)
    Pool.emplace_back([&Failures] {
      for (int I = 0; I < 4; ++I) {
        TIsapiRequest R;
        R.Query = "parametros=joao;senha";
        R.Variables = {{"SERVER_SOFTWARE", "TestHost/1.0"},
                       {"SCRIPT_NAME", "/wap/tarvo"},
                       {"REMOTE_ADDR", "127.0.0.1"},
                       {"HTTP_ACCEPT", Accept}};
        // The page is expected in Latin-1, where \xE3 and \xE1 are single bytes. A hex escape runs
        // on over any following hex digits, so a changed text must not put a letter from a to f
        // right after one.
        if (RunIsapi(*Gateway, R) != isapi::HSE_STATUS_SUCCESS ||
            R.Response.find("N\xE3o h\xE1 mensagens para o usu\xE1rio: joao") == std::string::npos)
          ++Failures;
      }
    });
  for (std::thread &T : Pool)
    T.join();
  EXPECT_EQ(Failures, 0);
  // Three threads with four requests each make 12. The exact count means that each request logs in
  // once, with neither a session reused nor a login repeated.
  EXPECT_EQ(TEmptyMailboxes::Logins - Before, 12);
}

} // namespace
} // namespace tarvo::host
