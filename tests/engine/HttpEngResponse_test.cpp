// The response side of a request: automatic header, WML rule, pending
// headers, redirects, error card, debug dump, early sends, finishing.
#include <regex>
#include <thread>

#include "tests/engine/EngineKit.h"

namespace tarvo::test {
namespace {

// Two things share this name in the first test: the constant here is the text itself, while the
// case field Prolog only says whether that text is expected before the page.
const std::string Prolog(WmlProlog);
// This page brings its own XML declaration, so the engine sends it to a WAP browser unchanged.
// BareWml has none and gets the prolog put before it.
const std::string XmlPage = "<?xml version=\"1.0\"?><wml><card><p>hi</p></card></wml>";
const std::string BareWml = "<wml><card><p>hi</p></card></wml>";

// The content type depends on both sides: the Accept value must hold the WML type in lower case,
// and the page must show a lower-case wml tag within its first 512 bytes. If either is missing,
// the page goes out as text/html without a prolog.
TEST_F(EngineTest, AutomaticHeaderFollowsTheWmlRule) {
  // The 520 spaces put the tag at offset 520, past the 512 bytes that are looked at.
  const std::string Late = std::string(520, ' ') + "<wml></wml>";
  // The zero-byte page needs its explicit length of 13 (3 for the opening tag, 1 for the zero, 4
  // for the closing tag, 5 for the wml tag). Without it the string would end at the zero and the
  // tag behind it would never reach the engine.
  struct Case {
    const char *What;
    std::string Accept;
    std::string Page;
    std::string ContentType;
    bool Prolog;
  } Cases[] = {
      {"WAP browser, page with its declaration", WapAccept, XmlPage, "text/vnd.wap.wml", false},
      {"WAP browser, bare WML page", WapAccept, BareWml, "text/vnd.wap.wml", true},
      {"tag in upper case is not WML", WapAccept, "<WML></WML>", "text/html", false},
      {"tag after byte 512 is not WML", WapAccept, Late, "text/html", false},
      {"zero byte ends the sniffed part", WapAccept, std::string("<p>\0</p><wml>", 13), "text/html", false},
      {"other browser, WML page", "HTTP_ACCEPT=text/html", BareWml, "text/html", false},
      {"WML type in upper case is not a WAP browser", "HTTP_ACCEPT=TEXT/VND.WAP.WML", BareWml, "text/html", false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TResponse R = Serve({C.Accept}, [&] { WriteOutput(C.Page); });
    // The announced length is that of the bytes really sent, so an added prolog counts towards
    // content-length.
    const std::string Body = (C.Prolog ? Prolog : "") + C.Page;
    // The whole header is compared, order included; the empty last entry is the blank line that
    // ends the block.
    const std::vector<std::string> Expected = {"HTTP/1.1 200 OK", "content-type: " + C.ContentType,
                                               "content-length: " + std::to_string(Body.size()),
                                               "Connection: Keep-Alive", ""};
    EXPECT_EQ(R.Lines, Expected);
    EXPECT_EQ(R.Body(), Body);
  }
}

// Writing an empty text leaves the body empty, so there is no tag to find and even a WAP browser
// gets the configured automatic type. The Connection line is left out together with the length.
TEST_F(EngineTest, EmptyPageGetsStatusAndContentTypeButNoLength) {
  Engine->SetAutoContentType("text/plain");
  TResponse R = Serve({WapAccept}, [] { WriteOutput(""); });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "content-type: text/plain", ""}));
  EXPECT_EQ(R.Raw, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\n");
}

// The charset is appended to the page types and to those of the error responses alike, but not to
// a header the handler added itself.
TEST_F(EngineTest, TheCharsetSettingNamesItInEveryAutomaticContentType) {
  Engine->SetResponseCharset("ISO-8859-1");
  const struct {
    std::vector<std::string> Variables;
    std::function<void()> Handler;
    std::string ContentType;
  } Cases[] = {
      {{WapAccept}, [] { WriteOutput("<wml></wml>"); }, "content-type: text/vnd.wap.wml; charset=ISO-8859-1"},
      {{WapAccept}, [] { WriteOutput("plain"); }, "content-type: text/html; charset=ISO-8859-1"},
      {{WapAccept}, [] { throw std::runtime_error("x"); }, "content-type: text/vnd.wap.wml; charset=ISO-8859-1"},
      {{"HTTP_ACCEPT=text/html"}, [] { throw std::runtime_error("x"); }, "content-type: text/html; charset=ISO-8859-1"},
      // A type the handler chose is left as it is.
      {{WapAccept}, [] { CurrentEngine()->AddHeader("Content-Type", "image/png"); }, "Content-Type: image/png"},
  };
  // Index 1 is the content type because the status line comes first in each of these responses.
  for (const auto &C : Cases)
    EXPECT_EQ(Serve(C.Variables, C.Handler).Lines.at(1), C.ContentType);
}

// Header names are matched without regard to letter case, so CONTENT-type suppresses the automatic
// line and is sent as the handler spelled it. Adding a name twice keeps both lines in the order
// they were added.
TEST_F(EngineTest, HandlerHeadersReplaceTheAutomaticOnes) {
  TResponse R = Serve({WapAccept}, [] {
    CurrentEngine()->AddHeader("CONTENT-type", "text/x-mine");
    CurrentEngine()->AddHeader("X-A", "1");
    CurrentEngine()->AddHeader("X-A", "2");
    WriteOutput("abc");
  });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "CONTENT-type: text/x-mine", "X-A: 1", "X-A: 2",
                                               "content-length: 3", "Connection: Keep-Alive", ""}));

  // A status line is passed as a name with an empty value and is sent without a colon. It replaces
  // the automatic 200 line but stays among the handler's headers, which is why the automatic
  // content type now comes before it.
  R = Serve({}, [] {
    CurrentEngine()->AddHeader("HTTP/1.1 404 Not Found", "");
    WriteOutput("gone");
  });
  EXPECT_EQ(R.Lines.at(0), "content-type: text/html");
  EXPECT_EQ(R.Lines.at(1), "HTTP/1.1 404 Not Found");
}

