#include "app/EscritorHtml.h"

#include <string>

#include "app/Funcoes.h"
#include "app/UTarvo.h"
#include "engine/HttpEng.h"
#include "mail/Charset.h"

namespace tarvo {

namespace {

/// The look of every page: one column that never scrolls sideways (a long
/// word of a mail breaks), links and fields a thumb can reach, nothing that
/// a screen of 240 pixels or a text browser cannot show.
constexpr std::string_view Estilo =
    "body{margin:0;padding:4px;font-family:sans-serif;overflow-wrap:break-word;word-wrap:break-word}"
    "h1{font-size:1.1em;margin:2px 0 6px}p{margin:2px 0}"
    ".m{white-space:pre-wrap;overflow-wrap:anywhere}"
    ".n a,.e a{display:block;padding:3px 0}.e{margin-bottom:4px}.d{color:#555}"
    "input,textarea{width:100%;box-sizing:border-box}"
    "label{display:block;margin-top:4px}";

/// Whether a page may hold the character: XML takes no control character
/// but the tab, and HTML none of C1 nor the non-characters either.
bool Permitido(char32_t C) {
  if (C < 0x20)
    return C == '\t';
  if (C >= 0x7F && C <= 0x9F)
    return false;
  if (C >= 0xFDD0 && C <= 0xFDEF)
    return false;
  return (C & 0xFFFE) != 0xFFFE;
}

/// Text as well-formed UTF-8: a byte that forms no UTF-8 is read as
/// ISO-8859-1.
std::string Utf8Bem(std::string_view Text) {
  if (IsUtf8(Text))
    return std::string(Text);
  std::string Out;
  for (std::size_t I = 0; I < Text.size();) {
    if (const std::size_t N = Utf8Length(Text, I); N > 0) {
      Out.append(Text.substr(I, N));
      I += N;
      continue;
    }
    Out += Latin1ToUtf8(Text.substr(I, 1));
    ++I;
  }
  return Out;
}

/// Whether the character is one of ConjuntoUtf8's.
bool NoConjunto(std::string_view Caractere, std::string_view ConjuntoUtf8) {
  for (std::size_t I = 0; I < ConjuntoUtf8.size();) {
    const std::size_t N = std::max<std::size_t>(Utf8Length(ConjuntoUtf8, I), 1);
    if (ConjuntoUtf8.substr(I, N) == Caractere)
      return true;
    I += N;
  }
  return false;
}

/// Markup for one character of well-formed UTF-8.
void Escapa(std::string_view Caractere, std::string &Out) {
  switch (Caractere[0]) {
  case '&':
    Out += "&amp;";
    return;
  case '<':
    Out += "&lt;";
    return;
  case '>':
    Out += "&gt;";
    return;
  case '"':
    Out += "&quot;";
    return;
  default:
    if (Permitido(Utf8CodePoint(Caractere)))
      Out += Caractere;
  }
}

/// The label of a link with a key: the key shown before it, so that the
/// phone's user sees which key follows it.
std::string ComTecla(char Tecla, const std::string &Rotulo) {
  if (Tecla == 0)
    return Rotulo;
  return "<span class=\"d\">" + std::string(1, Tecla) + "</span> " + Rotulo;
}

} // namespace

std::string TEscritorMarcacao::Texto(const TTexto &T) const {
  std::string Utf8 = T.Codificacao == TCodificacao::Utf8 ? Utf8Bem(T.Bytes) : Latin1ToUtf8(T.Bytes);
  // Tarvo.Cfg's character references stay; only a bare "&" is escaped.
  if (T.ComoEscrito)
    Utf8 = EscapaEComercial(Utf8);
  const std::string Conjunto = T.DoCorreio ? Latin1ToUtf8(FAmbiente.Caracteres) : std::string();
  std::string Out;
  Out.reserve(Utf8.size());
  std::size_t Caracteres = 0;
  for (std::size_t I = 0; I < Utf8.size();) {
    const std::size_t N = Utf8Length(Utf8, I);
    const std::string_view C = std::string_view(Utf8).substr(I, N);
    I += N;
    if (T.Corte > 0 && Caracteres++ == T.Corte)
      break;
    if (!Conjunto.empty() && NoConjunto(C, Conjunto))
      continue;
    if (C == "&" && T.ComoEscrito)
      Out += C;
    else
      Escapa(C, Out);
  }
  return Out;
}

void TEscritorMarcacao::Escreve(const TPagina &Pagina) {
  TTexto Titulo = TextoProprio(FAmbiente.Titulo);
  Titulo.ComoEscrito = true;
  std::string Out = Abertura(Texto(Titulo));
  Out += "<h1>" + Texto(Pagina.Cabecalho.Bytes.empty() ? Titulo : Pagina.Cabecalho) + "</h1>\n";
  for (const TItem &I : Pagina.Itens)
    Out += Item(I);
  if (Pagina.Formulario)
    Out += Formulario(*Pagina.Formulario);
  if (!Pagina.Navegacao.empty()) {
    Out += "<div class=\"n\">\n";
    for (const TLink &L : Pagina.Navegacao)
      Out += "<p>" + Ancora(L) + "</p>\n";
    Out += "</div>\n";
  }
  Out += Fechamento();
  WriteOutput(Out);
}

std::string TEscritorMarcacao::Ancora(const TLink &L, std::string_view Prefixo) const {
  TTexto Destino = TextoProprio(L.Destino);
  Destino.ComoEscrito = L.DestinoComoEscrito;
  const std::string Tecla = L.Tecla != 0 ? " accesskey=\"" + std::string(1, L.Tecla) + "\"" : std::string();
  return "<a href=\"" + Texto(Destino) + "\"" + Tecla + ">" +
         ComTecla(L.Tecla, std::string(Prefixo) + Texto(L.Rotulo)) + "</a>";
}

std::string TEscritorMarcacao::Item(const TItem &I) const {
  switch (I.Tipo) {
  case TTipoItem::Texto: {
    // An empty line of a message keeps its place.
    const std::string Linha = Texto(I.Texto);
    return "<p class=\"m\">" + (Linha.empty() ? std::string("&#160;") : Linha) + "</p>\n";
  }
  case TTipoItem::Destaque:
    return "<p><strong>" + Texto(I.Texto) + "</strong></p>\n";
  case TTipoItem::Link:
    return "<p>" + Ancora(I.Link) + "</p>\n";
  case TTipoItem::Entrada:
    break;
  }
  const std::string Numero = I.Numero != 0 ? std::to_string(I.Numero) + ") " : std::string();
  return "<div class=\"e\">" + Ancora(I.Link, Numero) + "<span class=\"d\">" + Texto(I.Texto) + "</span></div>\n";
}

std::string TEscritorMarcacao::Linhas(const TTexto &T) const {
  // Each line escaped on its own: a line end is no control character here.
  std::string Out;
  TTexto Linha = T;
  for (std::size_t Inicio = 0; Inicio <= T.Bytes.size();) {
    std::size_t Fim = std::min(T.Bytes.find('\n', Inicio), T.Bytes.size());
    Linha.Bytes = T.Bytes.substr(Inicio, Fim - Inicio);
    if (!Linha.Bytes.empty() && Linha.Bytes.back() == '\r')
      Linha.Bytes.pop_back();
    Out += (Inicio == 0 ? "" : "\n") + Texto(Linha);
    Inicio = Fim + 1;
  }
  return Out;
}

std::string TEscritorMarcacao::Formulario(const TFormulario &F) const {
  const std::string Fim(FimVazio());
  std::string Out = "<form action=\"" + Texto(TextoProprio(F.Destino)) + "\" method=\"" + (F.Postar ? "post" : "get") +
                    "\" accept-charset=\"utf-8\">\n";
  std::string Ocultos;
  for (const TCampo &C : F.Campos) {
    const std::string Nome = Texto(TextoProprio(C.Nome));
    const std::string Id = "c-" + Nome;
    const std::string Valor = C.Tipo == TTipoCampo::Senha       ? std::string()
                              : C.Tipo == TTipoCampo::AreaTexto ? Linhas(C.Valor)
                                                                : Texto(C.Valor);
    switch (C.Tipo) {
    case TTipoCampo::Oculto:
      Ocultos += Junta({"<input type=\"hidden\" name=\"", Nome, "\" value=\"", Valor, "\"", Fim});
      continue;
    case TTipoCampo::AreaTexto:
      Out += Junta({"<div><label for=\"", Id, "\">", Texto(C.Rotulo), "</label><textarea id=\"", Id, "\" name=\"", Nome,
                    "\" rows=\"8\" cols=\"20\">", Valor, "</textarea></div>\n"});
      continue;
    case TTipoCampo::Texto:
    case TTipoCampo::Senha:
      break;
    }
    const char *Tipo = C.Tipo == TTipoCampo::Senha ? "password" : "text";
    Out += Junta({"<div><label for=\"", Id, "\">", Texto(C.Rotulo), "</label><input type=\"", Tipo, "\" id=\"", Id,
                  "\" name=\"", Nome, "\" value=\"", Valor, "\"", Fim, "</div>\n"});
  }
  Out += "<div>" + Ocultos + "<input type=\"submit\" value=\"" + Texto(F.Enviar) + "\"" + Fim + "</div>\n";
  Out += "</form>\n";
  return Out;
}

// ---- the documents
//
// Without sealed sessions a link holds the password: no page names itself
// to the next site in a Referer, whatever the browser's own policy.

std::string TEscritorXhtmlMp::Abertura(const std::string &Titulo) const {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!DOCTYPE html PUBLIC \"-//WAPFORUM//DTD XHTML Mobile 1.2//EN\" "
         "\"http://www.openmobilealliance.org/tech/DTD/xhtml-mobile12.dtd\">\n"
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"pt\">\n<head>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
         "<meta name=\"referrer\" content=\"no-referrer\"/>\n<title>" +
         Titulo + "</title>\n<style type=\"text/css\">" + std::string(Estilo) + "</style>\n</head>\n<body>\n";
}

std::string_view TEscritorXhtmlMp::Fechamento() const {
  return "</body>\n</html>\n";
}

std::string_view TEscritorXhtmlMp::FimVazio() const {
  return "/>";
}

std::string TEscritorHtml5::Abertura(const std::string &Titulo) const {
  return "<!DOCTYPE html>\n<html lang=\"pt\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
         Titulo + "</title>\n<style>" + std::string(Estilo) + "</style>\n</head>\n<body>\n";
}

std::string_view TEscritorHtml5::Fechamento() const {
  return "</body>\n</html>\n";
}

std::string_view TEscritorHtml5::FimVazio() const {
  return ">";
}

} // namespace tarvo
