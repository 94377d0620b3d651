// The options of the data module: the message list, the message view,
// delete, compose and send.
#include "app/UTarvo.h"

#include <algorithm>
#include <limits>
#include <string>

#include "app/Funcoes.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"
#include "platform/MessageLoop.h"

namespace tarvo {

namespace {

constexpr char MsgPastaMudou[] = "A pasta mudou; a lista foi lida de novo.";
/// Before the subject of a message not read yet (IMAP).
constexpr char MarcaNaoLida[] = "* ";
constexpr char MsgSemMensagens[] = "N\xE3o h\xE1 mensagens para o usu\xE1rio: ";
constexpr char MsgNaoEnviada[] = "N\xE3o foi poss\xEDvel enviar a mensagem";
constexpr char MsgNaoEnviadaTempo[] = "N\xE3o foi poss\xEDvel enviar a mensagem: o servidor n\xE3o respondeu a tempo";

/// Lines a view reads at most from a message; the capture keeps one more.
constexpr std::int32_t LimiteVisao = 9999;
/// Characters of a subject or sender shown in a list entry or preset.
constexpr std::size_t Corte = 30;

/// A number worked out in 64 bits, as a message or page number: beyond the
/// 32-bit range it stays at its top.
std::int32_t Limitado(std::int64_t Value) {
  using Limits = std::numeric_limits<std::int32_t>;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(Value, Limits::min(), Limits::max()));
}

/// The host of a server address, without its port; brackets kept around an
/// IPv6 address, so that it still reads as one host.
std::string SomenteHost(std::string_view Server) {
  const TEnderecoServidor S = SeparaServidor(Server, "");
  return S.Host.find(':') != std::string::npos ? "[" + S.Host + "]" : S.Host;
}

} // namespace

void TDM::EscreveLink(const std::string &Target, std::string_view Label) const {
  WriteOutput("<p><a href=\"" + LinkWml(Target) + "\">");
  WriteOutput(Label);
  WriteOutput("</a></p>");
}

// ---- the message list

