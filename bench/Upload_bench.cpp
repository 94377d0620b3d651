// Upload throughput: a multipart body carrying one file, fed through a
// pipe to the upload test CGI (which stores the file in its temporary file)
// as a web server feeds a CGI, against cat copying the same bytes from the
// same kind of pipe into a file. Both run as whole processes, alternately;
// each round prints its times, the peak resident memory of both processes
// (from the kernel) and the CGI's own account of the stored file.
//
// Usage: bench_upload [MEGABYTES [ROUNDS [UPLOAD_CGI]]]
// (100 MB, 5 rounds and the build's UploadCgi by default).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
const std::string Boundary = "------------------------bench7e3f1c09d2a5";

struct TRun {
  std::string Output;
  double Seconds = 0;
  long PeakKb = 0;
  int Status = 0;
};

/// Spawns Argv with Env, feeds the file Body to its stdin through a pipe
/// and collects its stdout (or sends it to OutFile when given).
TRun Run(const std::vector<std::string> &Argv, const std::vector<std::string> &Env, const std::string &Body,
         const std::string &OutFile = "") {
  std::vector<char *> A, E;
  for (const auto &S : Argv)
    A.push_back(const_cast<char *>(S.c_str()));
  A.push_back(nullptr);
  for (const auto &S : Env)
    E.push_back(const_cast<char *>(S.c_str()));
  E.push_back(nullptr);

  int In[2], Out[2];
  if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
  if (OutFile.empty())
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
  else
    posix_spawn_file_actions_addopen(&Actions, 1, OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  TRun R;
  const int Source = ::open(Body.c_str(), O_RDONLY | O_CLOEXEC);
  const auto Start = Clock::now();
  pid_t Pid;
  if (posix_spawn(&Pid, A[0], &Actions, nullptr, A.data(), E.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", A[0]);
    std::exit(2);
  }
  ::close(In[0]);
  ::close(Out[1]);
  std::thread Feeder([&] {
    std::vector<char> Step(1 << 16);
    for (ssize_t N; (N = ::read(Source, Step.data(), Step.size())) > 0;)
      for (ssize_t Done = 0; Done < N;) {
        const ssize_t W = ::write(In[1], Step.data() + Done, static_cast<std::size_t>(N - Done));
        if (W <= 0)
          goto done; // the reader went away
        Done += W;
      }
  done:
    ::close(In[1]);
  });
  char Buf[4096];
  for (ssize_t N; (N = ::read(Out[0], Buf, sizeof Buf)) > 0;)
    R.Output.append(Buf, static_cast<std::size_t>(N));
  struct rusage Usage {};
  ::wait4(Pid, &R.Status, 0, &Usage);
  R.Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  Feeder.join();
  R.PeakKb = Usage.ru_maxrss;
  ::close(Out[0]);
  ::close(Source);
  posix_spawn_file_actions_destroy(&Actions);
  return R;
}

/// Writes the multipart body with a file of Bytes pseudo-random bytes;
/// returns its size.
std::int64_t MakeBody(const std::string &Path, std::int64_t Bytes) {
  std::FILE *F = std::fopen(Path.c_str(), "wb");
  if (!F) {
    std::perror(Path.c_str());
    std::exit(2);
  }
  std::fprintf(F,
               "--%s\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nbenchmark\r\n"
               "--%s\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big.bin\"\r\n"
               "Content-Type: application/octet-stream\r\n\r\n",
               Boundary.c_str(), Boundary.c_str());
  std::mt19937_64 Gen(12345);
  std::vector<std::uint64_t> Block(1 << 13);
  for (std::int64_t Left = Bytes; Left > 0;) {
    for (auto &W : Block)
      W = Gen();
    const auto N = std::min<std::int64_t>(Left, static_cast<std::int64_t>(Block.size() * 8));
    std::fwrite(Block.data(), 1, static_cast<std::size_t>(N), F);
    Left -= N;
  }
  std::fprintf(F, "\r\n--%s--\r\n", Boundary.c_str());
  std::fclose(F);
  return static_cast<std::int64_t>(std::filesystem::file_size(Path));
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V[V.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  const std::int64_t Megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int Rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string Program = argc > 3 ? argv[3] : TARVO_UPLOAD_CGI;

  char Scratch[] = "/tmp/tarvo-upload-bench.XXXXXX";
  if (!::mkdtemp(Scratch)) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string Dir = Scratch;
  // The program runs from the scratch folder, so its Temp folder is made there.
  const std::string Cgi = Dir + "/UploadCgi";
  std::filesystem::copy_file(Program, Cgi);
  std::filesystem::permissions(Cgi, std::filesystem::perms::owner_all);
  const std::string Body = Dir + "/body";
  const std::int64_t FileBytes = Megabytes * 1024 * 1024;
  const std::int64_t BodyBytes = MakeBody(Body, FileBytes);

  const std::vector<std::string> Env = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_SOFTWARE=Apache/2.4.72 (Debian)",
      "SERVER_PROTOCOL=HTTP/1.1",
      "REQUEST_METHOD=POST",
      "QUERY_STRING=hash=0",
      "SCRIPT_NAME=/cgi-bin/UploadCgi",
      "REMOTE_ADDR=127.0.0.1",
      "CONTENT_TYPE=multipart/form-data; boundary=" + Boundary,
      "CONTENT_LENGTH=" + std::to_string(BodyBytes),
      "PATH=/usr/bin:/bin",
      "CGI_LOG_DIR=" + Dir,
  };
  const std::string Copy = Dir + "/copy";
  std::printf("body %lld bytes carrying a %lld MB file; %d rounds\n", static_cast<long long>(BodyBytes),
              static_cast<long long>(Megabytes), Rounds);

  std::vector<double> TU, TC;
  long PeakU = 0, PeakC = 0;
  for (int I = 0; I <= Rounds; ++I) { // round 0 warms the page cache, untimed
    const TRun U = Run({Cgi}, Env, Body);
    const TRun C = Run({"/bin/cat"}, {}, Body, Copy);
    const std::string Stored = " " + std::to_string(FileBytes) + " 600 -";
    if (U.Status != 0 || U.Output.find(Stored) == std::string::npos || C.Status != 0 ||
        static_cast<std::int64_t>(std::filesystem::file_size(Copy)) != BodyBytes) {
      std::fprintf(stderr, "a run did not store every byte:\n%s\n", U.Output.c_str());
      return 1;
    }
    if (!std::filesystem::is_empty(Dir + "/Temp")) {
      std::fprintf(stderr, "the temporary file outlived the request\n");
      return 1;
    }
    if (I == 0)
      continue;
    TU.push_back(U.Seconds);
    TC.push_back(C.Seconds);
    PeakU = std::max(PeakU, U.PeakKb);
    PeakC = std::max(PeakC, C.PeakKb);
    std::printf("round %d: upload CGI %.3f s (%.0f MB/s, peak %ld kB), cat %.3f s (%.0f MB/s, peak %ld kB)\n", I,
                U.Seconds, BodyBytes / 1e6 / U.Seconds, U.PeakKb, C.Seconds, BodyBytes / 1e6 / C.Seconds, C.PeakKb);
  }
  const double MU = Median(TU), MC = Median(TC);
  std::printf("median: upload CGI %.3f s (%.0f MB/s), cat %.3f s (%.0f MB/s), ratio CGI/cat %.2f\n", MU,
              BodyBytes / 1e6 / MU, MC, BodyBytes / 1e6 / MC, MU / MC);
  std::printf("peak resident memory: upload CGI %ld kB (goal under 8192 kB), cat %ld kB\n", PeakU, PeakC);
  std::filesystem::remove_all(Dir);
  return 0;
}
