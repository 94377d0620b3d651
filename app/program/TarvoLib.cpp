// The library form of Tarvo, libTarvo.so: a web server loads it and calls
// its ISAPI or WSAPI entry points on its own threads. The data module is
// built on the first entry, as the program builds it on start-up.
//
// The data module serves one request at a time; in the library the engine
// serialises the handlers with its request lock, which it takes in
// ServerMode, so the module's engine is switched to ServerMode here.
#include "app/UTarvo.h"
#include "hosting/LibMain.h"
#include "platform/Application.h"

namespace {

tarvo::TDM *GModule = nullptr;

void StartGateway() {
  using namespace tarvo;
  Application().Initialize();
  Application().SetTitle("Tarvo - Ostrel Software");
  std::unique_ptr<TDM> Module = CreateDataModule<TDM>(nullptr);
  Module->GeralHTTP->SetCGIMode(ServerMode);
  Module->GeralHTTP->CopySettingsToInServerAdapters();
  GModule = Module.release();
}

void StopGateway() {
  delete GModule;
  GModule = nullptr;
}

__attribute__((constructor)) void LoadGateway() {
  tarvo::RegisterLibrary(StartGateway, StopGateway);
}
__attribute__((destructor)) void UnloadGateway() {
  tarvo::FinishLibrary();
}

} // namespace
