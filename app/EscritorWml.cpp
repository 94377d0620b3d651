/*
 * Turns a page model into a WML deck along one of two routes, picked from the page's kind. The
 * list, the view, the confirmation and the generic page go out piece by piece, between an opening
 * that runs the Header template and an ending that writes the navigation links and closes the
 * card. The message, login and compose cards are whole templates in which markers are replaced by
 * values. The page's texts are converted, cut, stripped and escaped on the way, with one escaping
 * for direct output and another for templates. The data module, held by reference, supplies the
 * templates, the links and the characters to strip.
 */
#include "app/EscritorWml.h"

#include <string>

#include "app/Funcoes.h"
#include "app/UTarvo.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"

namespace tarvo {

namespace {

/// The text's bytes in ISO-8859-1, cut as its Corte says.
std::string Latin1De(const TTexto &T) {
  // The converter does the cutting, because Corte counts ISO-8859-1 bytes: "São" takes 4 bytes in
  // UTF-8 but 3 once converted, so a Corte of 3 shows it whole.
  if (T.Codificacao == TCodificacao::Utf8)
    return T.Corte > 0 ? Utf8ToLatin1Prefix(T.Bytes, T.Corte) : Utf8ToLatin1(T.Bytes);
  return T.Corte > 0 ? T.Bytes.substr(0, T.Corte) : T.Bytes;
}

/// The value of the form's field Nome ("" when it has none).
const TTexto *ValorDe(const TFormulario &F, std::string_view Nome) {
  // The pointer returned points into F, so it holds only while the form lives and its Campos are
  // not changed.
  for (const TCampo &C : F.Campos)
    if (SameText(C.Nome, Nome))
      return &C.Valor;
  return nullptr;
}

/// The first line of the body of kind Tipo, when there is one.
const TItem *PrimeiroItem(const TPagina &P, TTipoItem Tipo) {
  for (const TItem &I : P.Itens)
    if (I.Tipo == Tipo)
      return &I;
  return nullptr;
}

} // namespace

// Cuts first, strips second, escapes last. With Corte 5 and "-" in Caracteres, "ab-cdef" is cut to
// "ab-cd" and shown as "abcd". Escaping earlier would let the cut or the strip break a character
// reference.
std::string TEscritorWml::Texto(const TTexto &T) const {
  std::string Bytes = Latin1De(T);
  if (T.DoCorreio)
    Bytes = TiraCaracteres(Bytes, FModulo.Caracteres);
  return T.ComoEscrito ? EscapaEComercial(Bytes) : EscapaWml(Bytes);
}

// Follows the same steps as Texto but escapes for values that ExecutaCom puts into a template; the
// two must change together.
std::string TEscritorWml::TextoFiltro(const TTexto &T) const {
  std::string Bytes = Latin1De(T);
  if (T.DoCorreio)
    Bytes = TiraCaracteres(Bytes, FModulo.Caracteres);
  return T.ComoEscrito ? EscapaEComercial(Bytes) : EscapaWmlFiltro(Bytes);
}

void TEscritorWml::Escreve(const TPagina &Pagina) {
  // Outra leaves the switch and reaches the call below it, as would any value without a case.
  switch (Pagina.Tipo) {
  case TTipoPagina::Lista:
    return Lista(Pagina);
  case TTipoPagina::Visao:
    return Visao(Pagina);
  case TTipoPagina::Enviado:
    return Enviado(Pagina);
  case TTipoPagina::Mensagem:
    return Mensagem(Pagina);
  case TTipoPagina::Login:
    return Login(Pagina);
  case TTipoPagina::Composicao:
    return Composicao(Pagina);
  case TTipoPagina::Outra:
    break;
  }
  Outra(Pagina);
}

// What these two calls write has to leave the wml and card elements open, since Fecha closes both.
void TEscritorWml::Abre() {
  FModulo.Header->Execute();
  WriteOutput(FModulo.EventoSessao());
}

void TEscritorWml::Fecha(const TPagina &P) {
  for (const TLink &L : P.Navegacao)
    Link(L);
  WriteOutput("</card>");
  WriteOutput("</wml>");
}

void TEscritorWml::Link(const TLink &L) {
  WriteOutput("<p><a href=\"" + FModulo.LinkWml(L.Destino) + "\">");
  WriteOutput(Texto(L.Rotulo));
  WriteOutput("</a></p>");
}

// The number stands inside the anchor: Numero 3 with the label "Oi" gives "3) Oi". The line under
// the link is written even when its text is empty.
void TEscritorWml::Entrada(const TItem &I) {
  const std::string Numero = I.Numero != 0 ? std::to_string(I.Numero) + ") " : std::string();
  WriteOutput("<p><a href=\"" + FModulo.LinkWml(I.Link.Destino) + "\">" + Numero + Texto(I.Link.Rotulo) + "</a></p>");
  WriteOutput("<p>" + Texto(I.Texto) + "</p>");
}

void TEscritorWml::Lista(const TPagina &P) {
  Abre();
  WriteOutput("<p align=\"center\"><b>" + Texto(P.Cabecalho) + "</b><br/></p>");
  for (const TItem &I : P.Itens)
    Item(I);
  Fecha(P);
}

// Unlike the list's, this heading has no line break after it and goes out through WriteOutputLine;
// the decks must stay the same byte for byte, so the two are not merged.
void TEscritorWml::Visao(const TPagina &P) {
  Abre();
  WriteOutputLine("<p align=\"center\"><b>" + Texto(P.Cabecalho) + "</b></p>");
  for (const TItem &I : P.Itens)
    Item(I);
  Fecha(P);
}

// Uses just the Texto of each item, whatever its kind, so a Link item would come out as an empty
// paragraph.
void TEscritorWml::Enviado(const TPagina &P) {
  Abre();
  WriteOutput("<p><br/><b>" + Texto(P.Cabecalho) + "</b><br/></p>");
  for (const TItem &I : P.Itens)
    WriteOutput("<p>" + Texto(I.Texto) + "<br/></p>");
  Fecha(P);
}

void TEscritorWml::Outra(const TPagina &P) {
  Abre();
  WriteOutput("<p align=\"center\"><b>" + Texto(P.Cabecalho) + "</b><br/></p>");
  for (const TItem &I : P.Itens)
    Item(I);
  if (P.Formulario)
    Formulario(*P.Formulario);
  Fecha(P);
}

void TEscritorWml::Item(const TItem &I) {
  switch (I.Tipo) {
  case TTipoItem::Texto:
    return WriteOutput("<p>" + Texto(I.Texto) + "</p>");
  case TTipoItem::Destaque:
    return WriteOutput("<p><b>" + Texto(I.Texto) + "</b></p>");
  case TTipoItem::Link:
    return Link(I.Link);
  case TTipoItem::Entrada:
    break;
  }
  Entrada(I);
}

void TEscritorWml::Formulario(const TFormulario &F) {
  // A deck has no form: each field is an input whose variable the link
  // that sends posts; the hidden ones are posted as they are.
  std::string Campos;
  // One pass does two jobs: visible fields are written at once as inputs, while the postfields
  // gather in Campos, because they belong inside the go element that is written last.
  for (const TCampo &C : F.Campos) {
    const std::string Nome = EscapaWml(C.Nome);
    // A hidden field has no input and so no variable to refer to; its escaped value goes straight
    // into the postfield.
    if (C.Tipo == TTipoCampo::Oculto) {
      Campos += Junta({"<postfield name=\"", Nome, "\" value=\"", Texto(C.Valor), "\"/>"});
      continue;
    }
    const std::string Tipo = C.Tipo == TTipoCampo::Senha ? " type=\"password\"" : "";
    // A password's value is left out even when the model carries one.
    const std::string Valor = C.Tipo == TTipoCampo::Senha ? "" : " value=\"" + Texto(C.Valor) + "\"";
    WriteOutput(Junta({"<p>", Texto(C.Rotulo), "<br/><input", Tipo, " name=\"", Nome, "\"", Valor, "/></p>"}));
    // A field named Assunto is posted as "$(Assunto)", which the browser replaces with what was
    // typed into the input of that name.
    Campos += Junta({"<postfield name=\"", Nome, "\" value=\"$(", Nome, ")\"/>"});
  }
  WriteOutput("<p><anchor>" + Texto(F.Enviar) + "<go href=\"" + FModulo.LinkWml(F.Destino) + "\" method=\"" +
              (F.Postar ? "post" : "get") + "\">" + Campos + "</go></anchor></p>");
}

// The card has room for one message and one way back: the first Destaque item and the first
// navigation link. Other items and links are not shown, and a missing one becomes an empty string.
void TEscritorWml::Mensagem(const TPagina &P) {
  const TItem *Linha = PrimeiroItem(P, TTipoItem::Destaque);
  const std::string Retorno = P.Navegacao.empty() ? std::string() : P.Navegacao.front().Destino;
  FModulo.ExecutaCom(*FModulo.Mensagem, {{"[MENSAGEM]", Linha ? TextoFiltro(Linha->Texto) : std::string()},
                                         {"[RETORNO]", FModulo.LinkWmlFiltro(Retorno)},
                                         {"[SESSAO]", FModulo.EventoSessao()}});
}

void TEscritorWml::Login(const TPagina &P) {
  const TItem *Aviso = PrimeiroItem(P, TTipoItem::Texto);
  // The paragraph tags belong to the value, so a login without a notice leaves no empty paragraph.
  // This is finished markup, its text already escaped, and must not be escaped again below.
  const std::string Line = Aviso ? "<p>" + TextoFiltro(Aviso->Texto) + "</p>" : std::string();
  const std::string Destino = P.Formulario ? P.Formulario->Destino : std::string();
  const std::string Retorno = P.Navegacao.empty() ? std::string() : P.Navegacao.front().Destino;
  FModulo.ExecutaCom(
      *FModulo.TelaInfoUsu,
      {{"[TARVO]", EscapaWmlFiltro(Destino)}, {"[RETORNO]", EscapaEComercial(Retorno)}, {"[AVISO]", Line}});
}

void TEscritorWml::Composicao(const TPagina &P) {
  const std::string Envia = P.Formulario ? P.Formulario->Destino : std::string();
  const std::string Retorno = P.Navegacao.empty() ? std::string() : P.Navegacao.front().Destino;
  // The presets take the place of the empty values the card's fields have
  // (an empty preset puts back what was there).
  const auto Preset = [&](std::string_view Nome) {
    // The marker replaced includes the field's name, so each preset lands in its own field: with
    // the subject "Oi", name="Assunto" value="" becomes name="Assunto" value="Oi". A missing form
    // or field gives an empty value.
    const TTexto *Valor = P.Formulario ? ValorDe(*P.Formulario, Nome) : nullptr;
    return "name=\"" + std::string(Nome) + "\" value=\"" + (Valor ? TextoFiltro(*Valor) : std::string()) + "\"";
  };
  FModulo.ExecutaCom(*FModulo.TelaEMail, {{"[TARVOENVIA]", FModulo.LinkWmlFiltro(Envia)},
                                          {"[RETORNO]", FModulo.LinkWmlFiltro(Retorno)},
                                          {"[SESSAOVAR]", FModulo.VariaveisSessao()},
                                          {"name=\"Destina\" value=\"\"", Preset("Destina")},
                                          {"name=\"Assunto\" value=\"\"", Preset("Assunto")}});
}

} // namespace tarvo
