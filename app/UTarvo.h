// The gateway's data module: the components of the gateway, its settings
// from Tarvo.Cfg, the page templates, the request handler and the pages.
//
// The gateway keeps no state between requests. Every link it writes carries
// the user name, the password, the option, a page or message number and a
// line in the one query parameter "parametros"; every request that passes
// the front door opens a fresh mailbox conversation with those credentials
// (POP3, or IMAP with ProtocoloCaixa; the pages ask a TCaixaPostal), runs
// one option (list, view, delete, compose, send, the folders) and closes it.
//
// With SessaoSegura (unit Sessao) a sealed token takes the place of the
// user name and password in every link, so that no URL holds a password.
//
// Texts that come from mail or from the user are escaped before they reach
// a deck, so every deck stays well-formed WML and shows what the message
// says; links carry the user's texts percent-encoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/Caixa.h"
#include "app/Pagina.h"
#include "app/Sessao.h"
#include "filter/HUtils.h"
#include "hosting/GenEng.h"
#include "mail/MimeDec.h"
#include "mail/Pop3Prot.h"
#include "mail/SmtpProt.h"
#include "platform/Classes.h"

namespace tarvo {

/// The character set of every deck and message the gateway writes.
inline constexpr std::string_view GatewayCharset = "ISO-8859-1";

// ---- the request's state and the results of its mail requests

/// What one request asks, read once by the front door from "parametros"
/// (or from the separate fields); the pages take it from there and the
/// links are written from it (MontaParametros).
struct TPedido {
  std::string Usuario;
  std::string Senha;
  std::int32_t Opcao = 1;
  std::int32_t Numero = 1;
  std::int32_t Linha = 1;
  /// Fields 6 to 8: the compose card's presets, or what a send carries.
  std::string Destinatario;
  std::string Assunto;
  std::string Texto;
  /// Came from the separate fields (USUARIO, OPCAO, ...): their numbers
  /// are taken as given, 0 included.
  bool CamposSeparados = false;
  /// With sealed sessions: field 1 when it is a token, which then stands
  /// for the user name and the password, the fields after it moving up one.
  std::string Token;
  /// With sealed sessions: when the user logged in.
  TRelogioSessao::time_point Login;
  /// The number field as a UID (IMAP's view and delete name a message by
  /// it): 0 when it is not a number of 32 bits.
  std::uint32_t Uid = 0;
  /// IMAP, for the list, view, delete and folder options: field 6, the
  /// folder the link names (as the server names it; empty: the inbox), and
  /// field 7, its UIDVALIDITY when the link was written (0: none).
  std::string Pasta;
  std::uint32_t Validade = 0;
};

/// The options whose IMAP links carry the folder and its UIDVALIDITY in
/// fields 6 and 7: list, view, delete, the HTML pages' reply to all and
/// forward, and the folder card (8).
bool OpcaoComPasta(std::int32_t Opcao);
/// A folder's name for field 6: "%" and ";" written as %25 and %3B before
/// the field is percent-encoded, so that a ";" in a name survives the
/// query's decoding and never splits the state.
std::string CodificaPasta(std::string_view Pasta);
/// Field 6 as the link wrote it: %25 and %3B back to "%" and ";".
std::string DecodificaPasta(std::string_view Campo);
/// A link field read as an unsigned 32-bit number: 0 unless it is 1 to 10
/// digits and no more than 4294967295.
std::uint32_t CampoUid(std::string_view Campo);

/// The state of the calling thread's request: "parametros" split at ";",
/// else the separate fields. With SessaoSegura a field 1 that begins with
/// MarcaSessao is taken as a token (opened by the front door).
/// With Formulario (a request of an HTML form), fields 6 to 8 that
/// parametros leaves empty are taken from the posted fields Destina,
/// Assunto and Texto.
TPedido LePedido(bool SessaoSegura = false, bool Formulario = false);

/// A host and port as written in ServidorPop or ServidorSMTP: "host",
/// "host:port", "[v6 address]" or "[v6 address]:port". Port is DefaultPort
/// when none is given.
struct TEnderecoServidor {
  std::string Host;
  std::string Port;
};
TEnderecoServidor SeparaServidor(std::string_view Value, std::string_view DefaultPort);
/// The host of a server address, without its port; brackets kept around an
/// IPv6 address, so that it still reads as one host.
std::string SomenteHost(std::string_view Server);

/// The mode a SegurancaPop or SegurancaSMTP value names: "Nenhuma",
/// "STARTTLS", and "TLS" (case aside). Any other value is taken as TLS, so
/// that a mistyped setting never lets a password go in the clear.
TTlsMode ModoSeguranca(std::string_view Value);

/// Text for a deck: & < > and " as character references, $ as $$ (so a WML
/// browser shows a dollar sign instead of reading a variable), and the
/// control characters XML does not allow (all below 32 but the tab)
/// dropped, so that no mail can make a deck unreadable.
std::string EscapaWml(std::string_view Text);
/// The same for text that passes through the template filter: % and # as
/// character references too, so that the filter never reads a tag in it.
std::string EscapaWmlFiltro(std::string_view Text);
/// Text for one field of the state parameter: every byte but ASCII letters,
/// digits and - . _ ~ @ as % and two hex digits.
std::string CodificaCampo(std::string_view Text);
/// Every character below code 32 removed and every Character replaced by a
/// blank.
std::string LimpaLinha(std::string_view Text, char Character);
/// Writes to the request log why a mail server could not be used, as one
/// line: control characters (which a server's reply may hold) go, and the
/// line is cut at 300 bytes. Passwords are never part of it.
void RegistraFalha(std::string_view Text);
/// What a log line says of a mail request's reply: the server's reply as it
/// came; for a failure on the gateway's own side (a socket, TLS, timeout or
/// bound code: Code 10000 and up) the client's text for it without the
/// "-ERR " or "500 " that it begins with, so that it never reads as words
/// the server said. An empty Reply gives "error " and the code.
std::string TextoDaResposta(std::uint16_t Code, std::string_view Reply);

// ---- the text that reaches the pages and the log

/// Text from Tarvo.Cfg (Titulo, Retorno) for a template: as written, so
/// that the filter's tags and the character references in it still work,
/// but each "&" that starts no character reference is written as "&amp;"
/// and the control characters a deck cannot hold are dropped.
std::string EscapaEComercial(std::string_view Text);
/// Every later log line of this request shows the password masked, in each
/// form it travels in: as typed and trimmed (as POP3 sends it), as links
/// carry it, and in base64 (as AUTH LOGIN sends it).
void MascaraSenha(std::string_view Senha);
/// The sender's address as the list shows it and a reply takes it: the
/// first mailbox of the From header as written (MailboxAddress, so never a
/// display name), in UTF-8 (8-bit bytes that form no UTF-8 read as
/// ISO-8859-1), for Utf8ToLatin1Prefix to cut.
std::string EnderecoRemetente(const TMimeDecode &Decoder);
/// The address of every mailbox of an address list as a To or Cc header
/// writes it (display names, comments and groups dropped, as
/// MailboxAddress reads one mailbox), in order; mailboxes without an
/// address are left out.
std::vector<std::string> EnderecosDaLista(std::string_view Header);

class TDM : public TDataModule {
  friend class TEscritorWml;

public:
  explicit TDM(TComponent *AOwner);
  ~TDM() override;

