// Whole-process cost of one standard CGI request: the engine's test CGI
// program against a minimal C program that prints the same bytes. Both are
// started the way a web server starts a CGI (environment, stdin, a pipe on
// stdout), timed from spawn to exit, and run alternately so that drifts in
// machine load fall on both alike.
//
// Usage: bench_cgi_process [RUNS [ENGINE_CGI MINIMAL_CGI]]
// (the two programs default to those of the build).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct TRun {
  std::string Output;
  Clock::duration Time;
  int Status;
};

/// Spawns Program with Env, stdin on /dev/null and stdout into a pipe that
/// is read to its end; returns what it printed and the time to its exit.
TRun RunCgi(const std::string &Program, const std::vector<std::string> &Env) {
  std::vector<char *> EnvP;
  EnvP.reserve(Env.size() + 1);
  for (const auto &E : Env)
    EnvP.push_back(const_cast<char *>(E.c_str()));
  EnvP.push_back(nullptr);
  char *Argv[] = {const_cast<char *>(Program.c_str()), nullptr};

  int Pipe[2];
  if (::pipe2(Pipe, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);

  TRun R{};
  auto Start = Clock::now();
  pid_t Pid;
  if (posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv, EnvP.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", Program.c_str());
    std::exit(2);
  }
  ::close(Pipe[1]);
  char Buf[4096];
  for (ssize_t N; (N = ::read(Pipe[0], Buf, sizeof Buf)) > 0;)
    R.Output.append(Buf, static_cast<std::size_t>(N));
  ::waitpid(Pid, &R.Status, 0);
  R.Time = Clock::now() - Start;
  ::close(Pipe[0]);
  posix_spawn_file_actions_destroy(&Actions);
  return R;
}

double MedianMicros(std::vector<Clock::duration> Times) {
  std::sort(Times.begin(), Times.end());
  auto Mid = Times[Times.size() / 2];
  return std::chrono::duration<double, std::micro>(Mid).count();
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s [RUNS [ENGINE_CGI MINIMAL_CGI]]\n", argv[0]);
    return 2;
  }
  const int Runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string Engine = argc > 2 ? argv[2] : TARVO_ENGINE_CGI;
  const std::string Minimal = argc > 3 ? argv[3] : TARVO_MINIMAL_CGI;

  char LogDir[] = "/tmp/tarvo-bench.XXXXXX";
  if (!::mkdtemp(LogDir)) {
    std::perror("mkdtemp");
    return 2;
  }
  // What Apache gives a CGI for GET /cgi-bin/prog?page=plain from a phone.
  const std::vector<std::string> Env = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_SOFTWARE=Apache/2.4.72 (Debian)",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_NAME=127.0.0.1",
      "SERVER_PORT=8080",
      "REQUEST_METHOD=GET",
      "QUERY_STRING=page=plain",
      "REQUEST_URI=/cgi-bin/prog?page=plain",
      "SCRIPT_NAME=/cgi-bin/prog",
      "REMOTE_ADDR=127.0.0.1",
      "HTTP_ACCEPT=text/vnd.wap.wml, */*",
      "HTTP_USER_AGENT=Nokia7110/1.0",
      "PATH=/usr/bin:/bin",
      std::string("CGI_LOG_DIR=") + LogDir,
  };

  // Same bytes, or the comparison means nothing.
  TRun A = RunCgi(Engine, Env), B = RunCgi(Minimal, Env);
  if (A.Output != B.Output || A.Status != 0 || B.Status != 0) {
    std::fprintf(stderr, "outputs differ (status %d / %d)\n--- %s\n%s\n--- %s\n%s\n", A.Status, B.Status,
                 Engine.c_str(), A.Output.c_str(), Minimal.c_str(), B.Output.c_str());
    return 1;
  }
  for (int I = 0; I < 10; ++I) { // warm the page cache and the loader
    RunCgi(Engine, Env);
    RunCgi(Minimal, Env);
  }
  std::vector<Clock::duration> TE, TM;
  for (int I = 0; I < Runs; ++I) {
    TE.push_back(RunCgi(Engine, Env).Time);
    TM.push_back(RunCgi(Minimal, Env).Time);
  }
  ::rmdir(LogDir);

  double ME = MedianMicros(TE), MM = MedianMicros(TM);
  std::printf("one GET, exec to exit, %d runs each, %zu bytes of response\n", Runs, A.Output.size());
  std::printf("engine test CGI: median %.1f us\n", ME);
  std::printf("minimal C CGI:   median %.1f us\n", MM);
  std::printf("ratio engine/minimal: %.2f\n", ME / MM);
  return 0;
}
