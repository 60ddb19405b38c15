#pragma once
// Direction of an invoice (incoming, outgoing or open) with its evidence.
// Works without the database: the caller hands in the text, the model's
// parties and direction, e-invoice parties, hand corrections and bank
// evidence. Sources vote for the side on which they found the own identity;
// a few named rules settle the disagreements that are safe to settle.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/intake/identitaet.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::richtung {

inline constexpr const char* REGELVERSION = "richtung-2";
inline constexpr const char* OFFEN_TYP = "INVOICE_UNRESOLVED";
inline constexpr int R7_VOR_TAGE = 5;
inline constexpr int R7_NACH_TAGE = 45;

// sources
inline constexpr const char* STRUKTUR = "struktur";
inline constexpr const char* TEXTREGEL = "textregel";
inline constexpr const char* MODELL = "modell";
inline constexpr const char* BANK = "bank";
inline constexpr const char* HAND = "hand";
inline constexpr const char* HINWEIS_QUELLE = "hinweis";
// strengths
inline constexpr const char* STARK = "stark";
inline constexpr const char* HINWEIS = "hinweis";
// roles
inline constexpr const char* AUSSTELLER = "aussteller";
inline constexpr const char* EMPFAENGER = "empfaenger";
inline constexpr const char* BEIDE = "beide";
inline constexpr const char* ERWAEHNT = "erwaehnt";
// directions and take-over
inline constexpr const char* EINGANG = "eingang";
inline constexpr const char* AUSGANG = "ausgang";
inline constexpr const char* AUTOMATISCH = "automatisch";
inline constexpr const char* PRUEFEN = "pruefen";
inline constexpr const char* UNGEKLAERT = "ungeklaert";

struct Evidenz {
  std::string quelle;
  std::string signal;
  std::string rolle;
  std::string staerke;
  std::string fundstelle;  // at most 160 characters
  std::optional<int> seite;
  bool unabhaengig = true;
  util::Json verweis = util::Json::object();
};
util::Json to_json(const Evidenz& e);
Evidenz evidenz_aus_json(const util::Json& j);

struct Entscheidung {
  std::string version = REGELVERSION;
  std::string dokumentart = "rechnung";
  std::string aussteller, empfaenger;
  std::optional<std::string> eigene_rolle;
  std::optional<std::string> eigene_identitaet;
  std::optional<std::string> vorschlag;
  std::string uebernahme = UNGEKLAERT;
  std::vector<std::string> gruende;
  std::vector<std::string> hinweise;
  std::vector<Evidenz> evidenz;
  bool rollen_getauscht = false;
  std::optional<std::string> modell_aussteller, modell_empfaenger, modell_richtung;
  util::Json modell_lesen;  // null or object

  // the proposal when taken over (automatisch or hand), else none
  std::optional<std::string> richtung() const;
  std::string document_type() const;
  util::Json als_json() const;
  static Entscheidung aus_json(const util::Json& j);
};

// Review reason codes with their German texts, in table order.
const std::vector<std::pair<std::string, std::string>>& gruende_texte();

struct Eingaben {
  std::string text;
  std::vector<std::string> seiten;  // empty: the text is one page
  std::optional<std::string> modell_aussteller, modell_empfaenger;
  std::optional<std::string> modell_richtung;  // "incoming" / "outgoing"
  util::Json xml;          // null or {aussteller, empfaenger, ustid}
  util::Json hand;         // null or any of {supplier, customer, document_type}
  std::vector<Evidenz> bank;
  util::Json modell_lesen; // null or {empfaenger_feld, briefkopf, fusszeile}
};

Entscheidung entscheiden(const identitaet::Identitaet& ident, const Eingaben& ein);
std::string dokumentart(std::string_view text);
std::vector<std::string> pruefgruende(const Entscheidung& e);
std::vector<Evidenz> textregeln(const identitaet::Identitaet& ident, const std::vector<std::string>& seiten);
std::vector<Evidenz> parteien(const identitaet::Identitaet& ident, const std::string& quelle,
                              const std::optional<std::string>& aussteller,
                              const std::optional<std::string>& empfaenger,
                              const std::optional<std::string>& ustid = std::nullopt,
                              const std::optional<std::string>& text = std::nullopt);
std::vector<Evidenz> gelesen(const identitaet::Identitaet& ident, const util::Json& lesen, const std::string& text);

// eingang -> INCOMING_INVOICE, ausgang -> OUTGOING_INVOICE, else INVOICE_UNRESOLVED
std::string typ_fuer(const std::optional<std::string>& richtung);

}  // namespace fendrel::richtung