  // Components, in creation order; the module owns them.
  TGeneralHttpEngine *GeralHTTP;
  TMimeDecode *EmailDecode;
  TPop3Cli *MailPop;
  THttpMemoFilter *Mensagem;
  THttpMemoFilter *Header;
  TSmtpCli *MandaMail;
  THttpMemoFilter *TelaEMail;
  THttpMemoFilter *TelaInfoUsu;

  // The current request.
  TPedido Pedido;
  std::string Usuario;
  std::string Senha;
  std::string EnderecoEMail;

  // Settings from Tarvo.Cfg.
  std::string ServidorPop;
  std::string ServidorSMTP;
  /// SegurancaPop, SegurancaSMTP: "Nenhuma", "TLS" or "STARTTLS".
  TTlsMode SegurancaPop = tlsNone;
  TTlsMode SegurancaSMTP = tlsNone;
  /// ProtocoloCaixa=IMAP: the mailbox is read over IMAP (ServidorImap,
  /// SegurancaImap, MarcarLidas); POP3 otherwise.
  bool Imap = false;
  /// ServidorImap as written; empty: the POP3 server's host.
  std::string ServidorImap;
  /// SegurancaImap; without it, SegurancaPop's mode.
  std::optional<TTlsMode> SegurancaImap;
  /// MarcarLidas: a message viewed over IMAP is marked \Seen.
  bool MarcarLidas = true;
  /// CA file or folder the mail servers' certificates are verified
  /// against; empty: the system's store.
  std::string CertificadosCA;
  std::string Dominio;
  std::string Retorno;
  std::string Caracteres;
  std::string Titulo;
  std::string EnderecosIP;
  bool Autenticar = true;
  bool LimitarUsuarios = false;
  /// A message without a text/plain part shows the text of its HTML part.
  bool MostrarHtml = false;
  /// The phone's address goes to a POP3 server that announces XCLIENT.
  bool EnderecoDoCliente = false;
  std::int32_t MensagensPorPagina = 1;
  std::int32_t LinhasPorMensagem = 5;
  /// How long each wait for a mail server may last.
  std::chrono::seconds TempoEspera{30};
  /// SessaoSegura: the links carry a sealed token in place of the user
  /// name and password, the login card posts, and every response says
  /// no-referrer and no-store.
  bool SessaoSegura = false;
  /// ChaveSessao: the key file; ChaveSessao + ".anterior" the previous key.
  std::string ChaveSessao;
  /// SessaoMinutos, SessaoHoras: the idle and the absolute limits.
  std::chrono::minutes SessaoOciosa{30};
  std::chrono::hours SessaoMaxima{8};
  /// SessaoRelogio: how far ahead of the system's the sessions' clock runs
  /// (for tests, which move it instead of waiting).
  std::chrono::seconds SessaoRelogio{0};
  /// PaginasHtml: the form of each response is chosen from the request's
  /// Accept (FormaParaAccept), so that a browser that takes XHTML-MP or
  /// HTML gets the pages in that form, in UTF-8; every response says
  /// "Vary: Accept" and "Cache-Control: no-transform".
  bool PaginasHtml = false;

