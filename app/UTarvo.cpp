#include "app/UTarvo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "app/Funcoes.h"
#include "engine/HttpEng.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

// Texts of the gateway, in ISO-8859-1.
constexpr char WapOnly[] = "Fun\xE7\xE3o dispon\xEDvel apenas para browser WAP";
constexpr char MsgEnderecoIP[] = "Este endereco IP n\xE3o permite acesso ao servidor";
constexpr char MsgUsuarioRecusado[] = "Acesso n\xE3o permitido para este usu\xE1rio";
constexpr char MsgSemConexao[] = "N\xE3o foi poss\xEDvel estabelecer conex\xE3o com o servidor para este usu\xE1rio";
constexpr char MsgSemResposta[] = "O servidor de correio n\xE3o respondeu a tempo";

/// Line 3 of every template: the published system identifier of WML 1.1.
constexpr char SysIdLine[] = "\"http://www.wapforum.org/DTD/wml_1.1.xml\">";

const TStringList &HeaderTemplate() {
  static const TStringList Lines{"<?xml version=\"1.0\"?>", "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"",
                                 SysIdLine, "<wml>", "<card id=\"Ostrel\" title=\"[TITULO]\">"};
  return Lines;
}

const TStringList &MensagemTemplate() {
  static const TStringList Lines{"<?xml version=\"1.0\"?>",
                                 "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"",
                                 SysIdLine,
                                 "<wml>",
                                 "<card id=\"Ostrel\" title=\"[TITULO]\">",
                                 "<p align=\"center\">Mensagem<br/></p>",
                                 "<p><br/><b>[MENSAGEM]</b></p>",
                                 "<p><br/><a href=\"[RETORNO]\">Retornar</a></p>",
                                 "</card>",
                                 "</wml>"};
  return Lines;
}

const TStringList &TelaInfoUsuTemplate() {
  static const TStringList Lines{"<?xml version=\"1.0\"?>",
                                 "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"",
                                 SysIdLine,
                                 "",
                                 "<wml>",
                                 "",
                                 "<card id=\"Ostrel\" title=\"[TITULO]\">",
                                 "",
                                 "<p align=\"center\"><b>Tarvo</b></p>",
                                 "",
                                 "<p>Usuario<br/><input name=\"usuario\"/></p>",
                                 "<p>Senha<br/><input type=\"password\" name=\"Senha\"/></p>",
                                 "<p><a href=\"[TARVO]?parametros=$(usuario);$(Senha)\">Conectar</a></p>",
                                 "<p><a href=\"[RETORNO]\">Retornar</a></p>",
                                 "",
                                 "</card>",
                                 "",
                                 "</wml>"};
  return Lines;
}

const TStringList &TelaEMailTemplate() {
  static const TStringList Lines{"<?xml version=\"1.0\"?>",
                                 "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"",
                                 SysIdLine,
                                 "",
                                 "<wml>",
                                 "",
                                 "<card id=\"Ostrel\" title=\"[TITULO]\">",
                                 "     <onevent type=\"onenterforward\">",
                                 "          <refresh>",
                                 "               <setvar name=\"Destina\" value=\"\"/>",
                                 "               <setvar name=\"Assunto\" value=\"\"/>",
                                 "               <setvar name=\"Texto\" value=\"\"/>",
                                 "          </refresh>",
                                 "     </onevent>",
                                 "",
                                 "<p align=\"center\"><b>Tarvo</b></p>",
                                 "",
                                 "<p>Destinatario<br/><input name=\"Destina\"/></p>",
                                 "<p>Assunto<br/><input name=\"Assunto\"/></p>",
                                 "<p>Texto<br/><input name=\"Texto\"/></p>",
                                 "<p><br/><a href=\"[TARVOENVIA];$(Destina);$(Assunto);$(Texto)\">Enviar</a></p>",
                                 "<p><a href=\"[RETORNO]\">Retornar</a></p>",
                                 "",
                                 "</card>",
                                 "",
                                 "</wml>"};
  return Lines;
}