// A plain redirect discards the text written so far, keeps the pending headers in front of its own
// two lines and gets no automatic content type.
TEST_F(EngineTest, RedirectKeepsEarlierHeadersAndDropsText) {
  TResponse R = Serve({WapAccept}, [] {
    WriteOutput("<wml>dropped</wml>");
    CurrentEngine()->AddHeader("Set-Cookie", "a=1");
    RedirectTo("http://example.test/next?x=1");
  });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"Set-Cookie: a=1", "HTTP/1.1 302 Moved Temporarily",
                                               "Location: http://example.test/next?x=1", ""}));
  EXPECT_EQ(R.Body(), "");

  // With true as second argument the redirect is made by a small page with a Refresh tag instead
  // of a 302, so the ordinary content type is sent with it.
  R = Serve({}, [] { RedirectTo("/go", true); });
  EXPECT_EQ(R.Lines.at(1), "content-type: text/html");
  EXPECT_EQ(R.Body(), "<html><head>\r\n<META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=/go\"></head></html>\r\n");
}

// Carriage returns and line feeds are removed from names and values and the pieces around them
// joined, so X-Name and X-Injected become one name. What follows the break in the redirect target
// stays part of the Location line.
TEST_F(EngineTest, LineBreaksFromValuesNeverSplitTheHeader) {
  TResponse R = Serve({}, [] {
    CurrentEngine()->AddHeader("X-Name\r\nX-Injected", "v");
    RedirectTo("/a\r\nSet-Cookie: owned=1\r\n\r\n<html>");
  });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"X-NameX-Injected: v", "HTTP/1.1 302 Moved Temporarily",
                                               "Location: /aSet-Cookie: owned=1<html>", ""}));
  EXPECT_EQ(R.Raw.find("\r\nSet-Cookie"), std::string::npos);
}

