// The options of the data module: the message list, the message view,
// delete, compose and send.
#include "app/UTarvo.h"

#include <algorithm>
#include <string>

#include "app/Funcoes.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"
#include "platform/MessageLoop.h"

namespace tarvo {

namespace {

constexpr char MsgSemMensagens[] = "N\xE3o h\xE1 mensagens para o usu\xE1rio: ";
constexpr char MsgNaoEnviada[] = "N\xE3o foi poss\xEDvel enviar a mensagem";
constexpr char MsgNaoEnviadaTempo[] = "N\xE3o foi poss\xEDvel enviar a mensagem: o servidor n\xE3o respondeu a tempo";

/// Lines a view reads at most from a message; the capture keeps one more.
constexpr std::int32_t LimiteVisao = 9999;
/// Characters of a subject or sender shown in a list entry or preset.
constexpr std::size_t Corte = 30;

/// Octets in kilobytes, rounded to the nearest, halves to the even one.
std::int32_t Kilobytes(std::int64_t Octets) {
  std::int64_t Whole = Octets / 1024;
  const std::int64_t Rest = Octets % 1024;
  if (Rest > 512 || (Rest == 512 && Whole % 2 == 1))
    ++Whole;
  return static_cast<std::int32_t>(Whole);
}

/// A link paragraph written with WriteOutput.
void WriteLink(const std::string &Target, std::string_view Label) {
  WriteOutput("<p><a href=\"" + EscapaWml(Target) + "\">");
  WriteOutput(Label);
  WriteOutput("</a></p>");
}

/// The host of a server address, without its port; brackets kept around an
/// IPv6 address, so that it still reads as one host.
std::string SomenteHost(std::string_view Server) {
  const TEnderecoServidor S = SeparaServidor(Server, "");
  return S.Host.find(':') != std::string::npos ? "[" + S.Host + "]" : S.Host;
}

} // namespace

// ---- the message list

std::int32_t TDM::LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                               TStringList &Recipients, TStringList &Senders) {
  LimiteLinhas = 0;
  Subjects.Clear();
  Senders.Clear();
  Recipients.Clear();
  if (Sizes)
    Sizes->Clear();
  EsperaPop();
  MailPop->Stat();
  EsperaPop();
  const std::int32_t Count = MailPop->MsgCount();
  if (Count <= 0)
    return Count;
  First = std::max(First, 1);
  Last = std::min(Last, Count);
  for (std::int32_t N = First; N <= Last; ++N) {
    Linhas.Clear();
    MailPop->SetMsgNum(N);
    if (Sizes) {
      MailPop->List();
      EsperaPop();
    }
    const std::int32_t Size = MailPop->MsgSize();
    MailPop->SetMsgLines(0);
    MailPop->Top();
    EsperaPop();
    DecodificaLinhas(false);
    Subjects.Add(LimpaLinha(EmailDecode->SubjectUtf8(), '_'));
    Senders.Add(EnderecoRemetente(*EmailDecode));
    Recipients.Add(TrocaTexto(LimpaLinha(EmailDecode->To(), '_'), "\"", ""));
    if (Sizes)
      Sizes->Add(std::to_string(Kilobytes(Size)));
  }
  return Count;
}

