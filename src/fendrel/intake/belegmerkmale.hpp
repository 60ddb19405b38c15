#pragma once
#include <functional>
// Till receipt, invoice or bank statement: weighted text features counted
// without the model, then combined with the model's verdict and with the
// type a person consistently chose for a supplier.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::db {
class Connection;
}
namespace fendrel::config {
struct Settings;
}

namespace fendrel::belegmerkmale {

inline constexpr int BON_KLAR_AB = 6;
inline constexpr int EHER_BON_AB = 3;
inline constexpr int RECHNUNG_KLAR_AB = 3;
inline constexpr int RECHNUNG_STOERT_AB = 2;
inline constexpr int AUSZUG_KLAR_AB = 3;
inline constexpr size_t KURZER_TEXT = 2500;
inline constexpr const char* PRUEFGRUND = "bon_oder_rechnung";

struct Merkmal {
  std::string schluessel;
  std::string gruppe;  // "bon", "rechnung" or "auszug"
  int gewicht = 0;
  std::string muster;
  std::string beispiel;
};

// The catalogue in testing order.
const std::vector<Merkmal>& katalog();

struct Befund {
  int bon = 0;
  int rechnung = 0;
  int auszug = 0;
  std::optional<std::string> auszug_profil;
  std::vector<std::string> treffer;
  // "auszug_klar", "bon_klar", "eher_bon", "rechnung_klar" or "unklar"
  std::string urteil() const;
};

struct Entscheid {
  std::string doc_type;  // receipt, invoice, bank_statement, expense, other
  std::string quelle;    // merkmale, haendler, modell
  std::optional<std::string> pruefgrund;
};

// Latin look-alikes for Cyrillic and Greek letters that OCR mixes in.
std::string falte(std::string_view text);

Befund pruefe(std::string_view text, bool ist_bild = false);
Entscheid entscheide(const Befund& befund, const std::string& modell_typ,
                     const std::optional<std::string>& gelernt);
// Class of a corrected document type: RECEIPT -> receipt, the three invoice
// types -> invoice, BANK_DOCUMENT -> bank_statement, everything else none.
std::optional<std::string> klasse_von(std::string_view document_type);
// The learned type from the corrected values of one supplier: exactly one
// class among them, and every value has a class.
std::optional<std::string> gelernter_typ(const std::vector<std::string>& korrigierte_werte);

// The type a person consistently chose for the known supplier named in the
// text (own names left out), or none.
std::optional<std::string> haendler_einstufung(db::Connection& conn, const std::string& text,
                                               const std::function<bool(const std::string&)>& ist_eigen);

// The road's receipt-feature step with the learned type of the supplier and
// the own identity's name test; a failed lookup counts as no learned type.
// The decided type and a review reason, or nothing to keep the model's type.
std::optional<std::pair<std::string, std::optional<std::string>>> schritt(db::Connection& conn,
                                                                         const config::Settings& settings,
                                                                         const std::string& text, bool ist_bild,
                                                                         const std::string& modell_typ);

}  // namespace fendrel::belegmerkmale
