// The writer of the WML decks: ISO-8859-1, byte for byte the decks the
// gateway has always written.
#pragma once

#include <string>

#include "app/Pagina.h"

namespace tarvo {

class TDM;

/// Writes the pages that have a deck of their own (TTipoPagina) from the
/// data module's templates and its fixed lines, the links with the sealed
/// session's variable in place of the token; a page of kind Outra from the
/// model alone, in the same shape as the list and the view.
class TEscritorWml final : public TEscritorPagina {
public:
  explicit TEscritorWml(TDM &Modulo) : FModulo(Modulo) {}
  void Escreve(const TPagina &Pagina) override;

  /// Text for a deck: converted to ISO-8859-1 and cut as its Codificacao
  /// and Corte say, cleaned as DoCorreio says, escaped as EscapaWml does
  /// (as EscapaEComercial does when ComoEscrito).
  std::string Texto(const TTexto &T) const;
  /// The same for a template, escaped as EscapaWmlFiltro does.
  std::string TextoFiltro(const TTexto &T) const;

private:
  // The decks, one a kind of page.
  void Lista(const TPagina &P);
  void Visao(const TPagina &P);
  void Enviado(const TPagina &P);
  void Outra(const TPagina &P);
  void Mensagem(const TPagina &P);
  void Login(const TPagina &P);
  void Composicao(const TPagina &P);
  /// The start of a deck written from the Header template, with the
  /// session's event; its end: the navigation links and the closing tags.
  void Abre();
  void Fecha(const TPagina &P);
  void Item(const TItem &I);
  void Link(const TLink &L);
  void Entrada(const TItem &I);
  /// A form of a page without a deck of its own: its fields as inputs, and
  /// an anchor that posts their variables.
  void Formulario(const TFormulario &F);
  TDM &FModulo;
};

} // namespace tarvo
