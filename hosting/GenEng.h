// The engine component an application puts on its data module. It picks
// the adapter that really serves the process's request, passes its
// settings on to it, and starts the request right after the data module's
// own creation handler.
#pragma once

#include <memory>

#include "hosting/CGISEng.h"
#include "hosting/IsapiEng.h"
#include "hosting/NsapiEng.h"
#include "hosting/WsapiEng.h"

namespace tarvo {

class TGeneralHttpEngine : public THttpEngine {
public:
  /// Creates the adapter (outside design time), which becomes the current
  /// engine: a TCGIStdEngine, or in the library form one TIsapiEngine, one
  /// TNSAPIEngine and one TWsapiEngine. Where the process is a Windows CGI,
  /// that adapter, which this build lacks (ENotBuilt).
  explicit TGeneralHttpEngine(TComponent *AOwner);
  ~TGeneralHttpEngine() override;

  /// Kept here and on the adapter alike.
  bool CGIAutoTerminate() const override { return FCGIAutoTerminate; }
  void SetCGIAutoTerminate(bool Value);

  /// The adapter this component created (null at design time and in the
  /// library form).
  THttpCGIEngine *Adapter() const { return FAdapter.get(); }
  /// The in-server adapters of the library form (null otherwise).
  TIsapiEngine *IsapiAdapter() const { return FIsapi.get(); }
  TNSAPIEngine *NsapiAdapter() const { return FNsapi.get(); }
  TWsapiEngine *WsapiAdapter() const { return FWsapi.get(); }

  /// Stored here and, in the library form, set on the ISAPI adapter.
  const THttpExtensionVersionEvent &OnIsapiExtensionVersion() const { return FOnIsapiExtensionVersion; }
  const THttpFilterProcEvent &OnIsapiFilterProc() const { return FOnIsapiFilterProc; }
  const THttpFilterVersionEvent &OnIsapiFilterVersion() const { return FOnIsapiFilterVersion; }
  void SetOnIsapiExtensionVersion(THttpExtensionVersionEvent Value);
  void SetOnIsapiFilterProc(THttpFilterProcEvent Value);
  void SetOnIsapiFilterVersion(THttpFilterVersionEvent Value);

  /// Hooks the owning data module's OnCreate so that the request starts
  /// when the module is created, after its own handler; without such an
  /// owner the request starts at once. In the library form it only copies
  /// the settings onto the in-server adapters: the server brings requests.
  void Loaded() override;
  /// Copies the request handlers and settings onto Target, in a fixed
  /// order; CGIAutoTerminate only onto a CGI adapter.
  void CopySettings(THttpEngine &Target) const;
  /// Copies the settings onto the adapter and serves the process's request.
  void RunAdapter();
  /// The library form: CopySettings onto the ISAPI, NSAPI and WSAPI
  /// adapters, in that order.
  void CopySettingsToInServerAdapters() const;

  /// Once the server has loaded the ISAPI adapter (IsapiLoaded), that
  /// adapter's lookup; otherwise the engine's.
  std::string GetServerVariable(const std::string &Name) override;
  /// Ending a request from the data module reaches the adapter.
  void EndRequest() override;

  /// The adapter writes the response; this component never serves one.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  void EndHeaders() override;

private:
  void OwnerCreated(TObject *Sender);

  std::unique_ptr<THttpCGIEngine> FAdapter;
  std::unique_ptr<TIsapiEngine> FIsapi;
  std::unique_ptr<TNSAPIEngine> FNsapi;
  std::unique_ptr<TWsapiEngine> FWsapi;
  THttpExtensionVersionEvent FOnIsapiExtensionVersion;
  THttpFilterProcEvent FOnIsapiFilterProc;
  THttpFilterVersionEvent FOnIsapiFilterVersion;
  bool FCGIAutoTerminate = true;
  TNotifyEvent FSavedOnCreate;
};

} // namespace tarvo
