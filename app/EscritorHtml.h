// The writers of the HTML forms: XHTML Mobile Profile 1.2 for WAP 2.0
// browsers and HTML5 for the rest, both in UTF-8 and both made for a small
// screen with a keypad: one column, no script, no images, a viewport, a
// label on every field and the keypad's keys on the links that have one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/Pagina.h"

namespace tarvo {

/// What the two HTML forms share: the body of a page is the same markup in
/// both (the XHTML-MP 1.2 elements are a subset of HTML5's, written as XML);
/// the document around it differs.
class TEscritorMarcacao : public TEscritorPagina {
public:
  explicit TEscritorMarcacao(TAmbienteHtml Ambiente) : FAmbiente(std::move(Ambiente)) {}
  void Escreve(const TPagina &Pagina) override;

  /// Text for the page: converted to UTF-8 as its Codificacao says, cut
  /// and cleaned as its Corte and DoCorreio say, and escaped for markup
  /// (& < > " and the control characters XML does not allow).
  std::string Texto(const TTexto &T) const;
  /// The same for a text of several lines (a textarea's): its line ends
  /// kept as line feeds.
  std::string Linhas(const TTexto &T) const;

protected:
  /// The document up to the body's first element, and after its last.
  virtual std::string Abertura(const std::string &Titulo) const = 0;
  virtual std::string_view Fechamento() const = 0;
  /// How an empty element ends: "/>" in XML, ">" in HTML.
  virtual std::string_view FimVazio() const = 0;

private:
  std::string Item(const TItem &I) const;
  /// The link's anchor; Prefixo (markup) goes before its label.
  std::string Ancora(const TLink &L, std::string_view Prefixo = {}) const;
  std::string Formulario(const TFormulario &F) const;
  TAmbienteHtml FAmbiente;
};

/// XHTML Mobile Profile 1.2, valid against its DTD.
class TEscritorXhtmlMp final : public TEscritorMarcacao {
public:
  using TEscritorMarcacao::TEscritorMarcacao;

protected:
  std::string Abertura(const std::string &Titulo) const override;
  std::string_view Fechamento() const override;
  std::string_view FimVazio() const override;
};

/// HTML5, valid as the Nu HTML Checker reads it.
class TEscritorHtml5 final : public TEscritorMarcacao {
public:
  using TEscritorMarcacao::TEscritorMarcacao;

protected:
  std::string Abertura(const std::string &Titulo) const override;
  std::string_view Fechamento() const override;
  std::string_view FimVazio() const override;
};

} // namespace tarvo
