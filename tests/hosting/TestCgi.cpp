// A CGI program on the engine for the end-to-end tests and the benchmark.
// Its handler answers by the query field "page":
//   plain     a small HTML page (also when "page" is missing)
//   echo      the request method and every form field, one Name=value a line
//   wml       a WML deck without its XML declaration
//   error     raises an exception whose message needs HTML encoding
//   redirect  a temporary redirect to the field "to"
//   big       "size" bytes of digits (default 5000, at most 1 MiB)
//   slow      waits "ms" milliseconds (default 300), then says how many
//             requests this process served at once at most so far
//             ("overlap=N"), echoes the field "id" and names the process
//             that served it ("pid=N", followed by " server" when that was
//             the resident server)
// TARVO_TEST_CGIMODE=server or threads in the environment sets the engine's
// CGIMode to ServerMode or ServerThreadMode. The handler touches nothing
// but its own request and atomics, so the thread mode may run it.
// TARVO_TEST_INPUT_TIMEOUT_MS in its environment shortens the engine's input
// timeout, so that a test of a silent client need not wait 30 seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "hosting/CGIMain.h"
#include "hosting/GenEng.h"
#include "hosting/HCgiDbg.h"
#include "platform/SysUtils.h"

namespace tarvo {
namespace {

class TTestCgiModule : public TDataModule {
public:
  explicit TTestCgiModule(TComponent *AOwner) : TDataModule(AOwner), FHttp(new TGeneralHttpEngine(this)) {
    FHttp->SetOnExecRequest([this](TObject *) { Serve(); });
    if (const std::string Ms = GetEnvVar("TARVO_TEST_INPUT_TIMEOUT_MS"); !Ms.empty())
      FHttp->SetInputTimeout(std::chrono::milliseconds(std::stoi(Ms)));
    std::string Mode = GetEnvironmentVariable("TARVO_TEST_CGIMODE");
    if (Mode == "server")
      FHttp->SetCGIMode(ServerMode);
    else if (Mode == "threads")
      FHttp->SetCGIMode(ServerThreadMode);
  }

private:
  void Serve() {
    std::string Page = FormVariable("page", "plain");
    if (Page == "echo") {
      WriteOutputLine("REQUEST_METHOD=" + ServerVariable("REQUEST_METHOD"));
      for (const std::string &Line : FHttp->FormVariableList()->Lines())
        WriteOutputLine(Line);
    } else if (Page == "wml") {
      WriteOutput("<wml>\r\n<card id=\"t\" title=\"Test\">\r\n<p>A deck without its XML declaration.</p>\r\n"
                  "</card>\r\n</wml>\r\n");
    } else if (Page == "error") {
      throw std::runtime_error("Test failure <&> \xE9");
    } else if (Page == "redirect") {
      RedirectTo(FormVariable("to", ""), false);
    } else if (Page == "big") {
      std::size_t Size = std::min<std::size_t>(std::stoul(FormVariable("size", "5000")), 1 << 20);
      std::string Body;
      for (std::size_t I = 0; I < Size; ++I)
        Body += static_cast<char>('0' + I % 10);
      WriteOutput(Body);
    } else if (Page == "slow") {
      static std::atomic<int> Running{0}, MostAtOnce{0};
      int Now = ++Running;
      for (int Seen = MostAtOnce; Now > Seen && !MostAtOnce.compare_exchange_weak(Seen, Now);)
        ;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(FormVariable("ms", "300"))));
      --Running;
      WriteOutput("overlap=" + std::to_string(MostAtOnce.load()) + " id=" + FormVariable("id") +
                  " pid=" + std::to_string(::getpid()) + (ServerStarted() ? " server" : "") + "\r\n");
    } else {
      WriteOutput("<html><body>Tarvo test CGI</body></html>\r\n");
    }
  }

  TGeneralHttpEngine *FHttp; // owned by the module
};

} // namespace
} // namespace tarvo

int main(int argc, char **argv) {
  using namespace tarvo;
  SetProgramForm(TProgramForm::Windowed);
  SetCommandLine(argc, argv);
  return RunProgram("Tarvo test CGI", [] { return CreateDataModule<TTestCgiModule>(nullptr); });
}
