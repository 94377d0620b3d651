// The mailbox over IMAP: the IMAP client driven one command at a time by
// pumping the thread's message loop, as the POP3 session is. The texts go
// through the module's decoder exactly as POP3's do: the list decodes the
// header fields a TOP n 0 would have given, and the view decodes the one
// text part it shows as a message of its own, made of the message's header
// and the part's type, charset and transfer encoding, so that the same line
// handling, split and charset conversion apply.
#include "app/Caixa.h"

#include <algorithm>

#include "app/Funcoes.h"
#include "app/UTarvo.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"
#include "mail/ImapProt.h"
#include "mail/MimeUtil.h"

namespace tarvo {

// The failure cards read the code of either client the same way.
static_assert(ImapRefused == Pop3Refused && ImapClosed == Pop3Closed && ImapTimedOut == Pop3TimedOut &&
              ImapTooLong == Pop3TooLong);

namespace {

/// The header fields the list decodes: what it shows of a TOP n 0.
constexpr char CamposLista[] = "FROM TO CC SUBJECT";
/// The client's own bounds of a line outside literals and of one reply.
constexpr std::size_t LimiteLinha = std::size_t{64} * 1024;
constexpr std::size_t LimiteResposta = std::size_t{16} * 1024 * 1024;
/// The first piece of a text part a view asks for. Each later one is sized
/// by what the lines decoded so far took, for the lines still missing and a
/// quarter more, but never more than was read before it: a window deep in a
/// message costs few requests, and a wrong guess at most doubles the read.
constexpr std::uint64_t PrimeiroTrecho = std::uint64_t{16} * 1024;
/// The most of a message's text a view reads, whatever it decodes to (HTML
/// whose markup hides little text, say).
constexpr std::uint64_t LimiteBytesVisao = std::uint64_t{4} * 1024 * 1024;

constexpr char MsgPastasIlegiveis[] = "N\xE3o foi poss\xEDvel ler as pastas";

/// The folder a link names when it names none.
constexpr char Entrada[] = "INBOX";

/// A parameter value or token for the part header written here: the bytes
/// that would end it or the line are left out.
std::string Limpo(std::string_view Text) {
  std::string Result;
  for (char C : Text)
    if (static_cast<unsigned char>(C) >= ' ' && C != '"' && C != '\\' && C != ';')
      Result += C;
  return Result;
}

/// The text parts the POP3 view would show, in order: every text/plain
/// part of the message's own multiparts (not those of a message it
/// carries); with MostrarHtml and none of them, its first HTML part that is
/// not an attachment.
void PartesDeTexto(const TImapBodyPart &Part, std::vector<const TImapBodyPart *> &Plain, const TImapBodyPart *&Html) {
  if (Part.IsMultipart()) {
    for (const TImapBodyPart &Child : Part.Children)
      PartesDeTexto(Child, Plain, Html);
    return;
  }
  if (Part.Type != "text")
    return;
  if (Part.SubType == "plain")
    Plain.push_back(&Part);
  else if (Part.SubType == "html" && Part.Disposition != "attachment" && !Html)
    Html = &Part;
}

/// "text/plain; charset="utf-8"" and the transfer encoding of Part, as a
/// single-part message's header says them.
std::string CabecalhoDaParte(const TImapBodyPart &Part) {
  std::string Header = "Content-Type: " + Limpo(Part.Type) + "/" + Limpo(Part.SubType);
  for (const auto &[Name, Value] : Part.Params)
    Header += "; " + Limpo(Name) + "=\"" + Limpo(Value) + "\"";
  Header += CRLF;
  if (!Part.Encoding.empty()) {
    Header += "Content-Transfer-Encoding: " + Limpo(Part.Encoding);
    Header += CRLF;
  }
  return Header;
}

/// The server's name of a UID set of the list: "3,5,8".
std::string ConjuntoUid(const std::vector<std::uint32_t> &Uids) {
  std::string Set;
  for (std::uint32_t Uid : Uids)
    Set += (Set.empty() ? "" : ",") + std::to_string(Uid);
  return Set;
}

/// The message of UID Uid among Messages, or nullptr.
const TImapMessage *MensagemDe(const std::vector<TImapMessage> &Messages, std::uint32_t Uid) {
  const auto It = std::find_if(Messages.begin(), Messages.end(), [Uid](const TImapMessage &M) { return M.Uid == Uid; });
  return It == Messages.end() ? nullptr : &*It;
}

/// A password as an IMAP quoted string carries it.
std::string Citada(std::string_view Text) {
  std::string Result;
  for (char C : Text) {
    if (C == '"' || C == '\\')
      Result += '\\';
    Result += C;
  }
  return Result;
}

class TCaixaImap : public TCaixaPostal {
public:
  explicit TCaixaImap(TDM &Module) : M(Module) {}
  ~TCaixaImap() override;

