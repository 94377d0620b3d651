// The request cycle in process: what the engine itself costs per request,
// next to a plain copy of the same bytes into a memory stream, so that the
// ratio says how much the engine adds to writing the answer at all.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "engine/HttpEng.h"

namespace {

using namespace tarvo;

class TBenchEngine : public THttpEngine {
public:
  using THttpEngine::THttpEngine;
  void SendHeaderLine(const std::string &Name, const std::string &Value) override {
    Request().ClientOutput->WriteString((Value.empty() ? Name : Name + ": " + Value) + "\r\n");
  }
  void EndHeaders() override { Request().ClientOutput->WriteString("\r\n"); }
};

/// A message-list sized WML page without its declaration.
std::string Page() {
  std::string P = "<wml><card id=\"l\" title=\"Mensagens\"><p>";
  for (int I = 0; I < 40; ++I)
    P += "<a href=\"Tarvo?parametros=user%3Asecret%3A2%3A" + std::to_string(I) + "%3A0\">Message " + std::to_string(I) +
         "</a><br/>\r\n";
  return P + "</p></card></wml>\r\n";
}

std::unique_ptr<TStringList> Variables(const std::string &Method) {
  auto V = std::make_unique<TStringList>();
  for (const char *L : {"SERVER_SOFTWARE=Apache/2.4.72 (Debian)", "GATEWAY_INTERFACE=CGI/1.1",
                        "HTTP_ACCEPT=text/vnd.wap.wml, image/vnd.wap.wbmp", "REMOTE_ADDR=127.0.0.1",
                        "SCRIPT_NAME=/cgi-bin/Tarvo", "HTTP_USER_AGENT=Nokia7110/1.0"})
    V->Add(L);
  V->Add("REQUEST_METHOD=" + Method);
  V->Add("QUERY_STRING=parametros=user%3Asecret%3A2%3A0%3A0&op=lista&x=1&y=2");
  return V;
}

void BM_RequestCycle(benchmark::State &State, const std::string &Method, const std::string &Body) {
  TBenchEngine Engine(nullptr);
  const std::string Html = Page();
  Engine.SetOnExecRequest([&](TObject *) {
    benchmark::DoNotOptimize(FormVariable("parametros"));
    benchmark::DoNotOptimize(ServerVariable("remote-addr"));
    WriteOutput(Html);
  });
  std::int64_t Bytes = 0;
  for (auto _ : State) {
    auto Out = std::make_unique<TMemoryStream>();
    TMemoryStream *Seen = Out.get();
    Engine.SetOnBeforeSend([&](TObject *, TStringList &, TMemoryStream &) { Bytes += Seen->Size(); });
    Engine.ExecuteRequest(std::make_unique<TMemoryStream>(Body), std::move(Out), Variables(Method));
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Html.size()));
  benchmark::DoNotOptimize(Bytes);
}

void BM_Get(benchmark::State &State) {
  BM_RequestCycle(State, "GET", "");
}
void BM_Post(benchmark::State &State) {
  BM_RequestCycle(State, "POST",
                  "usuario=joao&senha=secret&para=ana%40example.test&assunto=Oi&texto=" + std::string(1500, 'x'));
}

/// The floor: the same page and header bytes copied into a memory stream.
void BM_PlainCopy(benchmark::State &State) {
  const std::string Html = Page();
  const std::string Header = "HTTP/1.1 200 OK\r\ncontent-type: text/vnd.wap.wml\r\ncontent-length: " +
                             std::to_string(Html.size() + WmlProlog.size()) + "\r\nConnection: Keep-Alive\r\n\r\n";
  for (auto _ : State) {
    TMemoryStream Out;
    Out.WriteString(Header);
    Out.WriteString(WmlProlog);
    Out.WriteString(Html);
    benchmark::DoNotOptimize(Out.Data().data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations()) * static_cast<std::int64_t>(Html.size()));
}

/// A body of Fields distinct fields in falling order and one field given
/// Fields times, parsed into a sorted field list: the time per field
/// should stay flat as the body grows.
void BM_ParseManyFields(benchmark::State &State) {
  const int Fields = static_cast<int>(State.range(0));
  std::string Body;
  for (int I = Fields; I > 0; --I)
    Body += "f" + std::to_string(I) + "=v&r=" + std::to_string(I) + "&";
  for (auto _ : State) {
    TStringList List;
    List.SetSorted(true);
    ParseUrlEncoded(List, Body);
    benchmark::DoNotOptimize(List.Count());
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations()) * 2 * Fields);
}

BENCHMARK(BM_ParseManyFields)->RangeMultiplier(8)->Range(1 << 9, 1 << 15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Get);
BENCHMARK(BM_Post);
BENCHMARK(BM_PlainCopy);

} // namespace

int main(int argc, char **argv) {
  // The engine logs nothing on these paths; keep any line out of the tree.
  ::setenv("CGI_LOG_DIR", "/tmp", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
