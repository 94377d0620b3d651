// One whole request from fuzzed bytes: settings, query string, authorization
// header, content length and body. The engine must answer every one with a
// header block whose lines carry no line break of their own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "engine/HttpEng.h"

namespace {

using namespace tarvo;

class TFuzzEngine : public THttpEngine {
public:
  using THttpEngine::THttpEngine;
  void SendHeaderLine(const std::string &Name, const std::string &Value) override {
    if (Name.find_first_of("\r\n") != std::string::npos || Value.find_first_of("\r\n") != std::string::npos)
      std::abort();
    if (TStream *Out = Request().ClientOutput)
      Out->WriteString((Value.empty() ? Name : Name + ": " + Value) + "\r\n");
  }
  void EndHeaders() override {
    if (TStream *Out = Request().ClientOutput)
      Out->WriteString("\r\n");
  }
};

std::string_view Take(std::string_view &Rest) {
  const auto P = Rest.find('\n');
  std::string_view Part = Rest.substr(0, P);
  Rest = P == std::string_view::npos ? std::string_view() : Rest.substr(P + 1);
  return Part;
}

/// A scratch log folder for one input, removed with its log afterwards (so
/// that no way of ending the run leaves it behind).
class TScratchLog {
public:
  TScratchLog() {
    if (!::mkdtemp(FDir))
      std::abort();
    ::setenv("CGI_LOG_DIR", FDir, 1);
  }
  const char *Dir() const { return FDir; }
  ~TScratchLog() {
    ::unlink((std::string(FDir) + "/" + ChangeFileExt(ProgramFileName(), ".Log")).c_str());
    ::rmdir(FDir);
  }

private:
  char FDir[23] = "/tmp/tarvo-fuzz-XXXXXX";
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  if (Size == 0)
    return 0;
  const TScratchLog Log;
  const std::uint8_t Flags = Data[0];
  std::string_view Rest(reinterpret_cast<const char *>(Data) + 1, Size - 1);
  const std::string Query(Take(Rest));
  const std::string Auth(Take(Rest));
  const std::string Length(Take(Rest));

  TFuzzEngine Engine(nullptr);
  Engine.AllowedMethods().SetGet(!(Flags & 1));
  Engine.AllowedMethods().SetPut(Flags & 2);
  Engine.SetDebugMode(static_cast<TDebugMode>((Flags >> 2) % 3));
  Engine.SetNoCache(Flags & 16);
  Engine.SetAutoReadLimit((Flags & 32) ? 64 : 0);
  Engine.SetTempDir(Log.Dir()); // uploads are stored, and deleted, beside the log
  Engine.SetOnExecRequest([Flags, &Query](TObject *) {
    std::unique_ptr<TStringList> Names = CurrentEngine()->GetFormVariableNames();
    for (const std::string &N : Names->Lines())
      WriteOutputLine(FormVariable(N, "-"));
    WriteOutput(ServerVariable("AUTH_USER") + ServerVariable("auth password"));
    if (Flags & 64)
      RedirectTo(Query);
    if (Flags & 128)
      throw std::runtime_error(Query);
  });

  auto Vars = std::make_unique<TStringList>();
  Vars->Add("REQUEST_METHOD=" + std::string((Flags & 1) ? "GET" : "POST"));
  Vars->Add("QUERY_STRING=" + Query);
  Vars->Add("HTTP_AUTHORIZATION=" + Auth);
  Vars->Add("CONTENT_LENGTH=" + Length);
  Vars->Add("HTTP_ACCEPT=text/vnd.wap.wml");
  if (Flags & 2)
    Vars->Add("CONTENT_TYPE=multipart/form-data");
  auto Out = std::make_unique<TMemoryStream>();
  Engine.ExecuteRequest(std::make_unique<TMemoryStream>(std::string(Rest)), std::move(Out), std::move(Vars));
  return 0;
}