  /// The form of this request's response: WML unless PaginasHtml chose
  /// another.
  TFormaPagina Forma = TFormaPagina::Wml;
  /// The text lines of a decoded message go to Linhas in UTF-8, each
  /// character whole at the 254-byte split, instead of in ISO-8859-1 (set
  /// for the pages of the HTML forms).
  bool LinhasUtf8 = false;
  /// Writes Pagina as this request's response, in its form.
  void MostraPagina(const TPagina &Pagina);

  /// The whole configuration as Name=Value lines.
  TStringList Configuracao;

  /// The folder Tarvo.Cfg is read from; the program's folder unless a test
  /// names another before the module is created.
  static std::string &PastaConfiguracao();

  // Handlers.
  void DMCreate(TObject *Sender);
  void DMDestroy(TObject *Sender);
  void GeralHTTPExecRequest(TObject *Sender);

  // The options.
  /// The message list, page Page.
  void Cabecalhos(std::int32_t Page);
  /// The view of the message Ref names from text line Line.
  void RetornaEMail(TRefMensagem Ref, std::int32_t Line);
  /// Deletes the message Ref names and, once the server made it final
  /// (POP3: the QUIT's "+OK"; IMAP: the EXPUNGE's OK), sends the browser to
  /// the list.
  void ExcluiUmEMail(const TRefMensagem &Ref);
  /// The compose card, with the recipient and subject a reply presets.
  void NovoEMail(const TPedido &Estado, std::string_view Aviso = {});
  /// Sends what the compose card's link carries, and confirms it.
  void EnviaEMail(const TPedido &Estado);
  /// The folder card (IMAP): each folder with a link to its list.
  void MostraPastas();

