#include "app/UTarvo.h"

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "app/EscritorHtml.h"
#include "app/EscritorWml.h"
#include "app/Funcoes.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"
#include "mail/MimeUtil.h"
#include "platform/SysUtils.h"

namespace tarvo {

namespace {

// Texts of the gateway, in ISO-8859-1.
constexpr char WapOnly[] = "Fun\xE7\xE3o dispon\xEDvel apenas para browser WAP";
constexpr char MsgEnderecoIP[] = "Este endereco IP n\xE3o permite acesso ao servidor";
constexpr char MsgUsuarioRecusado[] = "Acesso n\xE3o permitido para este usu\xE1rio";
constexpr char MsgSemConexao[] = "N\xE3o foi poss\xEDvel estabelecer conex\xE3o com o servidor para este usu\xE1rio";
constexpr char MsgSessaoEncerrada[] = "Sua sess\xE3o terminou. Conecte-se de novo.";
constexpr char MsgSessaoIndisponivel[] = "Sess\xE3o segura indispon\xEDvel. Avise o administrador.";

/// Where ChaveSessao points when Tarvo.Cfg names no key file.
constexpr char ChaveSessaoPadrao[] = "/etc/tarvo/sessao.key";
/// The deck variable that holds the session's token: one letter, since
/// every link of a deck names it.
constexpr char VariavelSessao[] = "$(s)";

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

/// The login card with sealed sessions: the same card, but the user name
/// and password go in a POST, never in a URL, and a line above the fields
/// may say why the phone is here again.
const TStringList &TelaInfoUsuSeguraTemplate() {
  static const TStringList Lines = [] {
    constexpr std::string_view ConectarGet = "<p><a href=\"[TARVO]?parametros=$(usuario);$(Senha)\">Conectar</a></p>";
    constexpr std::string_view Title = "<p align=\"center\"><b>Tarvo</b></p>";
    TStringList Card;
    Card.Assign(TelaInfoUsuTemplate());
    Card[Card.IndexOf(ConectarGet)] = "<p><anchor>Conectar<go href=\"[TARVO]\" method=\"post\">"
                                      "<postfield name=\"usuario\" value=\"$(usuario)\"/>"
                                      "<postfield name=\"senha\" value=\"$(Senha)\"/></go></anchor></p>";
    // The empty line after the title holds the line that may say why.
    Card[Card.IndexOf(Title) + 1] = "[AVISO]";
    return Card;
  }();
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

/// Link with every Token (a text that escaping leaves as it is) replaced by
/// the variable's reference.
std::string ConTokenVariavel(std::string Link, const std::string &Token) {
  if (Token.empty())
    return Link;
  for (std::size_t At = Link.find(Token); At != std::string::npos; At = Link.find(Token, At))
    Link.replace(At, Token.size(), VariavelSessao);
  return Link;
}

/// Whether C may stand next to an address in EnderecosIP and still be part
/// of it: then the address found is only a piece of a longer one.
bool PartOfAddress(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '.' || C == ':';
}

/// Whether C may stand in a deck's text: XML allows the tab and the bytes
/// from 32 up, but no other control character (ESC, NUL, form feed...);
/// those are dropped, as LimpaLinha drops them from header texts.
bool PermitidoNoDeck(char C) {
  return C == '\t' || static_cast<unsigned char>(C) >= 32;
}

/// Whether Text, which begins with "&", begins with a character reference
/// a WML 1.1 deck can hold: decimal, hexadecimal, or one of the entities
/// its DTD declares.
bool IniciaReferencia(std::string_view Text) {
  static constexpr std::string_view Entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;", "&shy;"};
  for (std::string_view E : Entities)
    if (Text.substr(0, E.size()) == E)
      return true;
  if (Text.size() < 2 || Text[1] != '#')
    return false;
  const bool Hex = Text.size() > 2 && (Text[2] == 'x' || Text[2] == 'X');
  std::size_t I = Hex ? 3 : 2;
  const std::size_t First = I;
  while (I < Text.size() &&
         (Hex ? std::isxdigit(static_cast<unsigned char>(Text[I])) != 0 : Text[I] >= '0' && Text[I] <= '9'))
    ++I;
  return I > First && I < Text.size() && Text[I] == ';';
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

std::string SomenteHost(std::string_view Server) {
  const TEnderecoServidor S = SeparaServidor(Server, "");
  return S.Host.find(':') != std::string::npos ? "[" + S.Host + "]" : S.Host;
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
      if (!PermitidoNoDeck(C))
        break;
      Result += C;
    }
  }
  return Result;
}

std::string EscapaEComercial(std::string_view Text) {
  std::string Result;
  Result.reserve(Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (!PermitidoNoDeck(C))
      continue;
    Result += C == '&' && !IniciaReferencia(Text.substr(I)) ? std::string_view("&amp;") : std::string_view(&C, 1);
  }
  return Result;
}

void MascaraSenha(std::string_view Senha) {
  const std::string Trimmed = Trim(Senha);
  for (const std::string &Form :
       {std::string(Senha), Trimmed, CodificaCampo(Senha), EncodeBase64(Senha), EncodeBase64(Trimmed)})
    AddLogSecret(Form);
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

bool OpcaoComPasta(std::int32_t Opcao) {
  return (Opcao >= 1 && Opcao <= 3) || (Opcao >= 6 && Opcao <= 8);
}

std::string CodificaPasta(std::string_view Pasta) {
  std::string Result;
  Result.reserve(Pasta.size());
  for (char C : Pasta) {
    if (C == '%')
      Result += "%25";
    else if (C == ';')
      Result += "%3B";
    else
      Result += C;
  }
  return CodificaCampo(Result);
}

std::string DecodificaPasta(std::string_view Campo) {
  std::string Result;
  Result.reserve(Campo.size());
  for (std::size_t I = 0; I < Campo.size(); ++I) {
    const std::string_view Rest = Campo.substr(I, 3);
    if (Rest == "%25" || Rest == "%3B") {
      Result += Rest == "%25" ? '%' : ';';
      I += 2;
      continue;
    }
    Result += Campo[I];
  }
  return Result;
}

std::uint32_t CampoUid(std::string_view Campo) {
  constexpr std::size_t Digits = 10;
  if (Campo.empty() || Campo.size() > Digits)
    return 0;
  std::uint64_t Value = 0;
  for (char C : Campo) {
    if (C < '0' || C > '9')
      return 0;
    Value = Value * 10 + static_cast<std::uint64_t>(C - '0');
  }
  return Value > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(Value);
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

std::string TextoDaResposta(std::uint16_t Code, std::string_view Reply) {
  constexpr std::uint16_t FirstLocalCode = 10000;
  if (Reply.empty())
    return "error " + std::to_string(Code);
  if (Code < FirstLocalCode)
    return std::string(Reply);
  for (std::string_view Prefix : {std::string_view("-ERR "), std::string_view("500 ")})
    if (Reply.substr(0, Prefix.size()) == Prefix)
      return std::string(Reply.substr(Prefix.size()));
  return std::string(Reply);
}

void RegistraFalha(std::string_view Text) {
  constexpr std::size_t Longest = 300;
  // Masked before it is cut or cleaned, which could leave part of a
  // password that the masking no longer finds.
  const std::string Masked = MaskLogSecrets(Text);
  WriteLog(LimpaLinha(std::string_view(Masked).substr(0, Longest), '\x7F'));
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
  Imap = false;
  ServidorImap.clear();
  SegurancaImap.reset();
  MarcarLidas = true;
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
  SessaoSegura = false;
  ChaveSessao = ChaveSessaoPadrao;
  SessaoOciosa = std::chrono::minutes(30);
  SessaoMaxima = std::chrono::hours(8);
  SessaoRelogio = std::chrono::seconds(0);
  PaginasHtml = false;
  ReadConfiguration();
  MensagensPorPagina = std::max(MensagensPorPagina, 1);
  LinhasPorMensagem = std::max(LinhasPorMensagem, 5);
  PreparaSessao();
  ApplyTitle();
}

std::string TDM::ArquivoConfiguracao() {
  // A test that names a folder reads that folder's file alone.
  if (!PastaConfiguracao().empty())
    return TerminaCom(PastaConfiguracao(), '/') + ConfigName;
  std::string Beside = PastaPrograma() + ConfigName;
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
  if (const std::string V = Value("ProtocoloCaixa"); HasValue(V)) {
    Imap = SameText(Trim(V), "IMAP");
    if (!Imap && !SameText(Trim(V), "POP3"))
      ReportSetting(File + ": ProtocoloCaixa=" + V + " is neither POP3 nor IMAP: taken as POP3");
  }
  Take("ServidorImap", ServidorImap);
  TTlsMode ImapMode = tlsNone;
  if (HasValue(Configuracao.Values("SegurancaImap"))) {
    TakeSecurity("SegurancaImap", ImapMode);
    SegurancaImap = ImapMode;
  } else {
    Known.emplace_back("SegurancaImap");
  }
  TakeFlag("MarcarLidas", MarcarLidas);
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

  // Sealed sessions.
  TakeFlag("SessaoSegura", SessaoSegura);
  Take("ChaveSessao", ChaveSessao);
  std::int32_t Minutes = 30;
  TakeNumber("SessaoMinutos", Minutes);
  SessaoOciosa = std::chrono::minutes(std::max(Minutes, 1));
  std::int32_t Hours = 8;
  TakeNumber("SessaoHoras", Hours);
  SessaoMaxima = std::chrono::hours(std::max(Hours, 1));
  std::int32_t Ahead = 0;
  TakeNumber("SessaoRelogio", Ahead);
  SessaoRelogio = std::chrono::seconds(Ahead);

  TakeFlag("PaginasHtml", PaginasHtml);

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
    std::string Report = File;
    Report.append(": unknown key \"").append(Name).append("\" is ignored (the nearest known key is ");
    Report.append(NearestKey(Name, Known)).append(")");
    ReportSetting(Report);
  }
}

void TDM::ApplyTitle() {
  // The title goes in as written, so that a stored Tarvo.Cfg keeps its
  // tags and character references; only a bare "&" is escaped.
  for (THttpMemoFilter *Template : {Header, TelaEMail, TelaInfoUsu, Mensagem})
    Template->Text().SetText(TrocaTexto(Template->Text().Text(), "[TITULO]", EscapaEComercial(Titulo)));
}

void TDM::PreparaSessao() {
  if (!SessaoSegura)
    return;
  TelaInfoUsu->SetText(TelaInfoUsuSeguraTemplate());
  // After the card's opening line; inside the compose card's own refresh,
  // since a card has one event of a kind.
  Mensagem->SetText(MensagemTemplate());
  Mensagem->Text().Insert(5, "[SESSAO]");
  TelaEMail->SetText(TelaEMailTemplate());
  TelaEMail->Text().Insert(12, "               [SESSAOVAR]");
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

namespace {

/// The state as parametros or the separate fields carry it.
TPedido LeCampos(bool SessaoSegura) {
  TPedido P;
  const std::string State = FormVariable("PARAMETROS", "");
  if (!State.empty()) {
    // A token is one field where the user name and the password are two.
    int Field = 1;
    if (const std::string First = PegaCampo(State, ';', 1); SessaoSegura && !First.empty() && First[0] == MarcaSessao) {
      P.Token = First;
      Field = 2;
    } else {
      P.Usuario = First;
      P.Senha = PegaCampo(State, ';', 2);
      Field = 3;
    }
    P.Opcao = std::max(SoNumeros(PegaCampo(State, ';', Field)), 1);
    P.Numero = std::max(SoNumeros(PegaCampo(State, ';', Field + 1)), 1);
    P.Linha = std::max(SoNumeros(PegaCampo(State, ';', Field + 2)), 1);
    P.Uid = CampoUid(PegaCampo(State, ';', Field + 1));
    P.Destinatario = PegaCampo(State, ';', Field + 3);
    P.Assunto = PegaCampo(State, ';', Field + 4);
    P.Texto = PegaCampo(State, ';', Field + 5);
    if (OpcaoComPasta(P.Opcao)) {
      P.Pasta = DecodificaPasta(P.Destinatario);
      P.Validade = CampoUid(P.Assunto);
    }
    return P;
  }
  P.CamposSeparados = true;
  P.Usuario = FormVariable("USUARIO", "");
  P.Senha = FormVariable("SENHA", "");
  P.Opcao = SoNumeros(FormVariable("OPCAO", "1"));
  P.Numero = SoNumeros(FormVariable("NUMERO", "1"));
  P.Uid = CampoUid(FormVariable("NUMERO", "1"));
  P.Linha = SoNumeros(FormVariable("LINHA", "1"));
  return P;
}

} // namespace

TPedido LePedido(bool SessaoSegura, bool Formulario) {
  TPedido P = LeCampos(SessaoSegura);
  // An HTML form posts what a deck's link carries in fields 6 to 8.
  if (Formulario && !P.CamposSeparados) {
    for (auto [Campo, Nome] : {std::pair{&P.Destinatario, "DESTINA"}, {&P.Assunto, "ASSUNTO"}, {&P.Texto, "TEXTO"}})
      if (Campo->empty())
        *Campo = FormVariable(Nome, "");
  }
  return P;
}

void TDM::GeralHTTPExecRequest(TObject *) {
  if (SessaoSegura) {
    // Links of a deck hold a session: no page of the gateway is kept by a
    // cache, and none tells the next site where the phone came from.
    GeralHTTP->AddHeader("Referrer-Policy", "no-referrer");
  }
  // With the pages in several forms, one URL answers in several: a cache
  // keeps them apart by the Accept they answer, and a transcoding proxy
  // leaves each as it was written for its browser.
  if (PaginasHtml)
    GeralHTTP->AddHeader("Vary", "Accept");
  if (SessaoSegura || PaginasHtml)
    GeralHTTP->AddHeader("Cache-Control", !PaginasHtml   ? "no-store"
                                          : SessaoSegura ? "no-store, no-transform"
                                                         : "no-transform");
  const std::optional<TFormaPagina> Escolhida = PaginasHtml ? FormaParaAccept(ServerVariable("HTTP_ACCEPT"))
                                                : GeralHTTP->IsWapBrowser() ? std::optional(TFormaPagina::Wml)
                                                                            : std::nullopt;
  if (!Escolhida) {
    WriteOutputLine(WapOnly);
    return;
  }
  Forma = *Escolhida;
  LinhasUtf8 = Forma != TFormaPagina::Wml;
  // Nothing of the last request this process served may reach a link.
  Pedido = TPedido();
  Usuario.clear();
  Senha.clear();
  FSelador.reset();
  FToken.clear();
  FCaixa.reset();
  PastaMudou = false;
  if (!EnderecosIP.empty() && !EnderecoPermitido(ServerVariable("REMOTE_ADDR"))) {
    MostraMensagem(MsgEnderecoIP);
    return;
  }

  Pedido = LePedido(SessaoSegura, Forma != TFormaPagina::Wml);
  if (SessaoSegura && !AbreSessao())
    return;
  Usuario = Pedido.Usuario;
  Senha = Pedido.Senha;
  // An option the gateway does not have shows the list, as the login does:
  // never an empty answer. Reply to all and forward are the HTML forms',
  // the folder card IMAP's.
  const bool Known = (Pedido.Opcao >= 1 && Pedido.Opcao <= 5) ||
                     (Forma != TFormaPagina::Wml && (Pedido.Opcao == 6 || Pedido.Opcao == 7)) ||
                     (Imap && Pedido.Opcao == 8);
  if (Usuario.empty() && (Pedido.CamposSeparados || !Known)) {
    TelaLogin();
    return;
  }

  MascaraSenha(Senha);
  EnderecoEMail = Usuario + "@" + Dominio;
  if (LimitarUsuarios && Configuracao.IndexOfName("Usuario_" + Usuario) < 0) {
    MostraMensagem(MsgUsuarioRecusado);
    return;
  }
  ClientesDestaThread();
  FCaixa = Imap ? NovaCaixaImap(*this) : NovaCaixaPop(*this);
  if (!Caixa().Abre(Usuario, Senha)) {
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
        Module.Caixa().Fecha();
      } catch (const std::exception &E) {
        // An option's own exception may be on its way to the engine.
        WriteLog(std::string("Closing the mailbox: ") + E.what());
      }
    }
  } CloseAfter{*this};

  try {
    const std::int32_t Option = Known ? Pedido.Opcao : 1;
    // A link whose folder changed under it names other messages now: the
    // list is read again, and says so.
    if (OpcaoComPasta(Option) && Option != 8 && !Caixa().AbrePasta(Pedido.Pasta, Pedido.Validade)) {
      PastaMudou = true;
      Cabecalhos(1);
      return;
    }
    const TRefMensagem Ref{Pedido.Numero, Imap ? Pedido.Uid : 0};
    switch (Option) {
    case 1:
      Cabecalhos(Known ? Pedido.Numero : 1);
      break;
    case 2:
      RetornaEMail(Ref, Pedido.Linha);
      break;
    case 3:
      ExcluiUmEMail(Ref);
      break;
    case 4:
      NovoEMail(Pedido);
      break;
    case 5:
      EnviaEMail(Pedido);
      break;
    case 6:
      RespondeATodos(Ref);
      break;
    case 7:
      Encaminha(Ref);
      break;
    case 8:
      MostraPastas();
      break;
    }
  } catch (const EFalhaCaixa &E) {
    // The pages fetch everything before they write: the card is the deck.
    RegistraFalha(E.what());
    MostraMensagem(E.Texto);
  }
}

TRelogioSessao::time_point TDM::AgoraSessao() const {
  return TRelogioSessao::now() + SessaoRelogio;
}

bool TDM::AbreSessao() {
  if (Pedido.Token.empty() && Pedido.Usuario.empty())
    return true; // the login card, which needs no key
  const TChaveLida Atual = LeChaveSessao(ChaveSessao, true);
  if (!Atual.Chave) {
    RegistraFalha("Sealed sessions: the key cannot be used: " + Atual.Erro);
    MostraMensagem(MsgSessaoIndisponivel);
    return false;
  }
  FSelador.emplace(*Atual.Chave, TSeladorSessao::TLimites{SessaoOciosa, SessaoMaxima});
  if (const TChaveLida Anterior = LeChaveSessao(ChaveSessao + ".anterior", false); Anterior.Chave)
    FSelador->AceitaAnterior(*Anterior.Chave, Anterior.Data);
  else if (!Anterior.Erro.empty())
    RegistraFalha("Sealed sessions: the previous key is not used: " + Anterior.Erro);

  const auto Now = AgoraSessao();
  if (!Pedido.Token.empty()) {
    TSessaoAberta Opened = FSelador->Abre(Pedido.Token, Now);
    if (!Opened.Ok()) {
      RegistraFalha(std::string("Sealed session refused: ") + NomeRecusa(Opened.Recusa));
      TelaLogin(MsgSessaoEncerrada);
      return false;
    }
    Pedido.Usuario = std::move(Opened.Credenciais.Usuario);
    Pedido.Senha = std::move(Opened.Credenciais.Senha);
    Pedido.Login = Opened.Credenciais.Login;
  } else {
    Pedido.Login = Now;
  }
  if (!Pedido.Usuario.empty())
    FToken = FSelador->Sela({Pedido.Usuario, Pedido.Senha, Pedido.Login}, Now);
  return true;
}

void TDM::TelaLogin(std::string_view Aviso) {
  TPagina P;
  P.Tipo = TTipoPagina::Login;
  P.Cabecalho = TextoProprio("Tarvo");
  if (!Aviso.empty())
    P.Texto(TextoProprio(Aviso));
  // The user name and the password go in a POST, never in a URL; a deck
  // without sealed sessions still sends them in its link.
  P.Formulario = TFormulario{ScriptName(),
                             true,
                             {{TTipoCampo::Texto, "usuario", TextoProprio("Usuario"), {}},
                              {TTipoCampo::Senha, "senha", TextoProprio("Senha"), {}}},
                             TextoProprio("Conectar")};
  P.Navega({Retorno, TextoProprio("Retornar"), 0, true});
  MostraPagina(P);
}

std::string TDM::MontaParametros(std::int32_t Option, std::int64_t Number, std::int32_t Line) const {
  // The folder this request opened; before it (a card at the login), the
  // one the link named.
  const bool Opened = FCaixa && FCaixa->Validade() != 0;
  return MontaLink(Option, Number, Line, Opened ? FCaixa->Pasta() : Pedido.Pasta,
                   Opened ? FCaixa->Validade() : Pedido.Validade);
}

std::string TDM::LinkMensagem(std::int32_t Option, const TRefMensagem &Ref, std::int32_t Line) const {
  return MontaParametros(Option, Imap ? std::int64_t{Ref.Uid} : Ref.Numero, Line);
}

std::string TDM::EnderecoImap() const {
  if (!ServidorImap.empty())
    return ServidorImap;
  // The POP3 server's host, without the port written for POP3.
  return SomenteHost(ServidorPop);
}

std::string TDM::MontaLink(std::int32_t Option, std::int64_t Number, std::int32_t Line, const std::string &Pasta,
                           std::uint32_t Validade) const {
  std::string Numbers = std::to_string(Option) + ";" + std::to_string(Number) + ";" + std::to_string(Line);
  if (Imap && OpcaoComPasta(Option))
    Numbers += ";" + CodificaPasta(Pasta) + ";" + std::to_string(Validade);
  if (!SessaoSegura)
    return ScriptName() + "?parametros=" + CodificaCampo(Pedido.Usuario) + ";" + CodificaCampo(Pedido.Senha) + ";" +
           Numbers;
  return FToken.empty() ? ScriptName() : ScriptName() + "?parametros=" + FToken + ";" + Numbers;
}

std::string TDM::LinkWml(std::string_view Link) const {
  return ConTokenVariavel(EscapaWml(Link), FToken);
}

std::string TDM::LinkWmlFiltro(std::string_view Link) const {
  return ConTokenVariavel(EscapaWmlFiltro(Link), FToken);
}

std::string TDM::VariaveisSessao() const {
  if (FToken.empty())
    return "";
  const std::string Token = "<setvar name=\"s\" value=\"" + FToken + "\"/>";
  // Answering a login, the password the login card typed is cleared: any
  // later deck, from any site, could read a variable the browser keeps.
  return Pedido.Token.empty() ? Token + "<setvar name=\"Senha\" value=\"\"/>" : Token;
}

std::string TDM::EventoSessao() const {
  if (FToken.empty())
    return "";
  return "<onevent type=\"onenterforward\"><refresh>" + VariaveisSessao() + "</refresh></onevent>";
}

void TDM::MostraMensagem(std::string_view Text) {
  MostraMensagem(TextoProprio(Text));
}

void TDM::MostraMensagem(const TTexto &Text) {
  TPagina P;
  P.Tipo = TTipoPagina::Mensagem;
  P.Cabecalho = TextoProprio("Mensagem");
  P.Destaque(Text);
  P.Navega({MontaParametros(1, 1, 0), TextoProprio("Retornar"), TeclaRetorno});
  MostraPagina(P);
}

TTexto TDM::TextoDoPedido(std::string_view Proprio, std::string_view DoPedido) const {
  if (Forma == TFormaPagina::Wml)
    return TextoProprio(std::string(Proprio) + std::string(DoPedido));
  return TextoUtf8(Latin1ToUtf8(Proprio) + std::string(DoPedido));
}

void TDM::MostraPagina(const TPagina &Pagina) {
  if (PaginasHtml)
    GeralHTTP->AddHeader("content-type", std::string(TipoConteudo(Forma)));
  switch (Forma) {
  case TFormaPagina::Wml:
    TEscritorWml(*this).Escreve(Pagina);
    return;
  case TFormaPagina::XhtmlMp:
    TEscritorXhtmlMp({Titulo, Caracteres}).Escreve(Pagina);
    return;
  case TFormaPagina::Html5:
    break;
  }
  TEscritorHtml5({Titulo, Caracteres}).Escreve(Pagina);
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
