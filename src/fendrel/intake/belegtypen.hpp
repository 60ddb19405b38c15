#pragma once
// Document types: the seven fixed types and the user's own ("EIGEN_..."),
// each with a direction that tells sums, reports and filing how to count it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::belegtypen {

class BelegtypFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> RICHTUNGEN = {
    {{"AUSGABE", "Ausgabe"}, {"EINNAHME", "Einnahme"}, {"KEINE", "Ohne Finanzwirkung"}}};
inline constexpr std::string_view ERKLAERUNG_KEINE =
    "Für Briefe, Ausweise, Zertifikate und andere Unterlagen ohne Einnahme oder Ausgabe.";
inline constexpr std::size_t MAX_NAME = 40;
inline constexpr int FRIST = 30;  // seconds of the label cache

struct Fest {
  std::string_view kennung, richtung, name;
};
inline constexpr std::array<Fest, 7> FESTE = {{
    // The names are registered for translation: pages show them in the user's language.
    {"INCOMING_INVOICE", "AUSGABE", i18n::vormerken("Eingangsrechnungen")},
    {"OUTGOING_INVOICE", "EINNAHME", i18n::vormerken("Ausgangsrechnungen")},
    {"INVOICE_UNRESOLVED", "KEINE", i18n::vormerken("Rechnungen, Richtung offen")},
    {"RECEIPT", "AUSGABE", i18n::vormerken("Quittungen/Bons")},
    {"EXPENSE", "AUSGABE", i18n::vormerken("Sonstige Ausgabenbelege")},
    {"BANK_DOCUMENT", "KEINE", i18n::vormerken("Kontoauszug")},
    {"OTHER", "KEINE", i18n::vormerken("Sonstige Dokumente")},
}};

struct Belegtyp {
  std::string kennung, name, richtung;
  bool fest = false;
  std::int64_t belege = 0;
  bool operator==(const Belegtyp&) const = default;
};

std::vector<Belegtyp> eigene(db::Connection& conn);
std::vector<Belegtyp> alle(db::Connection& conn);
std::map<std::string, std::string> labels(db::Connection& conn);
std::string name_fuer(db::Connection& conn, const std::string& kennung);
std::string name_aus_kennung(std::string_view kennung);
std::vector<std::string> mit_richtung(db::Connection& conn, std::string_view richtung);
std::vector<std::string> ausgaben(db::Connection& conn);
std::vector<std::string> einnahmen(db::Connection& conn);
bool ist_einnahme(db::Connection& conn, const std::string& kennung);
// Direction KEINE except INVOICE_UNRESOLVED (an open direction, not none).
std::vector<std::string> ohne_finanzwirkung(db::Connection& conn);
bool ist_ohne_finanzwirkung(db::Connection& conn, const std::string& kennung);
std::string richtung_von(db::Connection& conn, const std::string& kennung);
std::map<std::string, std::string> richtungen(db::Connection& conn);
// "(?,?,?)": type sets enter SQL IN lists as parameters, never as text.
std::string platzhalter(const std::vector<std::string>& werte);
bool existiert(db::Connection& conn, const std::string& kennung);
std::string kennung_aus(std::string_view name);

Belegtyp anlegen(db::Connection& conn, const std::string& name, const std::string& richtung = "AUSGABE");
Belegtyp umbenennen(db::Connection& conn, const std::string& kennung, const std::string& name);
Belegtyp richtung_aendern(db::Connection& conn, const std::string& kennung, const std::string& richtung);
void loeschen(db::Connection& conn, const std::string& kennung);

std::map<std::string, std::string> labels_fuer(const std::filesystem::path& db_pfad);
void vergessen();

}  // namespace fendrel::belegtypen