  bool Abre(const std::string &User, const std::string &Password) override;
  TResultadoPop Fecha() override;
  bool AbrePasta(const std::string &Pasta, std::uint32_t Validade) override;
  std::string Pasta() const override { return FPasta; }
  std::uint32_t Validade() const override { return FValidade; }
  std::int32_t LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                            TStringList &Recipients, TStringList &Senders, std::vector<TMarcaMensagem> &Marks) override;
  bool LeMensagem(TRefMensagem &Ref, std::int32_t Limit, std::int32_t Needed, std::string &Subject, TStringList &Lines,
                  std::int32_t &Size, std::string &Recipient, std::string &Sender) override;
  bool LeCabecalho(TRefMensagem &Ref) override;
  void Apaga(const TRefMensagem &Ref) override;
  std::vector<std::string> Pastas() override;

private:
  /// Starts one request with Start and pumps the loop until its
  /// request-done; a client that lost its connection before fails it as
  /// closed, without sending.
  TResultadoPop Pede(const std::function<void()> &Start);
  /// Raises EFalhaCaixa when Result failed (ExigeResultado).
  void Exige(const TResultadoPop &Result, const std::string &Command, const std::string &Texto) const {
    M.ExigeResultado(Result, "IMAP server " + FServidor, Command, Texto);
  }
  /// UID FETCH of the structure and the whole header of message Ref.Uid
  /// (nullptr when it is not there); Ref.Numero becomes its place.
  const TImapMessage *LeEstrutura(TRefMensagem &Ref);
  /// Decodes Header (without its blank line) and Body as one message, its
  /// text lines into the module's Linhas.
  void Decodifica(const std::string &Header, const std::string &Body);
  /// Reads part Part of message Uid from its start, in growing pieces,
  /// until Lines holds Needed lines or the part (or Budget) ends.
  /// A failure card names the message by its UID, the number its link
  /// carries, as every card of a view does.
  void LeParte(std::uint32_t Uid, const TImapBodyPart &Part, const std::string &Header, std::int32_t Needed,
               std::uint64_t &Budget, TStringList &Lines);

