// One whole POP3 conversation through TPop3Cli: open, RETR of one message
// with its lines delivered to a counting handler, QUIT. Run by
// pop3_bench.sh (and, over TLS, pop3_tls_bench.sh) against a Dovecot
// instance, alternated with curl.
//   pop3_retr_bench HOST PORT USER PASSWORD MSGNUM [CAFILE]
// With CAFILE the connection is TLS from the first byte, verified against
// it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "mail/Pop3Prot.h"
#include "platform/MessageLoop.h"

using namespace tarvo;

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD MSGNUM [CAFILE]\n", argv[0]);
    return 2;
  }
  TPop3Cli Cli(nullptr);
  Cli.SetHost(argv[1]);
  Cli.SetPort(argv[2]);
  Cli.SetUserName(argv[3]);
  Cli.SetPassWord(argv[4]);
  if (argc == 7) {
    Cli.SetTlsMode(tlsImplicit);
    Cli.SetCaPath(argv[6]);
  }
  std::size_t LineCount = 0, Bytes = 0;
  int Failure = 0;
  Cli.OnMessageLine = [&](TObject *) {
    ++LineCount;
    Bytes += Cli.LastResponse().size() + 2;
  };
  Cli.OnRequestDone = [&](TObject *, TPop3Request Kind, std::uint16_t Error) {
    if (Error != 0 && Kind != pop3Quit)
      Failure = Error;
  };
  auto Wait = [&] {
    while (Cli.State() != pop3Ready)
      TMessageLoop::Current().WaitMessage();
    TMessageLoop::Current().ProcessMessages();
  };
  auto Step = [&](const std::function<void()> &Op, const char *Name) {
    Op();
    Wait();
    if (Failure) {
      std::fprintf(stderr, "%s failed with %d: %s\n", Name, Failure, Cli.ErrorMessage().c_str());
      std::exit(1);
    }
  };
  Step([&] { Cli.Open(); }, "open");
  Cli.SetMsgNum(std::atoi(argv[5]));
  Step([&] { Cli.Retr(); }, "RETR");
  Step([&] { Cli.Quit(); }, "QUIT");
  std::printf("%zu lines, %zu bytes\n", LineCount, Bytes);
  return 0;
}