  /// The mailbox of this request (POP3 or IMAP, per ProtocoloCaixa).
  TCaixaPostal &Caixa() { return *FCaixa; }
  /// The IMAP server as ServidorImap writes it, else the POP3 server's
  /// host (the port then IMAP's own).
  std::string EnderecoImap() const;
  /// The IMAP connection's mode: SegurancaImap, else SegurancaPop's.
  TTlsMode ModoImap() const { return SegurancaImap.value_or(SegurancaPop); }
  /// The link to message Ref: the POP3 number, or the IMAP UID.
  std::string LinkMensagem(std::int32_t Option, const TRefMensagem &Ref, std::int32_t Line) const;
  /// The link named a UIDVALIDITY the folder no longer has: the list of
  /// page 1 says so.
  bool PastaMudou = false;

  /// The link that re-enters the gateway with the current user's state: a
  /// URL as it stands (with SessaoSegura the token in place of the user
  /// name and password; the bare script address when there is no session).
  /// IMAP links of OpcaoComPasta options carry the open folder and its
  /// UIDVALIDITY after the line (fields 6 and 7).
  std::string MontaParametros(std::int32_t Option, std::int64_t Number, std::int32_t Line) const;
  /// The same link naming folder Pasta (IMAP) and its UIDVALIDITY.
  std::string MontaLink(std::int32_t Option, std::int64_t Number, std::int32_t Line, const std::string &Pasta,
                        std::uint32_t Validade) const;
  /// A link for a deck's attribute, escaped as EscapaWml does; a token in it
  /// becomes a reference to the deck's session variable, which the card
  /// sets once (EventoSessao).
  std::string LinkWml(std::string_view Link) const;
  /// The same for a template, escaped as EscapaWmlFiltro does.
  std::string LinkWmlFiltro(std::string_view Link) const;
  /// The card's onenterforward event that sets the session variable (and,
  /// answering a login, clears the password the login card typed); empty
  /// without a token.
  std::string EventoSessao() const;
  /// Just the setvar elements of EventoSessao, for a card with an event
  /// of its own.
  std::string VariaveisSessao() const;
  /// The message card with Text (the gateway's own, in ISO-8859-1) and a
  /// link back to the list.
  void MostraMensagem(std::string_view Text);
  void MostraMensagem(const TTexto &Text);
  /// The gateway's own text Proprio followed by text the request brought
  /// (a user name, a recipient), which is in the form's encoding: a deck's
  /// link carries ISO-8859-1, an HTML page's link or form UTF-8.
  TTexto TextoDoPedido(std::string_view Proprio, std::string_view DoPedido) const;
  /// The compose page with every address of the From, To and Cc of the
  /// message Ref names but the user's own, and its subject after "Re: ".
  void RespondeATodos(TRefMensagem Ref);
  /// The compose page with the subject of the message Ref names after
  /// "Fwd: " and its first lines quoted; its attachments are not
  /// forwarded, as the page says.
  void Encaminha(TRefMensagem Ref);
  /// The user's own address, as the mail sent goes out from: Usuario_<user>
  /// of Tarvo.Cfg when it names one, else user@Dominio.
  std::string EnderecoProprio() const;

  /// The keys of a keypad that follow the links of the HTML pages.
  static constexpr char TeclaRetorno = '0';

