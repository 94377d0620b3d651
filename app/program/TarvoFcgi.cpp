// The FastCGI form of Tarvo, Tarvo-fcgi: one long-lived process that a web
// server (nginx, lighttpd, Apache's mod_proxy_fcgi) sends its requests to
// over a FastCGI socket. Each request thread has a data module of its own
// (settings, templates, mail clients) and its own adapter, so that one
// phone's wait for a mail server never holds up another's; the data module
// itself serves one request at a time, as everywhere.
//
// The listening socket is standard input when the process was started by
// spawn-fcgi or systemd's socket activation, else the one --listen names.
// SIGTERM (or SIGINT) stops it after the requests in hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>

#include "app/UTarvo.h"
#include "hosting/FcgiEng.h"
#include "platform/Application.h"
#include "platform/SysUtils.h"

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {

using namespace tarvo;

constexpr int DefaultThreads = 8;
constexpr int MaxThreads = 256;
constexpr int ListenBacklog = 128;

constexpr char Usage[] = "Usage: %s [--listen ADDRESS] [--threads N] | --help | --version\n"
                         "\n"
                         "The WAP mail gateway as a FastCGI server. It serves the FastCGI socket on\n"
                         "its standard input (spawn-fcgi, systemd socket activation), or the one\n"
                         "--listen names: HOST:PORT, :PORT or a socket path. N request threads\n"
                         "(default 8). SIGTERM stops it after the requests in hand.\n";

struct TOptions {
  std::string Listen;
  int Threads = DefaultThreads;
};

/// Reads the command line; exits at once for --help, --version and an
/// option it does not know.
TOptions ReadOptions(int argc, char **argv) {
  TOptions Options;
  for (int I = 1; I < argc; ++I) {
    const std::string_view Arg = argv[I];
    const bool HasValue = I + 1 < argc;
    if (Arg == "--version") {
      std::printf("Tarvo %s\n", TARVO_VERSION);
      std::exit(0);
    }
    if (Arg == "--help") {
      std::printf(Usage, argv[0]);
      std::exit(0);
    }
    if (Arg == "--listen" && HasValue) {
      Options.Listen = argv[++I];
      continue;
    }
    if (Arg == "--threads" && HasValue) {
      Options.Threads = std::atoi(argv[++I]);
      if (Options.Threads >= 1 && Options.Threads <= MaxThreads)
        continue;
    }
    std::fprintf(stderr, Usage, argv[0]);
    std::exit(2);
  }
  return Options;
}

/// SIGTERM, SIGINT and SIGHUP go to the thread that waits for them, never
/// into a request thread.
sigset_t StopSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGHUP);
  return Set;
}

} // namespace

int main(int argc, char **argv) {
  const TOptions Options = ReadOptions(argc, argv);
  SetProgramForm(TProgramForm::Library);
  SetCommandLine(argc, argv);
  try {
    const sigset_t Signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int ListenFd = 0;
    if (!Options.Listen.empty())
      ListenFd = TFcgiEngine::OpenListenSocket(Options.Listen, ListenBacklog);
    else if (!TFcgiEngine::StandardInputListens())
      throw std::runtime_error("standard input is no FastCGI socket: start it from spawn-fcgi or systemd, or "
                               "give --listen");

    Application().Initialize();
    Application().SetTitle("Tarvo - Ostrel Software");
    // Built here, one after another, so that a broken Tarvo.Cfg stops the
    // start; each thread makes its own mail clients on its first request.
    struct TWorker {
      std::unique_ptr<TDM> Module;
      std::unique_ptr<TFcgiEngine> Engine;
    };
    std::vector<TWorker> Workers(static_cast<std::size_t>(Options.Threads));
    for (TWorker &W : Workers) {
      W.Module = CreateDataModule<TDM>(nullptr);
      W.Module->GeralHTTP->SetCGIMode(ServerThreadMode);
      W.Engine = std::make_unique<TFcgiEngine>(nullptr);
      W.Module->GeralHTTP->CopySettings(*W.Engine);
    }

    std::thread Waiter([ListenFd, Signals] {
      int Got = 0;
      sigwait(&Signals, &Got);
      TFcgiEngine::StopAll(ListenFd);
    });
    std::vector<std::thread> Threads;
    Threads.reserve(Workers.size());
    for (TWorker &W : Workers)
      Threads.emplace_back([&W, ListenFd] { W.Engine->Serve(ListenFd); });
    for (std::thread &T : Threads)
      T.join();
    // The serving ended on its own (the socket failed): the waiter still
    // waits for its signal.
    // The waiter blocks SIGTERM and takes it with sigwait: the signal wakes
    // it, it does not end it.
    pthread_kill(Waiter.native_handle(), SIGTERM); // NOLINT(bugprone-bad-signal-to-kill-thread)
    Waiter.join();
    return 0;
  } catch (const std::exception &E) {
    std::fprintf(stderr, "Tarvo-fcgi: %s\n", E.what());
    return 1;
  }
}
