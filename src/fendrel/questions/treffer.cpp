#include "fendrel/questions/treffer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using db::Wert;
using util::Json;

const char* const WAEHRUNG = "COALESCE(NULLIF(e.currency, ''), 'EUR')";

namespace {

const char* const FELDER =
    "d.id AS id, d.file_name AS file_name, d.status AS status, e.document_type AS document_type, "
    "e.document_date AS document_date, e.invoice_number AS invoice_number, e.supplier AS supplier, "
    "e.customer AS customer, e.description AS description, e.net_amount_cents AS net_amount_cents, "
    "e.vat_amount_cents AS vat_amount_cents, e.gross_amount_cents AS gross_amount_cents, e.currency AS currency, "
    "e.payment_due_date AS payment_due_date, e.payment_date AS payment_date, e.zahlungsart AS zahlungsart";

const char* const FROM = " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE ";
// The same rows read from the extractions first (CROSS JOIN keeps the
// order), through an index of theirs or, NOT INDEXED, in their stored order.
const char* const FROM_AUSZUEGE = " FROM extractions e CROSS JOIN dok_aktiv d ON d.id = e.document_id WHERE ";
const char* const FROM_ALLE_AUSZUEGE =
    " FROM extractions e NOT INDEXED CROSS JOIN dok_aktiv d ON d.id = e.document_id WHERE ";

std::string in_liste(const std::vector<std::string>& werte, std::vector<Wert>& params) {
  std::string s = "(";
  for (std::size_t i = 0; i < werte.size(); ++i) {
    s += i ? ", ?" : "?";
    params.emplace_back(werte[i]);
  }
  return s + ")";
}

std::string ordnung() { return " ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC"; }

// A hit as read, before it is put in order.
struct Gelesen {
  std::pair<std::int64_t, std::string> quelle;
  Trefferwert wert;
};

// The hit order: dated before undated, newest first (dates in byte order,
// as SQLite compares texts), the id breaking ties.
bool vor(const Gelesen& x, const Gelesen& y) {
  const auto& dx = x.wert.datum;
  const auto& dy = y.wert.datum;
  if (dx.has_value() != dy.has_value()) return dx.has_value();
  if (dx && *dx != *dy) return *dx > *dy;
  return x.quelle.first > y.quelle.first;
}

// The hits read in blocks of a fixed size: a vector growing with them would
// move every hit read so far each time it grows, and each hit is moved once
// more into its order anyway.
class Bloecke {
 public:
  Gelesen& dazu() {
    if (b_.empty() || b_.back().size() == N) b_.emplace_back().reserve(N);
    return b_.back().emplace_back();
  }
  Gelesen& operator[](std::size_t i) { return b_[i / N][i % N]; }
  std::size_t size() const { return b_.empty() ? 0 : (b_.size() - 1) * N + b_.back().size(); }

 private:
  static constexpr std::size_t N = 512;
  std::vector<std::vector<Gelesen>> b_;
};

// The hits in the order of `vor`. The keys side by side, a date's bytes in
// the key itself: the sort compares them without reaching into each hit's
// values.
std::vector<Gelesen*> geordnet(Bloecke& gelesen) {
  struct Schluessel {
    // The date's first 16 bytes as two numbers, most significant byte
    // first and padded with zeros: comparing them and then the length
    // is the byte order of the texts, without a call per comparison.
    std::uint64_t hoch = 0, tief = 0;
    std::uint8_t laenge = 0;
    bool datiert = false;
    std::int64_t id = 0;
    Gelesen* g = nullptr;
  };
  std::vector<Schluessel> reihe(gelesen.size());
  bool kurz = true;
  for (std::size_t i = 0; i < reihe.size(); ++i) {
    auto& k = reihe[i];
    k.g = &gelesen[i];
    k.id = k.g->quelle.first;
    if (const auto& d = k.g->wert.datum) {
      k.datiert = true;
      kurz = kurz && d->size() <= 16;
      k.laenge = static_cast<std::uint8_t>(std::min<std::size_t>(d->size(), 16));
      for (std::size_t j = 0; j < 16; ++j) {
        const std::uint64_t b = j < k.laenge ? static_cast<unsigned char>((*d)[j]) : 0;
        (j < 8 ? k.hoch : k.tief) = ((j < 8 ? k.hoch : k.tief) << 8) | b;
      }
    }
  }
  std::sort(reihe.begin(), reihe.end(), [kurz](const Schluessel& x, const Schluessel& y) {
    if (!kurz) return vor(*x.g, *y.g);
    if (x.datiert != y.datiert) return x.datiert;
    if (x.datiert) {
      if (x.hoch != y.hoch) return x.hoch > y.hoch;
      if (x.tief != y.tief) return x.tief > y.tief;
      if (x.laenge != y.laenge) return x.laenge > y.laenge;
    }
    return x.id > y.id;
  });
  std::vector<Gelesen*> out;
  out.reserve(reihe.size());
  for (const auto& k : reihe) out.push_back(k.g);
  return out;
}

std::string id_liste(const std::vector<std::int64_t>& ids) {
  std::string s;
  s.reserve(ids.size() * 8 + 2);
  s += '[';
  char zahl[24];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ',';
    s.append(zahl, std::to_chars(zahl, zahl + sizeof zahl, ids[i]).ptr);
  }
  return s + "]";
}

