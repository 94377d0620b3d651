// The request side: server variables and their aliases, form fields from
// the query string and url-encoded bodies, refusals, and bad input.
#include <algorithm>
#include <thread>

#include "tests/engine/EngineKit.h"

namespace tarvo::test {
namespace {

using namespace std::chrono_literals;

TEST_F(EngineTest, ServerVariablesByForgivingNameAndAlias) {
  // "user:pa:ss" and "nocolon" in Base64.
  const std::string Basic = "HTTP_AUTHORIZATION=Basic dXNlcjpwYTpzcw==";
  struct Case {
    std::vector<std::string> Vars;
    std::string Asked;
    std::string Expected;
  } Cases[] = {
      {{"USER_AGENT=Nokia"}, "user-agent", "Nokia"},
      {{"HTTP_USER_AGENT=Nokia"}, "User Agent", "Nokia"},
      {{"REMOTE_ADDRESS=10.0.0.9"}, "remote-addr", "10.0.0.9"},
      {{"REMOTE_ADDR=", "IP=10.1.1.1"}, "REMOTE_ADDR", "10.1.1.1"},
      {{"SERVER_SOFTWARE=Apache/2.4"}, "SERVER_NAME", "Apache/2.4"},
      {{"HTTP_URL=/u", "URI=/i"}, "SCRIPT_NAME", "/u"},
      {{"URI=/i"}, "HTTP_URL", "/i"},
      {{"AUTHETICATION_METHOD=Basic"}, "AUTH_TYPE", "Basic"},
      {{"HTTP_ACCEPT=text/html"}, "Accept", ""},
      {{"AUTH_USER=given", Basic}, "AUTH_USER", "given"},
      {{Basic}, "AUTH_USER", "user"},
      {{Basic}, "AUTHENTICATED_PASSWORD", "pa:ss"},
      {{"HTTP_AUTHORIZATION=Basic bm9jb2xvbg=="}, "AUTH_USER", ""},
      {{"HTTP_AUTHORIZATION=Basic bm9jb2xvbg=="}, "AUTH_PASSWORD", ""},
      {{"HTTP_AUTHORIZATION=Basic !!!*"}, "AUTH_USER", ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Asked);
    std::string Got;
    Serve(C.Vars, [&] { Got = ServerVariable(C.Asked); });
    EXPECT_EQ(Got, C.Expected);
  }
}

TEST_F(EngineTest, UnknownVariableIsAskedNativelyByTheGivenName) {
  std::string Got = "unset";
  Serve({"X_OTHER=1"}, [&] { Got = ServerVariable("x-custom"); });
  EXPECT_EQ(Got, "");
  const auto &Asked = Engine->NativeAsked;
  EXPECT_NE(std::find(Asked.begin(), Asked.end(), "x-custom"), Asked.end());
  EXPECT_EQ(std::find(Asked.begin(), Asked.end(), "X_CUSTOM"), Asked.end());
  // Names of the alias table are never asked natively.
  for (const auto &N : Engine->NativeAsked)
    EXPECT_NE(UpperCase(N), "QUERY_STRING");
  EXPECT_EQ(ServerVariable("REMOTE_ADDR"), ""); // outside a request
}

TEST_F(EngineTest, TypedReaders) {
  struct Case {
    std::string Value;
    std::int64_t Length;
  } Lengths[] = {{"12", 12},
                 {"", 0},
                 {"abc", 0},
                 {"12abc", 0},
                 {"-5", 0},
                 {"-0", 0},
                 {"+7", 7},
                 {"+", 0},
                 {"++7", 0},
                 {" 3", 0},
                 {"3 ", 0},
                 {"0x10", 0},
                 {"2147483647", 2147483647},
                 {"2147483648", 2147483648},
                 {"3000000000", 3000000000},
                 {"00000000000000000000000000042", 42},
                 {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", INT64_MAX},
                 {"99999999999999999999999999999", INT64_MAX},
                 {"-99999999999999999999999999999", 0}};
  for (const Case &C : Lengths) {
    SCOPED_TRACE(C.Value);
    std::int64_t Got = -1;
    Serve({"CONTENT_LENGTH=" + C.Value}, [&] { Got = CurrentEngine()->GetContentLength(); });
    EXPECT_EQ(Got, C.Length);
  }
  bool Secure = false, NotSecure = true;
  Serve({"SERVER_PORT_SECURE=1"}, [&] { Secure = CurrentEngine()->GetServerPortSecure(); });
  Serve({"SERVER_PORT_SECURE=yes"}, [&] { NotSecure = CurrentEngine()->GetServerPortSecure(); });
  EXPECT_TRUE(Secure);
  EXPECT_FALSE(NotSecure);
}

/// The fields a request with this query string gives, as name=value lines.
TEST_F(EngineTest, QueryStringFields) {
  struct Case {
    std::string Query;
    std::vector<std::string> Fields;
  } Cases[] = {
      {"a=1&b=2&a=3", {"a=1\r\n3", "b=2"}},
      {"x&=5&b=", {"b="}},
      {"n=a+b%20c%2", {"n=a b c%2"}},
      {"a=b=c", {"a=c"}},
      {"k%3D=v%26w", {"k==v&w"}},
      {"j=%zz%%4%4g%", {"j=%zz%%4%4g%"}},
      {"h=%e9%C3", {"h=\xE9\xC3"}},
      {"", {}},
      {"&&&", {}},
      {"Senha=1&senha=2", {"senha=1\r\n2"}},
      // A name with an encoded "=" is never found again by that name, but
      // its line is found by the part before the "=".
      {"a%3Db=1&a%3Db=2&a=3", {"a=b=1\r\n3", "a=b=2"}},
      // A line that grows may move past its neighbours in the order.
      {"a=1&a%3D1%01=z&a=2", {"a=1\x01=z", "a=1\r\n2"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Query);
    std::vector<std::string> Got;
    Serve({"REQUEST_METHOD=GET", "QUERY_STRING=" + C.Query},
          [&] { Got = CurrentEngine()->FormVariableList()->Lines(); });
    EXPECT_EQ(Got, C.Fields);
  }
}

TEST_F(EngineTest, FormVariableLookupTrimsAndDefaults) {
  std::string Joined, Default, Cased, Untrimmed, Names;
  Serve({"QUERY_STRING=a=+1+&a=3+&b=&Senha=x"}, [&] {
    Joined = FormVariable("a", "d");
    Default = FormVariable("b", "dflt");
    Cased = FormVariable("senha");
    auto List = CurrentEngine()->GetFormVariableNames();
    for (const auto &N : List->Lines())
      Names += N + ",";
    CurrentEngine()->SetTrimFormValues(false);
    Untrimmed = FormVariable("a");
    CurrentEngine()->SetTrimFormValues(true);
  });
  EXPECT_EQ(Joined, "1 \r\n3");
  EXPECT_EQ(Default, "dflt");
  EXPECT_EQ(Cased, "x");
  EXPECT_EQ(Untrimmed, " 1 \r\n3 ");
  EXPECT_EQ(Names, "a,b,Senha,");
  EXPECT_EQ(FormVariable("a", "d"), "d"); // outside a request the engine gives the default
}

TEST_F(EngineTest, PostBodyComesBeforeTheQuery) {
  std::string A;
  Serve(
      {"REQUEST_METHOD=post", "QUERY_STRING=a=2", "CONTENT_LENGTH=3"}, [&] { A = FormVariable("a"); }, "a=1");
  EXPECT_EQ(A, "1\r\n2");

  // Without GET the body is still read and the query ignored.
  Engine->AllowedMethods().SetGet(false);
  TResponse R = Serve(
      {"REQUEST_METHOD=POST", "QUERY_STRING=q=1"}, [&] { A = FormVariable("a") + FormVariable("q"); }, "a=9");
  EXPECT_EQ(A, "9");
  EXPECT_EQ(R.Body(), "");
}

TEST_F(EngineTest, ABodyOfManyFieldsKeepsEveryValueInOrder) {
  // Distinct names arrive in falling order, one name comes again and again
  // in changing letter case, and the query adds to both kinds.
  constexpr int Fields = 20000;
  std::string Body, Joined;
  for (int I = Fields; I > 0; --I) {
    Body += "f" + std::to_string(I) + "=" + std::to_string(I) + (I % 2 ? "&r=" : "&R=") + std::to_string(I) + "&";
    Joined += std::to_string(I) + "\r\n";
  }
  std::vector<std::string> Lines;
  Serve(
      {"REQUEST_METHOD=POST", "QUERY_STRING=r=q&f7=q"}, [&] { Lines = CurrentEngine()->FormVariableList()->Lines(); },
      Body);
  ASSERT_EQ(Lines.size(), Fields + 1u);
  EXPECT_TRUE(std::is_sorted(Lines.begin(), Lines.end(),
                             [](const std::string &A, const std::string &B) { return CompareText(A, B) < 0; }));
  EXPECT_EQ(Lines.back(), "r=" + Joined + "q");
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "f7=7\r\nq"), Lines.end());
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "f20000=20000"), Lines.end());
}

