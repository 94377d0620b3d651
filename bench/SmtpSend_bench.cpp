// Sending a message with a 10 MB attachment to a real SMTP server (aiosmtpd
// on loopback, started and stopped here by its pid): TSmtpCli against
// Python's smtplib sending the same message, alternated round by round in
// one run. Each figure is the time to compose, encode and send one message
// (Open, Mail, Quit); the table gives the median of the rounds and the ratio.
#include "mail/SmtpProt.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>

#include "platform/MessageLoop.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
pid_t ServerPid = 0; // the SMTP server this run started

[[noreturn]] void Fail(const char *What) {
  std::fprintf(stderr, "%s\n", What);
  if (ServerPid > 0) {
    kill(ServerPid, SIGTERM);
    waitpid(ServerPid, nullptr, 0);
  }
  std::exit(1);
}
constexpr int Rounds = 7;
constexpr std::size_t AttachmentBytes = 10 * 1000 * 1000;

pid_t Spawn(const std::vector<std::string> &Args, const std::string &OutFile) {
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  posix_spawn_file_actions_addopen(&Fa, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> Argv;
  for (const auto &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = 0;
  if (posix_spawn(&Pid, Argv[0], &Fa, nullptr, Argv.data(), environ) != 0)
    Fail("cannot start /usr/bin/python3");
  posix_spawn_file_actions_destroy(&Fa);
  return Pid;
}

/// A port that nothing uses, held bound (not listening, with SO_REUSEADDR)
/// for as long as the holder lives: no bind of port 0 and no outgoing
/// connection takes it meanwhile, while the SMTP server, which sets
/// SO_REUSEADDR too, binds it and listens as if it were free.
struct TPortoReservado {
  asio::io_context C;
  asio::ip::tcp::acceptor A{C};
  TPortoReservado() {
    A.open(asio::ip::tcp::v4());
    A.set_option(asio::socket_base::reuse_address(true));
    A.bind({asio::ip::address_v4::any(), 0});
  }
  unsigned short Port() const { return A.local_endpoint().port(); }
};

bool WaitPort(unsigned short Port) {
  for (int I = 0; I < 200; ++I) {
    asio::io_context C;
    asio::ip::tcp::socket S(C);
    std::error_code Ec;
    S.connect({asio::ip::address_v4::loopback(), Port}, Ec);
    if (!Ec)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

double CpuSeconds() {
  rusage U{};
  getrusage(RUSAGE_SELF, &U);
  return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

/// One message through TSmtpCli, driven as the gateway drives it. Cpu gets
/// the processor time this process spent on it (the rest is the server's).
double SendWithClient(unsigned short Port, const std::string &File, double &Cpu) {
  const auto Start = Clock::now();
  const double CpuStart = CpuSeconds();
  tarvo::TSmtpCli C(nullptr);
  C.Host = "127.0.0.1";
  C.Port = std::to_string(Port);
  C.SignOn = "bench";
  C.FromName = "Ana <ana@tarvo.test>";
  C.HdrFrom = "Ana <ana@tarvo.test>";
  C.HdrTo = "bob@example.test";
  C.HdrSubject = "benchmark";
  C.RcptName().Add("bob@example.test");
  C.MailMessage().Add("A message with a large attachment.");
  C.EmailFiles().Add(File);
  int Last = -1;
  C.OnRequestDone = [&](tarvo::TObject *, tarvo::TSmtpRequest, std::uint16_t E) { Last = E; };
  auto &Loop = tarvo::TMessageLoop::Current();
  for (auto Op : {&tarvo::TCustomSmtpClient::Open, &tarvo::TCustomSmtpClient::Mail, &tarvo::TCustomSmtpClient::Quit}) {
    Last = -1;
    (C.*Op)();
    while (Last < 0)
      Loop.WaitMessage();
    if (Last != 0) {
      std::fprintf(stderr, "%d %s\n", Last, C.ErrorMessage().c_str());
      Fail("TSmtpCli send failed");
    }
  }
  Cpu = CpuSeconds() - CpuStart;
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

double SendWithPython(const std::string &Script, unsigned short Port, const std::string &File, const std::string &Out) {
  const pid_t Pid = Spawn({"/usr/bin/python3", Script, std::to_string(Port), File}, Out);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  double Seconds = -1;
  if (FILE *F = std::fopen(Out.c_str(), "r")) {
    if (std::fscanf(F, "%lf", &Seconds) != 1)
      Seconds = -1;
    std::fclose(F);
  }
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || Seconds < 0)
    Fail("smtplib send failed");
  return Seconds;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

} // namespace

int main() {
  char Tmpl[] = "/tmp/tarvo-smtp-bench-XXXXXX";
  const std::string Work = mkdtemp(Tmpl);
  const std::string Spool = Work + "/spool";
  std::filesystem::create_directories(Spool);
  const std::string File = Work + "/attachment.bin";
  {
    std::mt19937 R(42);
    std::string Bytes(AttachmentBytes, '\0');
    for (auto &B : Bytes)
      B = static_cast<char>(R());
    std::ofstream(File, std::ios::binary) << Bytes;
  }
  const TPortoReservado Held;
  const unsigned short Port = Held.Port();
  ServerPid = Spawn({"/usr/bin/python3", TARVO_SMTP_SERVER_SCRIPT, std::to_string(Port), Spool, "u", "p"},
                    Work + "/server.log");
  int Rc = 0;
  if (!WaitPort(Port)) {
    std::fprintf(stderr, "the SMTP server did not start\n");
    Rc = 1;
  } else {
    std::vector<double> Ours, Theirs, OurCpu;
    for (int I = 0; I < Rounds; ++I) {
      double Cpu = 0;
      Ours.push_back(SendWithClient(Port, File, Cpu));
      OurCpu.push_back(Cpu);
      Theirs.push_back(SendWithPython(TARVO_SMTP_PYTHON_SCRIPT, Port, File, Work + "/python.out"));
      // Keep the spool from filling the disk.
      for (const auto &E : std::filesystem::directory_iterator(Spool))
        std::filesystem::remove(E.path());
      std::fflush(stdout);
      std::printf("round %d: TSmtpCli %.3f s, smtplib %.3f s\n", I + 1, Ours.back(), Theirs.back());
    }
    const double A = Median(Ours), B = Median(Theirs);
    std::printf("\n10 MB attachment to aiosmtpd, median of %d alternated rounds\n", Rounds);
    std::printf("  TSmtpCli        %.3f s  (client CPU %.3f s)\n", A, Median(OurCpu));
    std::printf("  Python smtplib  %.3f s\n", B);
    std::printf("  ratio TSmtpCli / smtplib = %.2f\n", A / B);
  }
  kill(ServerPid, SIGTERM);
  waitpid(ServerPid, nullptr, 0);
  std::filesystem::remove_all(Work);
  return Rc;
}
