/*
 * Chooses a response's form from the Accept header and builds the page model the writers read. The
 * header is read once, range by range, noting each form's best weight and its position; the choice
 * is made only after the last range, with wildcards as a fallback. The text makers label bytes
 * with their encoding without converting them, and the page's methods append items and links in
 * the order of the calls.
 */
#include "app/Pagina.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarvo {

namespace {

/// A q-value as thousandths, as HTTP writes it (three decimals at most).
using TPeso = int;
// Whole thousandths let weights be compared for equality exactly, which the tie rules in
// FormaParaAccept need.
constexpr TPeso PesoPleno = 1000;

/// The media types that name each form.
struct TTipoForma {
  std::string_view Tipo;
  TFormaPagina Forma;
};
// Two types lead to Html5, so their ranges compete for a single TPosto.
constexpr std::array<TTipoForma, 4> TiposDasFormas{{
    {"text/vnd.wap.wml", TFormaPagina::Wml},
    {"application/vnd.wap.xhtml+xml", TFormaPagina::XhtmlMp},
    {"text/html", TFormaPagina::Html5},
    {"application/xhtml+xml", TFormaPagina::Html5},
}};

/// How the Accept header ranks one form: its best q, and where the range
/// that gave it stands in the header.
struct TPosto {
  TPeso Peso = 0;
  std::size_t Ordem = 0;
  // Tells a form refused with q=0 from one the header does not mention; Peso is 0 in both cases.
  bool Nomeado = false;
};

std::string_view SemBrancos(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t'))
    S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t'))
    S.remove_suffix(1);
  return S;
}

bool IguaisSemCaixa(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           // The casts matter: std::tolower is undefined for the negative values a plain char can
           // hold.
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

/// The q of a range's parameters ("q=0.5"); a malformed q counts as 1, as
/// a browser that writes one surely meant to take the type.
TPeso PesoDe(std::string_view Parametros) {
  // The text starts at the range's first ";", so the first piece is empty and skipped. In
  // ";level=1;q=0.5" the third piece gives 500.
  while (!Parametros.empty()) {
    const std::size_t Fim = std::min(Parametros.find(';'), Parametros.size());
    const std::string_view P = SemBrancos(Parametros.substr(0, Fim));
    Parametros.remove_prefix(std::min(Fim + 1, Parametros.size()));
    if (P.size() < 2 || (P[0] != 'q' && P[0] != 'Q') || P[1] != '=')
      continue;
    const std::string_view V = SemBrancos(P.substr(2));
    if (V.empty() || (V[0] != '0' && V[0] != '1'))
      return PesoPleno;
    TPeso Peso = (V[0] - '0') * PesoPleno;
    TPeso Casa = PesoPleno / 10;
    // Casa is the worth of the current decimal: 100, 10, 1, then 0, which ends the loop after
    // three. "0.75" adds 700 and 50 to give 750; "1.5" reaches 1500 and is capped at 1000 below.
    for (std::size_t I = 2; V.size() > 1 && V[1] == '.' && I < V.size() && Casa > 0; ++I, Casa /= 10) {
      if (V[I] < '0' || V[I] > '9')
        break;
      Peso += (V[I] - '0') * Casa;
    }
    return std::min(Peso, PesoPleno);
  }
  return PesoPleno;
}

} // namespace

std::optional<TFormaPagina> FormaParaAccept(std::string_view Accept) {
  // Indexed by the value of TFormaPagina, so a new form needs a larger array.
  std::array<TPosto, 3> Postos{};
  auto PostoDe = [&Postos](TFormaPagina F) -> TPosto & { return Postos[static_cast<std::size_t>(F)]; };
  TPeso Curinga = 0;
  std::size_t Ordem = 0;
  while (!Accept.empty()) {
    const std::size_t Fim = std::min(Accept.find(','), Accept.size());
    const std::string_view Faixa = Accept.substr(0, Fim);
    Accept.remove_prefix(std::min(Fim + 1, Accept.size()));
    const std::size_t Ponto = std::min(Faixa.find(';'), Faixa.size());
    const std::string_view Tipo = SemBrancos(Faixa.substr(0, Ponto));
    const TPeso Peso = PesoDe(Faixa.substr(Ponto));
    ++Ordem;
    // Wildcards are kept apart from the named forms, so they count only when no named form has a
    // weight above 0.
    if (Tipo == "*/*" || IguaisSemCaixa(Tipo, "text/*")) {
      Curinga = std::max(Curinga, Peso);
      continue;
    }
    for (const TTipoForma &T : TiposDasFormas) {
      if (!IguaisSemCaixa(Tipo, T.Tipo))
        continue;
      TPosto &P = PostoDe(T.Forma);
      // The first range naming a form is recorded even at q=0; a later one replaces it only with a
      // higher q, so equal weights keep the earlier position. "text/html;q=0,
      // application/xhtml+xml;q=0.9" leaves Html5 at 900 with Ordem 2.
      if (!P.Nomeado || Peso > P.Peso) {
        P.Ordem = Ordem;
        P.Peso = Peso;
      }
      P.Nomeado = true;
    }
  }
  // A Peso of 0 means unnamed or refused. For "text/html, text/vnd.wap.wml" both weigh 1000 and
  // XHTML-MP 0, so the test below picks WML although HTML came first.
  const TPosto &Wml = PostoDe(TFormaPagina::Wml);
  const TPosto &Xhtml = PostoDe(TFormaPagina::XhtmlMp);
  const TPosto &Html = PostoDe(TFormaPagina::Html5);
  // A WAP 1.x browser: it names WML and not the mobile profile.
  if (Wml.Peso > 0 && Xhtml.Peso == 0 && Html.Peso <= Wml.Peso)
    return TFormaPagina::Wml;
  // The highest weight wins and the lower Ordem breaks a tie. WML still competes here, for a
  // browser that also names XHTML-MP, say.
  std::optional<TFormaPagina> Melhor;
  for (TFormaPagina F : {TFormaPagina::Wml, TFormaPagina::XhtmlMp, TFormaPagina::Html5}) {
    const TPosto &P = PostoDe(F);
    if (P.Peso == 0)
      continue;
    if (!Melhor || P.Peso > PostoDe(*Melhor).Peso ||
        (P.Peso == PostoDe(*Melhor).Peso && P.Ordem < PostoDe(*Melhor).Ordem))
      Melhor = F;
  }
  if (Melhor)
    return Melhor;
  // Only a range that names a type can refuse it.
  if (Curinga == 0)
    return std::nullopt;
  // No named form has a weight above 0 at this point, so Nomeado now means refused:
  // "text/html;q=0" beside a wildcard leads to XHTML-MP.
  if (!Html.Nomeado)
    return TFormaPagina::Html5;
  if (!Xhtml.Nomeado)
    return TFormaPagina::XhtmlMp;
  return std::nullopt;
}

std::string_view TipoConteudo(TFormaPagina Forma) {
  // The charset named must match the encoding that form's writer produces, or accented letters
  // come out wrong.
  switch (Forma) {
  case TFormaPagina::Wml:
    return "text/vnd.wap.wml; charset=ISO-8859-1";
  case TFormaPagina::XhtmlMp:
    return "application/vnd.wap.xhtml+xml; charset=utf-8";
  case TFormaPagina::Html5:
    break;
  }
  return "text/html; charset=utf-8";
}

TTexto TextoProprio(std::string_view Latin1) {
  return TTexto{std::string(Latin1), TCodificacao::Latin1};
}

TTexto TextoUtf8(std::string_view Utf8) {
  return TTexto{std::string(Utf8), TCodificacao::Utf8};
}

TTexto TextoDoCorreio(std::string_view Bytes, TCodificacao Codificacao, std::size_t Corte) {
  // The braces fill TTexto by position, as the TItem ones below do, so reordering either struct's
  // fields changes what these set.
  TTexto T{std::string(Bytes), Codificacao, Corte};
  T.DoCorreio = true;
  return T;
}

TPagina &TPagina::Texto(TTexto Linha) {
  Itens.push_back({TTipoItem::Texto, std::move(Linha), {}});
  return *this;
}

TPagina &TPagina::Destaque(TTexto Linha) {
  Itens.push_back({TTipoItem::Destaque, std::move(Linha), {}});
  return *this;
}

TPagina &TPagina::Link(TLink L) {
  Itens.push_back({TTipoItem::Link, {}, std::move(L)});
  return *this;
}

TPagina &TPagina::Entrada(TLink L, TTexto Detalhe, std::int64_t Numero) {
  Itens.push_back({TTipoItem::Entrada, std::move(Detalhe), std::move(L), Numero});
  return *this;
}

// Navigation has its own list, so these links end the page even when added before the body's
// items.
TPagina &TPagina::Navega(TLink L) {
  Navegacao.push_back(std::move(L));
  return *this;
}

} // namespace tarvo