  TDM &M;
  std::unique_ptr<TImapCli> FCli;
  /// "host:port", as log lines name the server.
  std::string FServidor;
  std::string FPasta;
  std::uint32_t FValidade = 0;
  TResultadoPop FResultado;
  bool FFeito = false;
};

TCaixaImap::~TCaixaImap() {
  if (FCli && FCli->Connected())
    FCli->Abort();
}

TResultadoPop TCaixaImap::Pede(const std::function<void()> &Start) {
  if (!FCli || !FCli->Connected())
    return {ImapClosed, "not connected"};
  FFeito = false;
  Start();
  if (!M.Espera([this] { return FFeito && FCli->State() == imapReady; })) {
    // Only a client that lost its loop could leave a request unfinished.
    FCli->Abort();
    return {ImapClosed, "the request was left unfinished"};
  }
  return FResultado;
}

bool TCaixaImap::Abre(const std::string &User, const std::string &Password) {
  // The forms the password takes on the wire besides those the front door
  // masked: AUTHENTICATE PLAIN's base64, LOGIN's quoted string.
  AddLogSecret(EncodeBase64(std::string(1, '\0') + User + '\0' + Password));
  AddLogSecret(Citada(Password));
  const TTlsMode Mode = M.ModoImap();
  const TEnderecoServidor Server = SeparaServidor(M.EnderecoImap(), Mode == tlsImplicit ? "993" : "143");
  FServidor = SomenteHost(M.EnderecoImap()) + ":" + Server.Port;
  FCli = std::make_unique<TImapCli>(nullptr);
  FCli->SetName("MailImap");
  FCli->SetHost(Server.Host);
  FCli->SetPort(Server.Port);
  FCli->SetTlsMode(Mode);
  FCli->SetCaPath(M.CertificadosCA);
  FCli->SetUserName(User);
  FCli->SetPassWord(Password);
  FCli->SetResponseTimeout(M.TempoEspera);
  FCli->OnRequestDone = [this](TObject *, TImapRequest, std::uint16_t Error) {
    FResultado = {Error, Error == 0 ? std::string() : FCli->ErrorMessage()};
    FFeito = true;
  };
  const std::string Login = "IMAP login of " + User + " at " + FServidor + ": ";
  FFeito = false;
  try {
    FCli->Open();
  } catch (const std::exception &E) {
    RegistraFalha(Login + E.what());
    FCli->Abort();
    return false;
  }
  if (!M.Espera([this] { return FFeito && FCli->State() == imapReady; })) {
    FCli->Abort();
    RegistraFalha(Login + "the request was left unfinished");
    return false;
  }
  if (FResultado.Ok())
    return true;
  if (FResultado.Codigo == ImapTimedOut)
    RegistraFalha(Login + "no answer within " + std::to_string(M.TempoEspera.count()) + " s");
  else
    RegistraFalha(Login + TextoDaResposta(FResultado.Codigo, FResultado.Resposta));
  // A refused login or a server that never finished the greeting: the
  // connection is dropped here, nothing more is said to it.
  FCli->Abort();
  return false;
}

TResultadoPop TCaixaImap::Fecha() {
  if (!FCli || !FCli->Connected())
    return {};
  if (!M.Espera([this] { return FCli->State() == imapReady; }))
    FCli->Abort();
  return Pede([this] { FCli->Logout(); });
}

bool TCaixaImap::AbrePasta(const std::string &Pasta, std::uint32_t Validade) {
  const std::string Name = Pasta.empty() ? Entrada : Pasta;
  const TResultadoPop Selected = Pede([&] { FCli->Select(Name); });
  if (Selected.Codigo == ImapRefused && Name != Entrada) {
    // A folder the server no longer has (deleted or renamed since the link
    // was written): the inbox instead, as for a folder that changed, so
    // that no card sends the phone back to the folder that is gone.
    RegistraFalha("IMAP server " + FServidor + ", SELECT " + Name + " for " + M.Usuario + ": " +
                  TextoDaResposta(Selected.Codigo, Selected.Resposta));
    AbrePasta(Entrada, 0);
    return false;
  }
  Exige(Selected, "SELECT " + Name, MsgCaixaIlegivel);
  FPasta = Name;
  FValidade = FCli->Mailbox().UidValidity;
  return Validade == 0 || Validade == FValidade;
}

void TCaixaImap::Decodifica(const std::string &Header, const std::string &Body) {
  std::string Message;
  Message.reserve(Header.size() + CRLF.size() + Body.size());
  Message = Header;
  Message += CRLF;
  Message += Body;
  M.Linhas.Clear();
  M.DecodificaMensagem(std::move(Message));
}

std::int32_t TCaixaImap::LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                                      TStringList &Recipients, TStringList &Senders,
                                      std::vector<TMarcaMensagem> &Marks) {
  Subjects.Clear();
  Senders.Clear();
  Recipients.Clear();
  if (Sizes)
    Sizes->Clear();
  Marks.clear();
  // Places in the list are sequence numbers: the oldest message is 1.
  const std::int32_t Count = Limitado(FCli->Exists());
  const std::int32_t From = std::max(First, 1);
  const std::int32_t To = std::min(Last, Count);
  if (From > To)
    return Count;
  const std::string Range = std::to_string(From) + ":" + std::to_string(To);
  Exige(Pede([&] { FCli->UidSearch(Range); }), "UID SEARCH " + Range, MsgCaixaIlegivel);
  const std::vector<std::uint32_t> Uids = FCli->SearchUids();
  if (Uids.empty())
    return Count;
  const std::string Set = ConjuntoUid(Uids);
  // Each header as far as its bound, and the lines around it.
  FCli->SetReplyLimits(LimiteLinha, LimiteCabecalho,
                       std::max(LimiteResposta, Uids.size() * (LimiteCabecalho + LimiteLinha)));
  Exige(Pede([&] { FCli->UidFetchHeaders(Set, CamposLista); }),
        "UID FETCH " + Set + " (FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (" + CamposLista + ")])", MsgCaixaIlegivel);
  // The answers may come in any order; a message expunged meanwhile has
  // none and is left out.
  const std::vector<TImapMessage> &Messages = FCli->Messages();
  for (std::size_t I = 0; I < Uids.size(); ++I) {
    const std::uint32_t Uid = Uids[I];
    const TImapMessage *Message = MensagemDe(Messages, Uid);
    if (!Message)
      continue;
    M.Linhas.Clear();
    M.DecodificaMensagem(Message->Header);
    Subjects.Add(LimpaLinha(M.EmailDecode->SubjectUtf8(), '_'));
    Senders.Add(EnderecoRemetente(*M.EmailDecode));
    Recipients.Add(TrocaTexto(LimpaLinha(M.EmailDecode->To(), '_'), "\"", ""));
    if (Sizes)
      Sizes->Add(std::to_string(Kilobytes(static_cast<std::int64_t>(Message->Size))));
    Marks.push_back({Uid, !Message->HasFlag("\\Seen"), From + static_cast<std::int32_t>(I)});
  }
  M.Linhas.Clear();
  return Count;
}