// A pass over every extraction is read in parts from this many documents on.
constexpr std::int64_t TEILE_AB = 16384;

// Reads `sql`, whose two last parameters are a range of extraction rows, in
// parts: on `conn` and on connections opened for this read, all in one
// snapshot, through db::bereiche_lesen. `anzahl` learns the number of parts
// before any is read, `je` gets each range's statement with the number of
// its part (a part's ranges all in one thread), `fertig` the number of each
// part after its last range, in the part's thread. Nothing is read, and
// `anzahl` not called, where the pass should stay on `conn`: a small stock,
// an open transaction (whose changes only `conn` sees), a database without a
// file, helper connections that cannot be opened or commits that keep coming.
void in_teilen_lesen(db::Connection& conn, const std::string& sql, const std::vector<Wert>& params,
                     const std::function<void(std::size_t)>& anzahl,
                     const std::function<void(db::Statement&, std::size_t)>& je,
                     const std::function<void(std::size_t)>& fertig) {
  const auto faeden = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  const auto datei = conn.path().string();
  if (faeden < 2 || conn.in_transaction() || datei.empty() || datei == ":memory:") return;
  if (db::hoechste_dokument_id(conn) < TEILE_AB) return;
  std::vector<db::Connection> helfer;
  std::vector<db::Connection*> alle{&conn};
  try {
    for (std::size_t i = 1; i < faeden; ++i) helfer.push_back(db::connect_readonly(conn.path()));
    for (auto& h : helfer) alle.push_back(&h);
    if (!db::gemeinsamer_stand(alle)) return;
  } catch (const std::exception&) {
    return;  // the helpers could not be opened or could not read: `conn` alone
  }
  db::Lesestand stand(alle);
  // Each bound on its own: together they would walk the table.
  const auto spanne =
      conn.query_one("SELECT (SELECT min(rowid) FROM extractions), (SELECT max(rowid) FROM extractions)");
  anzahl(alle.size());
  if (!spanne || (*spanne)[0].is_null()) return;
  // Each part's statement prepared once, bound again for each of its ranges.
  std::vector<std::optional<db::Statement>> statements(alle.size());
  std::vector<std::vector<Wert>> werte(alle.size(), params);
  for (auto& w : werte) w.resize(params.size() + 2);
  db::bereiche_lesen(
      alle, (*spanne)[0].as_int(), (*spanne)[1].as_int(),
      [&](std::size_t k, std::int64_t anfang, std::int64_t ende) {
        if (!statements[k]) statements[k].emplace(alle[k]->prepare(sql));
        auto& st = *statements[k];
        werte[k][params.size()] = Wert(anfang);
        werte[k][params.size() + 1] = Wert(ende);
        st.bind_all(werte[k]);
        je(st, k);
        st.reset();
      },
      fertig);
}

}  // namespace

std::vector<db::Zeile> erste_zeilen(db::Connection& conn, const std::string& spalten,
                                    const std::vector<Wert>& spalten_params, const std::string& wo,
                                    const std::vector<Wert>& params, const std::string& ordnung, int n,
                                    const std::vector<std::int64_t>* ids) {
  // The first ids come from the indexes alone; the rows' fields and their
  // line items are read for those only, not for every hit before the sort
  // keeps the first. The order is total (the id breaks ties), so the rows
  // are those a single sorted read would give.
  std::vector<std::int64_t> eigene;
  if (!ids) {
    auto p = params;
    p.emplace_back(n);
    for (const auto& z : conn.query(std::string("SELECT d.id") + FROM + wo + ordnung + " LIMIT ?", p))
      eigene.push_back(z[0].as_int());
    ids = &eigene;
  }
  std::vector<std::int64_t> erste(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min<std::size_t>(ids->size(), n)));
  if (erste.empty()) return {};
  auto p = spalten_params;
  p.emplace_back(id_liste(erste));
  return conn.query("SELECT " + spalten + FROM + "d.id IN (SELECT value FROM json_each(?))" + ordnung, p);
}

std::string stamm(std::string_view wort) {
  std::u32string w = util::to_u32(wort);
  if (w.size() > 5 && w.compare(0, 2, U"ge") == 0) w = w.substr(2);
  static const std::u32string_view ENDUNGEN[] = {U"ungen", U"ung", U"en", U"er", U"es", U"e", U"s", U"t", U"n"};
  for (auto e : ENDUNGEN) {
    if (w.size() >= e.size() && w.compare(w.size() - e.size(), e.size(), e) == 0) {
      if (w.size() - e.size() >= 4) w = w.substr(0, w.size() - e.size());
      break;
    }
  }
  if (w.size() < 4) return std::string(wort);
  return util::from_u32(w);
}

std::string fuenf_orte(std::vector<Wert>& params, const std::string& muster) {
  for (int i = 0; i < 5; ++i) params.emplace_back(muster);
  return "(e.supplier LIKE ? OR e.customer LIKE ? OR e.description LIKE ? OR d.ocr_text LIKE ? OR EXISTS (SELECT 1 "
         "FROM line_items li WHERE li.extraction_id = e.id AND li.description LIKE ?))";
}

