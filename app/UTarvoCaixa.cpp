// The mailbox session of the data module: the POP3 client driven
// synchronously by pumping the thread's message loop, the capture of the
// lines it receives and the decoder's handlers that keep a message's text.
#include "app/UTarvo.h"

#include <algorithm>

#include "app/Funcoes.h"
#include "mail/Charset.h"
#include "mail/HtmlText.h"
#include "mail/MimeUtil.h"
#include "platform/MessageLoop.h"

namespace tarvo {

namespace {

/// The text of a message is what a text/plain body holds; a single-part
/// message without a Content-Type is plain text too.
bool IsTextBody(const TMimeDecode &Decoder) {
  const std::string Main = LowerCase(Decoder.ContentType());
  if (Main == "text/plain" || (Main.empty() && !Decoder.IsMultipart()))
    return true;
  return LowerCase(Decoder.PartContentType()).find("text/plain") != std::string::npos;
}

/// An HTML body or part that is not an attachment.
bool IsHtmlBody(const TMimeDecode &Decoder) {
  if (Decoder.IsMultipart())
    return LowerCase(Decoder.PartContentType()).find("text/html") != std::string::npos &&
           Decoder.PartDisposition() != "attachment";
  return LowerCase(Decoder.ContentType()) == "text/html" && Decoder.Disposition() != "attachment";
}

/// The charset of the body line being decoded: the part's own in a
/// multipart message, the message's otherwise.
const std::string &CharsetOf(const TMimeDecode &Decoder) {
  return Decoder.IsMultipart() ? Decoder.PartCharset() : Decoder.Charset();
}

/// What the log says of a request that ended without a reply to show.
std::string TextoDaFalha(std::uint16_t Code) {
  if (Code == Pop3Closed)
    return "the connection closed before the reply ended";
  return "error " + std::to_string(Code);
}

} // namespace

std::string EnderecoRemetente(const TMimeDecode &Decoder) {
  const std::string Address = MailboxAddress(Decoder.FromHeader());
  return IsUtf8(Address) ? Address : Latin1ToUtf8(Address);
}

bool TDM::Espera(const std::function<bool()> &Ready) {
  TMessageLoop &Loop = TMessageLoop::Current();
  Loop.ProcessMessages();
  while (!Ready())
    if (!Loop.WaitMessage())
      return false;
  Loop.ProcessMessages();
  return true;
}

TResultadoPop TDM::EsperaPop() {
  if (!Espera([this] { return PopFeito && MailPop->State() == pop3Ready; })) {
    // Only a client that lost its loop could leave a request unfinished.
    MailPop->Abort();
    return {Pop3Closed, "-ERR the request was left unfinished"};
  }
  return ResultadoPop;
}

TResultadoPop TDM::PedePop(void (TCustomPop3Cli::*Request)()) {
  if (!MailPop->Connected())
    return {Pop3Closed, "-ERR not connected"};
  PopFeito = false;
  (MailPop->*Request)();
  return EsperaPop();
}

std::string TDM::ServidorPopTexto() const {
  return "POP3 server " + ServidorPop;
}

void TDM::ExigePop(const TResultadoPop &Result, const std::string &Command, const std::string &Texto) const {
  ExigeResultado(Result, ServidorPopTexto(), Command, Texto);
}

void TDM::ExigeResultado(const TResultadoPop &Result, const std::string &Server, const std::string &Command,
                         const std::string &Texto) const {
  if (Result.Ok())
    return;
  struct TCausa {
    std::uint16_t Codigo;
    const char *Texto;
  };
  static constexpr TCausa Causas[] = {
      {Pop3Refused, "o servidor recusou o pedido"},
      {Pop3TimedOut, "o servidor n\xE3o respondeu a tempo"},
      {Pop3TooLong, "a resposta do servidor passou do limite"},
  };
  const char *Causa = "a conex\xE3o com o servidor caiu"; // closed, or a socket error
  for (const TCausa &C : Causas)
    if (C.Codigo == Result.Codigo)
      Causa = C.Texto;
  std::string Registro =
      Server + ", " + Command + " for " + Usuario + ": " + TextoDaResposta(Result.Codigo, Result.Resposta);
  if (Result.Codigo == Pop3TimedOut)
    Registro += " (TempoEspera " + std::to_string(TempoEspera.count()) + " s)";
  throw EFalhaCaixa(Texto + ": " + Causa, Registro);
}

bool TDM::AbreCaixaPostal(const std::string &User, const std::string &Password, const std::string &Host) {
  if (!Espera([this] { return MailPop->State() == pop3Ready; }))
    return false;
  const TEnderecoServidor Server = SeparaServidor(Host, SegurancaPop == tlsImplicit ? "995" : "pop3");
  MailPop->SetHost(Server.Host);
  MailPop->SetPort(Server.Port);
  MailPop->SetTlsMode(SegurancaPop);
  MailPop->SetCaPath(CertificadosCA);
  MailPop->SetUserName(User);
  MailPop->SetPassWord(Password);
  MailPop->SetMsgNum(0);
  MailPop->SetMsgLines(0);
  MailPop->SetResponseTimeout(TempoEspera);
  MailPop->SetReplyLimits(0, 0);
  const std::string Login = "POP3 login of " + User + " at " + Host + ": ";
  PopFeito = false;
  try {
    MailPop->Open();
  } catch (const std::exception &E) {
    RegistraFalha(Login + E.what());
    try {
      MailPop->Quit();
    } catch (const std::exception &) {
    }
    return false;
  }
  const TResultadoPop Result = EsperaPop();
  if (Result.Ok())
    return true;
  if (Result.Codigo == Pop3TimedOut)
    RegistraFalha(Login + "no answer within " + std::to_string(TempoEspera.count()) + " s");
  else
    RegistraFalha(Login + TextoDaResposta(Result.Codigo, Result.Resposta));
  // A refused login or a server that never finished the greeting: the
  // connection is dropped here, nothing more is said to it.
  MailPop->Abort();
  return false;
}

TResultadoPop TDM::FechaCaixaPostal() {
  if (!Espera([this] { return MailPop->State() == pop3Ready; }))
    MailPop->Abort();
  PopFeito = false;
  try {
    MailPop->Quit();
  } catch (const std::exception &E) {
    MailPop->Abort();
    return {Pop3Closed, E.what()};
  }
  EsperaPop();
  const auto Quit = static_cast<std::uint16_t>(MailPop->QuitResult());
  if (Quit == 0)
    return {};
  return {Quit, Quit == Pop3Closed ? TextoDaFalha(Quit) : MailPop->LastResponse()};
}

void TDM::MailPopRequestDone(TObject *, TPop3Request RqType, std::uint16_t Error) {
  // The open's kind is pop3Open throughout; every other request is one
  // command. Its result goes to the page that waits for it.
  std::string Reply;
  if (RqType == pop3Open)
    Reply = MailPop->ErrorMessage(); // the first failing step's; QUIT may follow it
  else if (Error == Pop3Closed)
    Reply = TextoDaFalha(Error);
  else if (Error != 0)
    Reply = MailPop->LastResponse(); // the refusal, or the client's text for what it gave up on
  ResultadoPop = {Error, Reply};
  PopFeito = true;
}

void TDM::MailPopMessageLine(TObject *) {
  // A capture starts on an empty list.
  if (Linhas.Empty())
    FPecasJuntadas = 0;
  // The limit counts what the client hands over, each piece of a line too
  // long for its buffer included, so a capture stays as small as ever.
  if (LimiteLinhas > 0 && Linhas.Count() + FPecasJuntadas > LimiteLinhas)
    return;
  // The pieces of one line are joined, so that the line is decoded and
  // converted whole: a character or a base64 group at a cut stays whole.
  if (MailPop->LinePiece() && !Linhas.Empty()) {
    Linhas[Linhas.Count() - 1] += MailPop->LastResponse();
    ++FPecasJuntadas;
    return;
  }
  Linhas.Add(MailPop->LastResponse());
}

void TDM::DecodificaLinhas(bool Clear) {
  std::string Bytes;
  for (const std::string &L : Linhas.Lines()) {
    Bytes += L;
    Bytes += CRLF;
  }
  if (Clear)
    Linhas.Clear();
  DecodificaMensagem(std::move(Bytes));
}

void TDM::DecodificaMensagem(std::string Message) {
  TMemoryStream Stream;
  Stream.Data() = std::move(Message);
  Stream.SetPosition(0);
  // Nothing of the message decoded before (another user's, in a process
  // that serves many requests) may begin this one's text.
  PosicaoParte = 0;
  FLinhaBruta.clear();
  FCharsetLinha.clear();
  FLinhaLarga = false;
  FTemTexto = false;
  FHtml.clear();
  FCharsetHtml.clear();
  FParteHtml = -1;
  EmailDecode->DecodeStream(Stream);
}

void TDM::EmailDecodePartLine(TObject *, const char *Data, int DataLen) {
  if (!Data || DataLen <= 0)
    return;
  if (!IsTextBody(*EmailDecode)) {
    if (MostrarHtml && IsHtmlBody(*EmailDecode)) {
      if (FParteHtml < 0) {
        FParteHtml = EmailDecode->PartNumber();
        FCharsetHtml = CharsetOf(*EmailDecode);
      }
      if (EmailDecode->PartNumber() == FParteHtml)
        FHtml.append(Data, static_cast<std::size_t>(DataLen));
    }
    return;
  }
  FTemTexto = true;
  const std::string &Charset = CharsetOf(*EmailDecode);
  if (Charset != FCharsetLinha) {
    ConverteLinha();
    FCharsetLinha = Charset;
    FLinhaLarga = IsWideCharset(Charset);
  }
  for (int I = 0; I < DataLen; ++I) {
    const char C = Data[I];
    if (C == '\n' && !FLinhaLarga) {
      ConverteLinha();
      PoeNaLinha(C);
      continue;
    }
    FLinhaBruta += C;
  }
}

void TDM::ConverteLinha() {
  if (FLinhaBruta.empty())
    return;
  if (std::string Utf8; ConvertToUtf8(FLinhaBruta, FCharsetLinha, Utf8)) {
    PoeUtf8(Utf8);
  } else if (LinhasUtf8) {
    // Bytes left as they are: ISO-8859-1 when the part says so; else UTF-8
    // when they form it (as mail that names no charset often is), else the
    // pages' ISO-8859-1.
    const bool Utf8 = !IsLatin1Charset(FCharsetLinha) && IsUtf8(FLinhaBruta);
    PoeUtf8(Utf8 ? FLinhaBruta : Latin1ToUtf8(FLinhaBruta));
  } else {
    for (char C : FLinhaBruta)
      PoeNaLinha(C);
  }
  FLinhaBruta.clear();
}

void TDM::PoeUtf8(std::string_view Utf8) {
  constexpr std::size_t Longest = sizeof(BufferParte) - 1;
  for (std::size_t I = 0; I < Utf8.size();) {
    // The text comes from the converter or the HTML reader, whole UTF-8;
    // a stray byte would still go on alone.
    const std::size_t Length = std::max<std::size_t>(Utf8Length(Utf8, I), 1);
    const std::string_view Character = Utf8.substr(I, Length);
    I += Length;
    if (Length == 1) {
      PoeNaLinha(Character[0]);
      continue;
    }
    if (LinhasUtf8) {
      if (static_cast<std::size_t>(PosicaoParte) + Length > Longest)
        PoeNaLinha('\n');
      for (char C : Character)
        PoeNaLinha(C);
      continue;
    }
    const std::string Latin1 = Latin1OfCharacter(Character);
    if (Latin1.size() > 1 && static_cast<std::size_t>(PosicaoParte) + Latin1.size() > Longest)
      PoeNaLinha('\n');
    for (char C : Latin1)
      PoeNaLinha(C);
  }
}

void TDM::PoeNaLinha(char C) {
  constexpr std::int32_t Longest = sizeof(BufferParte) - 1;
  if (C == '\r')
    return;
  if (C == '\n') {
    Linhas.Add(std::string(BufferParte, PosicaoParte));
    PosicaoParte = 0;
    return;
  }
  BufferParte[PosicaoParte++] = C;
  if (PosicaoParte == Longest) {
    Linhas.Add(std::string(BufferParte, PosicaoParte));
    PosicaoParte = 0;
  }
}

void TDM::EmailDecodePartEnd(TObject *) {
  ConverteLinha();
  TerminaLinha();
}

void TDM::TerminaLinha() {
  // A part's last line needs no line feed to be a line.
  if (PosicaoParte == 0)
    return;
  Linhas.Add(std::string(BufferParte, PosicaoParte));
  PosicaoParte = 0;
}

void TDM::EmailDecodeMessageEnd(TObject *) {
  if (!MostrarHtml || FTemTexto || FHtml.empty())
    return;
  // Bytes that stay as they are go through the UTF-8 reading too, so that a
  // reference's transliteration is kept whole at the 254-byte split as well.
  std::string Utf8;
  if (!ConvertToUtf8(FHtml, FCharsetHtml, Utf8))
    Utf8 = Latin1ToUtf8(FHtml);
  PoeUtf8(HtmlToText(Utf8, THtmlReferences::Utf8));
  TerminaLinha();
  FHtml.clear();
}

void TDM::EmailDecodeInlineDecodeLine(TObject *, const char *Line, int Len) {
  if (Line && Len > 0)
    Linhas.Add(std::string(Line, Len));
}

} // namespace tarvo
