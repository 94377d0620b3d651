/*
 * Creates a CGI adapter, hands it this component's settings and has it serve the process's
 * request; the component itself writes no response. The constructor makes the adapter or throws.
 * Loaded then either runs it at once or hooks the data module's creation event, which reaches the
 * same RunAdapter through OwnerCreated. RunAdapter copies the settings just before serving, while
 * CGIAutoTerminate is also passed on whenever it is set.
 */
#include "hosting/GenEng.h"

#include <stdexcept>

#include "platform/SysUtils.h"

namespace tarvo {

namespace {

/// The moments at which the component waits for its owner's creation
/// event instead of serving at once.
bool WaitsForOwner(const THttpEngine &E) {
  // False only outside NormalMode, in a process that is no server and finds none running; Loaded
  // then starts the request without waiting for the module.
  return E.CGIMode() == NormalMode || IsServerProcess() || ServerIsRunning();
}

} // namespace

TGeneralHttpEngine::TGeneralHttpEngine(TComponent *AOwner) : THttpEngine(AOwner) {
  // Leaves FAdapter null at design time, which is why SetCGIAutoTerminate and RunAdapter test it.
  if (Designing())
    return;
  if (IsLibrary())
    throw ENotBuilt("The in-server adapters");
  if (IsServerProcess())
    throw ENotBuilt("The resident server (a process with neither SERVER_SOFTWARE nor arguments, or started "
                    "with $$START_SERVER)");
  if (IsWindowsCgi())
    throw ENotBuilt("The Windows CGI adapter");
  FAdapter = std::make_unique<TCGIStdEngine>(nullptr);
  // Must follow the adapter's creation, or the value would stay in this component alone.
  SetCGIAutoTerminate(true);
}

TGeneralHttpEngine::~TGeneralHttpEngine() = default;

void TGeneralHttpEngine::SetCGIAutoTerminate(bool Value) {
  FCGIAutoTerminate = Value;
  if (FAdapter)
    FAdapter->SetCGIAutoTerminate(Value);
}

void TGeneralHttpEngine::Loaded() {
  THttpEngine::Loaded();
  if (Designing())
    return;
  auto *Module = dynamic_cast<TDataModule *>(Owner());
  if (WaitsForOwner(*this) && !FSavedOnCreate && Module) {
    FSavedOnCreate = Module->OnCreate;
    // The handler captures this component by raw pointer, so the component must still exist when
    // the module's creation event fires.
    Module->OnCreate = [this](TObject *Sender) { OwnerCreated(Sender); };
    return;
  }
  RunAdapter();
}

void TGeneralHttpEngine::OwnerCreated(TObject *Sender) {
  if (WaitsForOwner(*this) && FSavedOnCreate)
    FSavedOnCreate(Sender);
  // Runs after the saved handler, so settings which that handler changes are still copied to the
  // adapter.
  RunAdapter();
}

void TGeneralHttpEngine::CopySettings(THttpEngine &Target) const {
  Target.SetOnExecRequest(OnExecRequest());
  Target.SetOnFirstExecRequest(OnFirstExecRequest());
  Target.SetOnLastExecRequest(OnLastExecRequest());
  Target.SetOnRequestError(OnRequestError());
  Target.SetOnPrepareRequest(OnPrepareRequest());
  Target.SetOnUploadPrepareFile(OnUploadPrepareFile());
  Target.SetOnRemoveSessionObject(OnRemoveSessionObject());
  Target.SetDebugMode(DebugMode());
  Target.SetNoCache(NoCache());
  Target.SetAutoContentType(AutoContentType());
  Target.SetResponseCharset(ResponseCharset());
  Target.SetAutoHttpHeader(AutoHttpHeader());
  Target.SetAutoReadInput(AutoReadInput());
  Target.SetAutoReadLimit(AutoReadLimit());
  Target.SetTrimFormValues(TrimFormValues());
  Target.AllowedMethods().SetGet(AllowedMethods().Get());
  Target.AllowedMethods().SetPost(AllowedMethods().Post());
  Target.AllowedMethods().SetPut(AllowedMethods().Put());
  // A target that is no CGI engine skips this one setting and takes all the others.
  if (auto *Cgi = dynamic_cast<THttpCGIEngine *>(&Target))
    Cgi->SetCGIAutoTerminate(FCGIAutoTerminate);
  Target.SetCGIMode(CGIMode());
  Target.CGISession().SetSessionName(CGISession().SessionName());
  Target.CGISession().SetSessionType(CGISession().SessionType());
  Target.CGISession().SetEncryptionKey(CGISession().EncryptionKey());
  Target.CGISession().SetFileBased(CGISession().FileBased());
  Target.CGISession().SetVisibility(CGISession().Visibility());
  Target.SetTempDir(TempDir());
}

void TGeneralHttpEngine::RunAdapter() {
  if (!FAdapter)
    return;
  CopySettings(*FAdapter);
  FAdapter->RunCGIRequest(nullptr, nullptr, nullptr);
}

std::string TGeneralHttpEngine::GetServerVariable(const std::string &Name) {
  // In-server hosting would ask its adapter once the server has loaded it;
  // this build has none (the constructor refuses the library form).
  return THttpEngine::GetServerVariable(Name);
}

void TGeneralHttpEngine::EndRequest() {
  // Without the test against this, a component that is itself the current engine would call itself
  // endlessly; with no current engine the call does nothing.
  if (THttpEngine *Current = CurrentEngine(); Current && Current != this)
    Current->EndRequest();
}

void TGeneralHttpEngine::SendHeaderLine(const std::string &, const std::string &) {
  throw std::logic_error("TGeneralHttpEngine writes no response; its adapter does");
}

void TGeneralHttpEngine::EndHeaders() {
  throw std::logic_error("TGeneralHttpEngine writes no response; its adapter does");
}

} // namespace tarvo
