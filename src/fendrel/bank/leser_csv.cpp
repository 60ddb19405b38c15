// CSV statements: columns found by known header names or by the column map
// a person set for the account.
#include <algorithm>
#include <array>

#include "fendrel/bank/leser.hpp"
#include "fendrel/bank/leser_intern.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank {

using namespace intern;
using util::Decimal;

namespace {

// One internal field and the header names that stand for it. The views point at string literals,
// so they stay valid for the whole run.
struct Spaltennamen {
  std::string_view feld;
  std::vector<std::string_view> namen;
};

// Known header names per internal field, compared with the cleaned header cell.
const std::array<Spaltennamen, 10>& spaltennamen() {
  // Names have to be written in lower case, because kopfzelle lowers the header before the
  // comparison. The match is exact: "betrag" is found, "betrag in eur" is not.
  static const std::array<Spaltennamen, 10> tabelle = {{
      {"buchungsdatum", {"buchung", "buchungstag", "buchungsdatum", "date", "booking date"}},
      {"valuta", {"valuta", "wertstellung", "valutadatum", "value date"}},
      {"gegenpartei",
       {"auftraggeber/empfänger", "auftraggeber", "empfänger", "beguenstigter", "name", "counterparty", "payee",
        "beschreibung"}},
      {"zweck", {"verwendungszweck", "purpose", "reference", "details", "notiz"}},
      {"buchungstext", {"buchungstext", "umsatzart", "type", "transaction type"}},
      {"betrag", {"betrag", "amount", "umsatz"}},
      {"waehrung", {"währung", "waehrung", "currency"}},
      {"saldo", {"saldo", "balance"}},
      {"referenz",
       {"referenz", "kundenreferenz", "end-to-end-referenz", "end to end reference", "mandatsreferenz"}},
      {"gegen_iban",
       {"iban", "kontonummer/iban", "iban auftraggeber/empfänger", "counterparty iban", "gegenkonto"}},
  }};
  return tabelle;
}

// An unknown field gets a static empty list, so the returned reference stays valid and ist_name
// finds nothing in it.
const std::vector<std::string_view>& namen_von(std::string_view feld) {
  for (const auto& s : spaltennamen())
    if (s.feld == feld) return s.namen;
  static const std::vector<std::string_view> leer;
  return leer;
}

// Expects a cell that went through kopfzelle; a raw "Betrag" with its capital letter would not
// match.
bool ist_name(std::string_view feld, std::string_view zelle) {
  const auto& n = namen_von(feld);
  return std::find(n.begin(), n.end(), zelle) != n.end();
}

// A header cell as compared: trimmed, double quotes at both ends removed, lower case.
std::string kopfzelle(std::string_view z) { return util::lower(ohne_anfuehrung(util::strip(z))); }
// A value cell: trimmed, double quotes at both ends removed.
std::string wertzelle(std::string_view z) { return ohne_anfuehrung(util::strip(z)); }

// Splits at every separator and takes no notice of quotes, which is enough to spot a header line;
// csv_lesen does the actual reading. "a;;b" gives three cells with an empty one in the middle, and
// an empty line gives one empty cell.
std::vector<std::string> einfach_teilen(std::string_view zeile, char trenner) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t p = zeile.find(trenner, pos);
    out.emplace_back(zeile.substr(pos, p == std::string_view::npos ? std::string_view::npos : p - pos));
    if (p == std::string_view::npos) break;
    pos = p + 1;
  }
  return out;
}

// A row without date or amount never becomes a booking, so a row naming both columns counts as the
// header. erkennt_csv and lies_csv share this test.
bool hat_datum_und_betrag(const std::vector<std::string>& zellen) {
  bool datum = false, betrag = false;
  for (const auto& z : zellen) {
    datum = datum || ist_name("buchungsdatum", z);
    betrag = betrag || ist_name("betrag", z);
  }
  return datum && betrag;
}

