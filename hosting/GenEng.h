// The engine component an application puts on its data module. It picks
// the adapter that really serves the process's request, passes its
// settings on to it, and starts the request right after the data module's
// own creation handler.
#pragma once

#include <memory>

#include "hosting/CGISEng.h"

namespace tarvo {

class TGeneralHttpEngine : public THttpEngine {
public:
  /// Creates the adapter (outside design time), which becomes the current
  /// engine: a TCGIWinEngine where the process is a Windows CGI or the
  /// resident server, else a TCGIStdEngine. The library's adapters are not
  /// part of this build (ENotBuilt).
  explicit TGeneralHttpEngine(TComponent *AOwner);
  ~TGeneralHttpEngine() override;

  /// Kept here and on the adapter alike.
  bool CGIAutoTerminate() const override { return FCGIAutoTerminate; }
  void SetCGIAutoTerminate(bool Value);

  /// The adapter this component created (null at design time).
  THttpCGIEngine *Adapter() const { return FAdapter.get(); }

  /// Hooks the owning data module's OnCreate so that the request starts
  /// when the module is created, after its own handler; without such an
  /// owner the request starts at once.
  void Loaded() override;
  /// Copies the request handlers and settings onto Target, in a fixed
  /// order; CGIAutoTerminate only onto a CGI adapter.
  void CopySettings(THttpEngine &Target) const;
  /// Copies the settings onto the adapter and serves the process's request.
  void RunAdapter();

  std::string GetServerVariable(const std::string &Name) override;
  /// Ending a request from the data module reaches the adapter.
  void EndRequest() override;

  /// The adapter writes the response; this component never serves one.
  void SendHeaderLine(const std::string &Name, const std::string &Value) override;
  void EndHeaders() override;

private:
  void OwnerCreated(TObject *Sender);

  std::unique_ptr<THttpCGIEngine> FAdapter;
  bool FCGIAutoTerminate = true;
  TNotifyEvent FSavedOnCreate;
};

}  // namespace tarvo
