#include "app/UTarvo.h"

namespace tarvo {

namespace {

/// What a browser that does not take WML is told (ISO-8859-1).
constexpr char WapOnly[] = "Fun\xE7\xE3o dispon\xEDvel apenas para browser WAP";

/// The one card of this version. It has no XML declaration: the engine
/// puts the WML prolog in front of it.
constexpr char NotYetCard[] = "<wml>\r\n"
                              "<card id=\"Tarvo\" title=\"Tarvo\">\r\n"
                              "<p>Tarvo WAP mail gateway.</p>\r\n"
                              "<p>The mailbox pages are not installed on this server yet.</p>\r\n"
                              "</card>\r\n"
                              "</wml>\r\n";

} // namespace

TDM::TDM(TComponent *AOwner) : TDataModule(AOwner), GeralHTTP(new TGeneralHttpEngine(this)) {
  GeralHTTP->SetName("GeralHTTP");
  GeralHTTP->SetOnExecRequest([this](TObject *Sender) { GeralHTTPExecRequest(Sender); });
  OnCreate = [this](TObject *Sender) { DMCreate(Sender); };
}

void TDM::DMCreate(TObject *) {
  // Configuration and templates come with the mailbox pages.
}

void TDM::GeralHTTPExecRequest(TObject *) {
  if (!GeralHTTP->IsWapBrowser()) {
    WriteOutputLine(WapOnly);
    return;
  }
  WriteOutput(NotYetCard);
}

} // namespace tarvo
