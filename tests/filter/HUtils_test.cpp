// The template filter inside real requests: the tag scanner, the resolution
// of value tags, the memo filter, nested runs, exceptions and threads.
#include "filter/HUtils.h"

#include "tests/filter/FilterKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

using test::LocalMoment;

// The value is the seconds since midnight on the fixture's clock: 00:01:05 gives 1 * 60 + 5 = 65.
const std::string Hidden65 = "<INPUT TYPE=\"HIDDEN\" NAME=\"RANDOM_HIDDEN_INPUT\" VALUE=\"65\">";

/// Counts the writes into the response, to see how literal text is written.
class TCountingEngine : public test::TTestEngine {
public:
  using TTestEngine::TTestEngine;
  int Writes = 0;
  // The text is still passed on, so response bodies stay the same while the calls are counted.
  void WriteText(std::string_view Text) override {
    ++Writes;
    TTestEngine::WriteText(Text);
  }
};

class FilterTest : public test::FilterTestBase {
protected:
  THttpTextFilterComponent Filter{nullptr};
  // Points at the object that Engine owns and is valid only as long as Engine is not replaced.
  TCountingEngine *Counting = nullptr;

  void SetUp() override {
    FilterTestBase::SetUp();
    // The base fixture's engine goes before the counting one is built, so the two never live side
    // by side and the counting one is the current engine.
    Engine.reset();
    auto Counter = std::make_unique<TCountingEngine>(nullptr);
    // The plain pointer has to be taken before the move, which leaves Counter empty.
    Counting = Counter.get();
    Engine = std::move(Counter);
    // A fixed time makes the output of TIME, DATE and RANDOM_HIDDEN_INPUT predictable.
    Filter.Clock = [] { return LocalMoment(0, 1, 5); };
  }

  std::string Run(std::string_view Template, const std::string &Query = "nome=Ana&cor=Azul",
                  const std::vector<std::string> &Extra = {}) {
    return BodyOf([&] { Filter.FilterText(Template); }, Query, Extra);
  }
};

using MemoFilter = test::FilterTestBase;
using FilterRuns = test::FilterTestBase;

