// The program Tarvo: a web server starts it once per request. Built twice,
// as the normal program (Tarvo) and as the console form (Tarvo-console),
// which differ only in the form this main declares.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/UTarvo.h"
#include "hosting/CGIMain.h"
#include "platform/SysUtils.h"

#ifndef TARVO_CONSOLE
#define TARVO_CONSOLE 0
#endif
#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {

constexpr char Usage[] = "Usage: %s [--help | --version]\n"
                         "\n"
                         "The WAP mail gateway. A web server starts it as a CGI program for each\n"
                         "request; it reads its settings from Tarvo.Cfg beside the program, else from\n"
                         "the file TARVO_CFG names, else from " TARVO_CONFIG_FILE ".\n"
                         "\n"
                         "Started by hand with no argument it becomes the resident server that later\n"
                         "CGI requests are relayed to, and runs until its marker file is deleted or\n"
                         "it gets SIGTERM. See Tarvo(1) and Tarvo.Cfg(5).\n"
                         "\n"
                         "  --help     print this and exit\n"
                         "  --version  print the version and exit\n";

/// Whether a web server started the process: then an argument is the
/// query of an index request ("?--help"), never an option of ours.
bool StartedByWebServer() {
  return std::getenv("GATEWAY_INTERFACE") != nullptr || std::getenv("SERVER_SOFTWARE") != nullptr;
}

/// Answers --help or --version, the only argument of a program started by
/// hand; false for every other start.
bool AnswerOption(int argc, char **argv) {
  if (argc != 2 || StartedByWebServer())
    return false;
  const std::string_view Option = argv[1];
  if (Option == "--version") {
    std::printf("Tarvo %s\n", TARVO_VERSION);
    return true;
  }
  if (Option == "--help") {
    std::printf(Usage, argv[0]);
    return true;
  }
  return false;
}

} // namespace

int main(int argc, char **argv) {
  using namespace tarvo;
  if (AnswerOption(argc, argv))
    return std::fflush(stdout) == 0 ? 0 : 1;
  SetProgramForm(TARVO_CONSOLE ? TProgramForm::Console : TProgramForm::Windowed);
  SetCommandLine(argc, argv);
  return RunProgram("Tarvo - Ostrel Software", [] { return CreateDataModule<TDM>(nullptr); });
}
