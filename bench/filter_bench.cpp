// Filter throughput: one request that filters a 1 MB WML template with a few
// tags per line, against one request that copies the same bytes into the
// response. Prints both and the ratio.
#include "filter/HUtils.h"

#include "engine/HttpEng.h"
#include "tests/support/BareEngine.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace tarvo;

using test::ServeGet;
using test::TBareEngine;

constexpr std::size_t TemplateBytes = 1 << 20;
const char *const Query = "usuario=ana&lidas=5&total=120";

/// Lines of a message list card: value tags from form fields and server
/// variables, a conditional block now and then, card anchors and percent
/// signs that are no tags.
std::string MakeTemplate() {
  const std::string Lines[] = {
      "<p><a href=\"%SCRIPT_NAME%?parametros=%usuario%;x;2;7;1\">Reuniao de quinta</a><br/></p>\r\n",
      "<p>De: %usuario%@example.org, %lidas% de %total% lidas (50% off)</p>\r\n",
      "%IF FORMVAR(lidas) > 3%<p><b>Novas mensagens</b></p>%ELSE%<p>Nada novo</p>%ENDIF%\r\n",
      "<p><a href=\"#lista\">Voltar</a> <a href=\"#topo\">Topo</a> $(Destina)</p>\r\n",
      "<p>Navegador: %HTTP_USER_AGENT%</p>\r\n",
      "<do type=\"accept\" label=\"Ler\"><go href=\"%SCRIPT_NAME%?parametros=%usuario%;x;1;2;0\"/></do>\r\n",
  };
  std::string T;
  T.reserve(TemplateBytes + 256);
  for (std::size_t I = 0; T.size() < TemplateBytes; ++I)
    T += Lines[I % std::size(Lines)];
  return T;
}

const std::string &Template() {
  static const std::string T = MakeTemplate();
  return T;
}

void Serve(benchmark::State &State, const std::function<void()> &Body) {
  TBareEngine Engine(nullptr);
  std::size_t Written = 0;
  for (auto _ : State) {
    const std::string Out = ServeGet(Engine, Body, Query);
    Written = Out.size();
    benchmark::DoNotOptimize(Written);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * Template().size()));
  State.counters["out_bytes"] = static_cast<double>(Written);
}

void BM_FilterTemplate(benchmark::State &State) {
  THttpTextFilterComponent Filter(nullptr);
  Serve(State, [&] { Filter.FilterText(Template()); });
}
BENCHMARK(BM_FilterTemplate)->Unit(benchmark::kMillisecond);

void BM_CopyTemplate(benchmark::State &State) {
  Serve(State, [] { WriteOutput(Template()); });
}
BENCHMARK(BM_CopyTemplate)->Unit(benchmark::kMillisecond);

/// Keeps each benchmark's time per iteration (in milliseconds) for the
/// closing ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> Times;
  void ReportRuns(const std::vector<Run> &Runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const Run &R : Runs)
      if (R.run_type == Run::RT_Iteration)
        Times.try_emplace(R.run_name.function_name, R.GetAdjustedRealTime());
      else if (R.aggregate_name == "median")
        Times[R.run_name.function_name] = R.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(Runs);
  }
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  TRatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  const auto Filter = Reporter.Times.find("BM_FilterTemplate"), Copy = Reporter.Times.find("BM_CopyTemplate");
  if (Filter != Reporter.Times.end() && Copy != Reporter.Times.end() && Copy->second > 0) {
    const double MB = static_cast<double>(Template().size()) / (1024.0 * 1024.0);
    std::printf("filter: %.1f MB/s  copy: %.1f MB/s  filter takes %.1fx the time of a plain copy\n",
                MB / (Filter->second / 1e3), MB / (Copy->second / 1e3), Filter->second / Copy->second);
  }
  benchmark::Shutdown();
  return 0;
}