  // The mailbox session.
  bool AbreCaixaPostal(const std::string &User, const std::string &Password, const std::string &Host);
  /// QUIT, and the wait for it; the QUIT's own outcome (what makes a DELE
  /// final).
  TResultadoPop FechaCaixaPostal();
  /// Pumps the message loop until the request-done of the POP3 request in
  /// flight has come, and returns how it ended. The client's response
  /// limit (TempoEspera) bounds the wait.
  TResultadoPop EsperaPop();
  /// Runs one POP3 request (Command names it in the log) and returns how
  /// it ended; a client that lost its connection before fails it as
  /// closed, without sending.
  TResultadoPop PedePop(void (TCustomPop3Cli::*Request)());
  /// Raises EFalhaCaixa when Result failed: the card says Texto and what
  /// went wrong, the log names Command and the server's reply.
  void ExigePop(const TResultadoPop &Result, const std::string &Command, const std::string &Texto) const;
  /// The same for any mail server, Server naming it in the log ("POP3
  /// server host:port"); the codes are the clients' shared ones.
  void ExigeResultado(const TResultadoPop &Result, const std::string &Server, const std::string &Command,
                      const std::string &Texto) const;
  /// Pumps the loop until Ready holds; false when nothing that could make
  /// it hold is outstanding any more. The clients' response limits end
  /// every request, so nothing else bounds it.
  bool Espera(const std::function<bool()> &Ready);
  /// Runs the decoder over the captured lines, which the decoder's handlers
  /// replace by the message's text lines (when Clear is set) or append to.
  void DecodificaLinhas(bool Clear);
  /// Runs the decoder over Message, a whole message, whose text lines the
  /// handlers append to Linhas.
  void DecodificaMensagem(std::string Message);

  // Sending.
  /// One SMTP conversation; true only when the server took the message.
  bool EnviaMensagem(const std::string &Display, const std::string &Address, const std::string &User,
                     const TStringList *Attachments, const TStringList &Body, bool Authenticate,
                     const std::string &RecipientName, const std::string &Recipients, const std::string &Subject,
                     const std::string &Host, const std::string &Password);

  // Handlers of the mail components.
  void MailPopRequestDone(TObject *Sender, TPop3Request RqType, std::uint16_t Error);
  void MailPopMessageLine(TObject *Sender);
  /// Text lines go to Linhas converted to ISO-8859-1 (UTF-8 with
  /// LinhasUtf8) from their part's charset; with MostrarHtml the first HTML
  /// part is kept aside.
  void EmailDecodePartLine(TObject *Sender, const char *Data, int DataLen);
  /// Converts what is left of the part's last line, which has no line feed.
  void EmailDecodePartEnd(TObject *Sender);
  /// With MostrarHtml, the text of the HTML part kept aside goes to Linhas
  /// when the message had no text/plain part.
  void EmailDecodeMessageEnd(TObject *Sender);
  void EmailDecodeInlineDecodeLine(TObject *Sender, const char *Line, int Len);

