// The options of the data module: the message list, the message view,
// delete, compose and send.
#include "app/UTarvo.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/Funcoes.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"
#include "mail/MimeUtil.h"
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
/// Lines of a message that a forward quotes at most: what a phone's
/// compose page can still show and post.
constexpr int LinhasEncaminhadas = 100;

/// The keys of the list's navigation; the entries take '1' to '9'.
constexpr char TeclaSeguinte = '#';
constexpr char TeclaAnterior = '*';

/// Whether every character of the UTF-8 Text is one of ISO-8859-1's.
bool CabeEmLatin1(std::string_view Text) {
  for (std::size_t I = 0; I < Text.size(); I += Utf8Length(Text, I))
    if (static_cast<unsigned char>(Text[I]) > 0xC3)
      return false;
  return true;
}

std::string MensagemAusente(std::int64_t Number) {
  return "Mensagem " + std::to_string(Number) + " n\xE3o pode ser retornada ou n\xE3o existe";
}

/// Every address of the From, To and Cc lines of Header but Own (ASCII case
/// aside), each once, in the order they come.
std::vector<std::string> EnderecosDaResposta(const TStringList &Header, const std::string &Own) {
  std::vector<std::string> Result;
  const auto Known = [&Result, &Own](const std::string &A) {
    return SameText(A, Own) ||
           std::any_of(Result.begin(), Result.end(), [&A](const std::string &B) { return SameText(A, B); });
  };
  for (const std::string &Line : Header.Lines()) {
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string::npos)
      continue;
    const std::string Name = Trim(Line.substr(0, Colon));
    if (!SameText(Name, "From") && !SameText(Name, "To") && !SameText(Name, "Cc"))
      continue;
    for (std::string A : EnderecosDaLista(std::string_view(Line).substr(Colon + 1))) {
      if (!IsUtf8(A))
        A = Latin1ToUtf8(A);
      if (!Known(A))
        Result.push_back(std::move(A));
    }
  }
  return Result;
}

} // namespace

