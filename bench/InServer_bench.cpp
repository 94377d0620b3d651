// Requests per second of the gateway's login card: served in process by
// the test host through libTarvo.so's ISAPI entry point (and through WSAPI)
// on THREADS threads, against the same page from the Tarvo program started
// as a CGI process per request, THREADS at a time. Every response is
// checked against the CGI page; a mismatch stops the run.
//
// Usage: bench_inserver [SECONDS [THREADS]]   (defaults 3 and 4)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/hosting/InServerHost.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::host;
using Clock = std::chrono::steady_clock;

// The CGI environment, the ISAPI variables and the WSAPI text all carry this one value, so the
// three paths ask for the same page and their answers can be compared.
constexpr const char *Accept = "text/vnd.wap.wml, image/vnd.wap.wbmp";

// Runs one CGI process to its end and returns all it printed. Rate calls it from several threads
// at once, so everything it touches is local.
std::string RunCgi(const std::string &Program, const std::vector<std::string> &Env) {
  std::vector<char *> EnvP;
  // The pointers refer to the strings of Env itself, which must stay unchanged until the spawn is
  // done.
  for (const auto &E : Env)
    EnvP.push_back(const_cast<char *>(E.c_str()));
  EnvP.push_back(nullptr);
  char *Argv[] = {const_cast<char *>(Program.c_str()), nullptr};
  // Close-on-exec matters with several threads: a child started by another thread would otherwise
  // inherit this write end, and the read loop would wait for that child too.
  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0)
    std::exit(2);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 loses the close-on-exec flag, so it survives into the program
  // while both original ends are closed there.
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  pid_t Pid;
  if (posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv, EnvP.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", Program.c_str());
    std::exit(2);
  }
  ::close(Pipe[1]);
  std::string Out;
  char Buf[4096];
  // Reading ends only when no write end is open, hence the parent closes its own first. Draining
  // before waitpid keeps a child with a long answer from blocking on a full pipe.
  for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;)
    Out.append(Buf, static_cast<std::size_t>(N));
  int Status;
  ::waitpid(Pid, &Status, 0);
  ::close(Pipe[0]);
  posix_spawn_file_actions_destroy(&Actions);
  return Out;
}

/// Runs One on Threads threads for Seconds; requests per second.
double Rate(int Threads, double Seconds, const std::function<bool()> &One) {
  // Shared by the whole pool. The first mismatch sets Failed, and the other threads stop after the
  // request they are in.
  std::atomic<long> Done{0};
  std::atomic<bool> Failed{false};
  const auto Until = Clock::now() + std::chrono::duration<double>(Seconds);
  const auto Start = Clock::now();
  std::vector<std::thread> Pool;
  for (int T = 0; T < Threads; ++T)
    Pool.emplace_back([&] {
      // The deadline is tested between requests only, so one that is under way finishes late and
      // still counts.
      while (Clock::now() < Until && !Failed) {
        if (!One())
          Failed = true;
        ++Done;
      }
    });
  // The threads hold references to the locals above; they must have ended before the totals are
  // read.
  for (auto &T : Pool)
    T.join();
  if (Failed) {
    std::fprintf(stderr, "a response differed from the CGI page\n");
    std::exit(1);
  }
  // Divides by the time really spent, not by Seconds: 12000 requests that end after 3.01 s give
  // about 3987 per second.
  return Done / std::chrono::duration<double>(Clock::now() - Start).count();
}

} // namespace

int main(int argc, char **argv) {
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int Threads = argc > 2 ? std::atoi(argv[2]) : 4;

  // The process id keeps simultaneous runs apart; copy_file would throw on a file that already
  // exists.
  const fs::path Site = fs::temp_directory_path() / ("tarvo_bench_inserver_" + std::to_string(getpid()));
  fs::create_directories(Site);
  fs::copy_file(TARVO_GATEWAY_PROGRAM, Site / "Tarvo");
  fs::copy_file(TARVO_GATEWAY_LIBRARY, Site / "libTarvo.so");
  std::ofstream(Site / "Tarvo.Cfg") << "ServidorPop=127.0.0.1\r\nDominio=example.test\r\nTitulo=Bench\r\n";
  // The library runs inside this process and sees its environment, while the CGI children get only
  // Env. Set before any thread starts, as setenv must not race with readers of the environment.
  setenv("CGI_LOG_DIR", Site.c_str(), 1);

  const std::string Program = (Site / "Tarvo").string();
  const std::vector<std::string> Env = {"SERVER_SOFTWARE=TestHost/1.0",
                                        "GATEWAY_INTERFACE=CGI/1.1",
                                        "REQUEST_METHOD=GET",
                                        "QUERY_STRING=",
                                        "SCRIPT_NAME=/wap/tarvo",
                                        "REMOTE_ADDR=127.0.0.1",
                                        std::string("HTTP_ACCEPT=") + Accept,
                                        "CGI_LOG_DIR=" + Site.string()};
  // The reference for all three measurements, headers included, fetched once before the clock
  // runs.
  const std::string Page = RunCgi(Program, Env);
  // The blank line is four characters: in "A: b\r\n\r\nhi" it is found at 4, so the body starts at
  // 8.
  const std::string Body = Page.substr(Page.find("\r\n\r\n") + 4);

  TLibrary Library = TLibrary::Load((Site / "libTarvo.so").string());
  if (!Library.Error.empty()) {
    std::fprintf(stderr, "%s\n", Library.Error.c_str());
    return 2;
  }
  // An ISAPI host makes this call once after loading, before the first request.
  tarvo::isapi::HSE_VERSION_INFO Info{};
  Library.GetExtensionVersion(&Info);

  // Each call builds its own request object, so the threads share just the library and the
  // constant strings and page.
  auto Isapi = [&] {
    TIsapiRequest R;
    R.Variables = {{"SERVER_SOFTWARE", "TestHost/1.0"},
                   {"SCRIPT_NAME", "/wap/tarvo"},
                   {"REMOTE_ADDR", "127.0.0.1"},
                   {"HTTP_ACCEPT", Accept}};
    return RunIsapi(Library, R) == tarvo::isapi::HSE_STATUS_SUCCESS && R.Response == Page;
  };
  // The WSAPI response is compared with Body, without the headers, unlike the other two.
  auto Wsapi = [&] {
    TWsapiRequest W;
    W.Variables = {{"QUERY_STRING", ""}, {"SCRIPT_NAME", "/wap/tarvo"}};
    W.SetText(336, "GET");
    W.SetText(3472, Accept);
    W.RemoteAddr = "127.0.0.1";
    return RunWsapi(Library, W) == 1 && W.Response == Body;
  };
  auto Cgi = [&] { return RunCgi(Program, Env) == Page; };

  // The three run one after another with equal threads and time, so they do not compete for the
  // processor.
  const double IsapiRate = Rate(Threads, Seconds, Isapi);
  const double WsapiRate = Rate(Threads, Seconds, Wsapi);
  const double CgiRate = Rate(Threads, Seconds, Cgi);
  std::printf("login card, %d threads, %.1f s each, %zu-byte response\n", Threads, Seconds, Page.size());
  std::printf("in process (ISAPI): %10.0f requests/s\n", IsapiRate);
  std::printf("in process (WSAPI): %10.0f requests/s\n", WsapiRate);
  std::printf("CGI process:        %10.0f requests/s\n", CgiRate);
  std::printf("ratio ISAPI / CGI:  %10.1f\n", IsapiRate / CgiRate);
  // On Linux a loaded library stays usable after its file is unlinked, so the folder can go while
  // Library is alive.
  fs::remove_all(Site);
  return 0;
}