/// Whether C may stand next to an address in EnderecosIP and still be part
/// of it: then the address found is only a piece of a longer one.
bool PartOfAddress(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '.' || C == ':';
}

/// A setting's value counts when it holds more than blanks and control
/// characters.
bool HasValue(const std::string &Value) {
  return std::any_of(Value.begin(), Value.end(), [](char C) { return static_cast<unsigned char>(C) > ' '; });
}

#ifndef TARVO_CONFIG_DIR
#define TARVO_CONFIG_DIR "/etc/tarvo"
#endif

/// The configuration's file name, beside the program and in the build's
/// settings folder.
constexpr char ConfigName[] = "Tarvo.Cfg";
constexpr char SystemConfigFile[] = TARVO_CONFIG_DIR "/Tarvo.Cfg";
/// The environment variable that names the file when none lies beside the
/// program.
constexpr char ConfigVariable[] = "TARVO_CFG";
/// Keys of this prefix name allowed users; any user name may follow.
constexpr char UserKeyPrefix[] = "Usuario_";

/// Tells the operator about a setting that cannot be what was meant: one
/// line in the request log, and the same on standard error, which web
/// servers keep in their error log even when the log cannot be written.
void ReportSetting(const std::string &Text) {
  WriteLog(Text);
  std::fprintf(stderr, "Tarvo: %s\n", Text.c_str());
  std::fflush(stderr);
}

/// Whether Value is one of the three words of a Seguranca key.
bool NamesTlsMode(std::string_view Value) {
  const std::string V = Trim(Value);
  return SameText(V, "Nenhuma") || SameText(V, "TLS") || SameText(V, "STARTTLS");
}

