// The gateway's data module. This version carries the engine component and
// the front door's browser test; the mailbox pages are not built yet, and
// a WAP phone gets a card that says so.
#pragma once

#include "hosting/GenEng.h"
#include "platform/Classes.h"

namespace tarvo {

class TDM : public TDataModule {
public:
  explicit TDM(TComponent *AOwner);

  /// The engine component; owned by the module.
  TGeneralHttpEngine *GeralHTTP;

  /// Creation handler: runs before the request is served.
  void DMCreate(TObject *Sender);
  /// The request handler.
  void GeralHTTPExecRequest(TObject *Sender);
};

} // namespace tarvo