const TImapMessage *TCaixaImap::LeEstrutura(TRefMensagem &Ref) {
  if (Ref.Uid == 0)
    return nullptr;
  FCli->SetReplyLimits(LimiteLinha, LimiteCabecalho, LimiteResposta);
  Exige(Pede([&] { FCli->UidFetchStructure(Ref.Uid); }),
        "UID FETCH " + std::to_string(Ref.Uid) + " (FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])",
        MensagemIlegivel(Ref.Uid));
  const TImapMessage *Found = MensagemDe(FCli->Messages(), Ref.Uid);
  if (!Found || !Found->HasBody)
    return nullptr;
  Ref.Numero = Limitado(Found->SeqNum);
  return Found;
}

bool TCaixaImap::LeCabecalho(TRefMensagem &Ref) {
  const TImapMessage *Message = LeEstrutura(Ref);
  if (!Message)
    return false;
  M.Linhas.Clear();
  M.DecodificaMensagem(Message->Header);
  M.Linhas.Clear();
  return true;
}

bool TCaixaImap::LeMensagem(TRefMensagem &Ref, std::int32_t Limit, std::int32_t Needed, std::string &Subject,
                            TStringList &Lines, std::int32_t &Size, std::string &Recipient, std::string &Sender) {
  Lines.Clear();
  const TImapMessage *Found = LeEstrutura(Ref);
  if (!Found)
    return false;
  const TImapMessage Message = *Found;
  const std::string Uid = std::to_string(Ref.Uid);

  // The message's own header, but for what the part's header says instead.
  const std::string Header = CamposSemConteudo(Message.Header);
  Decodifica(Header, {});
  Subject = LimpaLinha(M.EmailDecode->Subject(), '_');
  Sender = EnderecoRemetente(*M.EmailDecode);
  Recipient = TrocaTexto(LimpaLinha(M.EmailDecode->To(), '_'), "\"", "");
  Size = Kilobytes(static_cast<std::int64_t>(Message.Size));

  std::vector<const TImapBodyPart *> Parts;
  const TImapBodyPart *Html = nullptr;
  PartesDeTexto(Message.Body, Parts, Html);
  if (Parts.empty() && Html && M.MostrarHtml)
    Parts.push_back(Html);
  std::uint64_t Budget = LimiteBytesVisao;
  for (const TImapBodyPart *Part : Parts) {
    if (Lines.Count() >= Needed || Budget == 0)
      break;
    LeParte(Ref.Uid, *Part, Header, Needed, Budget, Lines);
  }
  while (Lines.Count() > Limit + 1)
    Lines.Delete(Lines.Count() - 1);

  if (M.MarcarLidas && !Message.HasFlag("\\Seen")) {
    // The text is read by now: a flag the server keeps from being set is
    // worth a log line, not the view.
    const TResultadoPop Seen = Pede([&] { FCli->UidStore(Uid, "+FLAGS.SILENT", "(\\Seen)"); });
    if (!Seen.Ok())
      RegistraFalha("IMAP server " + FServidor + ", UID STORE " + Uid + " +FLAGS.SILENT (\\Seen) for " + M.Usuario +
                    ": " + TextoDaResposta(Seen.Codigo, Seen.Resposta));
  }
  return true;
}