// ";" when semicolons outnumber commas, else ","; tab when tabs outnumber
// both, so that a tab-separated export the detector accepts is also read.
char trenner_fuer(std::string_view text) {
  // The counts cover the whole text, quoted parts included. 12 semicolons against 5 commas give
  // ';', while a tie or a text without separators gives ','.
  const auto semikolon = std::count(text.begin(), text.end(), ';');
  const auto komma = std::count(text.begin(), text.end(), ',');
  const auto tab = std::count(text.begin(), text.end(), '\t');
  if (tab > semikolon && tab > komma) return '\t';
  return semikolon > komma ? ';' : ',';
}

// CSV, lenient: quotes
// open a quoted field only at its start, a doubled quote inside stands for
// one, line breaks inside quotes belong to the field, a blank line is a row
// without cells. Stops with LeseFehler beyond `max_zeilen` rows.
std::vector<std::vector<std::string>> csv_lesen(std::string_view text, char trenner, size_t max_zeilen) {
  // zeilenende means a row was just closed by a line break; it is kept apart from satzanfang so
  // that the "\n" of a "\r\n" pair is not taken for a blank line. anfuehrung_in_anfuehrung means a
  // quote was seen inside a quoted field, and the next character decides whether it ended the
  // field.
  enum class Zustand { satzanfang, feldanfang, im_feld, in_anfuehrung, anfuehrung_in_anfuehrung, zeilenende };
  std::vector<std::vector<std::string>> zeilen_;
  std::vector<std::string> satz;
  std::string feld;
  Zustand z = Zustand::satzanfang;
  auto feld_fertig = [&] {
    satz.push_back(std::move(feld));
    // A moved-from string has no guaranteed content, so it is cleared before the next field is
    // collected. satz_fertig does the same with the row.
    feld.clear();
  };
  auto satz_fertig = [&] {
    zeilen_.push_back(std::move(satz));
    satz.clear();
    // Checked after the row is added, so exactly max_zeilen rows are still accepted. Blank lines
    // and the header count as rows too.
    if (zeilen_.size() > max_zeilen)
      throw LeseFehler("Die CSV hat mehr als " + std::to_string(MAX_BUCHUNGEN) +
                       " Zeilen; das ist kein echter Auszug.");
  };
  char vorher = 0;
  for (char c : text) {
    const bool umbruch = c == '\n' || c == '\r';
    const bool crlf = vorher == '\r' && c == '\n';
    // Updated in every state, also inside quotes, so that the "\r\n" test looks at the character
    // directly before.
    vorher = c;
    switch (z) {
      case Zustand::zeilenende:
        // Second half of "\r\n": the row was already closed at "\r".
        if (crlf) break;
        if (umbruch) {
          satz_fertig();  // a blank line is a row without cells
          break;
        }
        // The character belongs to a new row and has not been used yet, so it falls through to the
        // states below instead of being lost.
        z = Zustand::satzanfang;
        [[fallthrough]];
      case Zustand::satzanfang:
        if (umbruch) {
          satz_fertig();
          z = Zustand::zeilenende;
          break;
        }
        z = Zustand::feldanfang;
        [[fallthrough]];
      case Zustand::feldanfang:
        if (umbruch) {
          // A break right after a separator still ends a field: "a;" gives two cells, the second
          // one empty.
          feld_fertig();
          satz_fertig();
          z = Zustand::zeilenende;
        } else if (c == '"') {
          z = Zustand::in_anfuehrung;
        } else if (c == trenner) {
          feld_fertig();
        } else {
          feld += c;
          z = Zustand::im_feld;
        }
        break;
      case Zustand::im_feld:
        if (umbruch) {
          feld_fertig();
          satz_fertig();
          z = Zustand::zeilenende;
        } else if (c == trenner) {
          feld_fertig();
          z = Zustand::feldanfang;
        } else {
          feld += c;
        }
        break;
      case Zustand::in_anfuehrung:
        if (c == '"')
          z = Zustand::anfuehrung_in_anfuehrung;
        else
          feld += c;
        break;
      case Zustand::anfuehrung_in_anfuehrung:
        if (c == '"') {
          // A doubled quote adds one quote to the field and leaves it open: "a""b" in quotes is
          // read as a"b.
          feld += c;
          z = Zustand::in_anfuehrung;
        } else if (c == trenner) {
          feld_fertig();
          z = Zustand::feldanfang;
        } else if (umbruch) {
          feld_fertig();
          satz_fertig();
          z = Zustand::zeilenende;
        } else {
          // Text after a closing quote is appended and the field goes on unquoted, so the input
          // "ab"c yields abc instead of an error.
          feld += c;
          z = Zustand::im_feld;
        }
        break;
    }
  }
  // The last row may lack a line break, or a quote may still be open; what was collected is kept.
  // After a final line break nothing is pending, so no extra row appears.
  if (z != Zustand::satzanfang && z != Zustand::zeilenende) {
    feld_fertig();
    satz_fertig();
  }
  return zeilen_;
}