namespace {

std::string im_index_oder_orte(db::Connection& conn, const std::string& text, std::vector<Wert>& params) {
  const auto muster = "%" + text + "%";
  // A LIKE wildcard in the text compares every document.
  if (text.find_first_of("%_") != std::string::npos) return fuenf_orte(params, muster);
  const auto v = index_vorauswahl(conn, {text}, params);
  if (v.empty()) return fuenf_orte(params, muster);
  // The index text is each field folded as the comparison folds, one field
  // a line: a text without a line break that it holds stands in one field.
  // Unless that can be one of the fields the index keeps beside the five
  // places (file name, path, invoice number, camera; short, so cheap to
  // compare), the document is a hit without its long recognised text being
  // folded. A document whose index text is not yet rewritten after a change
  // is compared on its row.
  if (text.empty() || text.find('\n') != std::string::npos) return v + " AND " + fuenf_orte(params, muster);
  for (int i = 0; i < 4; ++i) params.emplace_back(muster);
  return v + " AND ((d.id NOT IN (SELECT document_id FROM dok_suche_offen) AND NOT (d.file_name LIKE ? OR "
             "d.stored_path LIKE ? OR IFNULL(e.invoice_number, '') LIKE ? OR IFNULL(d.kamera, '') LIKE ?)) OR " +
         fuenf_orte(params, muster) + ")";
}

}  // namespace

std::string gegenpartei_sql() {
  return "COALESCE(NULLIF(CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN e.customer ELSE e.supplier END, ''), "
         "NULLIF(CASE WHEN e.document_type = 'OUTGOING_INVOICE' THEN e.supplier ELSE e.customer END, ''))";
}

std::string gezaehlt(const std::string& spalte) {
  return "(CASE WHEN e.document_type NOT IN ('BANK_DOCUMENT', 'OTHER', 'INVOICE_UNRESOLVED') AND e.document_type NOT IN "
         "(SELECT kennung FROM belegtypen WHERE richtung = 'KEINE') THEN " + spalte + " END)";
}

namespace {

// With a period the dates narrow first: the document-side tests are kept
// off their indexes (unary +), which would otherwise walk every document
// of the stock and test each one's date.
std::string dokumentspalte(const Anfrage& a, const char* spalte) {
  const bool zeit = a.zeitraum && (a.zeitraum->von || a.zeitraum->bis);
  return (zeit ? "+d." : "d.") + std::string(spalte);
}

std::string verarbeitet(const Anfrage& a) { return dokumentspalte(a, "status") + " = 'PROCESSED'"; }

// Whether the condition names the few documents a statement should start
// from (a list from the search index or the kept features), rather than
// testing rows of most of the stock.
bool nennt_dokumente(const std::string& wo) {
  for (auto i = wo.find("d.id IN ("); i != std::string::npos; i = wo.find("d.id IN (", i + 1))
    if (i == 0 || wo[i - 1] != '+') return true;
  return false;
}

// Where the pass over the hits starts. A condition that names few documents
// starts from those. Any other pass reads the extractions first and looks
// each document up by its id: an index of the extractions where it narrows
// to a part of the stock (a person, the category's suppliers, a period
// covering at most a quarter of the documents), else every extraction in
// its stored order, mostly the documents' order too. Walking an index over
// most of the stock costs a look-up of the row behind every entry.
std::string quelle(db::Connection& conn, const Anfrage& a, const std::string& wo) {
  if (nennt_dokumente(wo)) return FROM;
  if (a.person_id || (a.kategorie && !a.kategorie_lieferanten.empty())) return FROM_AUSZUEGE;
  if (a.zeitraum && (a.zeitraum->von || a.zeitraum->bis)) {
    // Counting stops past the quarter; the highest id bounds the documents.
    const auto viertel = db::hoechste_dokument_id(conn) / 4;
    std::string sql = "SELECT COUNT(*) FROM (SELECT 1 FROM extractions WHERE document_date IS NOT NULL";
    std::vector<Wert> p;
    if (a.zeitraum->von) {
      sql += " AND document_date >= ?";
      p.emplace_back(models::iso_date(*a.zeitraum->von));
    }
    if (a.zeitraum->bis) {
      sql += " AND document_date <= ?";
      p.emplace_back(models::iso_date(*a.zeitraum->bis));
    }
    p.emplace_back(viertel + 1);
    if (conn.scalar(sql + " LIMIT ?)", p).as_int() <= viertel) return FROM_AUSZUEGE;
  }
  return FROM_ALLE_AUSZUEGE;
}

// Whether a hit is paid. An invoice is paid when the payment model says it
// owes nothing (a statement line with no typed payment date, an overpayment,
// a credit note); which of the invoices among the hits of `wo` are is read
// once, here, and bound as one list. Documents the model keeps no item for
// (receipts and the like) are paid by their payment date.
std::string bezahlt_bedingung(db::Connection& conn, const std::string& wo, std::vector<Wert>& p, bool bezahlt) {
  static const char* const RECHNUNG = "e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE', "
                                      "'INVOICE_UNRESOLVED')";
  std::vector<std::int64_t> rechnungen;
  for (const auto& z : conn.query(std::string("SELECT d.id") + FROM + "(" + wo + ") AND " + RECHNUNG, p))
    rechnungen.push_back(z[0].as_int());
  // the settings give due dates and interest, neither of which decides whether anything is owed
  const auto erledigt = zahlungen::beglichen(conn, config::Settings{}, rechnungen);
  p.emplace_back(id_liste(std::vector<std::int64_t>(erledigt.begin(), erledigt.end())));
  return std::string(bezahlt ? "" : "NOT ") + "(CASE WHEN " + RECHNUNG +
         " THEN d.id IN (SELECT value FROM json_each(?)) ELSE COALESCE(e.payment_date, '') <> '' END)";
}

}  // namespace

