// The writer of the WML decks: ISO-8859-1, byte for byte the decks the
// gateway has always written.
#pragma once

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
  TFormaPagina Forma() const override { return TFormaPagina::Wml; }
  void Escreve(const TPagina &Pagina) override;

  /// Text for a deck: converted to ISO-8859-1 and cut as its Codificacao
  /// and Corte say, cleaned as DoCorreio says, escaped as EscapaWml does
  /// (as EscapaEComercial does when ComoEscrito).
  std::string Texto(const TTexto &T) const;

private:
  void Lista(const TPagina &P);
  void Visao(const TPagina &P);
  void Enviado(const TPagina &P);
  void Outra(const TPagina &P);
  void Mensagem(const TPagina &P);
  void Login(const TPagina &P);
  void Composicao(const TPagina &P);
  /// The start of a deck written from the Header template, with the
  /// session's event.
  void Abre();
  void Fecha();
  void Link(const TLink &L);
  TDM &FModulo;
};

} // namespace tarvo