  // The work lists and the captured lines.
  TStringList *Assuntos = nullptr;
  TStringList *Remetentes = nullptr;
  TStringList *Destinatarios = nullptr;
  TStringList *Tamanhos = nullptr;
  TStringList Linhas;
  std::int32_t LimiteLinhas = 0;
  /// The request-done of the POP3 request in flight, once it came.
  TResultadoPop ResultadoPop;
  bool PopFeito = false;

private:
  /// The file the configuration is read from: Tarvo.Cfg beside the
  /// program when that name exists there, else the file TARVO_CFG names,
  /// else the build's settings folder's Tarvo.Cfg; empty, after saying so,
  /// when none of them exists.
  static std::string ArquivoConfiguracao();
  /// Reads the settings. A file that is not a regular file, a broken link
  /// or a key outside the table is reported (log and standard error) and
  /// the defaults stand; a file that exists and cannot be read fails the
  /// request.
  void ReadConfiguration();
  /// Reports each key of File that is neither one of Known nor a user's
  /// line, once, with the known key nearest to it.
  void ReportUnknownKeys(const std::string &File, const std::vector<std::string> &Known) const;
  /// The settings and handlers of the mail clients, fixed on the module.
  void ConfiguraMailPop();
  void ConfiguraMandaMail();
  /// Makes the mail clients anew when the calling thread is not the one
  /// that made them (a web server's thread in the library form).
  void ClientesDestaThread();
  void ApplyTitle();
  /// With SessaoSegura, the login card that posts and the places in the
  /// other templates where the session variable is set.
  void PreparaSessao();
  /// With SessaoSegura: the sealer from the key files (false, logged, when
  /// the key cannot be used), the token opened or the login taken, and the
  /// fresh token for this response's links. False when the request ends
  /// here (a card has been written).
  bool AbreSessao();
  /// The sessions' clock.
  TRelogioSessao::time_point AgoraSessao() const;
  /// The login card; Aviso, when given, is a line above its fields.
  void TelaLogin(std::string_view Aviso = {});
  /// Whether the client's address is one of EnderecosIP.
  bool EnderecoPermitido(const std::string &Address) const;
  /// Executes Filter on a copy of its template with the tags replaced.
  void ExecutaCom(THttpMemoFilter &Filter, std::initializer_list<std::pair<std::string_view, std::string>> Tags);
  /// Waits until the SMTP client is ready; false after aborting it when
  /// TempoEspera passed.
  bool EsperaSmtp();
  /// "SMTP server host:port", as the log names the server being used.
  std::string ServidorSmtpTexto() const;
  /// Logs why the SMTP server did not take the message (request-done
  /// code Error).
  void FalhaSmtp(std::uint16_t Error);
  /// Where the delete sends the phone: the list's link as an absolute URL
  /// of this request's scheme and host (the link alone when the request
  /// names no host).
  std::string EnderecoAbsoluto(const std::string &Link) const;
  /// The POP3 server as the log names it.
  std::string ServidorPopTexto() const;

  /// Takes one byte of converted text: a line feed ends the line, a
  /// carriage return is dropped, and a line that reaches 254 bytes goes to
  /// Linhas as it stands.
  void PoeNaLinha(char C);
  /// Takes converted text in UTF-8 as PoeNaLinha takes bytes, each character
  /// in ISO-8859-1 (in UTF-8 with LinhasUtf8); a character that this writes
  /// with several bytes ("EUR") goes whole to the next line when the
  /// 254-byte split would cut it.
  void PoeUtf8(std::string_view Utf8);
  /// The raw bytes of the line being read, converted into BufferParte.
  void ConverteLinha();
  /// What BufferParte holds, when anything, goes to Linhas as a line.
  void TerminaLinha();

  /// The line the part-line handler is assembling, in ISO-8859-1.
  char BufferParte[255] = {};
  std::int32_t PosicaoParte = 0;
  /// Bytes of the text line being read, not yet converted: a line is
  /// converted whole, so that no character is cut in two. FCharsetLinha is
  /// their charset. In a wide charset (FLinhaLarga), where a byte 10 is no
  /// line feed, they are the whole part.
  std::string FLinhaBruta;
  std::string FCharsetLinha;
  bool FLinhaLarga = false;
  /// Pieces of over-long lines that MailPopMessageLine joined to the line
  /// before them in the capture under way.
  std::int32_t FPecasJuntadas = 0;
  /// The message being decoded has a text part.
  bool FTemTexto = false;
  /// The first HTML part of the message being decoded (with MostrarHtml
  /// only), its charset and its part number.
  std::string FHtml;
  std::string FCharsetHtml;
  std::int32_t FParteHtml = -1;
  /// Request-done codes of the SMTP series in flight.
  std::uint16_t FErroSmtpOpen = 0;
  std::uint16_t FErroSmtpMail = 0;
  /// The request-done of the SMTP series in flight has been delivered.
  bool FSmtpFeito = false;
  /// The last send failed because the SMTP server did not answer in time.
  bool FSmtpEsgotado = false;
  /// The thread whose message loop the mail clients' events arrive on.
  std::thread::id FThreadClientes;
  /// With SessaoSegura: this request's sealer, and the token its links
  /// carry (empty when there is no session).
  std::optional<TSeladorSessao> FSelador;
  std::string FToken;
  /// This request's mailbox.
  std::unique_ptr<TCaixaPostal> FCaixa;
};

} // namespace tarvo