std::pair<std::string, std::vector<Wert>> bedingungen(db::Connection& conn, const Anfrage& a, bool mit_status,
                                                      const std::vector<std::string>& woerter) {
  const std::string d_ = dokumentspalte(a, "");
  std::vector<std::string> teile{d_ + "duplicate_of IS NULL"};
  std::vector<Wert> p;
  // A text compared in the documents' fields is first looked up in the
  // search index, which names the few documents worth comparing; a LIKE
  // wildcard in the text compares them all.
  const auto im_index = [&](const std::string& text) {
    if (text.find_first_of("%_") != std::string::npos) return std::string();
    auto v = index_vorauswahl(conn, {text}, p);
    return v.empty() ? v : v + " AND ";
  };
  if (mit_status) teile.emplace_back(verarbeitet(a));
  if ((a.absicht == "wann" || a.absicht == "wo" || a.absicht == "letzte" || a.absicht == "erste") && !a.typen &&
      !a.thema)
    teile.emplace_back("e.document_type <> 'BANK_DOCUMENT'");
  if (a.zeitraum) {
    if (a.zeitraum->von) {
      teile.emplace_back("e.document_date >= ?");
      p.emplace_back(models::iso_date(*a.zeitraum->von));
    }
    if (a.zeitraum->bis) {
      teile.emplace_back("e.document_date <= ?");
      p.emplace_back(models::iso_date(*a.zeitraum->bis));
    }
  }
  if (a.person_id) {
    teile.emplace_back("e.person_id = ?");
    p.emplace_back(*a.person_id);
  }
  if (a.nutzung) {
    teile.emplace_back(d_ + "nutzung = ?");
    p.emplace_back(*a.nutzung);
  } else if (!fundabsicht(a.absicht)) {
    teile.emplace_back(d_ + "nutzung = 'betrieblich'");
  }
  if (a.partei) {
    const auto v = im_index(*a.partei);
    teile.emplace_back("(" + v + "(e.supplier LIKE ? OR e.customer LIKE ?))");
    p.emplace_back("%" + *a.partei + "%");
    p.emplace_back("%" + *a.partei + "%");
  }
  if (a.kategorie) {
    // The category's usual suppliers first: a document of theirs is a hit
    // without its texts being compared.
    std::string k;
    if (!a.kategorie_lieferanten.empty()) k = std::string("e.supplier IN ") + in_liste(a.kategorie_lieferanten, p);
    if (const auto* kat = kategorie(*a.kategorie)) {
      const auto merkmal = merkmal_bedingung(conn, *kat, p, true, k.empty());
      k += (k.empty() ? "" : " OR ") + merkmal;
    }
    teile.push_back("(" + (k.empty() ? std::string("0") : k) + ")");
  }
  if (a.typen) {
    teile.push_back("e.document_type IN " + in_liste(*a.typen, p));
  } else if (a.richtung) {
    const auto typen = zahlungsposten::typen_mit_richtung(conn, a.richtung == "einnahmen" ? "EINNAHME" : "AUSGABE");
    teile.push_back(typen.empty() ? std::string("0") : "e.document_type IN " + in_liste(typen, p));
  }
  if (a.zahlungsart) {
    teile.emplace_back("e.zahlungsart = ?");
    p.emplace_back(*a.zahlungsart);
  }
  if (a.betrag_min) {
    teile.emplace_back("e.gross_amount_cents >= ?");
    p.emplace_back(*a.betrag_min);
  }
  if (a.betrag_max) {
    teile.emplace_back("e.gross_amount_cents <= ?");
    p.emplace_back(*a.betrag_max);
  }
  for (const auto& ph : a.phrasen) teile.push_back("(" + im_index_oder_orte(conn, ph, p) + ")");
  for (const auto& w : woerter) teile.push_back("(" + im_index_oder_orte(conn, stamm(w), p) + ")");
  std::string sql;
  for (const auto& t : teile) sql += (sql.empty() ? "" : " AND ") + t;
  if (a.bezahlt) {
    sql += " AND " + bezahlt_bedingung(conn, sql, p, *a.bezahlt);
  }
  return {sql, p};
}