// The four lines follow the usual four (status, type, length, Connection), at indexes 4 to 7, and
// the closing blank line makes nine. The last of them repeats the Expires line behind the word
// Document.
TEST_F(EngineTest, NoCacheAddsFourLinesDatedInThePast) {
  Engine->SetNoCache(true);
  TResponse R = Serve({}, [] { WriteOutput("x"); });
  ASSERT_EQ(R.Lines.size(), 9u);
  EXPECT_EQ(R.Lines[4], "Pragma: no-cache");
  EXPECT_EQ(R.Lines[5], "Cache-Control: no-cache");
  const std::regex Date(
      R"(Expires: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  EXPECT_TRUE(std::regex_match(R.Lines[6], Date)) << R.Lines[6];
  EXPECT_EQ(R.Lines[7], "Document " + R.Lines[6]);
}

// With the automatic header off, the prolog is off too. A blank separator line is sent only if the
// handler added at least one header; otherwise the output starts with the first byte of the page.
TEST_F(EngineTest, NoAutomaticHeaderSendsOnlyWhatTheHandlerAdded) {
  Engine->SetAutoHttpHeader(false);
  TResponse R = Serve({WapAccept}, [] { WriteOutput(BareWml); });
  EXPECT_EQ(R.Raw, BareWml); // no header block at all, no prolog
  R = Serve({WapAccept}, [] {
    CurrentEngine()->AddHeader("Status", "200 OK");
    WriteOutput(BareWml);
  });
  EXPECT_EQ(R.Raw, "Status: 200 OK\r\n\r\n" + BareWml);
}

// An exception throws away the pending headers and the half-written page before the error card is
// built. Special characters become numeric references by their byte value, so byte E9 turns into
// 233, while the log keeps the message unescaped.
TEST_F(EngineTest, ExceptionBecomesTheErrorCardAndALogLine) {
  TResponse R = Serve({WapAccept}, [] {
    CurrentEngine()->AddHeader("X-Dropped", "1");
    WriteOutput("<wml>half a page");
    throw std::runtime_error("bad <input> & \xE9");
  });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "content-type: text/vnd.wap.wml", ""}));
  EXPECT_EQ(R.Body(), Prolog +
                          "<wml>\r\n<card id=\"Exception\" newcontext=\"false\" title=\"Server error\">\r\n<p>Error: "
                          "bad &#60;input&#62; &#38; &#233;\r\n</p>\r\n</card>\r\n</wml>\r\n\r\n");
  const auto Log = LogLines();
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_TRUE(Log[0].ends_with(" : Unhandled Exception: bad <input> & \xE9\r")) << Log[0];

  // A browser that does not accept WML gets the same message as an HTML page.
  R = Serve({"HTTP_ACCEPT=text/html"}, [] { throw std::runtime_error("x<y"); });
  EXPECT_EQ(R.Lines.at(1), "content-type: text/html");
  EXPECT_EQ(R.Body(), "<html><body>Unhandled Exception: x&#60;y</body></html>\r\n");
}

// With Cgi set, ExecuteRequest does not return normally: the end of the process shows up as
// TProcessEnded. The output is therefore collected in a string of the test, which can still be
// read after the throw.
TEST_F(EngineTest, CgiEngineSendsTheErrorPageAndEndsTheProcess) {
  Engine->Cgi = true;
  std::string Raw;
  auto Vars = std::make_unique<TStringList>(TStringList{WapAccept});
  Engine->SetOnExecRequest([](TObject *) { throw std::runtime_error("down"); });
  EXPECT_THROW(
      Engine->ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(Raw), std::move(Vars)),
      TProcessEnded);
  EXPECT_EQ(ProcessEnds, 1);
  EXPECT_TRUE(Raw.ends_with("<p>Error: down\r\n</p>\r\n</card>\r\n</wml>\r\n\r\n")) << Raw;
}