void TCaixaImap::LeParte(std::uint32_t Uid, const TImapBodyPart &Part, const std::string &Header, std::int32_t Needed,
                         std::uint64_t &Budget, TStringList &Lines) {
  const std::string Own = Header + CabecalhoDaParte(Part);
  const int Before = Lines.Count();
  std::string Bytes;
  // Text in UTF-16 or UTF-32 is converted whole, so a piece's end cutting a
  // character would spoil all of it: such a part is read at once.
  const bool Whole = IsWideCharset(Part.Param("charset"));
  for (std::uint64_t Piece = Whole ? Budget : PrimeiroTrecho;;) {
    const std::uint64_t Offset = Bytes.size();
    const std::uint64_t Length = std::min(Piece, Budget);
    Exige(Pede([&] { FCli->UidFetchPart(Uid, Part.Section, Offset, Length); }),
          "UID FETCH " + std::to_string(Uid) + " (BODY.PEEK[" + Part.Section + "]<" + std::to_string(Offset) + "." +
              std::to_string(Length) + ">)",
          MensagemIlegivel(Uid));
    Bytes += FCli->PartData();
    Budget -= std::min(Budget, FCli->PartBytes());
    // Less than was asked for: the part ended.
    const bool Ends = FCli->PartBytes() < Length || (Part.Size > 0 && Bytes.size() >= Part.Size);
    Decodifica(Own, Bytes);
    // Only the last line decoded can be cut short by the piece's end, and
    // the window never shows line Needed itself: it only tells that there
    // is more.
    const std::int64_t Have = Before + M.Linhas.Count();
    if (Ends || Budget == 0 || Have >= Needed)
      break;
    const std::uint64_t PerLine = Bytes.size() / static_cast<std::uint64_t>(std::max(M.Linhas.Count(), 1)) + 1;
    const std::uint64_t Guess = static_cast<std::uint64_t>(Needed - Have) * PerLine * 5 / 4;
    Piece = std::clamp<std::uint64_t>(Guess, PrimeiroTrecho, std::max<std::uint64_t>(Bytes.size(), PrimeiroTrecho));
  }
  for (const std::string &Line : M.Linhas.Lines())
    Lines.Add(Line);
  M.Linhas.Clear();
}

void TCaixaImap::Apaga(const TRefMensagem &Ref) {
  // No message has UID 0: there is nothing to delete.
  if (Ref.Uid == 0)
    return;
  const std::string Uid = std::to_string(Ref.Uid);
  Exige(Pede([&] { FCli->UidStore(Uid, "+FLAGS.SILENT", "(\\Deleted)"); }),
        "UID STORE " + Uid + " +FLAGS.SILENT (\\Deleted)", MensagemNaoExcluida(Ref.Uid));
  // Without UIDPLUS the client sends EXPUNGE, which takes every message
  // marked for deletion.
  const std::string Expunge = FCli->HasCapability("UIDPLUS") ? "UID EXPUNGE " + Uid : std::string("EXPUNGE");
  Exige(Pede([&] { FCli->UidExpunge(Uid); }), Expunge, ExclusaoNaoConfirmada(Ref.Uid));
}

std::vector<std::string> TCaixaImap::Pastas() {
  Exige(Pede([this] { FCli->List(); }), "LIST \"\" \"*\"", MsgPastasIlegiveis);
  std::vector<std::string> Names;
  // A name that does not decode from modified UTF-7 would go back to the
  // server encoded anew, naming another mailbox: its link could not open it.
  for (const TImapFolder &Folder : FCli->Folders())
    if (Folder.Selectable() && Folder.NameDecoded)
      Names.push_back(Folder.Name);
  return Names;
}

} // namespace

std::string CamposSemConteudo(std::string_view Header) {
  std::string Result;
  bool Dropping = false;
  for (std::size_t At = 0; At < Header.size();) {
    std::size_t End = Header.find('\n', At);
    End = End == std::string_view::npos ? Header.size() : End + 1;
    const std::string_view Line = Header.substr(At, End - At);
    At = End;
    std::string_view Text = Line;
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
      Text.remove_suffix(1);
    if (Text.empty())
      break; // the blank line that ends the header
    const bool Continues = Text.front() == ' ' || Text.front() == '\t';
    if (!Continues)
      Dropping = StartsWithNoCase(Text, "content-type:") || StartsWithNoCase(Text, "content-transfer-encoding:");
    if (!Dropping) {
      Result.append(Text);
      Result += CRLF;
    }
  }
  return Result;
}

std::unique_ptr<TCaixaPostal> NovaCaixaImap(TDM &Module) {
  return std::make_unique<TCaixaImap>(Module);
}

} // namespace tarvo
