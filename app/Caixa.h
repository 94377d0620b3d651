// The mailbox the pages ask: count, the header texts of a range, a window
// of a message's text, delete, folders. A POP3 and an IMAP implementation
// answer it, each over its own client (TCaixaPop, TCaixaImap); the pages
// never speak a protocol themselves.
//
// Every request is error first: a failure after the login raises
// EFalhaCaixa, whose Texto is the card the phone gets and whose message is
// the one log line of the request (never holding the password).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"

namespace tarvo {

class TDM;

/// How one mail request ended: Codigo 0 when the server said yes, else the
/// client's code (refused, closed, timed out, past a bound, or a socket
/// code); Resposta is the server's reply (or the client's text for the
/// failure).
struct TResultadoPop {
  std::uint16_t Codigo = 0;
  std::string Resposta;
  bool Ok() const { return Codigo == 0; }
};

/// A mailbox request after the login that failed: Texto is what the card
/// tells the phone, Registro what the request log gets.
class EFalhaCaixa : public std::runtime_error {
public:
  EFalhaCaixa(std::string Texto, const std::string &Registro) : std::runtime_error(Registro), Texto(std::move(Texto)) {}
  std::string Texto;
};

/// A message as a link names it: its place in the list and, with IMAP, its
/// UID in the folder the link names (0 with POP3, where the number is all
/// there is).
struct TRefMensagem {
  std::int32_t Numero = 0;
  std::uint32_t Uid = 0;
};

/// What the list shows beside an entry's texts: the UID its links carry,
/// whether it is still unread and its place in the list (IMAP, where a
/// message gone between the search and the fetch leaves a gap; POP3 gives
/// no marks).
struct TMarcaMensagem {
  std::uint32_t Uid = 0;
  bool NaoLida = false;
  std::int32_t Numero = 0;
};

/// The words of a failure card, the same for every protocol.
inline constexpr char MsgCaixaIlegivel[] = "N\xE3o foi poss\xEDvel ler a caixa postal";
inline std::string MensagemIlegivel(std::int64_t Number) {
  return "N\xE3o foi poss\xEDvel ler a mensagem " + std::to_string(Number);
}
inline std::string MensagemNaoExcluida(std::int64_t Number) {
  return "A mensagem " + std::to_string(Number) +
         " n\xE3o foi exclu\xED"
         "da";
}
inline std::string ExclusaoNaoConfirmada(std::int64_t Number) {
  return "A exclus\xE3o da mensagem " + std::to_string(Number) + " n\xE3o foi confirmada pelo servidor";
}

/// The most one message's header may bring, in the list and the view: a
/// header of this size is already far beyond what any mail program writes.
inline constexpr std::size_t LimiteCabecalho = std::size_t{256} * 1024;

/// Octets in kilobytes, rounded to the nearest, halves to the even one.
std::int32_t Kilobytes(std::int64_t Octets);
/// A number worked out in 64 bits, as a message or page number: beyond the
/// 32-bit range it stays at its top.
std::int32_t Limitado(std::int64_t Value);
/// A message's header without its Content-Type and
/// Content-Transfer-Encoding fields (continuation lines and all) and
/// without the blank line that ends it, each line ending in CR LF: what
/// stays when a part's own type and encoding are written in their place.
std::string CamposSemConteudo(std::string_view Header);

class TCaixaPostal {
public:
  virtual ~TCaixaPostal() = default;

  /// Connects and logs in as User. False, after one log line saying why
  /// (never the password), when the mailbox cannot be used: the phone gets
  /// the connection card.
  virtual bool Abre(const std::string &User, const std::string &Password) = 0;
  /// Ends the conversation and returns how its last step ended (POP3's
  /// QUIT, which makes a DELE final).
  virtual TResultadoPop Fecha() = 0;
  /// Opens the folder a link names (empty: the inbox). False when the link
  /// carried a UIDVALIDITY (not 0) that the folder no longer has: its
  /// UIDs name other messages now. POP3 has one mailbox and no folders.
  virtual bool AbrePasta(const std::string & /*Pasta*/, std::uint32_t /*Validade*/) { return true; }
  /// The folder opened and its UIDVALIDITY, as the links carry them.
  virtual std::string Pasta() const { return {}; }
  virtual std::uint32_t Validade() const { return 0; }

  /// The header texts of messages First to Last (1 the oldest) into the
  /// lists, Sizes (may be nil) in kilobytes, and each entry's mark into
  /// Marks; returns the count of messages. Subjects and Senders (the
  /// senders' addresses) are in UTF-8, for Utf8ToLatin1Prefix to cut.
  virtual std::int32_t LeCabecalhos(std::int32_t First, std::int32_t Last, TStringList &Subjects, TStringList *Sizes,
                                    TStringList &Recipients, TStringList &Senders,
                                    std::vector<TMarcaMensagem> &Marks) = 0;
  /// The header of the message Ref names, decoded into the module's decoder
  /// (its header lines, subject, sender); Ref.Numero becomes its place in
  /// the list. False when there is no such message.
  virtual bool LeCabecalho(TRefMensagem &Ref) = 0;
  /// The message Ref names: its text lines into Lines (at most Limit + 1,
  /// and as few beyond the first Needed as the protocol allows), its size
  /// in kilobytes, subject, recipient and sender (its address, in UTF-8);
  /// Ref.Numero becomes its place in the list. False when there is no such
  /// message.
  virtual bool LeMensagem(TRefMensagem &Ref, std::int32_t Limit, std::int32_t Needed, std::string &Subject,
                          TStringList &Lines, std::int32_t &Size, std::string &Recipient, std::string &Sender) = 0;
  /// Deletes the message Ref names; returns only once the server made the
  /// deletion final.
  virtual void Apaga(const TRefMensagem &Ref) = 0;
  /// The names of the folders that can be opened, in UTF-8 and in the
  /// server's order (IMAP only).
  virtual std::vector<std::string> Pastas() { return {}; }
};

/// The mailbox of the module's settings (ProtocoloCaixa).
std::unique_ptr<TCaixaPostal> NovaCaixaPop(TDM &Module);
std::unique_ptr<TCaixaPostal> NovaCaixaImap(TDM &Module);

} // namespace tarvo