// Once a request error handler is set, the engine neither logs the exception nor builds an error
// page. The text written before the throw stays in the buffer and the handler's own output follows
// it.
TEST_F(EngineTest, RequestErrorHandlerDecidesAlone) {
  std::string Seen;
  Engine->SetOnRequestError([&](TObject *Sender, const std::exception &E) {
    EXPECT_EQ(Sender, Engine.get());
    Seen = E.what();
    WriteOutput("handled");
  });
  TResponse R = Serve({}, [] {
    WriteOutput("kept ");
    throw std::runtime_error("first");
  });
  EXPECT_EQ(Seen, "first");
  EXPECT_EQ(R.Body(), "kept handled");
  EXPECT_TRUE(LogLines().empty());

  // If the handler itself throws, the engine falls back to its error page and reports the second
  // exception, not the first.
  Engine->SetOnRequestError([](TObject *, const std::exception &) { throw std::runtime_error("second"); });
  R = Serve({}, [] { throw std::runtime_error("first"); });
  EXPECT_EQ(R.Body(), "<html><body>Unhandled Exception: second</body></html>\r\n");
}

// In this mode a failed request is answered in plain text: first the response as it would have
// been, header and partial page, then the end mark and the sections. The session key is listed
// among the variables with its value masked.
TEST_F(EngineTest, DebugExceptionShowsTheWouldBeResponseAndTheSections) {
  Engine->SetDebugMode(DebugException);
  const TResponse R = Serve(
      {WapAccept, "REQUEST_METHOD=POST", "TARVO_SESSION_KEY=secret-key"},
      [] {
        WriteLog("from the handler");
        WriteOutput("partial");
        throw std::runtime_error("boom");
      },
      "a=1");
  // The dump's own header, then the end of the would-be header block.
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "content-type: text/plain", "", ""}));
  const std::string Body = R.Body();
  EXPECT_TRUE(Body.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/vnd.wap.wml\r\n\r\npartial\r\n(*** END ***)\r\n"))
      << Body;
  const auto UserLog = Body.find("(***    User Log      ***)");
  const auto Input = Body.find("(***   Client input   ***)");
  const auto Vars = Body.find("(*** Server variables ***)");
  // A missing heading gives npos, the largest value, so this rising order with a found last
  // heading proves that all three are present.
  ASSERT_TRUE(UserLog < Input && Input < Vars && Vars != std::string::npos) << Body;
  // Searching only the log section keeps a match elsewhere in the dump from counting. The
  // exception has to be logged before the dump is put together, or its line would be absent here.
  const std::string LogPart = Body.substr(UserLog, Input - UserLog);
  EXPECT_NE(LogPart.find(" : from the handler\r\n"), std::string::npos);
  EXPECT_NE(LogPart.find(" : Unhandled Exception: boom\r\n"), std::string::npos);
  EXPECT_NE(Body.substr(Input, Vars - Input).find(")\r\na=1\r\n"), std::string::npos);
  EXPECT_NE(Body.find("REQUEST_METHOD=POST\r\n", Vars), std::string::npos);
  EXPECT_EQ(Body.find("secret-key"), std::string::npos);
  EXPECT_NE(Body.find("TARVO_SESSION_KEY=(hidden)"), std::string::npos);
}

// Here a successful request is dumped as well. The length of 4 belongs to the page shown as text;
// the header of the dump itself carries none.
TEST_F(EngineTest, DebugAlwaysDumpsEveryResponse) {
  Engine->SetDebugMode(DebugAlways);
  TResponse R = Serve({}, [] { WriteOutput("page"); });
  EXPECT_EQ(R.Lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "content-type: text/plain", "", ""}));
  EXPECT_TRUE(R.Body().starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 4\r\n"
                                   "Connection: Keep-Alive\r\n\r\npage\r\n(*** END ***)\r\n"))
      << R.Body();
  // The header lines shown as text are also logged.
  EXPECT_GE(LogLines().size(), 4u);
}