void TDM::Cabecalhos(std::int32_t Page) {
  // In 64 bits: a page number from the query times the page size may pass
  // the 32-bit range, and so may the last page of a huge count.
  const std::int64_t N = MensagensPorPagina;
  Page = std::max(Page, 1);
  const std::int64_t Last = Page * N;
  const std::int64_t First = Last - N + 1;
  std::vector<TMarcaMensagem> Marks;
  const std::int32_t Count =
      Caixa().LeCabecalhos(Limitado(First), Limitado(Last), *Assuntos, Tamanhos, *Destinatarios, *Remetentes, Marks);
  // An IMAP folder without mail still shows its list, which leads to the
  // other folders.
  if (Count < 1 && !Imap) {
    MostraMensagem(MsgSemMensagens + Usuario);
    return;
  }
  const bool More = Last < Count;

  Header->Execute();
  WriteOutput(EventoSessao());
  WriteOutput("<p align=\"center\"><b>" + std::to_string(std::max(Count, 0)) + " Mensagens</b><br/></p>");
  if (PastaMudou)
    WriteOutput(std::string("<p>") + MsgPastaMudou + "</p>");
  for (int I = 0; I < Assuntos->Count(); ++I) {
    const std::size_t At = static_cast<std::size_t>(I);
    const TMarcaMensagem Mark = At < Marks.size() ? Marks[At] : TMarcaMensagem{};
    const TRefMensagem Ref{Limitado(First + I), Mark.Uid};
    WriteOutput("<p><a href=\"" + LinkWml(LinkMensagem(2, Ref, 0)) + "\">" + std::to_string(Ref.Numero) + ") " +
                (Mark.NaoLida ? MarcaNaoLida : "") +
                EscapaWml(TiraCaracteres(Utf8ToLatin1Prefix((*Assuntos)[I], Corte), Caracteres)) + "</a></p>");
    WriteOutput("<p>" + EscapaWml(TiraCaracteres(Utf8ToLatin1Prefix((*Remetentes)[I], Corte), Caracteres)) + "</p>");
  }
  if (More)
    EscreveLink(MontaParametros(1, Page + 1, 0), "Prox. P\xE1gina");
  if (Page > 1) {
    EscreveLink(MontaParametros(1, Page - 1, 0), "P\xE1gina Anter");
    EscreveLink(MontaParametros(1, 1, 0), "Prim. P\xE1gina");
  }
  if (More)
    EscreveLink(MontaParametros(1, Limitado((Count + N - 1) / N), 0), "Ulti. P\xE1gina");
  EscreveLink(MontaParametros(4, 0, 0), "Enviar EMail");
  if (Imap)
    EscreveLink(MontaParametros(6, 1, 0), "Pastas");
  EscreveLink(ScriptName(), "Sair");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

// ---- the folders

void TDM::MostraPastas() {
  const std::vector<std::string> Folders = Caixa().Pastas();
  Header->Execute();
  WriteOutput(EventoSessao());
  WriteOutput("<p align=\"center\"><b>Pastas</b><br/></p>");
  for (const std::string &Folder : Folders)
    EscreveLink(MontaLink(1, 1, 0, Folder, 0), EscapaWml(TiraCaracteres(Utf8ToLatin1(Folder), Caracteres)));
  EscreveLink(MontaParametros(1, 1, 0), "Retornar");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

// ---- the message view

void TDM::RetornaEMail(TRefMensagem Ref, std::int32_t Line) {
  std::string Subject, Recipient, Sender;
  std::int32_t Size = 0;
  // In 64 bits: a line from the query plus the window may pass the 32-bit
  // range; the window then ends at the message's last line.
  const std::int64_t M = LinhasPorMensagem;
  // The window's lines and one more, which tells whether a next one exists.
  const auto Needed = static_cast<std::int32_t>(std::min<std::int64_t>(Line + M, LimiteVisao + 1));
  if (!Caixa().LeMensagem(Ref, LimiteVisao, Needed, Subject, *Assuntos, Size, Recipient, Sender)) {
    MostraMensagem("Mensagem " + std::to_string(Ref.Numero) + " n\xE3o pode ser retornada ou n\xE3o existe");
    return;
  }
  const std::int32_t Number = Ref.Numero;
  const std::int64_t C = Assuntos->Count();
  std::int64_t First = Line;
  std::int64_t Last = First + M - 1;
  if (C < Last) {
    Last = C;
    First = Last - M + 1;
  }
  const std::int64_t Previous = std::max<std::int64_t>(Last - 2 * M + 1, 1);
  First = std::max<std::int64_t>(First, 1);
  Assuntos->Insert(0, "");
  for (int K = 0; K < Assuntos->Count(); ++K)
    (*Assuntos)[K] = TiraCaracteres((*Assuntos)[K], Caracteres);

  Header->Execute();
  WriteOutput(EventoSessao());
  WriteOutputLine("<p align=\"center\"><b> Msg:" + std::to_string(Number) + " T:" + std::to_string(Size) +
                  " L:" + std::to_string(First) + "</b></p>");
  for (std::int64_t K = First; K <= Last; ++K)
    WriteOutput("<p>" + EscapaWml((*Assuntos)[static_cast<int>(K)]) + "</p>");
  if (C > Last)
    EscreveLink(LinkMensagem(2, Ref, Limitado(Last + 1)), "Prox. P\xE1gina");
  if (First > M)
    EscreveLink(LinkMensagem(2, Ref, Limitado(Previous)), "P\xE1gina Anter");
  EscreveLink(MontaParametros(1, 1, 0), "Retornar");
  // The recipient goes whole: an address cut short sends the reply to
  // someone else, or nowhere.
  EscreveLink(MontaParametros(4, 0, 0) + ";" + CodificaCampo(Utf8ToLatin1(Sender)) + ";" +
                  CodificaCampo("Re: " + Subject),
              "Responder");
  EscreveLink(LinkMensagem(3, Ref, 0), "Excluir");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

// ---- delete

void TDM::ExcluiUmEMail(const TRefMensagem &Ref) {
  // The phone goes back to the list only once the server made the
  // deletion final.
  Caixa().Apaga(Ref);
  RedirectTo(EnderecoAbsoluto(MontaParametros(1, 1, 0)), false);
}

std::string TDM::EnderecoAbsoluto(const std::string &Link) const {
  // The phone's own name for the host, when it is a plain host[:port];
  // else the server's.
  const bool Https = SameText(ServerVariable("HTTPS"), "on");
  std::string Host = ServerVariable("HTTP_HOST");
  const auto HostByte = [](char C) {
    return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '.' || C == '-' ||
           C == ':' || C == '[' || C == ']';
  };
  if (Host.empty() || !std::all_of(Host.begin(), Host.end(), HostByte)) {
    Host = ServerVariable("SERVER_NAME");
    if (Host.empty() || !std::all_of(Host.begin(), Host.end(), HostByte))
      return Link;
    if (Host.find(':') != std::string::npos && Host.front() != '[')
      Host = "[" + Host + "]"; // an IPv6 address
    const std::string Port = ServerVariable("SERVER_PORT");
    if (!Port.empty() && std::all_of(Port.begin(), Port.end(), [](char C) { return C >= '0' && C <= '9'; }) &&
        Port != (Https ? "443" : "80"))
      Host += ":" + Port;
  }
  return (Https ? "https://" : "http://") + Host + Link;
}

// ---- compose and send

void TDM::NovoEMail(const TPedido &Estado) {
  const std::string &Recipient = Estado.Destinatario;
  const std::string &Subject = Estado.Assunto;
  struct TRestore {
    THttpMemoFilter &Filter;
    TStringList Saved;
    ~TRestore() { Filter.SetText(Saved); }
  } Restore{*TelaEMail, TelaEMail->Text()};
  std::string Text = TelaEMail->Text().Text();
  Text = TrocaTexto(Text, "[TARVOENVIA]", LinkWmlFiltro(MontaParametros(5, 1, 0)));
  Text = TrocaTexto(Text, "[RETORNO]", LinkWmlFiltro(MontaParametros(1, 1, 0)));
  Text = TrocaTexto(Text, "[SESSAOVAR]", VariaveisSessao());
  if (!Recipient.empty())
    Text = TrocaTexto(Text, "name=\"Destina\" value=\"\"",
                      "name=\"Destina\" value=\"" + EscapaWmlFiltro(Recipient) + "\"");
  if (!Subject.empty())
    Text =
        TrocaTexto(Text, "name=\"Assunto\" value=\"\"", "name=\"Assunto\" value=\"" + EscapaWmlFiltro(Subject) + "\"");
  TelaEMail->Text().SetText(Text);
  TelaEMail->Execute();
}

void TDM::EnviaEMail(const TPedido &Estado) {
  const std::string &Recipients = Estado.Destinatario;
  const std::string &Subject = Estado.Assunto;
  const std::string &Text = Estado.Texto;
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
  WriteOutput(EventoSessao());
  WriteOutput("<p><br/><b>EMail enviado para</b><br/></p>");
  WriteOutput("<p>" + EscapaWml(Recipients) + "<br/></p>");
  EscreveLink(MontaParametros(1, 1, 0), "Retornar");
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

bool TDM::EsperaSmtp() {
  if (!Espera([this] { return FSmtpFeito && MandaMail->State() == smtpReady; })) {
    MandaMail->Abort();
    return false;
  }
  const std::uint16_t Error = FErroSmtpMail != 0 ? FErroSmtpMail : FErroSmtpOpen;
  if (Error != SmtpTimedOut)
    return true;
  FSmtpEsgotado = true;
  RegistraFalha(ServidorSmtpTexto() + ": no answer within " + std::to_string(TempoEspera.count()) + " s");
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
    MandaMail->SetResponseTimeout(TempoEspera);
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
    Espera([this] { return MandaMail->State() == smtpReady; });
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
  RegistraFalha(ServidorSmtpTexto() + ", sending for " + Usuario + ": " + TextoDaResposta(Error, Reply));
}

} // namespace tarvo