void TDM::Cabecalhos(std::int32_t Page) {
  const std::int32_t N = MensagensPorPagina;
  Page = std::max(Page, 1);
  const std::int32_t Last = Page * N;
  const std::int32_t First = std::max(Last - N + 1, 1);
  const std::int32_t Count = LeCabecalhos(First, Last, *Assuntos, Tamanhos, *Destinatarios, *Remetentes);
  if (Count < 1) {
    MostraMensagem(MsgSemMensagens + Usuario);
    return;
  }
  const bool More = Last < Count;

  Header->Execute();
  WriteOutput("<p align=\"center\"><b>" + std::to_string(Count) + " Mensagens</b><br/></p>");
  for (int I = 0; I < Assuntos->Count(); ++I) {
    const std::int32_t Number = First + I;
    WriteOutput("<p><a href=\"" + EscapaWml(MontaParametros(2, Number, 0)) + "\">" + std::to_string(Number) + ") " +
                EscapaWml(TiraCaracteres(Utf8ToLatin1Prefix((*Assuntos)[I], Corte), Caracteres)) + "</a></p>");
    WriteOutput("<p>" + EscapaWml(TiraCaracteres(Utf8ToLatin1Prefix((*Remetentes)[I], Corte), Caracteres)) + "</p>");
  }
  if (More)
    WriteLink(MontaParametros(1, Page + 1, 0), "Prox. P\xE1gina");
  if (Page > 1) {
    WriteLink(MontaParametros(1, Page - 1, 0), "P\xE1gina Anter");
    WriteLink(MontaParametros(1, 1, 0), "Prim. P\xE1gina");
  }
  if (More)
    WriteLink(MontaParametros(1, (Count + N - 1) / N, 0), "Ulti. P\xE1gina");
  WriteLink(MontaParametros(4, 0, 0), "Enviar EMail");
  WriteLink(ScriptName(), "Sair");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

// ---- the message view

bool TDM::LeMensagem(std::int32_t Number, std::int32_t Limit, std::string &Subject, TStringList &Lines,
                     std::int32_t &Size, std::string &Recipient, std::string &Sender) {
  LimiteLinhas = Limit;
  Lines.Clear();
  EsperaPop();
  MailPop->Stat();
  EsperaPop();
  if (Number > MailPop->MsgCount())
    return false;
  Linhas.Clear();
  MailPop->SetMsgNum(Number);
  // The size shown is the message's own, as LIST n gives it.
  MailPop->List();
  EsperaPop();
  const std::int32_t Octets = MailPop->MsgSize();
  MailPop->SetMsgLines(Limit);
  MailPop->Retr();
  EsperaPop();
  DecodificaLinhas(true);
  Subject = LimpaLinha(EmailDecode->Subject(), '_');
  Sender = EnderecoRemetente(*EmailDecode);
  Recipient = TrocaTexto(LimpaLinha(EmailDecode->To(), '_'), "\"", "");
  Size = Kilobytes(Octets);
  Lines.Assign(Linhas);
  return true;
}

void TDM::RetornaEMail(std::int32_t Number, std::int32_t Line) {
  const std::int32_t M = LinhasPorMensagem;
  std::string Subject, Recipient, Sender;
  std::int32_t Size = 0;
  if (!LeMensagem(Number, LimiteVisao, Subject, *Assuntos, Size, Recipient, Sender)) {
    MostraMensagem("Mensagem " + std::to_string(Number) + " n\xE3o pode ser retornada ou n\xE3o existe");
    return;
  }
  const std::int32_t C = Assuntos->Count();
  std::int32_t Last = Line + M - 1;
  if (C < Last) {
    Last = C;
    Line = Last - M + 1;
  }
  const std::int32_t Previous = std::max(Last - 2 * M + 1, 1);
  Line = std::max(Line, 1);
  Assuntos->Insert(0, "");
  for (int K = 0; K < Assuntos->Count(); ++K)
    (*Assuntos)[K] = TiraCaracteres((*Assuntos)[K], Caracteres);

  Header->Execute();
  WriteOutputLine("<p align=\"center\"><b> Msg:" + std::to_string(Number) + " T:" + std::to_string(Size) +
                  " L:" + std::to_string(Line) + "</b></p>");
  for (std::int32_t K = Line; K <= Last; ++K)
    WriteOutput("<p>" + EscapaWml((*Assuntos)[K]) + "</p>");
  if (C > Last)
    WriteLink(MontaParametros(2, Number, Last + 1), "Prox. P\xE1gina");
  if (Line > M)
    WriteLink(MontaParametros(2, Number, Previous), "P\xE1gina Anter");
  WriteLink(MontaParametros(1, 1, 0), "Retornar");
  WriteLink(MontaParametros(4, 0, 0) + ";" + CodificaCampo(Utf8ToLatin1Prefix(Sender, Corte)) + ";" +
                CodificaCampo("Re: " + Subject),
            "Responder");
  WriteLink(MontaParametros(3, Number, 0), "Excluir");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

// ---- delete

bool TDM::ApagaMensagem(std::int32_t Number) {
  try {
    MailPop->SetMsgNum(Number);
    MailPop->Dele();
    EsperaPop();
    return true;
  } catch (const ETempoEsgotado &) {
    throw;
  } catch (const std::exception &) {
    return false;
  }
}

void TDM::ExcluiUmEMail(std::int32_t Number) {
  ApagaMensagem(Number);
  // The deletion becomes final with the QUIT that closes the mailbox, before
  // the response leaves the process.
  RedirectTo(MontaParametros(1, 1, 0), false);
}

// ---- compose and send

void TDM::NovoEMail() {
  const std::string State = FormVariable("PARAMETROS", "");
  const std::string Recipient = PegaCampo(State, ';', 6);
  const std::string Subject = PegaCampo(State, ';', 7);
  struct TRestore {
    THttpMemoFilter &Filter;
    TStringList Saved;
    ~TRestore() { Filter.SetText(Saved); }
  } Restore{*TelaEMail, TelaEMail->Text()};
  std::string Text = TelaEMail->Text().Text();
  Text = TrocaTexto(Text, "[TARVOENVIA]", EscapaWmlFiltro(MontaParametros(5, 1, 0)));
  Text = TrocaTexto(Text, "[RETORNO]", EscapaWmlFiltro(MontaParametros(1, 1, 0)));
  if (!Recipient.empty())
    Text = TrocaTexto(Text, "name=\"Destina\" value=\"\"",
                      "name=\"Destina\" value=\"" + EscapaWmlFiltro(Recipient) + "\"");
  if (!Subject.empty())
    Text =
        TrocaTexto(Text, "name=\"Assunto\" value=\"\"", "name=\"Assunto\" value=\"" + EscapaWmlFiltro(Subject) + "\"");
  TelaEMail->Text().SetText(Text);
  TelaEMail->Execute();
}

void TDM::EnviaEMail() {
  const std::string State = FormVariable("PARAMETROS", "");
  const std::string Recipients = PegaCampo(State, ';', 6);
  const std::string Subject = PegaCampo(State, ';', 7);
  const std::string Text = PegaCampo(State, ';', 8);
  Assuntos->SetText(Text);

  std::string Display = Usuario;
  if (const std::string Own = Configuracao.Values("Usuario_" + Usuario); !Own.empty()) {
    EnderecoEMail = Own;
    const std::string Local = AntesDe(EnderecoEMail, "@");
    Display = Local.empty() ? std::string() : UpperCase(Local.substr(0, 1)) + LowerCase(Local.substr(1, 50));
    Display = Trim(Display);
  }
  // Without an SMTP server of its own the mail goes to the POP3 server's
  // host, on the SMTP port: a port written for POP3 is not the SMTP one.
  const std::string Host = ServidorSMTP.empty() ? SomenteHost(ServidorPop) : ServidorSMTP;

  FSmtpEsgotado = false;
  // A line break would start a command or a header line of its own.
  const bool Sent = !HasLineBreak(Recipients) && !HasLineBreak(Subject) &&
                    EnviaMensagem(Display, EnderecoEMail, Usuario, nullptr, *Assuntos, Autenticar, Recipients,
                                  Recipients, Subject, Host, Senha);
  if (!Sent) {
    MostraMensagem(FSmtpEsgotado ? MsgNaoEnviadaTempo : MsgNaoEnviada);
    return;
  }
  Header->Execute();
  WriteOutput("<p><br/><b>EMail enviado para</b><br/></p>");
  WriteOutput("<p>" + EscapaWml(Recipients) + "<br/></p>");
  WriteLink(MontaParametros(1, 1, 0), "Retornar");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

bool TDM::EsperaSmtp() {
  const auto Ready = [this] { return MandaMail->State() == smtpReady; };
  if (Espera([&] { return FSmtpFeito && Ready(); }))
    return true;
  FSmtpEsgotado = true;
  RegistraFalha(ServidorSmtpTexto() + ": no answer within " + std::to_string(TempoEspera.count()) + " s");
  MandaMail->Abort();
  Espera(Ready);
  return false;
}

bool TDM::EnviaMensagem(const std::string &Display, const std::string &Address, const std::string &User,
                        const TStringList *Attachments, const TStringList &Body, bool Authenticate,
                        const std::string &RecipientName, const std::string &Recipients, const std::string &Subject,
                        const std::string &Host, const std::string &Password) {
  try {
    const TEnderecoServidor Server = SeparaServidor(Host, SegurancaSMTP == tlsImplicit ? "465" : "smtp");
    if (Server.Host.empty()) {
      RegistraFalha("SMTP: no server to send to (ServidorSMTP and ServidorPop are empty)");
      return false;
    }
    MandaMail->Host = Server.Host;
    MandaMail->Port = Server.Port;
    MandaMail->TlsMode = SegurancaSMTP;
    MandaMail->CaPath = CertificadosCA;
    MandaMail->HdrFrom = "\"" + Display + "\" <" + Address + ">";
    MandaMail->HdrReplyTo = MandaMail->HdrFrom;
    MandaMail->HdrSender = Address;
    MandaMail->FromName = Address;
    MandaMail->SignOn = Display;
    MandaMail->Username = User;
    MandaMail->Password = Password;
    MandaMail->HdrSubject = Subject;
    MandaMail->SetContentType(smtpPlainText);
    MandaMail->HdrTo = RecipientName.empty() ? Recipients : "\"" + RecipientName + "\" <" + Recipients + ">";
    MandaMail->SetMailMessage(Body);
    MandaMail->EmailFiles().Clear();
    if (Attachments)
      MandaMail->SetEmailFiles(*Attachments);
    MandaMail->RcptName().Clear();
    for (int I = 1;; ++I) {
      const std::string Entry = PegaCampo(Recipients, ';', I);
      if (EstaVazio(Entry))
        break;
      MandaMail->RcptName().Add(Trim(Entry));
    }
    TMessageLoop::Current().ProcessMessages();

    MandaMail->AuthType = Authenticate ? smtpAuthLogin : smtpAuthNone;
    FErroSmtpOpen = FErroSmtpMail = 0;
    FSmtpFeito = false;
    MandaMail->Open();
    if (!EsperaSmtp())
      return false;
    // A refused login stops here: nothing goes out unauthenticated.
    if (FErroSmtpOpen != 0) {
      FalhaSmtp(FErroSmtpOpen);
      MandaMail->Abort();
      Espera([this] { return MandaMail->State() == smtpReady; });
      return false;
    }
    FSmtpFeito = false;
    MandaMail->Mail();
    if (!EsperaSmtp())
      return false;
    const bool Accepted = FErroSmtpMail == 0;
    if (!Accepted)
      FalhaSmtp(FErroSmtpMail);
    // QUIT's own outcome does not matter: the server has taken the message
    // or refused it by now.
    MandaMail->Quit();
    if (!Espera([this] { return MandaMail->State() == smtpReady; }))
      MandaMail->Abort();
    return Accepted;
  } catch (const std::exception &E) {
    RegistraFalha(ServidorSmtpTexto() + ": " + E.what());
    if (MandaMail->Connected())
      MandaMail->Abort();
    return false;
  }
}

std::string TDM::ServidorSmtpTexto() const {
  return "SMTP server " + MandaMail->Host + ":" + MandaMail->Port;
}

void TDM::FalhaSmtp(std::uint16_t Error) {
  const std::string &Reply = MandaMail->ErrorMessage();
  RegistraFalha(ServidorSmtpTexto() + ", sending for " + Usuario + ": " +
                (Reply.empty() ? "error " + std::to_string(Error) : Reply));
}

} // namespace tarvo