/// Edit distance between A and B ignoring ASCII case.
std::size_t Distance(std::string_view A, std::string_view B) {
  std::vector<std::size_t> Row(B.size() + 1);
  for (std::size_t J = 0; J <= B.size(); ++J)
    Row[J] = J;
  for (std::size_t I = 1; I <= A.size(); ++I) {
    std::size_t Diagonal = Row[0];
    Row[0] = I;
    for (std::size_t J = 1; J <= B.size(); ++J) {
      const std::size_t Above = Row[J];
      const bool Same = SameText(A.substr(I - 1, 1), B.substr(J - 1, 1));
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (Same ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

/// The known key nearest to Name.
std::string NearestKey(std::string_view Name, const std::vector<std::string> &Known) {
  std::string Best = UserKeyPrefix;
  std::size_t BestDistance = Distance(Name, Best);
  for (const std::string &Key : Known)
    if (const std::size_t D = Distance(Name, Key); D < BestDistance) {
      Best = Key;
      BestDistance = D;
    }
  return Best;
}

/// What stands in the way of reading Path as the configuration; empty when
/// it is a regular file (a link to one counts). Path must exist as a name.
std::string Unusable(const std::string &Path) {
  struct stat Target {};
  if (::stat(Path.c_str(), &Target) != 0) {
    struct stat Link {};
    if (::lstat(Path.c_str(), &Link) == 0 && S_ISLNK(Link.st_mode))
      return "is a broken symbolic link";
    return std::string("cannot be opened: ") + std::strerror(errno);
  }
  if (S_ISDIR(Target.st_mode))
    return "is a folder, not a file";
  if (!S_ISREG(Target.st_mode))
    return "is not a regular file";
  return {};
}

/// Whether a name Path exists at all, a broken link included.
bool NameExists(const std::string &Path) {
  struct stat St {};
  return ::lstat(Path.c_str(), &St) == 0;
}

} // namespace

// ---- text helpers

TTlsMode ModoSeguranca(std::string_view Value) {
  const std::string V = Trim(Value);
  if (SameText(V, "Nenhuma"))
    return tlsNone;
  if (SameText(V, "STARTTLS"))
    return tlsStartTls;
  return tlsImplicit;
}

TEnderecoServidor SeparaServidor(std::string_view Value, std::string_view DefaultPort) {
  TEnderecoServidor Result{std::string(Value), std::string(DefaultPort)};
  if (!Value.empty() && Value.front() == '[') {
    const std::size_t Close = Value.find(']');
    if (Close == std::string_view::npos)
      return Result;
    Result.Host = std::string(Value.substr(1, Close - 1));
    if (Close + 1 < Value.size() && Value[Close + 1] == ':' && Close + 2 < Value.size())
      Result.Port = std::string(Value.substr(Close + 2));
    return Result;
  }
  // A single colon separates a port; more than one is a bare IPv6 address.
  const std::size_t Colon = Value.find(':');
  if (Colon != std::string_view::npos && Value.find(':', Colon + 1) == std::string_view::npos &&
      Colon + 1 < Value.size()) {
    Result.Host = std::string(Value.substr(0, Colon));
    Result.Port = std::string(Value.substr(Colon + 1));
  }
  return Result;
}

std::string EscapaWml(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
    case '&':
      Result += "&amp;";
      break;
    case '<':
      Result += "&lt;";
      break;
    case '>':
      Result += "&gt;";
      break;
    case '"':
      Result += "&quot;";
      break;
    case '$':
      Result += "$$";
      break;
    default:
      Result += C;
    }
  }
  return Result;
}

std::string EscapaWmlFiltro(std::string_view Text) {
  std::string Result;
  for (char C : EscapaWml(Text)) {
    if (C == '%')
      Result += "&#37;";
    else if (C == '#')
      Result += "&#35;";
    else
      Result += C;
  }
  return Result;
}

std::string CodificaCampo(std::string_view Text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string Result;
  for (char C : Text) {
    const auto B = static_cast<unsigned char>(C);
    const bool Plain = (B >= '0' && B <= '9') || (B >= 'a' && B <= 'z') || (B >= 'A' && B <= 'Z') || B == '-' ||
                       B == '.' || B == '_' || B == '~' || B == '@';
    if (Plain) {
      Result += C;
      continue;
    }
    Result += '%';
    Result += Hex[B >> 4];
    Result += Hex[B & 15];
  }
  return Result;
}

std::string LimpaLinha(std::string_view Text, char Character) {
  std::string Result;
  Result.reserve(Text.size());
  for (char C : Text) {
    if (static_cast<unsigned char>(C) < 32)
      continue;
    Result += C == Character ? ' ' : C;
  }
  return Result;
}

void RegistraFalha(std::string_view Text) {
  constexpr std::size_t Longest = 300;
  std::string Line = LimpaLinha(Text.substr(0, Longest), '\x7F');
  WriteLog(Line);
}

// ---- the data module

std::string &TDM::PastaConfiguracao() {
  static std::string Folder;
  return Folder;
}

TDM::TDM(TComponent *AOwner)
    : TDataModule(AOwner), GeralHTTP(new TGeneralHttpEngine(this)), EmailDecode(new TMimeDecode(this)),
      MailPop(new TPop3Cli(this)), Mensagem(new THttpMemoFilter(this)), Header(new THttpMemoFilter(this)),
      MandaMail(new TSmtpCli(this)), TelaEMail(new THttpMemoFilter(this)), TelaInfoUsu(new THttpMemoFilter(this)) {
  GeralHTTP->SetName("GeralHTTP");
  GeralHTTP->AllowedMethods().SetGet(true);
  GeralHTTP->AllowedMethods().SetPut(false);
  GeralHTTP->AllowedMethods().SetPost(true);
  GeralHTTP->SetAutoContentType("text/html");
  GeralHTTP->SetResponseCharset(std::string(GatewayCharset));
  // A phone's request is a few hundred bytes; a larger body is refused
  // before it is read.
  GeralHTTP->SetAutoReadLimit(1048576);
  GeralHTTP->SetCGIMode(NormalMode);
  GeralHTTP->SetDebugMode(NoDebug);
  GeralHTTP->SetNoCache(false);
  GeralHTTP->SetTempDir("Temp");
  GeralHTTP->CGISession().SetSessionName("Default");
  GeralHTTP->CGISession().SetSessionType(sPrivateCookie);
  GeralHTTP->CGISession().SetFileBased(true);
  GeralHTTP->CGISession().SetVisibility(AllApplications);
  GeralHTTP->CGISession().SetEncryptionKey(DefaultEncryptionKey());
  GeralHTTP->SetSessionName("Default");
  GeralHTTP->SetBufferedOutput(true);
  GeralHTTP->SetCGIAutoTerminate(true);
  GeralHTTP->SetOnExecRequest([this](TObject *Sender) { GeralHTTPExecRequest(Sender); });

  EmailDecode->SetName("EmailDecode");
  EmailDecode->OnPartLine = [this](TObject *Sender, const char *Data, int Len) {
    EmailDecodePartLine(Sender, Data, Len);
  };
  EmailDecode->OnInlineDecodeLine = [this](TObject *Sender, const char *Line, int Len) {
    EmailDecodeInlineDecodeLine(Sender, Line, Len);
  };
  EmailDecode->OnPartEnd = [this](TObject *Sender) { EmailDecodePartEnd(Sender); };
  EmailDecode->OnMessageEnd = [this](TObject *Sender) { EmailDecodeMessageEnd(Sender); };

  ConfiguraMailPop();

  Mensagem->SetName("Mensagem");
  Mensagem->SetText(MensagemTemplate());
  Header->SetName("Header");
  Header->SetText(HeaderTemplate());

  ConfiguraMandaMail();
  FThreadClientes = std::this_thread::get_id();

  TelaEMail->SetName("TelaEMail");
  TelaEMail->SetText(TelaEMailTemplate());
  TelaInfoUsu->SetName("TelaInfoUsu");
  TelaInfoUsu->SetText(TelaInfoUsuTemplate());

  OnCreate = [this](TObject *Sender) { DMCreate(Sender); };
  OnDestroy = [this](TObject *Sender) { DMDestroy(Sender); };
}

void TDM::ConfiguraMailPop() {
  MailPop->SetName("MailPop");
  MailPop->SetHost("localhost");
  MailPop->SetLocalAddr("0.0.0.0");
  MailPop->SetPort("pop3");
  MailPop->SetAuthType(popAuthNone);
  MailPop->SetMsgLines(0);
  MailPop->SetMsgNum(0);
  MailPop->OnMessageLine = [this](TObject *Sender) { MailPopMessageLine(Sender); };
  MailPop->OnRequestDone = [this](TObject *Sender, TPop3Request Rq, std::uint16_t Error) {
    MailPopRequestDone(Sender, Rq, Error);
  };
}

void TDM::ConfiguraMandaMail() {
  MandaMail->SetName("MandaMail");
  MandaMail->SetShareMode(smtpShareDenyWrite);
  MandaMail->LocalAddr = "0.0.0.0";
  MandaMail->Port = "smtp";
  MandaMail->AuthType = smtpAuthNone;
  MandaMail->ConfirmReceipt = false;
  MandaMail->HdrPriority = smtpPriorityNone;
  MandaMail->CharSet = "iso-8859-1";
  MandaMail->SetContentType(smtpPlainText);
  MandaMail->OwnHeaders = false;
  MandaMail->OnRequestDone = [this](TObject *, TSmtpRequest Rq, std::uint16_t Error) {
    if (Rq == smtpOpen)
      FErroSmtpOpen = Error;
    else if (Rq == smtpMail)
      FErroSmtpMail = Error;
    else
      return;
    FSmtpFeito = true;
  };
}

void TDM::ClientesDestaThread() {
  if (FThreadClientes == std::this_thread::get_id())
    return;
  // The mail clients are event components of the thread that made them:
  // their socket and request-done events arrive through that thread's
  // message loop. Inside a web server the requests come on the server's
  // threads, so an idle pair is made anew on the thread that serves.
  delete MailPop;
  MailPop = new TPop3Cli(this);
  ConfiguraMailPop();
  delete MandaMail;
  MandaMail = new TSmtpCli(this);
  ConfiguraMandaMail();
  FThreadClientes = std::this_thread::get_id();
}

TDM::~TDM() {
  // The destruction event runs while the module's own fields still exist.
  if (TNotifyEvent Handler = std::exchange(OnDestroy, nullptr))
    Handler(this);
}

void TDM::DMCreate(TObject *) {
  Usuario.clear();
  Senha.clear();
  EnderecoEMail.clear();
  ServidorPop.clear();
  ServidorSMTP.clear();
  SegurancaPop = SegurancaSMTP = tlsNone;
  CertificadosCA.clear();
  Dominio.clear();
  Retorno.clear();
  EnderecosIP.clear();
  Caracteres = "<>$";
  Titulo = "Ostrel WAP";
  Autenticar = true;
  LimitarUsuarios = false;
  MostrarHtml = false;
  EnderecoDoCliente = false;
  MensagensPorPagina = 1;
  LinhasPorMensagem = 5;
  TempoEspera = std::chrono::seconds(30);
  ReadConfiguration();
  MensagensPorPagina = std::max(MensagensPorPagina, 1);
  LinhasPorMensagem = std::max(LinhasPorMensagem, 5);
  ApplyTitle();
}

std::string TDM::ArquivoConfiguracao() {
  // A test that names a folder reads that folder's file alone.
  if (!PastaConfiguracao().empty())
    return TerminaCom(PastaConfiguracao(), '/') + ConfigName;
  const std::string Beside = PastaPrograma() + ConfigName;
  if (NameExists(Beside))
    return Beside;
  if (std::string Named = GetEnvVar(ConfigVariable); !Named.empty())
    return Named;
  if (NameExists(SystemConfigFile))
    return SystemConfigFile;
  ReportSetting(std::string("no ") + ConfigName + " beside the program (" + Beside + ") nor at " + SystemConfigFile +
                ", and " + ConfigVariable + " names none: the defaults apply");
  return {};
}

void TDM::ReadConfiguration() {
  Configuracao.Clear();
  const std::string File = ArquivoConfiguracao();
  if (File.empty() || (!PastaConfiguracao().empty() && !NameExists(File)))
    return;
  if (const std::string Why = Unusable(File); !Why.empty()) {
    ReportSetting(File + " " + Why + ": the defaults apply");
    return;
  }
  try {
    Configuracao.LoadFromFile(File);
  } catch (const std::exception &E) {
    // Serving with the defaults would hide the operator's settings behind a
    // login that fails for everyone: the request fails, and says why.
    WriteLog(E.what());
    throw;
  }
  std::vector<std::string> Known;
  auto Value = [this, &Known](const char *Key) {
    Known.emplace_back(Key);
    return Configuracao.Values(Key);
  };
  auto Take = [&Value](const char *Key, std::string &Field) {
    if (const std::string V = Value(Key); HasValue(V))
      Field = V;
  };
  auto TakeNumber = [&Value](const char *Key, std::int32_t &Field) {
    if (const std::string V = Value(Key); HasValue(V))
      Field = SoNumeros(V);
  };
  auto TakeFlag = [&Value](const char *Key, bool &Field) {
    if (const std::string V = Value(Key); HasValue(V))
      Field = SameText(V, "Sim");
  };
  auto TakeSecurity = [&Value, &File](const char *Key, TTlsMode &Field) {
    const std::string V = Value(Key);
    if (!HasValue(V))
      return;
    Field = ModoSeguranca(V);
    if (!NamesTlsMode(V))
      ReportSetting(File + ": " + Key + "=" + V + " is none of Nenhuma, TLS, STARTTLS: taken as TLS");
  };
  Take("ServidorPop", ServidorPop);
  Take("ServidorSMTP", ServidorSMTP);
  TakeSecurity("SegurancaPop", SegurancaPop);
  TakeSecurity("SegurancaSMTP", SegurancaSMTP);
  Take("CertificadosCA", CertificadosCA);
  Take("Dominio", Dominio);
  Take("Retorno", Retorno);
  TakeNumber("MensagensPorPagina", MensagensPorPagina);
  TakeNumber("LinhasPorMensagem", LinhasPorMensagem);
  Take("Caracteres", Caracteres);
  Take("Titulo", Titulo);
  TakeFlag("Autenticar", Autenticar);
  TakeFlag("LimitarUsuarios", LimitarUsuarios);
  TakeFlag("MostrarHtml", MostrarHtml);
  TakeFlag("EnderecoDoCliente", EnderecoDoCliente);
  Take("EnderecosIP", EnderecosIP);
  std::int32_t Seconds = 30;
  TakeNumber("TempoEspera", Seconds);
  TempoEspera = std::chrono::seconds(std::max(Seconds, 1));
  ReportUnknownKeys(File, Known);
}

void TDM::ReportUnknownKeys(const std::string &File, const std::vector<std::string> &Known) const {
  TStringList Reported;
  for (int I = 0; I < Configuracao.Count(); ++I) {
    const std::string &Line = Configuracao[I];
    const std::size_t Equals = Line.find('=');
    // A line without "=" is a comment.
    if (Equals == std::string::npos)
      continue;
    const std::string Name = Line.substr(0, Equals);
    const bool IsKnown =
        std::any_of(Known.begin(), Known.end(), [&](const std::string &K) { return SameText(K, Name); });
    const bool NamesUser =
        Name.size() > std::strlen(UserKeyPrefix) && SameText(Name.substr(0, std::strlen(UserKeyPrefix)), UserKeyPrefix);
    if (IsKnown || NamesUser || Reported.IndexOf(Name) >= 0)
      continue;
    Reported.Add(Name);
    ReportSetting(File + ": unknown key \"" + Name + "\" is ignored (the nearest known key is " +
                  NearestKey(Name, Known) + ")");
  }
}

void TDM::ApplyTitle() {
  // The title is plain text: escaped here, it shows as written and never
  // breaks a deck or reads as a tag.
  for (THttpMemoFilter *Template : {Header, TelaEMail, TelaInfoUsu, Mensagem})
    Template->Text().SetText(TrocaTexto(Template->Text().Text(), "[TITULO]", EscapaWmlFiltro(Titulo)));
}

void TDM::DMDestroy(TObject *) {
  Configuracao.Clear();
}

// ---- the front door

bool TDM::EnderecoPermitido(const std::string &Address) const {
  if (Address.empty())
    return false;
  for (std::size_t At = EnderecosIP.find(Address); At != std::string::npos; At = EnderecosIP.find(Address, At + 1)) {
    const std::size_t After = At + Address.size();
    const bool StartsItem = At == 0 || !PartOfAddress(EnderecosIP[At - 1]);
    const bool EndsItem = After == EnderecosIP.size() || !PartOfAddress(EnderecosIP[After]);
    if (StartsItem && EndsItem)
      return true;
  }
  return false;
}

void TDM::GeralHTTPExecRequest(TObject *) {
  if (!GeralHTTP->IsWapBrowser()) {
    WriteOutputLine(WapOnly);
    return;
  }
  if (!EnderecosIP.empty() && !EnderecoPermitido(ServerVariable("REMOTE_ADDR"))) {
    MostraMensagem(MsgEnderecoIP);
    return;
  }

  std::int32_t Option, Number, Line;
  const std::string State = FormVariable("PARAMETROS", "");
  if (!State.empty()) {
    Usuario = PegaCampo(State, ';', 1);
    Senha = PegaCampo(State, ';', 2);
    Option = std::max(SoNumeros(PegaCampo(State, ';', 3)), 1);
    Number = std::max(SoNumeros(PegaCampo(State, ';', 4)), 1);
    Line = std::max(SoNumeros(PegaCampo(State, ';', 5)), 1);
  } else {
    Usuario = FormVariable("USUARIO", "");
    Senha = FormVariable("SENHA", "");
    Option = SoNumeros(FormVariable("OPCAO", "1"));
    Number = SoNumeros(FormVariable("NUMERO", "1"));
    Line = SoNumeros(FormVariable("LINHA", "1"));
    if (Usuario.empty()) {
      TelaLogin();
      return;
    }
  }

  EnderecoEMail = Usuario + "@" + Dominio;
  if (LimitarUsuarios && Configuracao.IndexOfName("Usuario_" + Usuario) < 0) {
    MostraMensagem(MsgUsuarioRecusado);
    return;
  }
  ClientesDestaThread();
  MailPop->SetClientAddress(EnderecoDoCliente ? ServerVariable("REMOTE_ADDR") : std::string());
  if (!AbreCaixaPostal(Usuario, Senha, ServidorPop)) {
    MostraMensagem(MsgSemConexao);
    return;
  }

  auto Subjects = std::make_unique<TStringList>();
  auto Senders = std::make_unique<TStringList>();
  auto Recipients = std::make_unique<TStringList>();
  auto Sizes = std::make_unique<TStringList>();
  Assuntos = Subjects.get();
  Remetentes = Senders.get();
  Destinatarios = Recipients.get();
  Tamanhos = Sizes.get();
  struct TCloseAfter {
    TDM &Module;
    ~TCloseAfter() {
      Module.Assuntos = Module.Remetentes = Module.Destinatarios = Module.Tamanhos = nullptr;
      try {
        Module.FechaCaixaPostal();
      } catch (const std::exception &E) {
        // An option's own exception may be on its way to the engine.
        WriteLog(std::string("Closing the mailbox: ") + E.what());
      }
    }
  } CloseAfter{*this};

  try {
    switch (Option) {
    case 1:
      Cabecalhos(Number);
      break;
    case 2:
      RetornaEMail(Number, Line);
      break;
    case 3:
      ExcluiUmEMail(Number);
      break;
    case 4:
      NovoEMail();
      break;
    case 5:
      EnviaEMail();
      break;
    default:
      break;
    }
  } catch (const ETempoEsgotado &) {
    RegistraFalha("POP3 server " + ServidorPop + " stopped answering " + Usuario + "'s request for " +
                  std::to_string(TempoEspera.count()) + " s");
    MostraMensagem(MsgSemResposta);
  }
}

void TDM::TelaLogin() {
  ExecutaCom(*TelaInfoUsu, {{"[TARVO]", EscapaWmlFiltro(ScriptName())}, {"[RETORNO]", EscapaWmlFiltro(Retorno)}});
}

std::string TDM::MontaParametros(std::int32_t Option, std::int32_t Number, std::int32_t Line) const {
  return ScriptName() + "?parametros=" + CodificaCampo(Usuario) + ";" + CodificaCampo(Senha) + ";" +
         std::to_string(Option) + ";" + std::to_string(Number) + ";" + std::to_string(Line);
}

void TDM::MostraMensagem(std::string_view Text) {
  ExecutaCom(*Mensagem,
             {{"[MENSAGEM]", EscapaWmlFiltro(Text)}, {"[RETORNO]", EscapaWmlFiltro(MontaParametros(1, 1, 0))}});
}

void TDM::ExecutaCom(THttpMemoFilter &Filter, std::initializer_list<std::pair<std::string_view, std::string>> Tags) {
  // The template keeps its tags for the next request this process serves.
  struct TRestore {
    THttpMemoFilter &Filter;
    TStringList Saved;
    ~TRestore() { Filter.SetText(Saved); }
  } Restore{Filter, Filter.Text()};
  std::string Text = Filter.Text().Text();
  for (const auto &[Tag, Value] : Tags)
    Text = TrocaTexto(Text, Tag, Value);
  Filter.Text().SetText(Text);
  Filter.Execute();
}

} // namespace tarvo
