// A library form of the engine for the in-server host tests: its data
// module answers by the request's "op" field, so that a test can make the
// engine read a body, show its variables, redirect, or set headers.
//   op=echo      the method, ":" and the body's field "a"
//   op=vars      the request's variable list, one line each
//   op=var       the server variable named by the field "name"
//   op=redirect  a redirect to the field "to"
//   op=headers   the status line "status", a cookie, "Connection: conn",
//                Content-Encoding, Last-Modified and Content-Length, then
//                "done"
// The ISAPI events: PROBE_DESC names the extension description ("raise"
// makes the handler fail); the filter asks for the header notification and
// answers it with "filter:" and the header X-Probe through WriteClient.
// PROBE_NO_ENGINE=1 at start-up builds a module without engine.
#include <cstdlib>
#include <stdexcept>

#include "hosting/GenEng.h"
#include "hosting/IsapiEng.h"
#include "hosting/LibMain.h"
#include "platform/Application.h"

namespace {

using namespace tarvo;

constexpr isapi::DWORD PreprocHeaders = isapi::SF_NOTIFY_PREPROC_HEADERS;

void Serve() {
  THttpEngine &E = *CurrentEngine();
  const std::string Op = FormVariable("op");
  if (Op == "echo") {
    WriteOutput(E.GetRequestMethod() + ":" + FormVariable("a"));
  } else if (Op == "vars") {
    WriteOutput(E.ServerVariableList()->Text());
  } else if (Op == "var") {
    WriteOutput(ServerVariable(FormVariable("name")));
  } else if (Op == "redirect") {
    RedirectTo(FormVariable("to"));
  } else if (Op == "headers") {
    E.AddHeader(FormVariable("status"), "");
    E.AddHeader("Set-Cookie", "id=1");
    E.AddHeader("Connection", FormVariable("conn"));
    E.AddHeader("Content-Encoding", "identity");
    E.AddHeader("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    E.AddHeader("Content-Length", "4");
    WriteOutput("done");
  } else {
    WriteOutput("unknown op");
  }
}

class TProbeModule : public TDataModule {
public:
  explicit TProbeModule(TComponent *AOwner) : TDataModule(AOwner) {
    const char *NoEngine = std::getenv("PROBE_NO_ENGINE");
    if (NoEngine && std::string(NoEngine) == "1")
      return;
    auto *Http = new TGeneralHttpEngine(this);
    Http->SetAutoContentType("text/plain");
    Http->SetOnExecRequest([](TObject *) { Serve(); });
    Http->SetOnIsapiExtensionVersion([](TObject *, isapi::DWORD &, std::string &Desc, bool &) {
      const char *Mode = std::getenv("PROBE_DESC");
      if (Mode && std::string(Mode) == "raise")
        throw std::runtime_error("the probe refuses to load");
      if (Mode)
        Desc = Mode;
    });
    Http->SetOnIsapiFilterVersion(
        [](TObject *, isapi::DWORD &, isapi::DWORD &, std::string &Desc, isapi::DWORD &Flags, bool &) {
          Desc = "Probe filter";
          Flags = PreprocHeaders;
        });
    Http->SetOnIsapiFilterProc(
        [](TObject *Sender, isapi::HTTP_FILTER_CONTEXT *&, isapi::DWORD Type, void *, isapi::DWORD &Result) {
          if (Type != PreprocHeaders)
            return;
          const std::string Text = "filter:" + static_cast<THttpEngine *>(Sender)->GetServerVariable("HTTP_X_PROBE");
          TIsapiStream Out;
          Out.Write(Text.data(), static_cast<std::int64_t>(Text.size()));
          Result = isapi::SF_STATUS_REQ_HANDLED_NOTIFICATION;
        });
  }
};

TProbeModule *GModule = nullptr;

void StartProbe() {
  Application().Initialize();
  GModule = CreateDataModule<TProbeModule>(nullptr).release();
}

void StopProbe() {
  delete GModule;
  GModule = nullptr;
}

__attribute__((constructor)) void LoadProbe() {
  RegisterLibrary(StartProbe, StopProbe);
}
__attribute__((destructor)) void UnloadProbe() {
  FinishLibrary();
}

} // namespace