Ergebnis lauf(db::Connection& conn, const Anfrage& a, const std::vector<std::string>& woerter, bool mit_quellen) {
  Ergebnis r;
  r.woerter = woerter;
  // Built once: the hits beyond the processed ones are counted under the
  // same condition without the state.
  const auto [alle_wo, alle_params] = bedingungen(conn, a, false, woerter);
  std::string wo = verarbeitet(a) + " AND " + alle_wo;
  auto params = alle_params;
  // Counts, sums, the date range and the hits in display order in one pass;
  // an answer that names its sources reads their names and each hit's values
  // in the same pass. The order is taken here rather than by a sort in SQL
  // over every hit (the same order: undated last, newest first, the id
  // breaking ties): SQLite's sorter would carry every read column of every
  // hit, the order needs only the date and the id. An answer without sources
  // takes its sums from elsewhere: of each hit it reads only the id, the date
  // and whether it has an amount.
  // The counterparty costs a read of each hit's extraction row: only for the
  // answers that group by it.
  const bool mit_partei = mit_quellen && (a.absicht == "wo" || a.gruppierung == "lieferant");
  // Per currency: the hits, those with a counted gross amount, and the three
  // sums with whether anything was added to each.
  struct JeWaehrung {
    std::int64_t n = 0, mit = 0;
    std::array<std::int64_t, 3> summe{};
    std::array<bool, 3> hat{};
  };
  static constexpr const char* SUMMEN[] = {"gross", "net", "vat"};
  struct Folge {
    std::int64_t id;
    std::optional<std::string> datum;
  };
  // What one part of the pass read; the parts are merged after it.
  struct Teil {
    std::int64_t anzahl = 0, ohne_betrag = 0;
    std::optional<std::string> von, bis;
    std::map<std::string, JeWaehrung, std::less<>> je_waehrung;
    std::vector<Folge> folge;
    Bloecke gelesen;
    std::vector<Gelesen*> geordnet;
  };
  const std::string von = quelle(conn, a, wo);
  const std::string spalten =
      mit_quellen ? std::string("SELECT d.id, d.file_name, ") + WAEHRUNG + ", " + gezaehlt("1") +
                        ", e.gross_amount_cents, e.net_amount_cents, e.vat_amount_cents, e.document_date, "
                        "e.document_type, " + (mit_partei ? gegenpartei_sql() : std::string("NULL"))
                  : std::string("SELECT d.id, e.document_date, ") + gezaehlt("e.gross_amount_cents") + " IS NULL";
  const auto lesen = [mit_quellen](db::Statement& st, Teil& teil) {
    // The currency of most hits is that of the hit before: its counts are
    // found again without a look-up.
    std::pair<const std::string, JeWaehrung>* waehrung = nullptr;
    const auto datum_dazu = [&teil](const std::optional<std::string>& datum) {
      if (!datum) return;
      if (!teil.von || *datum < *teil.von) teil.von = datum;
      if (!teil.bis || *datum > *teil.bis) teil.bis = datum;
    };
    while (st.step()) {
      const auto id = st.get_int(0);
      ++teil.anzahl;
      if (!mit_quellen) {
        auto datum = st.opt_text(1);
        if (st.get_int(2)) ++teil.ohne_betrag;
        datum_dazu(datum);
        teil.folge.push_back({id, std::move(datum)});
        continue;
      }
      const auto wv = st.text_view(2);
      if (!waehrung || wv != waehrung->first) {
        auto it = teil.je_waehrung.find(wv);
        if (it == teil.je_waehrung.end()) it = teil.je_waehrung.emplace(std::string(wv), JeWaehrung{}).first;
        waehrung = &*it;
      }
      auto& zaehler = waehrung->second;
      auto& g = teil.gelesen.dazu();
      g.quelle = {id, st.get_text(1)};
      Trefferwert& t = g.wert;
      t.typ = st.get_text(8);
      t.waehrung = waehrung->first;
      t.gezaehlt = !st.is_null(3);
      t.brutto = st.opt_int(4);
      t.netto = st.opt_int(5);
      t.ust = st.opt_int(6);
      t.datum = st.opt_text(7);
      t.partei = st.opt_text(9);
      ++zaehler.n;
      if (t.gezaehlt) {
        const std::optional<std::int64_t>* betrag[] = {&t.brutto, &t.netto, &t.ust};
        for (std::size_t k = 0; k < zaehler.summe.size(); ++k) {
          if (!*betrag[k]) continue;
          zaehler.summe[k] += **betrag[k];
          zaehler.hat[k] = true;
        }
        if (t.brutto) ++zaehler.mit;
      }
      datum_dazu(t.datum);
    }
  };
  // A pass over every extraction of a large stock is read in parts, each
  // range of rows on a connection and in a thread of its own, all in one
  // snapshot; otherwise, or when commits keep the connections from a common
  // snapshot, in one statement here.
  std::vector<Teil> teile;
  // Each part puts its own hits in order, in its own thread.
  const auto ordnen = [&teile, mit_quellen](std::size_t k) {
    if (mit_quellen) teile[k].geordnet = geordnet(teile[k].gelesen);
  };
  if (von == FROM_ALLE_AUSZUEGE)
    in_teilen_lesen(
        conn, spalten + von + "(" + wo + ") AND e.rowid BETWEEN ? AND ?", params,
        [&](std::size_t n) { teile.resize(n); }, [&](db::Statement& st, std::size_t k) { lesen(st, teile[k]); },
        ordnen);
  if (teile.empty()) {
    teile.resize(1);
    auto st = conn.prepare(spalten + von + wo);
    st.bind_all(params);
    lesen(st, teile[0]);
    ordnen(0);
  }
  std::map<std::string, JeWaehrung, std::less<>> je_waehrung;
  std::vector<Folge> folge;
  for (auto& teil : teile) {
    r.anzahl += teil.anzahl;
    r.ohne_betrag += teil.ohne_betrag;
    if (teil.von && (!r.von || *teil.von < *r.von)) r.von = teil.von;
    if (teil.bis && (!r.bis || *teil.bis > *r.bis)) r.bis = teil.bis;
    for (auto& [w, z] : teil.je_waehrung) {
      auto& g = je_waehrung[w];
      g.n += z.n;
      g.mit += z.mit;
      for (std::size_t k = 0; k < z.summe.size(); ++k) {
        g.summe[k] += z.summe[k];
        g.hat[k] = g.hat[k] || z.hat[k];
      }
    }
    if (folge.empty())
      folge = std::move(teil.folge);
    else
      folge.insert(folge.end(), std::make_move_iterator(teil.folge.begin()),
                   std::make_move_iterator(teil.folge.end()));
  }
  // A sum that nothing adds to stays absent, as does a currency in it.
  for (const auto& [w, z] : je_waehrung) {
    for (std::size_t k = 0; k < z.summe.size(); ++k)
      if (z.hat[k]) r.summen[SUMMEN[k]][w] += z.summe[k];
    if (z.mit > 0) r.mit_betrag[w] = z.mit;
    r.ohne_betrag += z.n - z.mit;
  }
  if (!mit_quellen) {
    // Only the shown rows need the order.
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(folge.size(), ANZEIGE));
    std::partial_sort(folge.begin(), folge.begin() + n, folge.end(), [](const Folge& x, const Folge& y) {
      if (x.datum.has_value() != y.datum.has_value()) return x.datum.has_value();
      if (x.datum && *x.datum != *y.datum) return *x.datum > *y.datum;
      return x.id > y.id;
    });
    r.ids.reserve(folge.size());
    for (const auto& f : folge) r.ids.push_back(f.id);
  } else {
    // The parts' hits, each part in order, merged: the order is total (the
    // id breaks ties), so this is the order one sort over all would give.
    std::vector<std::vector<Gelesen*>> reihen;
    reihen.reserve(teile.size());
    std::size_t zahl = 0;
    for (auto& teil : teile) {
      reihen.push_back(std::move(teil.geordnet));
      zahl += reihen.back().size();
    }
    r.quellen.reserve(zahl);
    r.werte.reserve(zahl);
    const auto nimm = [&r](Gelesen& g) {
      r.quellen.push_back(std::move(g.quelle));
      r.werte.push_back(std::move(g.wert));
    };
    if (reihen.size() == 1) {
      for (auto* g : reihen[0]) nimm(*g);
    } else {
      std::vector<std::size_t> stelle(reihen.size(), 0);
      for (std::size_t n = 0; n < zahl; ++n) {
        std::size_t beste = reihen.size();
        for (std::size_t k = 0; k < reihen.size(); ++k)
          if (stelle[k] < reihen[k].size() &&
              (beste == reihen.size() || vor(*reihen[k][stelle[k]], *reihen[beste][stelle[beste]])))
            beste = k;
        nimm(*reihen[beste][stelle[beste]++]);
      }
    }
    r.ids.reserve(r.quellen.size());
    for (const auto& q : r.quellen) r.ids.push_back(q.first);
  }
  // A text compared in the fields costs a pass over every candidate, and an
  // answer reads its hits several times (shown rows, then by intent): from
  // here on the hits are named by id. The join is one extraction per
  // document, so the ids are exactly the hits.
  // Hits on most documents are a test of each row (as the search index's
  // list of most documents), few are a list to start from.
  // An IN test and a bit test do not depend on the order of the list.
  if (wo.find(" LIKE ") != std::string::npos) {
    const bool breit = !r.ids.empty() && static_cast<std::int64_t>(r.ids.size()) * 2 >
                                             db::hoechste_dokument_id(conn);
    wo = breit ? std::string(BREITE_VORAUSWAHL) : "d.id IN (SELECT value FROM json_each(?))";
    params = {Wert(id_liste(r.ids))};
  }
  r.wo = wo;
  r.params = params;
  // Matched line items of a row: the phrases, the stems and the category's features.
  std::vector<std::string> muster;
  for (const auto& ph : a.phrasen) muster.push_back("%" + ph + "%");
  for (const auto& w : woerter) muster.push_back("%" + stamm(w) + "%");
  if (a.kategorie)
    if (const auto* k = kategorie(*a.kategorie))
      for (auto m : k->merkmale) muster.push_back("%" + std::string(m) + "%");
  std::string pos = "''";
  std::vector<Wert> alle;
  if (!muster.empty()) {
    std::string oder;
    for (const auto& m : muster) {
      oder += (oder.empty() ? "" : " OR ") + std::string("li.description LIKE ?");
      alle.emplace_back(m);
    }
    pos = "COALESCE((SELECT group_concat(li.description, '; ') FROM line_items li WHERE li.extraction_id = e.id AND (" +
          oder + ")), '')";
  }
  r.positionen = pos;
  r.positionen_params = alle;
  // The shown rows are the first hits in the hit order the pass gave.
  r.rows = erste_zeilen(conn, std::string(FELDER) + ", " + pos + " AS positionen", alle, wo, params, ordnung(), ANZEIGE,
                        &r.ids);
  // The hits beyond the processed ones are those of the other states, few
  // in a stock: found through the status index, instead of a second walk
  // over every hit. The status is never empty and the schema allows no other.
  r.weitere = conn.scalar(std::string("SELECT COUNT(*)") + FROM +
                              "d.id IN (SELECT id FROM documents WHERE deleted_at IS NULL AND status IN ('PENDING', "
                              "'NEEDS_REVIEW', 'FAILED')) AND " + alle_wo,
                          alle_params)
                  .as_int();
  return r;
}