// The body is 60002 bytes long, more than the 50000 up to which WriteStream keeps data back. Equal
// first and last positions mean the end mark does not come twice.
TEST_F(EngineTest, LargeDebugSectionsAreAppendedOnce) {
  Engine->SetDebugMode(DebugAlways);
  const std::string Big = "f=" + std::string(60000, 'x');
  TResponse R = Serve(
      {"REQUEST_METHOD=POST"}, [] {}, Big);
  const std::string Body = R.Body();
  EXPECT_EQ(Body.find("(*** END ***)"), Body.rfind("(*** END ***)"));
  EXPECT_NE(Body.find(Big), std::string::npos);
}

// At 50000 bytes the data is still buffered, so its length can be announced and it leaves in one
// write. One byte more and it is sent at once, in pieces, without a length.
TEST_F(EngineTest, WriteStreamSendsEarlyOnlyAboveFiftyThousandBytes) {
  for (const std::int64_t Size : {50000, 50001}) {
    SCOPED_TRACE(Size);
    TResponse R = Serve({}, [Size] {
      TMemoryStream Data(std::string(static_cast<std::size_t>(Size), 'z'));
      CurrentEngine()->WriteStream(Data);
    });
    EXPECT_EQ(R.Body(), std::string(static_cast<std::size_t>(Size), 'z'));
    if (Size == 50000) {
      EXPECT_TRUE(R.HasLine("content-length: 50000"));
      EXPECT_EQ(R.Writes.back(), 50000);
      continue;
    }
    EXPECT_FALSE(R.HasLine("content-length"));
    // Header lines are single writes too; the body is the last 49 of them.
    ASSERT_GE(R.Writes.size(), 49u);
    // 48 pieces of 1032 bytes make 49536, which leaves 465 of the 50001 for the last one.
    std::vector<std::int64_t> Pieces(R.Writes.end() - 49, R.Writes.end());
    EXPECT_EQ(std::count(Pieces.begin(), Pieces.end(), 1032), 48);
    EXPECT_EQ(Pieces.back(), 465);
  }
}

// The first FinishRequest sends the buffered text and releases the buffers. After that, finishing
// again, writing and sending have no effect, and form lookups give their default. The header names
// no length here, unlike that of a page sent after its handler has returned.
TEST_F(EngineTest, FinishedRequestSendsAndKeepsNothing) {
  TResponse R = Serve({}, [] {
    WriteOutput("one");
    CurrentEngine()->FinishRequest();
    CurrentEngine()->FinishRequest();
    WriteOutput("lost");
    WriteOutputLine("lost");
    EXPECT_EQ(FormVariable("a", "dflt"), "dflt");
    CurrentEngine()->SendResponse();
  });
  EXPECT_EQ(R.Raw, "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\n\r\none");
  EXPECT_EQ(Request().OutputBuffer, nullptr);
  EXPECT_EQ(Request().ClientOutput, nullptr);
}

// WriteOutput with an empty text adds nothing, so the first line end comes from WriteOutputLine
// alone.
TEST_F(EngineTest, WriteOutputLineOfEmptyTextIsALineEnd) {
  TResponse R = Serve({}, [] {
    WriteOutput("");
    WriteOutputLine("");
    CurrentEngine()->WriteLine("b");
  });
  EXPECT_EQ(R.Body(), "\r\nb\r\n");
}