// Cells holding only white space or a pair of quotes count as empty, so padding such as ";;;" does
// not make a title line look like a header.
size_t nicht_leere_zellen(const std::vector<std::string>& zeile) {
  size_t n = 0;
  for (const auto& z : zeile)
    if (!wertzelle(z).empty()) ++n;
  return n;
}

// An empty string is no number. Signs, points and spaces make it false as well.
bool nur_ziffern(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool erkennt_csv(std::string_view text) {
  auto z = zeilen(text);
  // Only the first 30 lines are tried, which leaves room for title lines above the header and
  // bounds the work on long texts.
  if (z.size() > 30) z.resize(30);
  for (char trenner : {';', ',', '\t'}) {
    for (auto zeile : z) {
      std::vector<std::string> zellen;
      for (const auto& teil : einfach_teilen(zeile, trenner)) zellen.push_back(kopfzelle(teil));
      // At least three cells are asked for, so a line that consists of nothing but a date word and
      // an amount word is not taken for a table.
      if (zellen.size() >= 3 && hat_datum_und_betrag(zellen)) return true;
    }
  }
  return false;
}

std::vector<std::string> csv_kopfzeile(std::string_view text) {
  // The rows are read from the opening part only, but the separator is counted over the whole
  // text, so it is the same one lies_csv will use. With SIZE_MAX the row limit cannot stop this
  // call.
  const std::string anfang = kopf(text, 20000);
  for (const auto& zeile : csv_lesen(anfang, trenner_fuer(text), SIZE_MAX)) {
    // The same rule by which lies_csv finds the header when a column map is given. The cells keep
    // their upper and lower case here.
    if (nicht_leere_zellen(zeile) < 3) continue;
    std::vector<std::string> out;
    for (const auto& z : zeile) out.push_back(wertzelle(z));
    return out;
  }
  return {};
}

// An empty map selects the search by known header names.
Auszug lies_csv(std::string_view text) { return lies_csv(text, {}); }

Auszug lies_csv(std::string_view text, const Spaltenzuordnung& spalten) {
  const auto zeilen_ = csv_lesen(text, trenner_fuer(text), MAX_BUCHUNGEN);
  const size_t suchbereich = std::min<size_t>(30, zeilen_.size());
  // Holds only fields that have a column; a field missing here reads as an empty string later on.
  std::map<std::string, size_t> spalte;  // internal field -> column index
  size_t kopf_index = 0;

  if (!spalten.empty()) {
    size_t k = 0;
    while (k < suchbereich && nicht_leere_zellen(zeilen_[k]) < 3) ++k;
    if (k == suchbereich) throw LeseFehler("Die CSV hat keine Zeile mit drei Feldern.");
    kopf_index = k;
    std::vector<std::string> kopfzellen;
    for (const auto& z : zeilen_[k]) kopfzellen.push_back(kopfzelle(z));
    for (const auto& [feld, wahl_roh] : spalten) {
      // Keys that are not internal fields are ignored, not reported.
      if (std::find(SPALTEN_FELDER.begin(), SPALTEN_FELDER.end(), feld) == SPALTEN_FELDER.end()) continue;
      const std::string wahl = util::strip(wahl_roh);
      if (wahl.empty()) continue;
      // Digits alone are read as a column number, so a header cell made of digits can only be
      // chosen by its position.
      if (nur_ziffern(wahl)) {
        // Column numbers count from 1; 0 and absurd numbers name no column.
        if (wahl.size() > 6) continue;
        // At most six digits get this far, so the conversion cannot overflow. "3" becomes index 2.
        const size_t nr = std::stoul(wahl);
        if (nr >= 1) spalte[feld] = nr - 1;
        continue;
      }
      const std::string gesucht = util::lower(wahl);
      const auto it = std::find(kopfzellen.begin(), kopfzellen.end(), gesucht);
      // A name that is not in the header leaves the field without a column. For date and amount
      // this leads to the error below, for other fields the value just stays empty.
      if (it != kopfzellen.end()) spalte[feld] = static_cast<size_t>(it - kopfzellen.begin());
    }
    if (!spalte.count("buchungsdatum") || !spalte.count("betrag"))
      throw LeseFehler("Die Spaltenzuordnung braucht mindestens Datum und Betrag.");
  } else {
    size_t k = 0;
    std::vector<std::string> kopfzellen;
    for (; k < suchbereich; ++k) {
      kopfzellen.clear();
      for (const auto& z : zeilen_[k]) kopfzellen.push_back(kopfzelle(z));
      if (hat_datum_und_betrag(kopfzellen)) break;
    }
    if (k == suchbereich) throw LeseFehler("Keine Kopfzeile mit Datum und Betrag gefunden.");
    kopf_index = k;
    for (const auto& s : spaltennamen()) {
      // The leftmost matching column wins; a second "Währung" further right is ignored.
      for (size_t i = 0; i < kopfzellen.size(); ++i) {
        if (ist_name(s.feld, kopfzellen[i])) {
          spalte[std::string(s.feld)] = i;
          break;
        }
      }
    }
  }

  Auszug a;
  a.profil = "csv";
  // Only the opening part is searched, so an IBAN of a counterparty far down in the rows is not
  // taken for the account's own.
  a.iban = iban_aus(kopf(text, 2000));
  size_t hoechste = 0;
  for (const auto& [f, i] : spalte) hoechste = std::max(hoechste, i);

  for (size_t r = kopf_index + 1; r < zeilen_.size(); ++r) {
    const auto& zeile = zeilen_[r];
    // A row has to reach the highest column in use, which lets `wert` index without a check. With
    // columns 0, 3 and 5 in use, rows of fewer than six cells are passed over, blank lines among
    // them.
    if (zeile.size() <= hoechste) continue;
    auto wert = [&](std::string_view feld) -> std::string {
      const auto it = spalte.find(std::string(feld));
      return it == spalte.end() ? std::string() : wertzelle(zeile[it->second]);
    };
    const auto datum = datum_de(wert("buchungsdatum"));
    const auto betrag = zahl(wert("betrag"));
    // Rows without a readable date and amount, such as totals, are left out without a note.
    if (!datum || !betrag) continue;
    Buchung b;
    b.buchungsdatum = *datum;
    b.valuta = datum_de(wert("valuta"));
    b.betrag = *betrag;
    b.gegenpartei = nicht_leer(wert("gegenpartei"));
    b.zweck = nicht_leer(wert("zweck"));
    b.buchungstext = nicht_leer(wert("buchungstext"));
    b.referenz = nicht_leer(wert("referenz"));
    const std::string waehrung = util::truncate_cp(util::upper(wert("waehrung")), 3);
    // Without a currency column or value the booking counts as EUR.
    b.waehrung = waehrung.empty() ? "EUR" : waehrung;
    b.saldo_danach = zahl(wert("saldo"));
    std::string iban;
    // Drops the spaces of a grouped IBAN: "de12 3456" is stored as "DE123456".
    for (const auto& t : util::split_whitespace(wert("gegen_iban"))) iban += t;
    b.gegen_iban = nicht_leer(util::upper(iban));
    a.buchungen.push_back(std::move(b));
  }

  // Newest first is recognised by comparing the two ends, and turning the whole list also puts
  // bookings of the same day in order. It has to happen before the two calls below, which then get
  // the oldest booking first. Equal dates at both ends leave the file order as it is.
  if (a.buchungen.size() >= 2 && a.buchungen.front().buchungsdatum > a.buchungen.back().buchungsdatum)
    std::reverse(a.buchungen.begin(), a.buchungen.end());
  salden_aus_kette(a);
  zeitraum_aus_buchungen(a);
  return a;
}

}  // namespace fendrel::bank
