// The mailbox over POP3: the module's POP3 session (PedePop, ExigePop and
// the capture of UTarvoCaixa.cpp) asked one command at a time.
#include "app/Caixa.h"

#include <algorithm>
#include <limits>

#include "app/Funcoes.h"
#include "app/UTarvo.h"
#include "engine/HttpEng.h"

namespace tarvo {

namespace {

class TCaixaPop : public TCaixaPostal {
public:
  explicit TCaixaPop(TDM &Module) : M(Module) {}

  bool Abre(const std::string &User, const std::string &Password) override {
    M.MailPop->SetClientAddress(M.EnderecoDoCliente ? ServerVariable("REMOTE_ADDR") : std::string());
    return M.AbreCaixaPostal(User, Password, M.ServidorPop);
  }

  TResultadoPop Fecha() override { return M.FechaCaixaPostal(); }

  std::int32_t LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                            TStringList &Recipients, TStringList &Senders, std::vector<TMarcaMensagem> &) override;
  bool LeMensagem(TRefMensagem &Ref, std::int32_t Limit, std::int32_t Needed, std::string &Subject, TStringList &Lines,
                  std::int32_t &Size, std::string &Recipient, std::string &Sender) override;
  bool LeCabecalho(TRefMensagem &Ref) override {
    // STAT and TOP n 0, as the list reads one entry.
    TStringList Subjects, Recipients, Senders;
    std::vector<TMarcaMensagem> Marks;
    return Ref.Numero >= 1 && LeCabecalhos(Ref.Numero, Ref.Numero, Subjects, nullptr, Recipients, Senders, Marks) &&
           !Subjects.Empty();
  }
  void Apaga(const TRefMensagem &Ref) override;

private:
  TDM &M;
};

std::int32_t TCaixaPop::LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                                     TStringList &Recipients, TStringList &Senders, std::vector<TMarcaMensagem> &) {
  M.LimiteLinhas = 0;
  Subjects.Clear();
  Senders.Clear();
  Recipients.Clear();
  if (Sizes)
    Sizes->Clear();
  TPop3Cli &Pop = *M.MailPop;
  M.ExigePop(M.PedePop(&TCustomPop3Cli::Stat), "STAT", MsgCaixaIlegivel);
  const std::int32_t Count = Pop.MsgCount();
  if (Count <= 0)
    return Count;
  const std::int32_t To = std::min(Last, Count);
  Pop.SetReplyLimits(0, LimiteCabecalho);
  for (std::int64_t N = std::max(First, 1); N <= To; ++N) {
    const std::string Number = std::to_string(N);
    M.Linhas.Clear();
    Pop.SetMsgNum(static_cast<std::int32_t>(N));
    if (Sizes)
      M.ExigePop(M.PedePop(&TCustomPop3Cli::List), "LIST " + Number, MensagemIlegivel(N));
    const std::int32_t Size = Pop.MsgSize();
    Pop.SetMsgLines(0);
    M.ExigePop(M.PedePop(&TCustomPop3Cli::Top), "TOP " + Number + " 0", MensagemIlegivel(N));
    M.DecodificaLinhas(false);
    Subjects.Add(LimpaLinha(M.EmailDecode->SubjectUtf8(), '_'));
    Senders.Add(EnderecoRemetente(*M.EmailDecode));
    Recipients.Add(TrocaTexto(LimpaLinha(M.EmailDecode->To(), '_'), "\"", ""));
    if (Sizes)
      Sizes->Add(std::to_string(Kilobytes(Size)));
  }
  return Count;
}

bool TCaixaPop::LeMensagem(TRefMensagem &Ref, std::int32_t Limit, std::int32_t, std::string &Subject,
                           TStringList &Lines, std::int32_t &Size, std::string &Recipient, std::string &Sender) {
  // The client stops a reply (a RETR, or a TOP that says more than it was
  // asked) at twice as many lines as the capture keeps.
  const std::size_t Bound = 2 * (static_cast<std::size_t>(Limit) + 1);
  const std::int32_t Number = Ref.Numero;
  TPop3Cli &Pop = *M.MailPop;
  M.LimiteLinhas = Limit;
  Lines.Clear();
  M.ExigePop(M.PedePop(&TCustomPop3Cli::Stat), "STAT", MsgCaixaIlegivel);
  // Message 0 (only the separate fields can ask for it) is none either.
  if (Number < 1 || Number > Pop.MsgCount())
    return false;
  const std::string N = std::to_string(Number);
  M.Linhas.Clear();
  Pop.SetMsgNum(Number);
  // The size shown is the message's own, as LIST n gives it.
  M.ExigePop(M.PedePop(&TCustomPop3Cli::List), "LIST " + N, MensagemIlegivel(Number));
  const std::int32_t Octets = Pop.MsgSize();
  Pop.SetReplyLimits(Bound, 0);
  // TOP asks for as many body lines as the capture keeps, so the view reads
  // no more than it can show.
  Pop.SetMsgLines(Limit);
  std::string Command = "TOP " + N + " " + std::to_string(Limit);
  TResultadoPop Read = M.PedePop(&TCustomPop3Cli::Top);
  if (Read.Codigo == Pop3Refused) {
    // A server without TOP: the whole message, read as far as the bound.
    M.Linhas.Clear();
    Command = "RETR " + N;
    Read = M.PedePop(&TCustomPop3Cli::Retr);
  }
  // A reply cut at the bound has given the capture all it keeps.
  if (!(Read.Codigo == Pop3TooLong && M.Linhas.Count() > Limit))
    M.ExigePop(Read, Command, MensagemIlegivel(Number));
  M.DecodificaLinhas(true);
  Subject = LimpaLinha(M.EmailDecode->Subject(), '_');
  Sender = EnderecoRemetente(*M.EmailDecode);
  Recipient = TrocaTexto(LimpaLinha(M.EmailDecode->To(), '_'), "\"", "");
  Size = Kilobytes(Octets);
  Lines.Assign(M.Linhas);
  return true;
}

void TCaixaPop::Apaga(const TRefMensagem &Ref) {
  const std::string N = std::to_string(Ref.Numero);
  M.MailPop->SetMsgNum(Ref.Numero);
  M.ExigePop(M.PedePop(&TCustomPop3Cli::Dele), "DELE " + N, MensagemNaoExcluida(Ref.Numero));
  // The deletion is final only with the QUIT's own "+OK".
  M.ExigePop(M.FechaCaixaPostal(), "QUIT after DELE " + N, ExclusaoNaoConfirmada(Ref.Numero));
}

} // namespace

std::int32_t Kilobytes(std::int64_t Octets) {
  std::int64_t Whole = Octets / 1024;
  const std::int64_t Rest = Octets % 1024;
  if (Rest > 512 || (Rest == 512 && Whole % 2 == 1))
    ++Whole;
  return static_cast<std::int32_t>(Whole);
}

std::int32_t Limitado(std::int64_t Value) {
  using Limits = std::numeric_limits<std::int32_t>;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(Value, Limits::min(), Limits::max()));
}

std::unique_ptr<TCaixaPostal> NovaCaixaPop(TDM &Module) {
  return std::make_unique<TCaixaPop>(Module);
}

} // namespace tarvo
