// The in-server adapters inside this test process: what the library form of
// TGeneralHttpEngine creates and hands on, and the NSAPI engine over server
// functions bound by the test.
#include <cstring>
#include <stdexcept>
#include <tuple>

#include <gmock/gmock.h>

#include "HostingFixture.h"
#include "hosting/GenEng.h"
#include "hosting/NsapiEng.h"

namespace tarvo::test {
namespace {

class LibraryForm : public HostingTest {
protected:
  void SetUp() override {
    HostingTest::SetUp();
    // Set after the base class has run, because its SetUp sets the windowed form.
    SetProgramForm(TProgramForm::Library);
  }
  void TearDown() override {
    // GetFilterVersion sets this global; left set, a later test would start with an adapter that
    // already counts as loaded.
    IsapiLoaded = false;
    HostingTest::TearDown();
  }
};

TEST_F(LibraryForm, TheGeneralEngineCreatesTheThreeAdaptersAndCopiesItsSettingsOntoThem) {
  TGeneralHttpEngine G(nullptr);
  // In the library form no single adapter is chosen; three exist side by side, one per server
  // interface.
  EXPECT_EQ(G.Adapter(), nullptr);
  ASSERT_NE(G.IsapiAdapter(), nullptr);
  ASSERT_NE(G.NsapiAdapter(), nullptr);
  ASSERT_NE(G.WsapiAdapter(), nullptr);
  EXPECT_EQ(IsapiEngineInstance, G.IsapiAdapter());
  EXPECT_EQ(NsapiEngineInstance, G.NsapiAdapter());
  EXPECT_EQ(WsapiEngineInstance, G.WsapiAdapter());

  SetCurrentEngine(&G); // so that the settings below stay on G until copied
  G.SetAutoContentType("text/x-copied");
  G.SetDebugMode(DebugException);
  G.SetCGIMode(ServerMode);
  G.AllowedMethods().SetPut(true);
  int Calls = 0;
  G.SetOnExecRequest([&Calls](TObject *) { ++Calls; });
  // This call copies the settings onto the adapters, so handlers and values set after it would not
  // be part of this check.
  G.Loaded();
  for (THttpEngine *A : {static_cast<THttpEngine *>(G.IsapiAdapter()), static_cast<THttpEngine *>(G.NsapiAdapter()),
                         static_cast<THttpEngine *>(G.WsapiAdapter())}) {
    EXPECT_EQ(A->AutoContentType(), "text/x-copied");
    EXPECT_EQ(A->DebugMode(), DebugException);
    EXPECT_EQ(A->CGIMode(), ServerMode);
    EXPECT_TRUE(A->AllowedMethods().Put());
    ASSERT_TRUE(A->OnExecRequest());
    A->OnExecRequest()(A);
  }
  EXPECT_EQ(Calls, 3);
}

TEST_F(LibraryForm, OnceTheServerLoadedTheIsapiAdapterTheGeneralEngineAsksIt) {
  TGeneralHttpEngine G(nullptr);
  std::string Seen;
  G.SetOnIsapiFilterVersion([](TObject *, isapi::DWORD &, isapi::DWORD &, std::string &, isapi::DWORD &, bool &) {});
  G.SetOnIsapiFilterProc([&G, &Seen](TObject *, isapi::HTTP_FILTER_CONTEXT *&, isapi::DWORD, void *, isapi::DWORD &) {
    Seen = G.GetServerVariable("HTTP_X_ASKED");
  });
  isapi::HTTP_FILTER_CONTEXT Context{};
  // A lambda without captures, as the field is a plain function pointer. The name goes into the
  // answer to show which variable was asked for.
  Context.GetServerVariable = [](isapi::HTTP_FILTER_CONTEXT *, char *Name, void *Buffer, isapi::DWORD *Size) {
    const std::string Value = std::string("server has ") + Name;
    // The terminating zero counts: the 23 characters of "server has HTTP_X_ASKED" need a buffer of
    // 24.
    if (Value.size() + 1 > *Size)
      return isapi::FALSE_;
    std::memcpy(Buffer, Value.c_str(), Value.size() + 1);
    *Size = static_cast<isapi::DWORD>(Value.size() + 1);
    return isapi::TRUE_;
  };

  // Before the server has loaded it, a filter notification's variables are
  // not the engine's to ask.
  HttpFilterProc(&Context, isapi::SF_NOTIFY_PREPROC_HEADERS, nullptr);
  EXPECT_EQ(Seen, "");

  isapi::HTTP_FILTER_VERSION Version{};
  ASSERT_EQ(GetFilterVersion(&Version), isapi::TRUE_);
  EXPECT_TRUE(IsapiLoaded);
  // The same call as before, now answered, because the version call in between has marked the
  // adapter as loaded.
  HttpFilterProc(&Context, isapi::SF_NOTIFY_PREPROC_HEADERS, nullptr);
  EXPECT_EQ(Seen, "server has HTTP_X_ASKED");
  EXPECT_EQ(CurrentFilterContext(), nullptr); // gone once the server's call returned
}

TEST_F(LibraryForm, AnExceptionReachingAMessageLoopIsLoggedAndTheServerProcessGoesOn) {
  TIsapiEngine E(nullptr);
  ASSERT_TRUE(Application().OnException);
  Application().OnException(std::make_exception_ptr(std::runtime_error("a socket handler failed")));
  EXPECT_FALSE(Ended.has_value());
  TStringList Log;
  // The log may hold entries of other tests, so only its last line is compared, and of that only
  // the part from the separator on.
  Log.LoadFromFile(LogFolder() + ChangeFileExt(ProgramFileName(), ".Log"));
  ASSERT_GT(Log.Count(), 0);
  EXPECT_THAT(Log[Log.Count() - 1], testing::EndsWith(" : Unhandled Exception (2) :a socket handler failed"));
}

// ---------------------------------------------------------------- NSAPI

struct TNsapiCalls {
  // Global because the server functions are plain functions with no place for test data. One list
  // for all five keeps the order between them.
  std::vector<std::string> Log;
} GNsapi;

void FakeStatus(void *, void *, int Code, const char *Reason) {
  GNsapi.Log.push_back("status " + std::to_string(Code) + " [" + Reason + "]");
}
void *FakeRemove(void *, const char *Name) {
  GNsapi.Log.push_back(std::string("remove ") + Name);
  // Only the address is needed, as a non-null result. Content-Type thus plays a header that was
  // present and has to be freed after removal, and other names play absent ones.
  static int Entry;
  return std::string(Name) == "Content-Type" ? &Entry : nullptr;
}
void FakeFree(void *) {
  GNsapi.Log.push_back("free");
}
void FakeInsert(void *, const char *Name, const char *Value) {
  GNsapi.Log.push_back(std::string("insert ") + Name + ": " + Value);
}
int FakeStart(void *, void *) {
  GNsapi.Log.push_back("start");
  return 0;
}

class Nsapi : public HostingTest {
protected:
  void TearDown() override {
    // The bound functions are removed again, or an engine in a later test would call the fakes.
    NsapiServer = {};
    GNsapi = {};
    HostingTest::TearDown();
  }
};

TEST_F(Nsapi, StatusLineSetsTheStatusOtherHeadersReplaceTheirNamesake) {
  TNSAPIEngine E(nullptr);
  EXPECT_EQ(NsapiEngineInstance, &E);
  // Unbound, as in this system: nothing happens.
  E.SendHeaderLine("HTTP/1.1 302 Found", "");
  E.SendHeaderLine("Content-Type", "text/plain");
  E.EndHeaders();
  EXPECT_TRUE(GNsapi.Log.empty());

  NsapiServer = {FakeStatus, FakeRemove, FakeFree, FakeInsert, FakeStart};
  E.SendHeaderLine("HTTP/1.1 302 Found", "");
  E.SendHeaderLine("Content-Type", "text/plain");
  E.SendHeaderLine("Set-Cookie", "id=1");
  E.EndHeaders();
  // The status line inserts nothing. Set-Cookie is removed too, but without a free, because
  // FakeRemove found no entry for it. The start comes last, from EndHeaders.
  EXPECT_EQ(GNsapi.Log, (std::vector<std::string>{"status 302 [Found]", "remove Content-Type", "free",
                                                  "insert Content-Type: text/plain", "remove Set-Cookie",
                                                  "insert Set-Cookie: id=1", "start"}));
}

// A line without a number after the version gives code 0 and an empty reason. Blanks around the
// reason are dropped, and a reason of 2000 characters is cut to 1032.
TEST_F(Nsapi, StatusLinesAreReadAsCodeAndReason) {
  const std::string Long(2000, 'r');
  const std::tuple<std::string, int, std::string> Cases[] = {
      {"HTTP/1.1 302 Found", 302, "Found"},
      {"HTTP/1.0 200   OK  ", 200, "OK"},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1", 0, ""},
      {"HTTP/1.1 no code", 0, ""},
      {"HTTP/1.1 500 " + Long, 500, Long.substr(0, 1032)},
  };
  for (const auto &[Line, Code, Reason] : Cases) {
    // Keeps the line of more than 2000 characters out of a failure message.
    SCOPED_TRACE(Line.substr(0, 40));
    const TStatusLine S = ParseStatusLine(Line);
    EXPECT_EQ(S.Code, Code);
    EXPECT_EQ(S.Reason, Reason);
  }
}

} // namespace
} // namespace tarvo::test
