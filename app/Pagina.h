// The pages of the gateway as a model: what a page shows (its heading, its
// lines, its links, a form with its fields), built once by the page
// functions of the data module, and the writers that turn it into the bytes
// a browser gets.
//
// A page never writes markup itself. It fills a TPagina and hands it to the
// writer of the request's form (TEscritorPagina):
// - TEscritorWml writes the WML 1.1 decks in ISO-8859-1, byte for byte as the
//   gateway has always written them (for the pages that have a deck of
//   their own, TTipoPagina says which, from the data module's templates);
// - TEscritorXhtmlMp and TEscritorHtml5 write XHTML Mobile Profile 1.2 and
//   HTML5 in UTF-8, for the browsers of today's small screens.
// Encoding belongs to the writer: every text of the model says how its bytes
// are to be read (TCodificacao), and each writer converts, cuts and escapes
// it for its own form.
//
// The form is chosen per request from the browser's Accept header
// (FormaParaAccept) when PaginasHtml is on; without it every response is WML
// and a browser that is not a WAP browser is refused at the door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// ---- the form of a response

/// The forms a page is written in.
enum class TFormaPagina {
  /// WML 1.1, text/vnd.wap.wml; ISO-8859-1.
  Wml,
  /// XHTML Mobile Profile 1.2, application/vnd.wap.xhtml+xml; UTF-8.
  XhtmlMp,
  /// HTML5, text/html; UTF-8.
  Html5,
};

/// The form for a request whose Accept header is Accept, with PaginasHtml
/// on; nullopt when the browser takes none of them (it gets the refusal).
///
/// The media ranges are read with their q-values (a range with q=0 is
/// refused); the types are compared ignoring case. text/vnd.wap.wml names
/// WML, application/vnd.wap.xhtml+xml XHTML-MP, text/html and
/// application/xhtml+xml HTML5.
/// - A browser that names WML and not XHTML-MP gets WML unless it gives an
///   HTML type a higher q: every WAP 1.x browser sees the decks it sees
///   today, even one that also lists text/html.
/// - Otherwise the named form with the highest q wins; of equal ones, the
///   one named first.
/// - A browser that names none of them but takes "*/*" or "text/*" (curl's
///   default, some text browsers) gets HTML5: it reads anything, and HTML
///   is what anything reads (XHTML-MP when it refuses text/html by name).
///   A wildcard never chooses WML: a WAP browser names it.
std::optional<TFormaPagina> FormaParaAccept(std::string_view Accept);

/// The content type of a form's responses, charset included.
std::string_view TipoConteudo(TFormaPagina Forma);

// ---- the model

/// How the bytes of a text are to be read.
enum class TCodificacao {
  /// ISO-8859-1: the gateway's own texts (written as \xE3 escapes in the
  /// sources), Tarvo.Cfg's values, and mail lines decoded for a WML deck.
  Latin1,
  /// UTF-8: header texts from mail (subjects, addresses), mail lines
  /// decoded for an HTML page, and what an HTML form posted. The HTML
  /// writers read a byte that forms no UTF-8 as ISO-8859-1; the WML writer
  /// converts as Utf8ToLatin1 does.
  Utf8,
};

/// One text of a page, as the page has it; the writer converts it into its
/// own encoding, cuts it and escapes it.
struct TTexto {
  std::string Bytes;
  TCodificacao Codificacao = TCodificacao::Latin1;
  /// How much of the text is shown, 0 for all of it: in WML as much of its
  /// start as fits in Corte bytes of ISO-8859-1 (as a deck has always cut a
  /// subject or a sender), in the other forms its first Corte characters.
  /// Either way no character is cut in two.
  std::size_t Corte = 0;
  /// A text from a mail (a subject, a sender, a line of the message): the
  /// characters that Caracteres of Tarvo.Cfg names are taken out of it
  /// (after the cut).
  bool DoCorreio = false;
  /// A value of Tarvo.Cfg written into the page as it stands (Titulo,
  /// Retorno): its character references stay, only a bare "&" is escaped.
  bool ComoEscrito = false;
};

/// The gateway's own text, in ISO-8859-1.
TTexto TextoProprio(std::string_view Latin1);
/// Text in UTF-8 (from a header of a mail, or posted by a form).
TTexto TextoUtf8(std::string_view Utf8);
/// A text of a mail: DoCorreio set, and Corte as given.
TTexto TextoDoCorreio(std::string_view Bytes, TCodificacao Codificacao, std::size_t Corte = 0);