TEST_F(EngineTest, TerminateRequestSendsThenEndsTheProcess) {
  TResponse R;
  Engine->SetOnExecRequest([](TObject *) {
    WriteOutput("bye");
    TerminateRequest();
  });
  EXPECT_THROW(R = Run({}), TProcessEnded);
  EXPECT_EQ(ProcessEnds, 1);
  EXPECT_TRUE(Application().Terminated());
  // The application still counts as terminated from the first half, so it is initialized again
  // before the engine takes another request.
  Application().Initialize();

  // In a library nothing ends; the request is finished there.
  SetProgramForm(TProgramForm::Library);
  std::string Raw;
  // In a library TerminateRequest returns to the handler, but the request is already finished by
  // then and its output buffer is gone.
  Engine->SetOnExecRequest([](TObject *) {
    WriteOutput("lib");
    TerminateRequest();
    EXPECT_EQ(Request().OutputBuffer, nullptr);
  });
  Engine->ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(Raw),
                         std::make_unique<TStringList>());
  // The count is still the 1 from the first half; the library run added nothing.
  EXPECT_EQ(ProcessEnds, 1);
  EXPECT_TRUE(Raw.ends_with("\r\n\r\nlib"));
}

// In a console program ExecuteRequest returns with the page still buffered. Nothing reaches the
// client until FinishRequest is called, which then sends header and body together.
TEST_F(EngineTest, ConsoleProgramLeavesFinishingToTheAdapter) {
  SetProgramForm(TProgramForm::Console);
  std::string Raw;
  Engine->SetOnExecRequest([](TObject *) { WriteOutput("con"); });
  Engine->ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(Raw),
                         std::make_unique<TStringList>());
  EXPECT_EQ(Raw, "");
  Engine->FinishRequest();
  EXPECT_EQ(Raw,
            "HTTP/1.1 200 OK\r\ncontent-type: text/html\r\ncontent-length: 3\r\nConnection: Keep-Alive\r\n\r\ncon");
}

// The prepare event runs before the form fields are read, so its lookup gives an empty text, while
// the handler already sees the value.
TEST_F(EngineTest, EventsRunInOrderAroundTheHandler) {
  std::vector<std::string> Order;
  const int Before = RequestCount();
  Engine->SetOnPrepareRequest([&](TObject *) { Order.push_back("prepare:" + FormVariable("a")); });
  Engine->SetOnFirstExecRequest([&](TObject *) { Order.push_back("first"); });
  Engine->SetOnExecRequest([&](TObject *) { Order.push_back("exec:" + FormVariable("a")); });
  Engine->SetOnLastExecRequest([&](TObject *) { Order.push_back("last"); });
  Run({"QUERY_STRING=a=1"});
  Run({"QUERY_STRING=a=2"});
  std::vector<std::string> Expected = {"prepare:", "exec:1", "last", "prepare:", "exec:2", "last"};
  // The first-request event is raised once per process, not once per engine. It is expected only
  // if no earlier test has run a request, and then right after the first prepare.
  if (Before == 0)
    Expected.insert(Expected.begin() + 1, "first");
  EXPECT_EQ(Order, Expected);
  EXPECT_EQ(RequestCount(), Before + 2);
}

// The event gets the list itself, in name=value form, so a line added here is still sent. The
// status line and content type are not in the list at this point.
TEST_F(EngineTest, BeforeSendSeesTheLastHeadersAndBody) {
  Engine->SetOnBeforeSend([](TObject *, TStringList &Headers, TMemoryStream &Body) {
    EXPECT_EQ(Headers.Lines(), (std::vector<std::string>{"content-length=4", "Connection=Keep-Alive"}));
    EXPECT_EQ(Body.Data(), "page");
    Headers.Add("X-Late=1");
  });
  TResponse R = Serve({}, [] { WriteOutput("page"); });
  EXPECT_TRUE(R.HasLine("X-Late: 1"));
}

