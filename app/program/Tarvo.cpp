// The program Tarvo: a web server starts it once per request. Built twice,
// as the normal program (Tarvo) and as the console form (Tarvo-console),
// which differ only in the form this main declares.
#include "app/UTarvo.h"
#include "hosting/CGIMain.h"
#include "platform/SysUtils.h"

#ifndef TARVO_CONSOLE
#define TARVO_CONSOLE 0
#endif

int main(int argc, char **argv) {
  using namespace tarvo;
  SetProgramForm(TARVO_CONSOLE ? TProgramForm::Console : TProgramForm::Windowed);
  SetCommandLine(argc, argv);
  return RunProgram("Tarvo - Ostrel Software", [] { return CreateDataModule<TDM>(nullptr); });
}