TEST_F(EngineTest, RefusalsCarryTheirExactMessages) {
  struct Case {
    const char *What;
    std::vector<std::string> Vars;
    std::function<void(THttpEngine &)> Setup;
    std::string_view Message;
  } Cases[] = {
      {"GET not allowed",
       {"REQUEST_METHOD=GET", "QUERY_STRING=a=1"},
       [](THttpEngine &E) { E.AllowedMethods().SetGet(false); },
       MsgGetNotAllowed},
      {"POST not allowed",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=3"},
       [](THttpEngine &E) { E.AllowedMethods().SetPost(false); },
       MsgPostNotAllowed},
      {"multipart without PUT",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=Multipart/Form-Data; boundary=x"},
       [](THttpEngine &) {},
       MsgPutNotAllowed},
      {"over the read limit",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=11"},
       [](THttpEngine &E) { E.SetAutoReadLimit(10); },
       MsgContentTooLong},
      {"over the read limit by more than 32 bits hold",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=3000000000"},
       [](THttpEngine &E) { E.SetAutoReadLimit(1048576); },
       MsgContentTooLong},
      {"more digits than 64 bits hold",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=123456789012345678901234567890"},
       [](THttpEngine &E) { E.SetAutoReadLimit(1048576); },
       MsgContentTooLong},
      {"a body in memory longer than the limit, whatever was announced",
       {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2"},
       [](THttpEngine &E) { E.SetAutoReadLimit(2); },
       MsgContentTooLong},
      {"the same for an upload",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=x"},
       [](THttpEngine &E) {
         E.SetAutoReadLimit(2);
         E.AllowedMethods().SetPut(true);
       },
       MsgContentTooLong},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Engine = std::make_unique<TTestEngine>(nullptr);
    C.Setup(*Engine);
    bool HandlerRan = false;
    auto Input = std::make_unique<TMemoryStream>(std::string("a=1"));
    TMemoryStream *Body = Input.get();
    std::int64_t Left = -1;
    Engine->SetOnRequestError([&](TObject *, const std::exception &E) {
      EXPECT_EQ(E.what(), std::string(C.Message));
      Left = Body->Size() - Body->Position();
      CurrentEngine()->ReportException(E);
    });
    TResponse R;
    Engine->SetOnExecRequest([&](TObject *) { HandlerRan = true; });
    R = Run(C.Vars, "", std::move(Input));
    EXPECT_FALSE(HandlerRan);
    EXPECT_EQ(Left, 3); // nothing of the body was read
    EXPECT_EQ(R.Body(), "<html><body>Unhandled Exception: " + std::string(C.Message) + "</body></html>\r\n");
  }
}

TEST_F(EngineTest, AllowedMultipartAndReadLimitAtItsBound) {
  Engine->AllowedMethods().SetPut(true);
  Engine->SetAutoReadLimit(10);
  std::string Q;
  TResponse R = Serve(
      {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=x", "CONTENT_LENGTH=10", "QUERY_STRING=q=1"},
      [&] { Q = FormVariable("q"); }, "--x\r\n--x--");
  EXPECT_EQ(Q, "1");
  EXPECT_TRUE(R.HasLine("HTTP/1.1 200 OK"));
}

TEST_F(EngineTest, BadContentLengthsNeitherCrashNorWait) {
  // A pipe that holds fewer bytes than announced, or none, and then ends.
  struct Case {
    std::string Length;
    std::string Sent;
    std::string Field;
  } Cases[] = {
      {"abc", "a=1", ""},          {"-5", "a=1", ""},
      {"99999999999", "a=1", "1"}, {"2000000000", "a=1", "1"},
      {"100", "a=12", "12"},       {"4000", "a=" + std::string(3000, 'y'), std::string(3000, 'y')},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    std::string Field = "unset";
    const auto Start = std::chrono::steady_clock::now();
    auto Pipe = std::make_unique<TPipeInput>(C.Sent);
    TPipeInput *Seen = Pipe.get();
    std::int64_t Largest = 0;
    Engine->SetOnExecRequest([&](TObject *) {
      Field = FormVariable("a");
      Largest = Seen->LargestRead;
    });
    TResponse R = Run({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + C.Length}, "", std::move(Pipe));
    EXPECT_EQ(Field, C.Field);
    EXPECT_LE(Largest, 1032);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
    EXPECT_TRUE(R.HasLine("HTTP/1.1 200 OK"));
  }
}

TEST_F(EngineTest, BodyThatNeverStartsIsGivenUpWithoutAWatchdog) {
  // 100 bytes announced, none sent: below the watchdog's size, so the read
  // itself stops waiting after the allowed silence and the request goes on.
  // A fresh process has no watchdog yet; stop one an earlier test started.
  EXPECT_THROW(TerminateRequest(), TProcessEnded);
  ProcessEnds = 0;
  std::string Field = "unset";
  Engine->SetInputTimeout(300ms);
  Engine->SetOnExecRequest([&](TObject *) { Field = FormVariable("a", "none"); });
  TResponse R = Run({"REQUEST_METHOD=POST", "CONTENT_LENGTH=100"}, "", std::make_unique<TPipeInput>(""));
  EXPECT_EQ(Field, "none");
  EXPECT_EQ(ProcessEnds, 0);
  EXPECT_TRUE(R.HasLine("HTTP/1.1 200 OK"));
}

TEST_F(EngineTest, WatchdogEndsAProcessWhoseClientStalls) {
  // A body announced, 10 bytes sent, then silence: the watchdog ends the
  // process after the allowed silence, for a length past 32 bits too. Its
  // end is observed here, and then the input fails so that the request can
  // run out.
  for (const char *Length : {"3000", "3000000000"}) {
    SCOPED_TRACE(Length);
    auto Failed = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> Ends{0};
    Application().OnEndProcess = [&](int Code) {
      EXPECT_EQ(Code, 0);
      ++Ends;
      *Failed = true;
      throw TProcessEnded{Code};
    };
    std::string Field;
    Engine->SetInputTimeout(300ms);
    Engine->SetOnExecRequest([&](TObject *) { Field = FormVariable("a"); });
    // The first read gets the 10 bytes and ends; a second, larger body read
    // on the same request stalls.
    Engine->SetOnPrepareRequest([&](TObject *) {
      char Buf[16];
      EXPECT_EQ(CurrentEngine()->ReadClient(Buf, 16), 10);
    });
    Run({"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::string(Length)}, "",
        std::make_unique<TPipeInput>("a=12345678", Failed));
    EXPECT_EQ(Ends, 1);
    EXPECT_EQ(Field, "");
    EXPECT_THROW(TerminateRequest(), TProcessEnded); // stops the watchdog, then ends
  }
}

TEST_F(EngineTest, ReadClientWithoutInputFails) {
  std::int64_t Got = 0;
  Engine->SetOnExecRequest([&](TObject *) {
    char B[4];
    Got = ReadClientInput(B, 4);
  });
  std::string Raw;
  Engine->ExecuteRequest(nullptr, std::make_unique<TSinkStream>(Raw), std::make_unique<TStringList>());
  EXPECT_EQ(Got, -1);
  char B[4];
  EXPECT_EQ(ReadClientInput(B, 4), -1); // after the request
}

TEST_F(EngineTest, DebugModeKeepsACopyOfTheBody) {
  Engine->SetDebugMode(DebugException);
  std::string Copy;
  Serve(
      {"REQUEST_METHOD=POST"}, [&] { Copy = Request().DebugInputCopy->Data(); }, "a=1&b=2");
  EXPECT_EQ(Copy, "a=1&b=2");
}

} // namespace
} // namespace tarvo::test