TEST_F(EngineTest, OneStreamBothWaysIsReadAndFreedOnce) {
  // A duplex client connection: the body is read from it and the response
  // written to it, and the engine frees it once (the sanitizer build checks).
  class TDuplex : public TMemoryStream {
  public:
    TDuplex(std::string Body, bool &Freed) : TMemoryStream(std::move(Body)), FFreed(Freed) {}
    ~TDuplex() override { FFreed = true; }
    // The flag belongs to the test, so it can still be read after the stream is destroyed.
    bool &FFreed;
  };
  bool Freed = false;
  std::string A, Sent;
  Engine->SetOnExecRequest([&](TObject *) { A = FormVariable("a"); });
  Engine->SetOnBeforeSend([&](TObject *, TStringList &, TMemoryStream &) {
    // The stream is gone once ExecuteRequest returns, so its content is copied here. It still
    // equals the request body, which shows that no response byte has been written before this
    // event.
    Sent = static_cast<TMemoryStream *>(Request().ClientOutput)->Data();
  });
  Engine->ExecuteRequest(std::make_unique<TDuplex>("a=7", Freed),
                         std::make_unique<TStringList>(TStringList{"REQUEST_METHOD=POST"}));
  EXPECT_EQ(A, "7");
  EXPECT_EQ(Sent, "a=7");
  EXPECT_TRUE(Freed);
}

// No request is running here, so there is no client to answer. The message must be logged first,
// because ending the process leaves the call by an exception.
TEST_F(EngineTest, ExceptionReachingTheMessageLoopIsLoggedAndEndsTheProcess) {
  EXPECT_THROW(Application().HandleException(std::make_exception_ptr(std::runtime_error("stray"))), TProcessEnded);
  const auto Log = LogLines();
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_TRUE(Log[0].ends_with(" : Unhandled Exception (2) :stray\r")) << Log[0];
}

// In this mode the last-request event waits until the adapter is destroyed. It then names the
// owner as sender, not the adapter that is going away.
TEST_F(EngineTest, LibraryServerModeRaisesTheLastRequestOnDestruction) {
  SetProgramForm(TProgramForm::Library);
  // Declared before the adapter so that it outlives it; the event hands out its address during the
  // adapter's destruction.
  TComponent Owner(nullptr);
  auto Adapter = std::make_unique<TTestEngine>(&Owner);
  TObject *Sender = nullptr;
  Adapter->SetCGIMode(ServerMode);
  Adapter->SetOnLastExecRequest([&](TObject *S) { Sender = S; });
  Adapter->SetOnExecRequest([](TObject *) { WriteOutput("x"); });
  std::string Raw;
  Adapter->ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(Raw),
                          std::make_unique<TStringList>());
  EXPECT_EQ(Sender, nullptr); // not after a request of a library
  // Kept only to compare addresses after the reset; it must not be dereferenced then.
  TTestEngine *Current = Adapter.get();
  Adapter.reset();
  EXPECT_EQ(Sender, &Owner);
  EXPECT_NE(CurrentEngine(), Current);
  EXPECT_EQ(CurrentEngine(), nullptr);
}

TEST_F(EngineTest, RequestsOnTwoThreadsKeepTheirOwnBuffers) {
  // The main thread's handler runs a whole request on another thread in the
  // middle of its own; neither sees the other's fields or output.
  const auto MainThread = std::this_thread::get_id();
  std::string OtherRaw;
  TResponse R = Serve({"QUERY_STRING=who=main"}, [&] {
    WriteOutput(FormVariable("who") + ":");
    // Both threads run this same handler. Without the early return the inner request would start
    // yet another thread, and so on without end.
    if (std::this_thread::get_id() != MainThread)
      return;
    std::thread Other([&] {
      Engine->ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TSinkStream>(OtherRaw),
                             std::make_unique<TStringList>(TStringList{"QUERY_STRING=who=other"}));
    });
    // Joining makes OtherRaw ready to be read below, and a thread object destroyed without it
    // would end the program. The lookup that follows must still find the main thread's own field.
    Other.join();
    WriteOutput("+" + FormVariable("who"));
  });
  EXPECT_EQ(R.Body(), "main:+main");
  EXPECT_TRUE(OtherRaw.ends_with("\r\n\r\nother:")) << OtherRaw;
}

} // namespace
} // namespace tarvo::test