std::optional<db::Zeile> erster_treffer(db::Connection& conn, const Ergebnis& e) {
  if (e.wo.empty()) return std::nullopt;
  // With every hit's date read by the pass, in the hit order (newest first,
  // the id breaking ties, undated last), the earliest is the last dated hit,
  // or the last of all when none has a date: no further walk over the hits.
  std::vector<std::int64_t> erster;
  if (!e.werte.empty() && e.werte.size() == e.ids.size()) {
    std::size_t k = e.ids.size() - 1;
    for (std::size_t j = e.ids.size(); j-- > 0;)
      if (e.werte[j].datum) {
        k = j;
        break;
      }
    erster.push_back(e.ids[k]);
  }
  auto rows = erste_zeilen(conn, std::string(FELDER) + ", " + (e.positionen.empty() ? "''" : e.positionen) +
                                    " AS positionen",
                           e.positionen_params, e.wo, e.params,
                           " ORDER BY e.document_date IS NULL, e.document_date ASC, d.id ASC", 1,
                           erster.empty() ? nullptr : &erster);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

bool kommt_vor(db::Connection& conn, const std::string& wort) {
  const auto st = stamm(wort);
  std::vector<Wert> p;
  // The index names the few documents worth comparing (none for a word the
  // stock lacks) instead of comparing every document; a LIKE wildcard in the
  // word compares everything.
  std::string vorauswahl;
  if (st.find_first_of("%_") == std::string::npos) vorauswahl = index_vorauswahl(conn, {st}, p);
  // A word on most documents stands on one of the first rows read: the
  // list would only cost its building.
  if (vorauswahl == BREITE_VORAUSWAHL) {
    vorauswahl.clear();
    p.clear();
  }
  const auto s = fuenf_orte(p, "%" + st + "%");
  return !conn
              .scalar("SELECT 1 FROM dok_aktiv d LEFT JOIN extractions e ON e.document_id = d.id WHERE " +
                          (vorauswahl.empty() ? "" : vorauswahl + " AND ") + s + " LIMIT 1",
                      p)
              .is_null();
}

Ergebnis ergebnis(db::Connection& conn, Anfrage& a, bool mit_quellen) {
  auto erst = lauf(conn, a, a.woerter, mit_quellen);
  if (erst.anzahl > 0 || a.woerter.empty()) return erst;
  const auto geteilt = suche::aufgeteilt(a.woerter);
  if (geteilt != a.woerter) {
    auto r = lauf(conn, a, geteilt, mit_quellen);
    if (r.anzahl > 0) return r;
  }
  std::vector<std::string> da, weg;
  for (const auto& w : a.woerter) (kommt_vor(conn, w) ? da : weg).push_back(w);
  if (da != a.woerter && (!da.empty() || a.partei || a.kategorie)) {
    auto r = lauf(conn, a, da, mit_quellen);
    if (r.anzahl > 0) {
      a.nicht_beruecksichtigt = weg;
      return r;
    }
  }
  return erst;
}

// ---- wording ----

std::string geld(const Summen& s) {
  if (s.empty()) return i18n::gettext("ohne Betrag");
  std::vector<std::pair<std::string, std::int64_t>> v(s.begin(), s.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::string out;
  for (const auto& [w, c] : v) out += (out.empty() ? "" : " + ") + betragstext::fmt_cents(c, w);
  return out;
}

std::string partei_name(const Anfrage& a) {
  if (a.partei_namen.size() == 1) return a.partei_namen[0];
  return a.partei.value_or("");
}

std::string gegenstand_text(const Anfrage& a) {
  std::vector<std::string> t;
  for (const auto& p : a.phrasen) t.push_back("„" + p + "“");
  for (const auto& w : a.woerter) t.push_back(w);
  if (a.partei) t.push_back(partei_name(a));
  if (a.kategorie) t.push_back(kategorie_anzeige(*a.kategorie));
  if (t.empty() && a.person_name) t.push_back(*a.person_name);
  std::string out;
  for (const auto& x : t) out += (out.empty() ? "" : ", ") + x;
  return out;
}

std::string gesucht(const Anfrage& a) {
  auto g = gegenstand_text(a);
  if (!g.empty()) return g;
  if (a.typen_name) return i18n::gettext(*a.typen_name);
  if (a.richtung == "einnahmen") return i18n::gettext("Einnahmen");
  if (a.richtung == "ausgaben") return i18n::gettext("Ausgaben");
  return i18n::gettext("alle Belege");
}

std::string zu_thema(const Anfrage& a) {
  if (!gegenstand_text(a).empty() || a.typen_name || a.richtung) return gesucht(a);
  return i18n::gettext("allen Belegen");
}

std::string belege(std::int64_t n) {
  return i18n::formatieren(i18n::ngettext("%(n)s Beleg", "%(n)s Belege", n), Json{{"n", n}});
}
std::string in_belegen(std::int64_t n) {
  return i18n::formatieren(i18n::ngettext("in %(n)s Beleg", "in %(n)s Belegen", n), Json{{"n", n}});
}
std::string aus_belegen(std::int64_t n) {
  return i18n::formatieren(i18n::ngettext("aus %(n)s Beleg", "aus %(n)s Belegen", n), Json{{"n", n}});
}

std::string belege_zu(const Anfrage& a, std::int64_t n) {
  if (!gegenstand_text(a).empty())
    return i18n::formatieren(i18n::gettext("%(belege)s zu %(gesucht)s"), Json{{"belege", belege(n)}, {"gesucht", gesucht(a)}});
  if (a.typen_name || a.richtung)
    return i18n::formatieren(i18n::gettext("%(belege)s (%(thema)s)"), Json{{"belege", belege(n)}, {"thema", gesucht(a)}});
  return i18n::formatieren(i18n::gettext("%(belege)s insgesamt"), Json{{"belege", belege(n)}});
}

std::string datum_oder(const Wert& iso) {
  const auto t = iso.as_text();
  if (auto d = models::parse_iso_date(t)) return datumstext::punktdatum(*d);
  return i18n::gettext("ohne Datum");
}

std::string zeit_text(const Anfrage& a) { return a.zeitraum ? " (" + a.zeitraum->name + ")" : ""; }

std::string weitere_text(std::int64_t n) {
  return i18n::formatieren(i18n::gettext("… und %(n)s weitere."), Json{{"n", n}});
}

std::string verweis(const db::Zeile& r) { return r["file_name"].as_text() + " (#" + r["id"].as_text() + ")"; }

std::string partei_von(std::string_view typ, const std::string& lief, const std::string& kunde) {
  if (typ == "OUTGOING_INVOICE") return !kunde.empty() ? kunde : !lief.empty() ? lief : i18n::gettext("unbekannt");
  return !lief.empty() ? lief : !kunde.empty() ? kunde : i18n::gettext("unbekannt");
}

std::string partei_von(const db::Zeile& r) {
  return partei_von(r["document_type"].as_text(), r["supplier"].as_text(), r["customer"].as_text());
}

std::string offen_text(const db::Zeile& r) {
  const auto typ = r["document_type"].as_text();
  if ((typ != "INCOMING_INVOICE" && typ != "OUTGOING_INVOICE") || !r["payment_date"].as_text().empty()) return "";
  const auto faellig = r["payment_due_date"].as_text();
  if (auto d = models::parse_iso_date(faellig))
    return i18n::formatieren(i18n::gettext("offen, fällig %(datum)s"), Json{{"datum", datumstext::punktdatum(*d)}});
  return i18n::gettext("offen");
}

namespace {
std::string betrag_von(const db::Zeile& r) {
  if (r["gross_amount_cents"].is_null()) return "";
  const auto w = r["currency"].as_text();
  return betragstext::fmt_cents(r["gross_amount_cents"].as_int(), w.empty() ? "EUR" : w);
}
std::string position_von(const db::Zeile& r) {
  const auto pos = r.has("positionen") ? r["positionen"].as_text() : "";
  if (!pos.empty()) return i18n::formatieren(i18n::gettext("Position: %(text)s"), Json{{"text", pos}});
  return util::truncate_cp(r["description"].as_text(), 80);
}
}  // namespace

std::string zeile(const db::Zeile& r) {
  std::vector<std::string> t{datum_oder(r["document_date"]), partei_von(r)};
  if (auto b = betrag_von(r); !b.empty()) t.push_back(b);
  if (auto p = position_von(r); !p.empty()) t.push_back(p);
  if (auto o = offen_text(r); !o.empty()) t.push_back(o);
  t.push_back(verweis(r));
  std::string out;
  for (const auto& x : t) out += (out.empty() ? "" : " · ") + x;
  return out;
}

std::string tabelle(const std::vector<std::string>& kopf, const std::vector<std::vector<std::string>>& zeilen) {
  auto zelle = [](std::string s) {
    for (auto& c : s) {
      if (c == '|') c = '/';
      if (c == '\n' || c == '\r') c = ' ';
    }
    return util::strip(s);
  };
  auto linie = [&](const std::vector<std::string>& z) {
    std::string s = "| ";
    for (std::size_t i = 0; i < z.size(); ++i) s += (i ? " | " : "") + zelle(z[i]);
    return s + " |";
  };
  std::string out = linie(kopf) + "\n|";
  for (std::size_t i = 0; i < kopf.size(); ++i) out += "---|";
  for (const auto& z : zeilen) out += "\n" + linie(z);
  return out;
}

std::string belegtabelle(const std::vector<db::Zeile>& rows, bool mit_position) {
  std::vector<std::string> kopf{i18n::gettext("Datum"), i18n::gettext("Lieferant oder Kunde"), i18n::gettext("Betrag")};
  if (mit_position) kopf.push_back(i18n::gettext("Position"));
  kopf.push_back(i18n::gettext("Beleg"));
  std::vector<std::vector<std::string>> z;
  for (const auto& r : rows) {
    auto betrag = betrag_von(r);
    const auto offen = offen_text(r);
    if (!offen.empty()) betrag = betrag.empty() ? offen : betrag + " (" + offen + ")";
    std::vector<std::string> zeile{datum_oder(r["document_date"]), partei_von(r), betrag};
    if (mit_position) {
      const auto pos = r.has("positionen") ? r["positionen"].as_text() : "";
      zeile.push_back(util::truncate_cp(pos.empty() ? r["description"].as_text() : pos, 80));
    }
    zeile.push_back(verweis(r));
    z.push_back(std::move(zeile));
  }
  return tabelle(kopf, z);
}

}  // namespace fendrel::fragen