// A tag needs the same delimiter at both ends and at least one character between them. Text that
// fails this is written as it stands, while a well-formed tag with no value writes nothing. So in
// "a%3Bx%b" the part "%3Bx%" is a tag and vanishes, leaving "ab". Built-in names depend on case:
// "%TIME%" gives the time and "%time%" gives nothing.
TEST_F(FilterTest, ScannerFindsTagsAndWritesEverythingElseUnchanged) {
  const std::string A64(64, 'a'), A65(65, 'a');
  // 2 + 1021 + 1 = 1024 characters, the longest tag text accepted; the next one has 1025 and stays
  // literal. In the table, 62 letters put the parenthesis at position 63, so the long window
  // applies. With 63 letters it comes one too late, and the 85 characters exceed the short window
  // of 64.
  const std::string Long1024 = "f(" + std::string(1021, 'x') + ")"; // a tag text of 1024 characters
  const std::string Long1025 = "f(" + std::string(1022, 'x') + ")";
  struct Case {
    std::string Template;
    std::string Expected;
  } Cases[] = {
      {"", ""},
      {"no tags at all", "no tags at all"},
      {"50% off", "50% off"},
      {"<a href=\"#card2\">Ir</a>", "<a href=\"#card2\">Ir</a>"},
      {"$(usuario) [RETORNO]", "$(usuario) [RETORNO]"},
      {"100%%", "100%%"},
      {"%%nome%%", "%Ana%"},
      {"%#nome#", "%Ana"},
      {"##nome##", "#Ana#"},
      {"#nome%", "#nome%"},
      {"%nome#x%", "%nome#x%"},
      {"Ola %nome%!", "Ola Ana!"},
      {"<p>%HTTP_USER_AGENT%</p>", "<p>Nokia7110/1.0 (04.94)</p>"},
      {"%nome", "%nome"},
      {"nome%", "nome%"},
      {"a%3Bx%b", "ab"},
      {"?x=%3Bx%2F", "?x=2F"},
      {"%no\r\nme%", "%no\r\nme%"},
      {"%no\tme%", "%no\tme%"},
      {"% nome%", "% nome%"},
      {"%nome %", "%nome %"},
      {"%time%", ""},
      {"%TIME%", "00:01:05"},
      {"%DATE%", "02/01/2026"},
      {"%RANDOM_HIDDEN_INPUT%", Hidden65},
      {"%random_hidden_input%", ""},
      // The window: 64 characters, or 1024 with a parenthesis among the first 63.
      {"%" + A64 + "%", ""},
      {"%" + A65 + "%", "%" + A65 + "%"},
      {"%" + std::string(70, 'b') + "%", "%" + std::string(70, 'b') + "%"},
      {"%" + std::string(62, 'a') + "(" + std::string(20, 'b') + ")%", ""},
      {"%" + std::string(63, 'a') + "(" + std::string(20, 'b') + ")%",
       "%" + std::string(63, 'a') + "(" + std::string(20, 'b') + ")%"},
      {"%" + Long1024 + "%", ""},
      {"%" + Long1025 + "%", "%" + Long1025 + "%"},
      // Parentheses must balance; quotes hide delimiters and line ends do not.
      {"%f(a,b)%", ""},
      {"%f(a))%", "%f(a))%"},
      {"%f((a)%", "%f((a)%"},
      {"%f)%", "%f)%"},
      {"%f(\"a%b\")%", ""},
      {"%f(\"a\r\nb\")%", "%f(\"a\r\nb\")%"},
      {"%f(\"a)%", "%f(\"a)%"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Run(C.Template), C.Expected) << C.Template;
}

// Tries each byte value but the percent sign in three places: in a bare name, among arguments and
// inside quotes. An accepted byte yields the handler's mark, and a refused one leaves the template
// text unchanged.
TEST_F(FilterTest, EveryCharacterIsClassifiedAsTheTagRulesSay) {
  // The handler shows which tags were found, under their entry names.
  Filter.OnHttpEntry = [](std::string Name, bool &) { WriteOutput("<" + Name + ">"); };
  const std::string Plain = "$.:;=?[\\]^_{}~@`|\x7F";
  const std::string AfterParen = ", <>";
  for (int Code = 0; Code < 256; ++Code) {
    const char C = static_cast<char>(Code);
    // The percent sign would close the tag itself, so it is checked on its own after the loop.
    if (C == '%')
      continue;
    // Code stays an int from 0 to 255 here, because isalnum is undefined for negative values other
    // than EOF. Bytes from 128 up are word characters whatever the locale says.
    const bool Word = std::isalnum(Code) || Code >= 128 || Plain.find(C) != std::string::npos;
    const std::string Bare = std::string("%a") + C + "b%";
    EXPECT_EQ(Run(Bare), Word ? std::string("<a") + C + "b>" : Bare) << "code " << Code;
    // Arguments allow all that a name allows, and also the comma, the blank and the angle
    // brackets. The handler gets only the name before the parenthesis, hence "<f>".
    const bool Argument = Word || AfterParen.find(C) != std::string::npos;
    const std::string InParens = std::string("%f(a") + C + "b)%";
    EXPECT_EQ(Run(InParens), Argument ? "<f>" : InParens) << "code " << Code;
    // Inside quotes only control characters and the quote itself are refused. A third quote would
    // leave the quoted text open at the end of the tag.
    const bool Quotable = Code >= 32 && C != '"';
    const std::string InQuotes = std::string("%f(\"a") + C + "b\")%";
    EXPECT_EQ(Run(InQuotes), Quotable ? "<f>" : InQuotes) << "code " << Code;
  }
  // The delimiter ends a tag outside quotes only.
  EXPECT_EQ(Run("%a%b%"), "<a>b%");
}

// No handler is set, so the order is server variable, form field, then built-in word. A server
// variable is found whatever the case of the tag, and the NOT_AVAILABLE marker counts as absent.
// RANDOM_HIDDEN_INPUT is the exception: a server variable replaces it but a form field does not.
// For a tag with arguments the whole text is the field name, so "X(1,2)" finds v and not the w of
// X.
TEST_F(FilterTest, ValueTagsResolveThroughHandlerServerVariableFormFieldAndBuiltIns) {
  struct Case {
    const char *Template;
    const char *Query;
    std::vector<std::string> Server;
    const char *Expected;
  } Cases[] = {
      {"%nome%", "nome=Ana", {"NOME=Servidor"}, "Servidor"},
      {"%estado%", "estado=ok", {"ESTADO=#1NOT_AVAILABLE#1"}, "ok"},
      {"%estado%", "estado=", {}, ""},
      {"%RANDOM_HIDDEN_INPUT%", "RANDOM_HIDDEN_INPUT=x", {}, Hidden65.c_str()},
      {"%RANDOM_HIDDEN_INPUT%", "", {"RANDOM_HIDDEN_INPUT=srv"}, "srv"},
      {"%TIME%", "TIME=agora", {}, "agora"},
      {"%DATE%", "", {"DATE=hoje"}, "hoje"},
      {"%X(1,2)%", "X(1,2)=v&X=w", {}, "v"},
      {"%campo%", "campo=%3Cb%3E%26", {}, "<b>&"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Run(C.Template, C.Query, C.Server), C.Expected) << C.Template << " ? " << C.Query;
}

// Handled is already true when the handler is called, so a handler that does nothing about it has
// claimed the tag. Setting it to false sends the tag on to the usual lookup.
TEST_F(FilterTest, HandlerThatKeepsHandledWritesTheWholeValue) {
  std::vector<std::string> Names;
  bool Handle = true;
  Filter.OnHttpEntry = [&](std::string Name, bool &Handled) {
    EXPECT_TRUE(Handled);
    Names.push_back(Name);
    if (Handle)
      WriteOutput("[" + Name + "]");
    else
      Handled = false;
  };
  EXPECT_EQ(Run("%HTTP_USER_AGENT% %X(1,2)%#nome#"), "[HTTP_USER_AGENT] [X][nome]");
  EXPECT_EQ(Names, (std::vector<std::string>{"HTTP_USER_AGENT", "X", "nome"}));
  Handle = false;
  Names.clear();
  // The handler sees "X" without its arguments, yet the lookup that follows still uses the full
  // "X(1,2)" and finds v.
  EXPECT_EQ(Run("%X(1,2)%/%nome%/%TIME%", "X(1,2)=v&nome=Ana"), "v/Ana/00:01:05");
  EXPECT_EQ(Names, (std::vector<std::string>{"X", "nome", "TIME"}));
}

// Text that only looks like the start of a tag must not split a run, so the line with "50%" and
// "#1" is one write. A tag between two pieces of text makes three writes, two adjacent tags make
// two with no empty write between them, and text in a false block makes none.
TEST_F(FilterTest, LiteralTextIsWrittenInRunsBetweenTags) {
  struct Case {
    const char *Template;
    int Writes;
  } Cases[] = {
      {"", 0},
      {"a line\r\nand 50% of another #1\r\n", 1},
      {"a %nome% b", 3},
      {"%nome%%nome%", 2},
      {"%IF False%hidden%ENDIF%shown", 1},
  };
  for (const Case &C : Cases) {
    // All cases share one engine, so the count starts again for each.
    Counting->Writes = 0;
    Run(C.Template);
    EXPECT_EQ(Counting->Writes, C.Writes) << C.Template;
  }
}

TEST_F(MemoFilter, ExecuteWritesEveryLineWithCrLfAndOwnsItsText) {
  THttpMemoFilter Memo(nullptr);
  EXPECT_EQ(BodyOf([&] { Memo.Execute(); }), "");
  EXPECT_EQ(Memo.MaxTagLength, 64);

  TStringList Source{"<p>%nome%</p>", "", "fim"};
  Memo.SetText(Source);
  // Clearing the source shows that SetText took a copy: the filter still has its three lines.
  Source.Clear();
  EXPECT_EQ(Memo.Text().Count(), 3);
  // Each line gets a CR LF, the empty one and the last one included.
  EXPECT_EQ(BodyOf([&] { Memo.Execute(); }, "nome=Ana"), "<p>Ana</p>\r\n\r\nfim\r\n");
  // A tag never spans lines, even though the lines are joined before the run.
  Memo.Text().SetText("%no\nme%");
  EXPECT_EQ(BodyOf([&] { Memo.Execute(); }), "%no\r\nme%\r\n");
}

/// The gateway's four templates after its own placeholders are replaced.
std::vector<std::vector<std::string>> GatewayPages() {
  const std::string Xml = "<?xml version=\"1.0\"?>";
  const std::string Doctype = "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"";
  const std::string SysId = "\"http://www.wapforum.org/DTD/wml_1.1.xml\">";
  const std::string Card = "<card id=\"Ostrel\" title=\"Ostrel WAP\">";
  const std::string Back = "<p><a href=\"/cgi-bin/Tarvo?parametros=ana;s3nha;1;1;0\">Retornar</a></p>";
  return {
      {Xml, Doctype, SysId, "<wml>", Card},
      {Xml, Doctype, SysId, "<wml>", Card, "<p align=\"center\">Mensagem<br/></p>",
       "<p><br/><b>N\xE3o foi poss\xEDvel estabelecer conex\xE3o com o servidor para este usu\xE1rio</b></p>",
       "<p><br/><a href=\"/cgi-bin/Tarvo?parametros=;;1;1;0\">Retornar</a></p>", "</card>", "</wml>"},
      {Xml, Doctype, SysId, "", "<wml>", "", Card, "", "<p align=\"center\"><b>Tarvo</b></p>", "",
       "<p>Usuario<br/><input name=\"usuario\"/></p>", "<p>Senha<br/><input type=\"password\" name=\"Senha\"/></p>",
       "<p><a href=\"/cgi-bin/Tarvo?parametros=$(usuario);$(Senha)\">Conectar</a></p>", Back, "", "</card>", "",
       "</wml>"},
      {Xml,
       Doctype,
       SysId,
       "",
       "<wml>",
       "",
       Card,
       "     <onevent type=\"onenterforward\">",
       "          <refresh>",
       "               <setvar name=\"Destina\" value=\"ana@example.org\"/>",
       "               <setvar name=\"Assunto\" value=\"Re: 100% certo\"/>",
       "               <setvar name=\"Texto\" value=\"\"/>",
       "          </refresh>",
       "     </onevent>",
       "",
       "<p align=\"center\"><b>Tarvo</b></p>",
       "",
       "<p>Destinatario<br/><input name=\"Destina\"/></p>",
       "<p>Assunto<br/><input name=\"Assunto\"/></p>",
       "<p>Texto<br/><input name=\"Texto\"/></p>",
       "<p><br/><a href=\"/cgi-bin/Tarvo?parametros=ana;s3nha;5;1;0;$(Destina);$(Assunto);$(Texto)\">Enviar</a></p>",
       Back,
       "",
       "</card>",
       "",
       "</wml>"},
  };
}

// The pages contain text close to tags, such as "$(Destina)" and "100% certo", and the query even
// has a field called Destina. None of it is between matching delimiters, so nothing may be
// replaced.
TEST_F(MemoFilter, GatewayPagesPassThroughByteForByte) {
  for (const auto &Lines : GatewayPages()) {
    THttpMemoFilter Memo(nullptr);
    std::string Expected;
    for (const std::string &Line : Lines) {
      Memo.Text().Add(Line);
      Expected += Line + "\r\n";
    }
    // Every page has at least five lines, so index 4 exists for the failure message.
    EXPECT_EQ(BodyOf([&] { Memo.Execute(); }, "nome=Ana&Destina=x"), Expected) << Lines[4];
  }
}

// The inner run takes its own ELSE branch in the middle of the outer run's true block. If they
// shared block state, the outer text after INNER would be lost or its ELSE part written.
TEST_F(FilterRuns, NestedRunsKeepTheirOwnStateAndSlots) {
  THttpMemoFilter Outer(nullptr), Inner(nullptr);
  Inner.Text().Add("%IF False%x%ELSE%y%ENDIF%");
  Outer.Text().Add("%IF True%a%INNER%b%ELSE%c%ENDIF%d");
  std::vector<std::int32_t> Levels;
  Outer.OnHttpEntry = [&](std::string, bool &) {
    Levels.push_back(CurrentFilterLevel());
    Inner.Execute();
  };
  const std::int32_t Before = CurrentFilterLevel();
  // The inner run adds "y" with its own CR LF between a and b, which is why the outer line is
  // broken in the middle.
  EXPECT_EQ(BodyOf([&] { Outer.Execute(); }), "ay\r\nbd\r\n");
  // A nested run works one level above its caller, and levels wrap round at FilterSlotCount.
  EXPECT_EQ(Levels, (std::vector<std::int32_t>{(Before + 1) % FilterSlotCount}));
  EXPECT_EQ(CurrentFilterLevel(), Before);

  // Eight runs deep, each inside an enabled block of the run around it.
  THttpMemoFilter Chain(nullptr);
  Chain.Text().Add("%IF True%<%NEXT%>%ELSE%no%ENDIF%");
  int Depth = 0;
  Chain.OnHttpEntry = [&](std::string, bool &) {
    // The first run comes from BodyOf and the handler starts the others, so stopping when Depth
    // reaches FilterSlotCount gives exactly that many nested runs. One more would wrap round to a
    // level still in use.
    if (++Depth < FilterSlotCount)
      Chain.Execute();
  };
  // Every run writes its "<" before going deeper and its ">" and line end on the way back, so all
  // the opening marks come first.
  std::string Expected(FilterSlotCount, '<');
  for (int I = 0; I < FilterSlotCount; ++I)
    Expected += ">\r\n";
  EXPECT_EQ(BodyOf([&] { Chain.Execute(); }), Expected);
  EXPECT_EQ(CurrentFilterLevel(), Before);
}

TEST_F(FilterRuns, ExceptionsPropagateAndLeaveNoStateBehind) {
  THttpMemoFilter Failing(nullptr), Outer(nullptr);
  Failing.Text().Add("before %IF BOOM%never%ENDIF%");
  // BOOM is a bare word in a condition, so it goes to this handler, which throws halfway through
  // the run.
  Failing.OnHttpLogicalEntry = [](std::string, bool &) { throw std::runtime_error("boom"); };
  Outer.Text().Add("%IF True%[%FAIL%]%ENDIF%");
  // The exception is caught inside the outer run's handler. The outer run then continues in its
  // true block and writes the closing bracket after the "before " that had already gone out.
  Outer.OnHttpEntry = [&](std::string, bool &) { EXPECT_THROW(Failing.Execute(), std::runtime_error); };
  const std::int32_t Before = CurrentFilterLevel();
  EXPECT_EQ(BodyOf([&] { Outer.Execute(); }), "[before ]\r\n");
  EXPECT_EQ(CurrentFilterLevel(), Before);

  // A run that ended inside a false block leaves nothing for the next one.
  THttpMemoFilter Open(nullptr);
  // The IF has no ENDIF, so the run ends with output switched off and even the final CR LF is
  // missing. The next run must start with output on.
  Open.Text().Add("a%IF False%b");
  EXPECT_EQ(BodyOf([&] { Open.Execute(); }), "a");
  Open.Text().SetText("c");
  EXPECT_EQ(BodyOf([&] { Open.Execute(); }), "c\r\n");
}

// All threads share one handler, so each needs its own place for the body. The handler and the
// comparison run on the same thread, and no lock is needed.
thread_local std::string ThreadBody;

/// Writes header lines to the request's own output only, so that requests
/// on several threads share nothing of the adapter.
class TQuietEngine : public test::TTestEngine {
public:
  using TTestEngine::TTestEngine;
  // A name without a value, such as a status line, is written without the colon.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override {
    Request().ClientOutput->WriteString(Name + (Value.empty() ? "" : ": " + Value) + "\r\n");
  }
  void EndHeaders() override { Request().ClientOutput->WriteString("\r\n"); }
  // Answers empty for every name, so the adapter adds no values from outside the request.
  std::string GetNativeVariable(const std::string &) override { return {}; }
};

// One filter and one adapter serve all threads at once, so everything that changes during a run
// must belong to that run or its thread. Each thread expects its own number in the text, and a
// mix-up shows as a wrong body.
TEST_F(FilterRuns, SameFilterRunsOnManyThreadsAtOnce) {
  THttpMemoFilter Memo(nullptr);
  // With n from 0 to 7, threads 5 to 7 get "big", 2 to 4 "mid", and 0 and 1 "small".
  Memo.Text().Add("<p>%IF FORMVAR(n) > 4%big%ELSEIF FORMVAR(n) > 1%mid%ELSE%small%ENDIF% %n%</p>");
  // No thread has the number 99, so the right side of the OR decides. It compares a server
  // variable with a form field of the same request, and they differ if two requests mix.
  Memo.Text().Add("%IF (FORMVAR(n) = 99) OR (SERVERVAR(HTTP_X_THREAD) = FORMVAR(n))%same%ENDIF%");
  Memo.OnHttpLogicalEntry = [](std::string, bool &) { ADD_FAILURE() << "no bare words here"; };
  Engine.reset();
  TQuietEngine Quiet(nullptr);
  Quiet.SetOnExecRequest([&](TObject *) {
    Memo.Execute();
    ThreadBody = Request().OutputBuffer->Data();
  });
  constexpr int Threads = 8, Rounds = 300;
  std::atomic<int> Right{0};
  std::vector<std::thread> Pool;
  // T is captured by value because the loop goes on changing it while the threads run.
  for (int T = 0; T < Threads; ++T)
    Pool.emplace_back([&, T] {
      const std::string N = std::to_string(T);
      const std::string Size = T > 4 ? "big" : (T > 1 ? "mid" : "small");
      const std::string Expected = "<p>" + Size + " " + N + "</p>\r\nsame\r\n";
      for (int R = 0; R < Rounds; ++R) {
        // The list is handed over to the engine with the request, so each round builds a new one.
        auto Vars = std::make_unique<TStringList>();
        for (const std::string &V : test::PhoneVariables("n=" + N, {"HTTP_X_THREAD=" + N}))
          Vars->Add(V);
        Quiet.ExecuteRequest(std::make_unique<TMemoryStream>(), std::make_unique<TMemoryStream>(), std::move(Vars));
        if (ThreadBody == Expected)
          ++Right;
      }
    });
  // All threads must be joined before the count is read and before Memo and Quiet, which they use
  // by reference, go out of scope.
  for (auto &T : Pool)
    T.join();
  EXPECT_EQ(Right.load(), Threads * Rounds);
}

} // namespace
} // namespace tarvo