/// A link of a page.
struct TLink {
  /// The target as MontaParametros writes it: a URL as it stands, not
  /// escaped for any markup. A sealed session's token stands in it as it
  /// is; the WML writer makes it a reference to the deck's variable.
  std::string Destino;
  TTexto Rotulo;
  /// The key of a phone's keypad that follows the link ('0' to '9', '*',
  /// '#'), 0 for none. The WML decks have none.
  char Tecla = 0;
  /// Destino is a value of Tarvo.Cfg (Retorno), written as it stands as
  /// ComoEscrito says.
  bool DestinoComoEscrito = false;
};

/// What one item of a page's body is.
enum class TTipoItem {
  /// A line of text: a line of a message, a sender, a note.
  Texto,
  /// A line that stands out: the message of a card, a confirmation.
  Destaque,
  /// A link on a line of its own.
  Link,
  /// An entry of a list: a link (the subject) with a line under it (the
  /// sender).
  Entrada,
};

/// One item of a page's body.
struct TItem {
  TTipoItem Tipo = TTipoItem::Texto;
  /// Texto and Destaque: the line; Entrada: the line under the link.
  TTexto Texto;
  /// Link and Entrada: the link.
  TLink Link;
  /// Entrada: the number it is listed under, shown before the link's text
  /// as "N) " (0 for none).
  std::int64_t Numero = 0;
};

/// What a form field is.
enum class TTipoCampo {
  /// One line of text.
  Texto,
  /// A password: its value is never preset.
  Senha,
  /// Several lines of text (the body of a mail); WML has one line.
  AreaTexto,
  /// A value the form sends back without showing it.
  Oculto,
};

/// One field of a form.
struct TCampo {
  TTipoCampo Tipo = TTipoCampo::Texto;
  /// The name the form sends it under.
  std::string Nome;
  /// The label shown with it (none for an Oculto field).
  TTexto Rotulo;
  /// Its preset value.
  TTexto Valor;
};

/// A form: its fields and the button that sends them.
struct TFormulario {
  /// Where the form goes, as a link's Destino.
  std::string Destino;
  /// POST when set, else GET.
  bool Postar = true;
  std::vector<TCampo> Campos;
  /// The label of the button (of the link, in WML) that sends the form.
  TTexto Enviar;
};

/// Which page of the gateway this is. The WML writer writes the decks of
/// the pages that have one as they have always been written; a page of
/// kind Outra (one the WML decks never had) it writes from the model alone,
/// as the HTML writers write every page.
enum class TTipoPagina {
  Outra,
  /// The message list.
  Lista,
  /// The view of a message's window of lines.
  Visao,
  /// The compose card.
  Composicao,
  /// The confirmation of a mail sent.
  Enviado,
  /// A card with one message and a link back (a failure, a notice).
  Mensagem,
  /// The login card.
  Login,
};

/// A page: what it shows, in the order it shows it.
struct TPagina {
  TTipoPagina Tipo = TTipoPagina::Outra;
  /// The heading at the top of the page ("7 Mensagens", " Msg:1 T:2 L:1").
  /// The document's own title is always Titulo of Tarvo.Cfg.
  TTexto Cabecalho;
  /// The body: lines, entries, links.
  std::vector<TItem> Itens;
  /// A form after the body, when the page has one.
  std::optional<TFormulario> Formulario;
  /// The navigation links at the end of the page, in order.
  std::vector<TLink> Navegacao;

  /// Appends an item of each kind; each returns the page, so that a page
  /// reads as the list of what it shows.
  TPagina &Texto(TTexto Linha);
  TPagina &Destaque(TTexto Linha);
  TPagina &Link(TLink L);
  TPagina &Entrada(TLink L, TTexto Detalhe, std::int64_t Numero = 0);
  /// Appends a navigation link.
  TPagina &Navega(TLink L);
};

// ---- the writers

/// What the writers of the HTML forms need of the request besides the page.
struct TAmbienteHtml {
  /// Titulo of Tarvo.Cfg, in ISO-8859-1 as written there.
  std::string Titulo;
  /// Caracteres of Tarvo.Cfg: taken out of the texts of mail.
  std::string Caracteres;
};

/// Turns a page into the response's body, in one form.
class TEscritorPagina {
public:
  virtual ~TEscritorPagina() = default;
  /// Writes Pagina as the response's body (WriteOutput); the caller has
  /// set the response's headers.
  virtual void Escreve(const TPagina &Pagina) = 0;
};

} // namespace tarvo