std::vector<std::string> EnderecosDaLista(std::string_view Header) {
  std::vector<std::string> Result;
  const auto Take = [&Result](std::string_view Mailbox) {
    if (std::string A = MailboxAddress(Mailbox); !A.empty())
      Result.push_back(std::move(A));
  };
  // Commas and a group's ";" part mailboxes only outside quotes, comments
  // and angle brackets; a group's name ends at its ":".
  std::size_t Start = 0;
  int Comment = 0;
  bool Quoted = false, Angle = false;
  for (std::size_t I = 0; I < Header.size(); ++I) {
    const char C = Header[I];
    if (Quoted || Comment > 0) {
      if (C == '\\')
        ++I;
      else if (Quoted && C == '"')
        Quoted = false;
      else if (!Quoted && C == '(')
        ++Comment;
      else if (!Quoted && C == ')')
        --Comment;
      continue;
    }
    if (C == '"')
      Quoted = true;
    else if (C == '(')
      Comment = 1;
    else if (C == '<')
      Angle = true;
    else if (C == '>')
      Angle = false;
    else if (!Angle && C == ':')
      Start = I + 1;
    else if (!Angle && (C == ',' || C == ';')) {
      Take(Header.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  Take(Header.substr(Start));
  return Result;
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

  TPagina P;
  P.Tipo = TTipoPagina::Lista;
  P.Cabecalho = TextoProprio(std::to_string(std::max(Count, 0)) + " Mensagens");
  if (PastaMudou)
    P.Texto(TextoProprio(MsgPastaMudou));
  for (int I = 0; I < Assuntos->Count(); ++I) {
    const std::size_t At = static_cast<std::size_t>(I);
    const TMarcaMensagem Mark = At < Marks.size() ? Marks[At] : TMarcaMensagem{};
    const TRefMensagem Ref{Mark.Numero != 0 ? Mark.Numero : Limitado(First + I), Mark.Uid};
    const char Key = I < 9 ? static_cast<char>('1' + I) : '\0';
    // The mark goes before the subject, and the cut leaves it the subject's
    // room.
    const std::string_view Unread = Mark.NaoLida ? MarcaNaoLida : "";
    P.Entrada({LinkMensagem(2, Ref, 0),
               TextoDoCorreio(std::string(Unread) + (*Assuntos)[I], TCodificacao::Utf8, Corte + Unread.size()), Key},
              TextoDoCorreio((*Remetentes)[I], TCodificacao::Utf8, Corte), Ref.Numero);
  }
  if (More)
    P.Navega({MontaParametros(1, Page + 1, 0), TextoProprio("Prox. P\xE1gina"), TeclaSeguinte});
  if (Page > 1) {
    P.Navega({MontaParametros(1, Page - 1, 0), TextoProprio("P\xE1gina Anter"), TeclaAnterior});
    P.Navega({MontaParametros(1, 1, 0), TextoProprio("Prim. P\xE1gina")});
  }
  if (More)
    P.Navega({MontaParametros(1, Limitado((Count + N - 1) / N), 0), TextoProprio("Ulti. P\xE1gina")});
  P.Navega({MontaParametros(4, 0, 0), TextoProprio("Enviar EMail"), TeclaRetorno});
  if (Imap)
    P.Navega({MontaParametros(8, 1, 0), TextoProprio("Pastas")});
  P.Navega({ScriptName(), TextoProprio("Sair")});
  MostraPagina(P);
}

// ---- the folders

void TDM::MostraPastas() {
  const std::vector<std::string> Folders = Caixa().Pastas();
  TPagina P;
  P.Cabecalho = TextoProprio("Pastas");
  // Each name as the server spells it, in UTF-8; a link opens its list.
  for (const std::string &Folder : Folders)
    P.Link({MontaLink(1, 1, 0, Folder, 0), TextoDoCorreio(Folder, TCodificacao::Utf8)});
  P.Navega({MontaParametros(1, 1, 0), TextoProprio("Retornar"), TeclaRetorno});
  MostraPagina(P);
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
    MostraMensagem(MensagemAusente(Ref.Numero));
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

  const bool Deck = Forma == TFormaPagina::Wml;
  TPagina P;
  P.Tipo = TTipoPagina::Visao;
  P.Cabecalho =
      TextoProprio(" Msg:" + std::to_string(Number) + " T:" + std::to_string(Size) + " L:" + std::to_string(First));
  const TCodificacao Lines = LinhasUtf8 ? TCodificacao::Utf8 : TCodificacao::Latin1;
  for (std::int64_t K = First; K <= Last; ++K)
    P.Texto(TextoDoCorreio((*Assuntos)[static_cast<int>(K)], Lines));
  if (C > Last)
    P.Navega({LinkMensagem(2, Ref, Limitado(Last + 1)), TextoProprio("Prox. P\xE1gina"), '1'});
  if (First > M)
    P.Navega({LinkMensagem(2, Ref, Limitado(Previous)), TextoProprio("P\xE1gina Anter"), '2'});
  P.Navega({MontaParametros(1, 1, 0), TextoProprio("Retornar"), '3'});
  // The recipient goes whole: an address cut short sends the reply to
  // someone else, or nowhere. A deck's link carries ISO-8859-1, a page's
  // UTF-8, as the compose page reads it.
  const std::string ReplyTo = Deck ? Utf8ToLatin1(Sender) : Sender;
  const std::string ReplySubject = "Re: " + (Deck ? Subject : LimpaLinha(EmailDecode->SubjectUtf8(), '_'));
  P.Navega({MontaParametros(4, 0, 0) + ";" + CodificaCampo(ReplyTo) + ";" + CodificaCampo(ReplySubject),
            TextoProprio("Responder"), '4'});
  if (!Deck) {
    // The compose page reads the message again: a link holds no list of
    // addresses or lines of unbounded length.
    P.Navega({LinkMensagem(6, Ref, 0), TextoProprio("Responder a todos"), '5'});
    P.Navega({LinkMensagem(7, Ref, 0), TextoProprio("Encaminhar"), '6'});
  }
  P.Navega({LinkMensagem(3, Ref, 0), TextoProprio("Excluir")});
  MostraPagina(P);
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

void TDM::NovoEMail(const TPedido &Estado, std::string_view Aviso) {
  TPagina P;
  P.Tipo = TTipoPagina::Composicao;
  P.Cabecalho = TextoProprio("Tarvo");
  if (!Aviso.empty())
    P.Texto(TextoProprio(Aviso));
  P.Formulario =
      TFormulario{MontaParametros(5, 1, 0),
                  true,
                  {{TTipoCampo::Texto, "Destina", TextoProprio("Destinatario"), TextoDoPedido("", Estado.Destinatario)},
                   {TTipoCampo::Texto, "Assunto", TextoProprio("Assunto"), TextoDoPedido("", Estado.Assunto)},
                   {TTipoCampo::AreaTexto, "Texto", TextoProprio("Texto"), TextoDoPedido("", Estado.Texto)}},
                  TextoProprio("Enviar")};
  P.Navega({MontaParametros(1, 1, 0), TextoProprio("Retornar"), TeclaRetorno});
  MostraPagina(P);
}

std::string TDM::EnderecoProprio() const {
  const std::string Own = Configuracao.Values("Usuario_" + Usuario);
  return Own.empty() ? Usuario + "@" + Dominio : Own;
}

void TDM::RespondeATodos(TRefMensagem Ref) {
  // The header alone, as the list reads it; the decoder then holds all of
  // its lines.
  if (!Caixa().LeCabecalho(Ref)) {
    MostraMensagem(MensagemAusente(Ref.Numero));
    return;
  }
  TPedido Estado;
  for (const std::string &A : EnderecosDaResposta(EmailDecode->HeaderLines(), EnderecoProprio()))
    Estado.Destinatario += (Estado.Destinatario.empty() ? "" : ", ") + A;
  Estado.Assunto = "Re: " + LimpaLinha(EmailDecode->SubjectUtf8(), '_');
  NovoEMail(Estado);
}

void TDM::Encaminha(TRefMensagem Ref) {
  // Read as the view reads it: the capture's bound counts the header's
  // lines too.
  std::string Subject, Recipient, Sender;
  std::int32_t Size = 0;
  if (!Caixa().LeMensagem(Ref, LimiteVisao, LinhasEncaminhadas, Subject, *Assuntos, Size, Recipient, Sender)) {
    MostraMensagem(MensagemAusente(Ref.Numero));
    return;
  }
  TPedido Estado;
  Estado.Assunto = "Fwd: " + LimpaLinha(EmailDecode->SubjectUtf8(), '_');
  const int Count = std::min(Assuntos->Count(), LinhasEncaminhadas);
  for (int I = 0; I < Count; ++I)
    Estado.Texto += "> " + (*Assuntos)[I] + "\r\n";
  NovoEMail(Estado, "Os anexos da mensagem n\xE3o s\xE3o encaminhados.");
}

void TDM::EnviaEMail(const TPedido &Estado) {
  std::string Recipients = Estado.Destinatario;
  std::string Subject = Estado.Assunto;
  std::string Text = Estado.Texto;
  const bool Deck = Forma == TFormaPagina::Wml;
  // What an HTML form posts is UTF-8: mail that ISO-8859-1 can hold goes
  // out in it, as a deck's does; any other in UTF-8.
  // (Bytes that form no UTF-8 are taken as they came.)
  const std::string All = Recipients + Subject + Text;
  const bool Posted = !Deck && IsUtf8(All);
  const bool Utf8 = Posted && !CabeEmLatin1(All);
  if (Posted && !Utf8)
    for (std::string *Field : {&Recipients, &Subject, &Text})
      *Field = Utf8ToLatin1(*Field);
  struct TCharset {
    TSmtpCli &Client;
    ~TCharset() { Client.CharSet = "iso-8859-1"; }
  } Restore{*MandaMail};
  if (Utf8)
    MandaMail->CharSet = "utf-8";
  // A page's form may list its recipients as a reply to all does, with
  // commas; the To header then lists them as they are.
  if (!Deck)
    std::replace(Recipients.begin(), Recipients.end(), ',', ';');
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
                    EnviaMensagem(Display, EnderecoEMail, Usuario, nullptr, *Assuntos, Autenticar,
                                  Deck ? Recipients : std::string(), Recipients, Subject, Host, Senha);
  if (!Sent) {
    MostraMensagem(FSmtpEsgotado ? MsgNaoEnviadaTempo : MsgNaoEnviada);
    return;
  }
  TPagina P;
  P.Tipo = TTipoPagina::Enviado;
  P.Cabecalho = TextoProprio("EMail enviado para");
  P.Texto(TextoDoPedido("", Estado.Destinatario));
  P.Navega({MontaParametros(1, 1, 0), TextoProprio("Retornar"), TeclaRetorno});
  MostraPagina(P);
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
    MandaMail->SetMailMessage(Body);
    MandaMail->EmailFiles().Clear();
    if (Attachments)
      MandaMail->SetEmailFiles(*Attachments);
    MandaMail->RcptName().Clear();
    std::string List;
    for (int I = 1;; ++I) {
      const std::string Entry = PegaCampo(Recipients, ';', I);
      if (EstaVazio(Entry))
        break;
      MandaMail->RcptName().Add(Trim(Entry));
      List += (List.empty() ? "" : ", ") + Trim(Entry);
    }
    MandaMail->HdrTo = RecipientName.empty() ? List : "\"" + RecipientName + "\" <" + Recipients + ">";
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
