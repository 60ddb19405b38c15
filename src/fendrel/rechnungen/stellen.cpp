/*
 * Issues drafts and derives cancellations, corrections, reminders and invoice drafts from
 * documents already issued. A row goes from entwurf to wird_gestellt, when its state is frozen,
 * and then to gestellt, once its files and, for invoices and cancellations, its document entry
 * exist. stellen, stornieren and korrigieren freeze in the step that takes the number, while
 * mahnen freezes without a number of its own. All four hand over to abschliessen, which rebuilds
 * the document from the frozen state, so wiederanlauf can repeat it after an interruption.
 * Internal signals such as Unlesbar are turned into Abgewiesen with a sentence for the user.
 */
#include "fendrel/rechnungen/stellen.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_chunks.hpp"
#include "fendrel/ocr/erechnung.hpp"
#include "fendrel/rechnungen/abbildung.hpp"
#include "fendrel/rechnungen/absender.hpp"
#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/laender.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/rechnungen/texte.hpp"
#include "fendrel/rechnungen/verbund.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::rechnungen::ausstellen {

namespace fs = std::filesystem;

// Thrown by abschliessen for a row still in entwurf: completion reads the frozen state, which is
// written only when the row leaves that status.
NochEntwurf::NochEntwurf() : Fehler(i18n::gettext("Ein Entwurf lässt sich nicht abschließen.")) {}
using util::Json;

namespace {

// A value of the draft that cannot be read; becomes the incomplete sentence.
struct Unlesbar {};

// A parallel call froze the row first (inside the number transaction).
struct SchonEingefroren {};

// Covers unreadable draft values that have no more exact sentence; stornieren, korrigieren and
// mahnen also use it for a blank kennung.
std::string unvollstaendig() { return i18n::gettext("Die Rechnung ist unvollständig."); }
std::string profil_fehlt() { return i18n::gettext("Dieses Absenderprofil gibt es nicht mehr."); }

// A day passed by the caller wins over the current one. The dereference relies on util::heute_iso
// giving a date that Datum::parse accepts.
Datum heute_oder(const std::optional<Datum>& heute) {
  if (heute) return *heute;
  return *Datum::parse(util::heute_iso());
}

// Null gives an empty string and a number gives its JSON text, so a postal code sent as 12345
// reads the same as "12345". Booleans, arrays and objects throw Unlesbar.
std::string text_aus(const Json& j) {
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number()) return j.dump();
  throw Unlesbar{};
}

// Absent, null and whitespace-only text count as empty; the number 0 does not, so an entered zero
// is kept. Callers test this before they use j[key], because the objects are const and the key
// must exist for that access.
bool leer(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() || (it->is_string() && util::strip(it->get<std::string>()).empty());
}

// Numbers may be typed in German or plain notation; a JSON number is plain.
Decimal zahl(const Json& j) {
  // The number is converted through its printed text, so 0.1 arrives as the decimal 0.1 and not as
  // the binary fraction closest to it.
  if (j.is_number()) {
    auto d = Decimal::parse(j.dump());
    if (!d) throw Unlesbar{};
    return *d;
  }
  auto d = eingabe_zahl(text_aus(j));
  if (!d) throw Unlesbar{};
  return *d;
}

// A number of one line of the form (a position or an allowance or charge,
// counted from 1); an unreadable or missing one is refused with a sentence
// naming the field and the line.
enum class Zeilenart { position, nachlass };

// The field name arrives untranslated, marked by i18n::vormerken, and is translated here. A blank
// menge in the second line gives the "fehlt" sentence with number 2, and "abc" in the same place
// gives "ist keine Zahl".
Decimal zahl_im_feld(const Json& o, const char* key, std::string_view feldname, Zeilenart art, std::size_t nr) {
  const Json werte{{"feld", i18n::gettext(feldname)}, {"nr", std::to_string(nr)}};
  const bool position = art == Zeilenart::position;
  if (leer(o, key))
    throw Abgewiesen(i18n::formatieren(
        position ? i18n::gettext("Position %(nr)s: %(feld)s fehlt.")
                 : i18n::gettext("Rabatt oder Zuschlag %(nr)s: %(feld)s fehlt."),
        werte));
  // The signal is caught here because only this place knows field and line; further out it would
  // become the general sentence about an incomplete invoice.
  try {
    return zahl(o.at(key));
  } catch (const Unlesbar&) {
    throw Abgewiesen(i18n::formatieren(
        position ? i18n::gettext("Position %(nr)s: %(feld)s ist keine Zahl.")
                 : i18n::gettext("Rabatt oder Zuschlag %(nr)s: %(feld)s ist keine Zahl."),
        werte));
  }
}

// Accepts values without a fractional part however they are written: 14 and 14.0 both give 14,
// while 14.5 rounds down to 14, differs from its original and throws Unlesbar.
std::int64_t ganz(const Json& j) {
  const Decimal d = zahl(j);
  if (!(d == d.quantize(0, util::Rounding::down))) throw Unlesbar{};
  return d.to_int();
}

// Surrounding whitespace is dropped before parsing. An empty text is no date either, so optional
// dates must be tested with leer first.
Datum datum_aus(const Json& j) {
  auto d = Datum::parse(util::strip(text_aus(j)));
  if (!d) throw Unlesbar{};
  return *d;
}

// Refuses a missing or null key. An empty string passes and is judged by the reader that receives
// it, for example datum_aus.
const Json& pflicht(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) throw Unlesbar{};
  return *it;
}

// The lenient counterpart of pflicht: a missing key gives an empty string, but a value of the
// wrong type still throws through text_aus.
std::string feld(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : text_aus(*it);
}

// Brings codes to one spelling, so "de 123 456 789" becomes "DE123456789". Only ASCII letters are
// raised; bytes of multi-byte characters stay as they are.
std::string ohne_leerzeichen_gross(std::string t) {
  std::string out;
  for (char c : t)
    if (c != ' ' && c != '\t') out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

// Reads the recipient with absent fields left empty; whether a name is required is decided later
// in entwurf_lesen, because small-amount invoices may go without one. The VAT ID is normalised
// before it is checked, so the checked spelling is also the one that gets frozen.
Partei empfaenger_aus(const Json& j) {
  if (!j.is_object()) throw Unlesbar{};
  Partei p;
  p.name = feld(j, "name");
  p.strasse = feld(j, "strasse");
  p.plz = feld(j, "plz");
  p.ort = feld(j, "ort");
  p.email = feld(j, "email");
  p.ansprechpartner = feld(j, "ansprechpartner");
  p.ust_id = ohne_leerzeichen_gross(feld(j, "ust_id"));
  if (auto fehler = laender::ust_id_fehler(p.ust_id); !fehler.empty()) throw Abgewiesen(fehler);
  p.leitweg_id = util::strip(feld(j, "leitweg_id"));
  // A missing or null land goes to normalisieren as nullopt and an entered one as text, so that
  // function can tell the two cases apart.
  try {
    auto it = j.find("land");
    std::optional<std::string> land;
    if (it != j.end() && !it->is_null()) land = text_aus(*it);
    p.land = laender::normalisieren(land ? std::optional<std::string_view>(*land) : std::nullopt);
  } catch (const laender::LandUnbekannt&) {
    throw Abgewiesen(i18n::gettext("Das Land muss ein zweistelliger Ländercode sein, etwa DE, AT oder CY."));
  }
  return p;
}

// Reads the lines of a draft and also the free lines of a "gutschrift" correction. Lines count
// from 1 for the messages. An entry that is no object makes the whole list unreadable, whereas a
// bad number names its line.
std::vector<Position> positionen_aus(const Json& j) {
  if (!j.is_array()) throw Unlesbar{};
  std::vector<Position> out;
  std::size_t nr = 0;
  for (const Json& e : j) {
    ++nr;
    if (!e.is_object()) throw Unlesbar{};
    Position p;
    p.bezeichnung = feld(e, "bezeichnung");
    p.menge = zahl_im_feld(e, "menge", i18n::vormerken("Die Menge"), Zeilenart::position, nr);
    p.einzelpreis = zahl_im_feld(e, "einzelpreis", i18n::vormerken("Der Einzelpreis"), Zeilenart::position, nr);
    const std::string einheit = util::strip(feld(e, "einheit"));
    p.einheit = einheit.empty() ? "C62" : einheit;
    // Tested with contains instead of leer: an absent satz keeps the default of Position, but a
    // key that is present and blank is refused as missing. A blank rabatt, by contrast, simply
    // means 0.
    if (e.contains("satz")) p.satz = zahl_im_feld(e, "satz", i18n::vormerken("Der Steuersatz"), Zeilenart::position, nr);
    p.rabatt = leer(e, "rabatt") ? Decimal(0)
                                 : zahl_im_feld(e, "rabatt", i18n::vormerken("Der Rabatt"), Zeilenart::position, nr);
    out.push_back(std::move(p));
  }
  return out;
}

// A missing or null list means no allowances or charges; a value of another type is unreadable.
std::vector<Nachlass> nachlaesse_aus(const Json& o) {
  std::vector<Nachlass> out;
  auto it = o.find("nachlaesse");
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) throw Unlesbar{};
  std::size_t nr = 0;
  for (const Json& e : *it) {
    ++nr;
    if (!e.is_object()) throw Unlesbar{};
    Nachlass n;
    auto z = e.find("zuschlag");
    // Only a JSON true makes the entry a charge. A missing key, a number or the string "true"
    // leaves it an allowance.
    n.zuschlag = z != e.end() && z->is_boolean() && z->get<bool>();
    n.grund = feld(e, "grund");
    n.satz = leer(e, "satz") ? Decimal(19)
                             : zahl_im_feld(e, "satz", i18n::vormerken("Der Steuersatz"), Zeilenart::nachlass, nr);
    // Blank fields stay unset instead of becoming 0, because later code such as
    // korrektur_entwerfen tells percentage entries from fixed amounts by which of the two is set.
    if (!leer(e, "prozent"))
      n.prozent = zahl_im_feld(e, "prozent", i18n::vormerken("Der Prozentsatz"), Zeilenart::nachlass, nr);
    if (!leer(e, "betrag"))
      n.betrag = zahl_im_feld(e, "betrag", i18n::vormerken("Der Betrag"), Zeilenart::nachlass, nr);
    out.push_back(std::move(n));
  }
  return out;
}

// Blank data counts as an empty object, so a fresh draft fails at its first mandatory field like a
// half-filled one. A valid JSON text whose top level is an array or a plain value is unreadable.
Json json_aus(std::string_view daten) {
  if (util::strip(std::string(daten)).empty()) return Json::object();
  try {
    Json j = Json::parse(daten);
    if (!j.is_object()) throw Unlesbar{};
    return j;
  } catch (const Json::exception&) {
    throw Unlesbar{};
  }
}

// Replaces the internal signal for an unknown profile with the sentence for the user, since a
// draft can name a profile that has been removed since.
config::AbsenderProfil profil(const config::Settings& s, std::string_view kennung) {
  try {
    return absender::holen(s, kennung);
  } catch (const absender::Unbekannt&) {
    throw Abgewiesen(profil_fehlt());
  }
}

// The file name of a stored path ("/" separated).
std::string letzter_teil(const std::string& pfad) {
  // A path without a slash is returned whole; without the npos test the addition would wrap around
  // and say the same thing less clearly.
  const auto p = pfad.find_last_of('/');
  return p == std::string::npos ? pfad : pfad.substr(p + 1);
}

// Pads to two digits so that month folders sort by name in calendar order: 3 gives "03", 12 stays
// "12".
std::string zwei(int n) {
  std::string t = std::to_string(n);
  return t.size() < 2 ? "0" + t : t;
}

// The relative path of a frozen document: it depends only on number, kind
// and dunning level, so an issued document is always called the same.
std::string dateiname(db::Connection& conn, const ablage::Zeile& z, const Rechnung& r, const Dienste& dienste) {
  // A reminder has no number of its own, so its name joins invoice number, level and row id: level
  // 1 for RE-7 in row 42 gives RE-7_mahnung-1_42. The row id keeps names of separate reminder rows
  // apart.
  const auto& f = r.felder();
  std::string name;
  if (f.art == Art::mahnung)
    name = sicherer_name(f.bezug_nummer) + "_mahnung-" + std::to_string(f.mahnstufe) + "_" + std::to_string(z.id);
  else
    name = sicherer_name(f.nummer);
  const std::string jahr = std::to_string(f.datum.jahr);
  // Year and month come from the document's date, not from the day of completion. With this option
  // on, a document of March 2025 goes to the folder 2025/03_ followed by the month's name.
  if (dienste.unterlagen && dienste.unterlagen(conn))
    return "dokumente/Finanzen/Ausgangsrechnungen/" + jahr + "/" + zwei(f.datum.monat) + "_" +
           std::string(datumstext::monatsname(f.datum.monat)) + "/" + name + ".pdf";
  return "dokumente/" + std::string(ordner_je_art(text_von(f.art))) + "/" + jahr + "/" + name + ".pdf";
}

// Reminder rows hold NULL as number, so the number comes from the frozen state, where a reminder
// still carries the number of the invoice it refers to. Whether there is XML follows from the
// stored hash, without opening a file.
Ergebnis ergebnis_aus(const ablage::Zeile& z) {
  Ergebnis e;
  e.rechnung_id = z.id;
  if (z.nummer && !z.nummer->empty())
    e.nummer = *z.nummer;
  else if (z.stand && !z.stand->empty())
    e.nummer = stand::auftauen(*z.stand).felder().nummer;
  e.document_id = z.document_id;
  e.mit_xml = z.xml_sha256 && !z.xml_sha256->empty();
  return e;
}

// Reports a stage of issuing to an optional hook. An exception from the hook passes through to the
// caller, while transactions committed before it stay in force.
void schritt(const Dienste& d, std::string_view name) {
  if (d.schritt) d.schritt(name);
}

// The files of the frozen row: an existing file counts as it is.
struct Dateien {
  // pfad is relative to data_dir. pdf_sha is the key under which beleg finds or registers the
  // document; xml_sha is empty when there is no XML.
  std::string pfad, pdf_sha, xml_sha;
  bool mit_xml = false;
};

// Makes sure the files exist, then stores their hashes and path in the row. It can run again after
// an interruption at any step: what is already on disk is kept and only missing parts are
// produced.
Dateien dateien(db::Connection& conn, const config::Settings& s, const ablage::Zeile& z, const Rechnung& r,
                const Dienste& dienste) {
  Dateien d;
  // A path already stored in the row wins, so a repeated run looks in the same place even if the
  // folder option has changed in between.
  d.pfad = !z.datei.empty() ? z.datei : dateiname(conn, z, r, dienste);
  const fs::path ziel = s.data_dir / fs::u8path(d.pfad);
  fs::path xml_ziel = ziel;
  xml_ziel.replace_extension(".xml");
  std::string pdf;
  std::optional<std::string> xml;
  // Rendering is requested only when a file is missing, so a row whose files are complete can be
  // finished without dienste.erzeuge.
  auto erzeugen = [&] {
    if (!dienste.erzeuge) throw Fehler("Zum Stellen fehlt die Ausgabe der Dokumente");
    return dienste.erzeuge(r, std::optional<fs::path>(s.data_dir));
  };
  std::error_code ec;
  // The hash is taken from the bytes on disk. Rendering the PDF anew could give other bytes and
  // thus another hash, and beleg would then not recognise a document it had already registered.
  if (fs::exists(ziel, ec)) {
    pdf = util::read_file(ziel);
    if (r.ist_xrechnung()) {
      // For an XRechnung the XML is a file of its own next to the PDF. If only that file is
      // missing, it is produced again and the existing PDF stays untouched.
      if (!fs::exists(xml_ziel, ec)) {
        auto neu = erzeugen();
        if (neu.xml) util::write_atomic(xml_ziel, *neu.xml);
      }
      xml = util::try_read_file(xml_ziel);
    } else {
      try {
        xml = ocr::pdf_anhang_xml(ziel);
      } catch (const std::exception&) {
        xml.reset();  // a PDF that is not readable as an e-invoice has no XML
      }
    }
  } else {
    fs::create_directories(ziel.parent_path());
    Ausgabe a = erzeugen();
    // The XML is written before the PDF because the presence of the PDF decides which branch a
    // repeated run takes. After a stop between the two writes the PDF is missing, so both are
    // produced again.
    if (r.ist_xrechnung() && a.xml) util::write_atomic(xml_ziel, *a.xml);
    schritt(dienste, "xml");
    util::write_atomic(ziel, a.pdf);
    pdf = std::move(a.pdf);
    xml = std::move(a.xml);
  }
  d.mit_xml = xml.has_value();
  d.pdf_sha = util::sha256_hex(pdf);
  d.xml_sha = xml ? util::sha256_hex(*xml) : "";
  // The condition on the status keeps a slow parallel run from changing path and hashes of a row
  // that has been completed meanwhile.
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE rechnungen SET pdf_sha256 = ?, xml_sha256 = ?, datei = ? WHERE id = ? AND status = ?",
                 {d.pdf_sha, d.xml_sha, d.pfad, z.id, std::string(ablage::WIRD_GESTELLT)});
  });
  return d;
}

models::Date als_tag(const Datum& d) {
  return std::chrono::year{d.jahr} / std::chrono::month{static_cast<unsigned>(d.monat)} /
         std::chrono::day{static_cast<unsigned>(d.tag)};
}

// Drops trailing zeros only behind a decimal point: "19.00" becomes "19" and "7.50" becomes "7.5".
// Without the test for the point, "100" would shrink to "1".
std::string satz_text(const Decimal& satz) {
  std::string t = satz.to_string();
  if (t.find('.') != std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
  }
  return t;
}

// The outgoing document of an issued invoice or cancellation; an existing
// document with the same hash is the one.
std::int64_t beleg(db::Connection& conn, const config::Settings& s, const Dateien& d, const Rechnung& r,
                   const Dienste& dienste) {
  // A first look without the write lock, which settles a repeated run cheaply. It has to be
  // repeated inside the transaction, where no parallel run can register the same hash in between.
  if (auto z = db::get_by_hash(conn, d.pdf_sha)) return (*z)[0].as_int();
  return db::in_transaktion(conn, [&]() -> std::int64_t {
    // Under the write lock: a parallel completion may have registered it.
    if (auto z = db::get_by_hash(conn, d.pdf_sha)) return (*z)[0].as_int();
    const fs::path pfad = s.data_dir / fs::u8path(d.pfad);
    struct stat st {};
    // Size and modification time are taken from the file itself, so it must exist by now. The
    // exception leaves the transaction before anything is registered.
    if (::stat(pfad.c_str(), &st) != 0) throw Fehler("Gestelltes Dokument fehlt: " + d.pfad);
    const auto& f = r.felder();
    const std::int64_t id =
        db::register_document(conn, d.pdf_sha, letzter_teil(d.pfad), d.pfad,
                              "fendrel:rechnung:" + f.nummer, static_cast<std::int64_t>(st.st_size),
                              util::lokale_zeit_iso(st.st_mtime), "rechnung");
    models::ValidationReport ok;
    ok.status = "OK";
    // The extracted values come straight from the frozen document and not from reading the PDF,
    // which is why the report is set to OK here without a validation run.
    db::save_extraction(conn, id, extraktion(r), ok,
                        f.steuerfall == Steuerfall::reverse_charge ? std::optional<std::string>("REVERSE_CHARGE")
                                                                   : std::nullopt);
    // Discount terms are passed on only for invoices; a cancellation goes without them even if its
    // fields should hold a discount.
    if (f.skonto_prozent && f.art == Art::rechnung && dienste.skonto) dienste.skonto(conn, id, r);
    // The searchable text is one chunk made of the number, the recipient and the line
    // descriptions.
    std::string chunk = "Rechnung " + f.nummer + "\n" + f.empfaenger.name;
    for (const auto& p : f.positionen) chunk += "\n" + p.bezeichnung;
    db::replace_chunks(conn, id, {{0, chunk, std::nullopt}});
    db::set_status(conn, id, models::DocumentStatus::PROCESSED);
    return id;
  });
}

// Freezes the draft: one update, only while the row is a draft.
void einfrieren(db::Connection& conn, std::int64_t id, const Rechnung& r) {
  const auto& f = r.felder();
  // Status, number, date and state change in a single statement, so no row has a number without
  // its state. Reminders store NULL, as their number field holds that of the invoice. Callers run
  // this in a transaction; a row that has left entwurf stays untouched and no error is raised.
  conn.execute(
      "UPDATE rechnungen SET status = 'wird_gestellt', nummer = ?, datum = ?, stand = ?, gueltig_bis = ?, "
      "mahnstufe = ? WHERE id = ? AND status = 'entwurf'",
      {f.art == Art::mahnung ? db::Wert() : db::Wert(f.nummer), f.datum.iso(), stand::einfrieren(r),
       f.art == Art::angebot && f.gueltig_bis ? db::Wert(f.gueltig_bis->iso()) : db::Wert(), f.mahnstufe, id});
}

}  // namespace

// Invoices and cancellations share ORDNER, and so does any kind not named here.
std::string_view ordner_je_art(std::string_view art) {
  if (art == "angebot") return "Angebote";
  if (art == "mahnung") return "Mahnungen";
  return ORDNER;
}

std::string_view entwurf_art(std::string_view art) {
  if (art == "rechnung") return "Rechnung";
  if (art == "storno") return "Korrektur";
  if (art == "angebot") return "Angebot";
  if (art == "mahnung") return "Mahnung";
  return "Dokument";
}

// Keeps ASCII letters, digits, dot, underscore and hyphen, and turns each run of other bytes into
// one underscore: "RE 2025/07" gives "RE_2025_07". An umlaut takes two bytes in UTF-8 but still
// gives a single underscore. The limit of 180 leaves room for the suffixes and extension added
// later; cutting cannot split a character, as the result is plain ASCII.
std::string sicherer_name(std::string_view name) {
  std::string out;
  bool lauf = false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) {
      out += c;
      lauf = false;
    } else if (!lauf) {
      out += '_';
      lauf = true;
    }
  }
  if (out.size() > 180) out.resize(180);
  return out;
}

// If the tax history leaves the treatment open, the sentence of stand::Gesperrt is handed to the
// user unchanged and nothing is issued.
Steuerstatus steuerstatus_fuer(const config::Settings& s, std::string_view absender_id, const Datum& datum,
                               const Datum& leistungsdatum, const Datum& heute) {
  const auto p = profil(s, absender_id);
  try {
    return absender::status_fuer(p, s, datum, leistungsdatum, heute);
  } catch (const stand::Gesperrt& e) {
    throw Abgewiesen(e.what());
  }
}

// Builds a checked document from the draft's JSON. Number and tax status come from outside, so
// stellen can read the same data first with a provisional number and later with the real one. conn
// is needed only for a final invoice, whose deductions are looked up in the database.
Rechnung entwurf_lesen(std::string_view daten, const config::Settings& s, const std::string& nummer,
                       Steuerstatus status, std::string_view art_text, std::string_view absender_id,
                       db::Connection* conn) {
  try {
    const Json j = json_aus(daten);
    std::string kennung(absender_id);
    // The sender given by the caller takes precedence; the one in the draft data is only the
    // fallback.
    if (kennung.empty()) kennung = feld(j, "absender");
    const auto p = profil(s, kennung);
    const Art art = art_aus(art_text).value_or(Art::rechnung);
    Felder f;
    f.nummer = nummer;
    f.status = status;
    f.art = art;
    f.aussteller = absender::partei(p);
    f.datum = datum_aus(pflicht(j, "datum"));
    // Without a service date the invoice date serves as one, and steuerstatus_fuer later uses it
    // as well.
    f.leistungsdatum = leer(j, "leistungsdatum") ? f.datum : datum_aus(j["leistungsdatum"]);
    // A period that starts and ends on the same day is a single service date, so leistung_von
    // stays unset in that case.
    if (art == Art::rechnung && !leer(j, "leistung_von")) {
      Datum von = datum_aus(j["leistung_von"]);
      if (!(von == f.leistungsdatum)) f.leistung_von = von;
    }
    f.empfaenger = empfaenger_aus(pflicht(j, "empfaenger"));
    f.positionen = positionen_aus(pflicht(j, "positionen"));
    f.nachlaesse = nachlaesse_aus(j);
    f.waehrung = leer(j, "waehrung") ? "EUR" : ohne_leerzeichen_gross(util::strip(feld(j, "waehrung")));
    // Exchange rate and its date are read only for foreign currencies; values left over in a EUR
    // draft are ignored, even unreadable ones.
    if (f.waehrung != "EUR") {
      if (!leer(j, "kurs")) f.kurs = zahl(j["kurs"]);
      if (!leer(j, "kurs_datum")) f.kurs_datum = datum_aus(j["kurs_datum"]);
    }
    // Discount days are looked at only together with a percentage, so days alone have no effect.
    if (art == Art::rechnung && !leer(j, "skonto_prozent")) {
      f.skonto_prozent = zahl(j["skonto_prozent"]);
      if (!leer(j, "skonto_tage")) f.skonto_tage = ganz(j["skonto_tage"]);
    }
    if (util::strip(f.aussteller.name).empty())
      throw Abgewiesen(i18n::gettext("Name oder Firma des Absenders fehlt."));
    auto kb = j.find("kleinbetrag");
    // Only a JSON true on an invoice counts. The flag is set before the next check because it
    // lifts the demand for a recipient's name.
    f.kleinbetrag = art == Art::rechnung && kb != j.end() && kb->is_boolean() && kb->get<bool>();
    if (!f.kleinbetrag && util::strip(f.empfaenger.name).empty())
      throw Abgewiesen(i18n::gettext("Der Empfänger braucht einen Namen."));
    const auto& w = WAEHRUNGEN();
    if (std::find(w.begin(), w.end(), f.waehrung) == w.end())
      throw Abgewiesen(i18n::gettext("Diese Währung bietet fendrel nicht an."));
    f.rechnungsart = art == Art::rechnung && !leer(j, "rechnungsart") ? rechnungsart_aus(feld(j, "rechnungsart"))
                                                                        : Rechnungsart::normal;
    // A final invoice deducts interim invoices already issued. Without a connection they cannot be
    // looked up, and the draft is refused instead of being built without its deductions.
    if (f.rechnungsart == Rechnungsart::schluss) {
      if (!conn) throw Unlesbar{};
      std::vector<std::int64_t> gewaehlt;
      if (!leer(j, "abschlaege")) {
        if (!j["abschlaege"].is_array()) throw Unlesbar{};
        for (const Json& e : j["abschlaege"]) gewaehlt.push_back(ganz(e));
      }
      // A row without a sender of its own was written for the default profile.
      const std::string standard = absender::standard(s).kennung();
      // Asked for without a sender, because the filter inside compares the stored text as it is
      // and would miss rows with an empty sender. The next step filters with such rows assigned to
      // the default profile.
      auto frei = abschlaege_frei(*conn);
      std::erase_if(frei, [&](const ablage::Zeile& z) { return (z.absender.empty() ? standard : z.absender) != p.kennung(); });
      for (std::int64_t id : gewaehlt) {
        // The chosen ids come from the draft and may be outdated. Each must still be among the
        // free interim invoices, so one that has since been cancelled or deducted elsewhere stops
        // the issuing.
        auto it = std::find_if(frei.begin(), frei.end(), [&](const ablage::Zeile& z) { return z.id == id; });
        if (it == frei.end())
          throw Abgewiesen(i18n::gettext(
              "Diese Abschlagsrechnung lässt sich nicht abziehen: Sie ist storniert, gehört zu einem anderen "
              "Absender oder steht schon in einer Schlussrechnung."));
        f.vorrechnungen.push_back(vorrechnung_aus(*it));
      }
      // Sorted by date and then by number, so the frozen text does not depend on the order in
      // which the user ticked the entries.
      std::sort(f.vorrechnungen.begin(), f.vorrechnungen.end(), [](const Vorrechnung& a, const Vorrechnung& b) {
        return a.datum != b.datum ? a.datum < b.datum : a.nummer < b.nummer;
      });
    }
    // The draft's payment term wins over the profile's. Negative terms become 0, which makes the
    // invoice due on its own date; 14 days from 1 March give 15 March.
    std::int64_t ziel = leer(j, "zahlungsziel_tage") ? p.zahlungsziel_tage() : ganz(j["zahlungsziel_tage"]);
    ziel = std::max<std::int64_t>(ziel, 0);
    f.faellig = plus_tage(f.datum, ziel);
    // An empty string is kept as a deliberate "no text"; only an absent or null key brings in the
    // profile's text. aus_angebot relies on this difference, so leer would be the wrong test here.
    if (j.contains("text") && !j["text"].is_null())
      f.text = text_aus(j["text"]);
    else
      f.text = art == Art::angebot ? p.angebotstext() : p.schlusstext();
    // An offer without an end date stays valid for the number of days set in the profile, counted
    // from the offer's date.
    if (art == Art::angebot)
      f.gueltig_bis = leer(j, "gueltig_bis") ? plus_tage(f.datum, p.angebot_gueltig_tage())
                                             : datum_aus(j["gueltig_bis"]);
    f.steuerfall = leer(j, "steuerfall") ? Steuerfall::inland : steuerfall_aus(feld(j, "steuerfall"));
    f.sprache = texte::sprache_oder_vorgabe(s.rechnungen.sprache());
    // The constructor makes the final checks on the document as a whole; what it refuses as
    // Ungueltig becomes Abgewiesen with the same sentence below.
    return Rechnung(std::move(f));
  } catch (const Unlesbar&) {
    throw Abgewiesen(unvollstaendig());
  } catch (const Ungueltig& e) {
    throw Abgewiesen(e.what());
  } catch (const Json::exception&) {
    throw Abgewiesen(unvollstaendig());
  }
}

namespace {

struct Vorlage {
  std::string vorlage, reihe;
};

// Number pattern and series both depend on the profile and the kind of document. If nummern::recht
// gives nothing, the pattern is chosen with an empty kreis.
Vorlage vorlage_fuer(db::Connection& conn, const config::Settings& s, std::string_view art,
                     std::string_view absender_id) {
  const auto p = profil(s, absender_id);
  auto r = nummern::recht(conn);
  return {absender::vorlage(p, art, s, r ? r->kreis : std::string()), absender::reihe(p, art)};
}

// Gives the row its number and runs vorbereiten with it, so that numbering and freezing belong
// together. A number already recorded for the row is used again instead of taking a second one.
std::string nummer_nehmen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id, int jahr,
                          std::string_view art, std::string_view absender_id,
                          const nummern::Vorbereitung& vorbereiten) {
  // A recorded number means an earlier attempt got this far. Taking another would leave a gap in
  // the sequence.
  auto vorhanden = conn.scalar("SELECT nummer FROM nummern WHERE rechnung_id = ?", {rechnung_id});
  if (!vorhanden.is_null()) {
    const std::string nummer = vorhanden.as_text();
    // The callback still has to run, now in a transaction of its own. If it throws, commit is not
    // reached.
    if (vorbereiten) {
      db::Transaktion tx(conn, true);
      vorbereiten(nummer);
      tx.commit();
    }
    return nummer;
  }
  const Vorlage v = vorlage_fuer(conn, s, art, absender_id);
  try {
    return nummern::vergeben(conn, v.vorlage, jahr, rechnung_id, v.reihe, vorbereiten);
  } catch (const nummern::Gesperrt& e) {
    throw Abgewiesen(e.what());
  }
}

}  // namespace

// Uses the same pattern and series as nummer_nehmen, so the suggestion matches the numbering the
// document will get.
std::string nummer_vorschlag(db::Connection& conn, const config::Settings& s, std::string_view art,
                             std::string_view absender_id, int jahr) {
  const Vorlage v = vorlage_fuer(conn, s, art, absender_id);
  return nummern::vorschlag(conn, v.vorlage, jahr, v.reihe);
}

// Takes number, date and the sums per tax rate from the frozen state, so the final invoice deducts
// exactly what was issued. A row without a state fails in auftauen, which refuses an empty text.
Vorrechnung vorrechnung_aus(const ablage::Zeile& z) {
  const Rechnung r = stand::auftauen(z.stand.value_or(""));
  Vorrechnung v{r.felder().nummer, r.felder().datum, {}};
  for (const auto& g : r.steuergruppen()) v.gruppen.push_back({g.satz, g.basis, g.steuer});
  return v;
}

// Loads the issued invoices and leaves the selection to the overload below. Rows that are
// storniert are not loaded: a cancelled interim invoice is not on offer, and a cancelled final
// invoice no longer holds on to its interim invoices.
std::vector<ablage::Zeile> abschlaege_frei(db::Connection& conn, std::string_view absender_id,
                                           std::optional<std::int64_t> ignorieren) {
  std::vector<ablage::Zeile> gestellt;
  for (const auto& z :
       conn.query("SELECT id FROM rechnungen WHERE art = 'rechnung' AND status = 'gestellt' AND stand IS NOT NULL "
                  "ORDER BY id"))
    gestellt.push_back(ablage::lies(conn, z[0].as_int()));
  std::vector<std::optional<Rechnung>> aufgetaut;
  for (const auto& z : gestellt) aufgetaut.push_back(stand::auftauen(*z.stand));
  return abschlaege_frei(gestellt, aufgetaut, absender_id, ignorieren);
}

// Works on rows and documents already loaded; both vectors must run in parallel, with aufgetaut[i]
// belonging to zeilen[i]. The whole list is read before anything is returned, because a final
// invoice usually comes after the interim invoices it deducts.
std::vector<ablage::Zeile> abschlaege_frei(const std::vector<ablage::Zeile>& zeilen,
                                           const std::vector<std::optional<Rechnung>>& aufgetaut,
                                           std::string_view absender_id, std::optional<std::int64_t> ignorieren) {
  std::vector<std::string> abgezogen;
  std::vector<std::pair<const ablage::Zeile*, const Rechnung*>> abschlaege;
  for (std::size_t i = 0; i < zeilen.size(); ++i) {
    const auto& z = zeilen[i];
    if (z.art != "rechnung" || z.status != ablage::GESTELLT || !aufgetaut[i]) continue;
    const Rechnung& r = *aufgetaut[i];
    // ignorieren names a final invoice whose own deductions do not count, so that its interim
    // invoices still appear as free.
    if (r.felder().rechnungsart == Rechnungsart::schluss && z.id != ignorieren)
      for (const auto& v : r.felder().vorrechnungen) abgezogen.push_back(v.nummer);
    if (r.felder().rechnungsart == Rechnungsart::abschlag) abschlaege.emplace_back(&z, &r);
  }
  std::vector<ablage::Zeile> out;
  for (const auto& [z, r] : abschlaege) {
    // An empty absender_id means no filter. Otherwise the stored text must match exactly, and rows
    // with an empty sender drop out.
    if (!absender_id.empty() && z->absender != absender_id) continue;
    if (std::find(abgezogen.begin(), abgezogen.end(), r->felder().nummer) != abgezogen.end()) continue;
    out.push_back(*z);
  }
  return out;
}

// The path in documents is looked up only when the row itself has none, and the choice of name is
// left to the overload below.
std::string dateiname_fuer(db::Connection& conn, std::int64_t rechnung_id, const Dienste& dienste) {
  const ablage::Zeile z = ablage::lies(conn, rechnung_id);
  std::string ablagepfad;
  if (z.datei.empty() && z.document_id) {
    auto p = conn.scalar("SELECT stored_path FROM documents WHERE id = ?", {*z.document_id});
    if (!p.is_null()) ablagepfad = p.as_text();
  }
  return dateiname_fuer(conn, z, ablagepfad, dienste);
}

// Goes from the firmest source to the weakest: the stored file, the path of the document entry,
// the name computed from the frozen state, and for a plain draft a name with kind and row id, such
// as Entwurf_Rechnung_12.pdf.
std::string dateiname_fuer(db::Connection& conn, const ablage::Zeile& z, const std::string& ablagepfad,
                           const Dienste& dienste) {
  if (!z.datei.empty()) return letzter_teil(z.datei);
  if (z.document_id && !ablagepfad.empty()) return letzter_teil(ablagepfad);
  if (z.stand && !z.stand->empty())
    return letzter_teil(dateiname(conn, z, stand::auftauen(*z.stand), dienste));
  return "Entwurf_" + std::string(entwurf_art(z.art)) + "_" + std::to_string(z.id) + ".pdf";
}

// Describes the issued document in the form used for documents that were read in, so it can be
// stored through the same save_extraction.
models::Extraction extraktion(const Rechnung& r) {
  const auto& f = r.felder();
  models::Extraction e;
  e.document_type = models::DocumentType::OUTGOING_INVOICE;
  e.confidence = 1.0;
  e.language = "de";
  e.document_date = als_tag(f.datum);
  e.invoice_number = f.nummer;
  e.supplier = f.aussteller.name;
  e.customer = f.empfaenger.name;
  std::string beschreibung;
  for (const auto& p : f.positionen) beschreibung += (beschreibung.empty() ? "" : ", ") + p.bezeichnung;
  e.description = util::truncate_cp(beschreibung, 500);
  const bool negativ = r.ist_storno();
  // The fields of a cancellation hold positive amounts; the sign is turned here, so a cancellation
  // over 119.00 is entered as -119.00 and offsets its invoice.
  auto zwei_stellen = [&](const Decimal& d) {
    Decimal w = d.quantize(2, util::Rounding::half_up);
    return negativ ? -w : w;
  };
  // Interim amounts already invoiced are taken off, as they have entries of their own: a final
  // invoice over 1000 net with 400 invoiced before counts as 600.
  e.net_amount = zwei_stellen(r.basis() - r.vorab_netto());
  e.vat_amount = zwei_stellen(r.steuer() - r.vorab_steuer());
  e.gross_amount = zwei_stellen(r.zahlbetrag());
  // A rate is entered only if the whole document has a single one; with 19 and 7 percent side by
  // side no one rate would be right.
  if (r.steuergruppen().size() == 1) e.vat_rate = satz_text(r.steuergruppen().front().satz);
  e.currency = f.waehrung;
  e.payment_due_date = als_tag(f.faellig);
  // The VAT ID takes precedence, and the tax number is used only if there is none.
  if (!f.aussteller.ust_id.empty())
    e.tax_number = f.aussteller.ust_id;
  else if (!f.aussteller.steuernummer.empty())
    e.tax_number = f.aussteller.steuernummer;
  e.country = f.aussteller.land;
  return e;
}

// Takes a frozen row to gestellt in separate steps: files, document entry, change of status. Each
// step recognises work already done, so after a failure the whole function can be called again.
// Nothing is read from the draft or the current profile, only from the frozen state.
Ergebnis abschliessen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                      const Dienste& dienste) {
  const ablage::Zeile z = ablage::lies(conn, rechnung_id);
  // A row that is finished or cancelled gives its stored result again, which makes repeated calls
  // harmless.
  if (z.status != ablage::WIRD_GESTELLT) {
    if (z.status == ablage::ENTWURF) throw NochEntwurf();
    return ergebnis_aus(z);
  }
  const Rechnung r = stand::auftauen(z.stand.value_or(""));
  const auto& f = r.felder();
  const Dateien d = dateien(conn, s, z, r, dienste);
  schritt(dienste, "dateien");
  std::optional<std::int64_t> document_id;
  // Offers and reminders get files but no document entry, because they are not invoices in the
  // books.
  const bool beleg_art = f.art == Art::rechnung || f.art == Art::storno;
  if (beleg_art) {
    document_id = beleg(conn, s, d, r, dienste);
    schritt(dienste, "beleg");
  }
  const std::string nummer = z.nummer && !z.nummer->empty() ? *z.nummer : f.nummer;
  // Status, log entry and the effect on the cancelled invoice belong to one transaction, so no
  // cancellation counts as issued while its invoice still appears valid.
  db::in_transaktion(conn, [&] {
    conn.execute("UPDATE rechnungen SET document_id = ?, status = 'gestellt', gestellt_am = ? WHERE id = ? AND "
                 "status = 'wird_gestellt'",
                 {db::Wert(document_id), util::lokale_zeit_iso(), rechnung_id});
    // Only the run that really changed the status writes the log entry; a parallel run that comes
    // second changes no row and logs nothing.
    if (conn.changes() > 0) {
      const std::string art = std::string(text_von(f.art)) + "/" +
                              std::string(r.ist_storno() ? text_von(f.korrektur) : text_von(f.rechnungsart));
      nummern::protokoll(conn, "gestellt", art + " sha256:" + d.pdf_sha, "", std::nullopt, nummer);
    }
    // Only a full cancellation has storno_von. Partial corrections point to their invoice through
    // bezug, so that invoice stays gestellt and can be corrected again.
    if (z.art == "storno" && z.storno_von)
      conn.execute("UPDATE rechnungen SET status = 'storniert' WHERE id = ? AND status = 'gestellt'",
                   {*z.storno_von});
    if (beleg_art) verbund::register_schreiben(conn, rechnung_id);
  });
  // The open item learns of the reminder only after the letter counts as issued, and only if the
  // invoice has a document entry to attach it to.
  if (f.art == Art::mahnung && z.bezug && dienste.gemahnt) {
    const auto bezug = ablage::lies(conn, *z.bezug);
    if (bezug.document_id)
      db::in_transaktion(conn, [&] { dienste.gemahnt(conn, *bezug.document_id, f.datum, f.mahnstufe); });
  }
  schritt(dienste, "gestellt");
  return ergebnis_aus(ablage::lies(conn, rechnung_id));
}

// Issues an invoice or an offer. Everything that can be refused without a number is checked first;
// the number is then taken and the draft frozen in one step, and abschliessen does the rest.
// Repeated calls are allowed: a finished row gives its result, and one in wird_gestellt is
// completed.
Ergebnis stellen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id, const Dienste& dienste,
                 const std::optional<Datum>& heute_opt, const std::optional<std::string>& basis) {
  const ablage::Zeile z = ablage::lies(conn, rechnung_id);
  if ((z.status == ablage::GESTELLT || z.status == ablage::STORNIERT) && z.stand) return ergebnis_aus(z);
  if (z.status == ablage::WIRD_GESTELLT) return abschliessen(conn, s, rechnung_id, dienste);
  // Cancellations and reminders have their own ways in, stornieren, korrigieren and mahnen, as
  // they are built from an issued invoice and not from draft data.
  if (z.art != "rechnung" && z.art != "angebot") throw Abgewiesen(unvollstaendig());
  const std::string daten =
      conn.scalar("SELECT daten FROM rechnungen WHERE id = ?", {rechnung_id}).as_text();
  // basis describes the draft as the caller last saw it. If data, kind or sender differ by now,
  // issuing stops, so nobody issues a version they have not looked at. Without basis this check is
  // skipped.
  if (basis && *basis != ablage::entwurfsbasis(daten, z.art, z.absender))
    throw Konflikt("Entwurf wurde inzwischen geändert");
  std::string kennung = z.absender;
  // The row's own sender comes first. The name in the data is used for rows without one, and the
  // same kennung then serves for tax status, number and document.
  if (kennung.empty()) {
    try {
      kennung = feld(json_aus(daten), "absender");
    } catch (const Unlesbar&) {
      throw Abgewiesen(unvollstaendig());
    }
  }
  const Datum heute = heute_oder(heute_opt);
  // The tax status depends on the dates in the draft, and reading a draft needs a status. So a
  // first pass with regel only delivers the dates, and the second pass below uses the real status.
  const Rechnung probe = entwurf_lesen(daten, s, std::string(VORLAEUFIG), Steuerstatus::regel, z.art, kennung, &conn);
  const Steuerstatus status =
      steuerstatus_fuer(s, kennung, probe.felder().datum, probe.felder().leistungsdatum, heute);
  const Rechnung vorab = entwurf_lesen(daten, s, std::string(VORLAEUFIG), status, z.art, kennung, &conn);
  // The missing details are collected and reported in one message, so the user can add them in one
  // go. This happens before a number is touched.
  if (vorab.ist_xrechnung()) {
    const auto fehlt = abbildung::fehlende_fuer_xrechnung(vorab);
    if (!fehlt.empty()) {
      std::string satz;
      for (const auto& t : fehlt) satz += (satz.empty() ? "" : " ") + t;
      throw Abgewiesen(satz);
    }
  }
  schritt(dienste, "nummer");
  try {
    nummer_nehmen(conn, s, rechnung_id, vorab.felder().datum.jahr, z.art, kennung, [&](const std::string& nummer) {
      // The row is read again because it may have changed since the checks above. If it is no
      // longer a draft, a parallel call was faster and this one must not freeze it a second time.
      auto jetzt = conn.query_one("SELECT status, daten, art, absender FROM rechnungen WHERE id = ?", {rechnung_id});
      if (!jetzt || (*jetzt)[0].as_text() != ablage::ENTWURF) throw SchonEingefroren{};
      // Data, kind and sender were all used for the checks, so a change in one of them makes those
      // checks worthless and the attempt is given up.
      if ((*jetzt)[1].as_text() != daten || (*jetzt)[2].as_text() != z.art || (*jetzt)[3].as_text() != z.absender)
        throw Konflikt("Entwurf wurde inzwischen geändert");
      const Rechnung r = entwurf_lesen(daten, s, nummer, status, z.art, kennung, &conn);
      // The e-invoice part is checked while the number can still be given
      // back: a document the schema refuses stays a draft to correct, and no
      // number is taken for it.
      if (abbildung::e_rechnung_moeglich(r)) cii::schema_pruefen(cii::baue(r));
      einfrieren(conn, rechnung_id, r);
    });
  } catch (const SchonEingefroren&) {
    // The parallel call may already be through, and then its result is returned. If the row is
    // still in wird_gestellt, the completion below finishes it.
    const ablage::Zeile jetzt = ablage::lies(conn, rechnung_id);
    if (jetzt.status == ablage::GESTELLT || jetzt.status == ablage::STORNIERT) return ergebnis_aus(jetzt);
  }
  schritt(dienste, "eingefroren");
  return abschliessen(conn, s, rechnung_id, dienste);
}

namespace {

// kennung is chosen by the caller and marks one intention. A repeated request with the same
// kennung finds its row here instead of creating a second document.
std::optional<std::int64_t> zeile_zu(db::Connection& conn, std::string_view kennung) {
  auto id = conn.scalar("SELECT id FROM rechnungen WHERE entwurf_kennung = ?", {std::string(kennung)});
  if (id.is_null()) return std::nullopt;
  return id.as_int();
}

// A finished row's result, the completion of a row being issued, or nothing for a draft.
std::optional<Ergebnis> schon_da(db::Connection& conn, const config::Settings& s, std::int64_t id,
                                 const Dienste& dienste) {
  const auto z = ablage::lies(conn, id);
  if (z.status == ablage::GESTELLT || z.status == ablage::STORNIERT) return ergebnis_aus(z);
  if (z.status == ablage::WIRD_GESTELLT) return abschliessen(conn, s, id, dienste);
  return std::nullopt;
}

std::string abschlag_gesperrt() {
  return i18n::gettext("Diese Abschlagsrechnung zieht eine Schlussrechnung ab. Stornieren Sie zuerst die "
                       "Schlussrechnung.");
}

// An interim invoice that an issued final invoice deducts stays as it is.
void abschlag_pruefen(db::Connection& conn, const ablage::Zeile& z, const Rechnung& r) {
  if (r.felder().rechnungsart != Rechnungsart::abschlag) return;
  // Callers have made sure that the invoice is gestellt, so if it is missing from the free list,
  // an issued final invoice deducts it. Changing it now would make the deduction there wrong.
  for (const auto& frei : abschlaege_frei(conn, z.absender))
    if (frei.id == z.id) return;
  throw Abgewiesen(abschlag_gesperrt());
}

}  // namespace

// Cancels an invoice in full. The first call creates a draft row linked through storno_von; a
// later call with the same kennung picks that row up and continues where the first one stopped.
Ergebnis stornieren(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                    std::string_view kennung, const Dienste& dienste, std::string_view grund_roh,
                    const std::optional<Datum>& heute_opt) {
  const std::string nur_gestellte = i18n::gettext("Storniert werden kann nur eine gestellte Rechnung.");
  if (util::strip(kennung).empty()) throw Abgewiesen(unvollstaendig());
  auto id = zeile_zu(conn, kennung);
  if (!id) {
    const auto z = ablage::lies(conn, rechnung_id);
    if (z.art != "rechnung" || z.status != ablage::GESTELLT || !z.stand) throw Abgewiesen(nur_gestellte);
    // A full cancellation would take back amounts that an earlier correction has already credited,
    // so only the remainder may be cancelled, through a partial cancellation.
    if (!ablage::korrekturen(conn, rechnung_id).empty())
      throw Abgewiesen(i18n::gettext("Zu dieser Rechnung gibt es schon ein Teilstorno oder eine Rechnungskorrektur "
                                     "(Entgeltminderung). Korrigieren Sie den Rest mit einem Teilstorno."));
    abschlag_pruefen(conn, z, stand::auftauen(*z.stand));
    const std::string grund = util::truncate_cp(util::strip(grund_roh), 500);
    // Check and insertion share one transaction, so two requests with different kennung cannot
    // both create a cancellation for the same invoice.
    id = db::in_transaktion(conn, [&]() -> std::int64_t {
      // one cancellation per invoice: a second one finds the first
      if (!conn.scalar("SELECT id FROM rechnungen WHERE storno_von = ?", {rechnung_id}).is_null())
        throw Abgewiesen(nur_gestellte);
      conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, storno_von, absender, grund) "
                   "VALUES (?, 'storno', ?, ?, ?)",
                   {std::string(kennung), rechnung_id, z.absender, grund});
      return conn.last_insert_rowid();
    });
  }
  if (auto e = schon_da(conn, s, *id, dienste)) return *e;
  const auto zeile = ablage::lies(conn, *id);
  // Without storno_von the kennung belongs to some other document, for example a correction, which
  // must not be issued as a full cancellation.
  if (!zeile.storno_von) throw Abgewiesen(nur_gestellte);
  const auto rechnung = ablage::lies(conn, *zeile.storno_von);
  if (!rechnung.stand) throw Abgewiesen(nur_gestellte);
  const Rechnung r = stand::auftauen(*rechnung.stand);
  const Datum heute = heute_oder(heute_opt);
  try {
    // The number belongs to the year in which the cancellation is written, not to that of the
    // invoice: cancelling a 2024 invoice in January 2025 takes a number for 2025.
    nummer_nehmen(conn, s, *id, heute.jahr, "storno", zeile.absender, [&](const std::string& nummer) {
      if (ablage::lies(conn, *id).status != ablage::ENTWURF) throw SchonEingefroren{};
      // The reason comes from the row and not from this call, so a repeated request keeps the
      // reason given the first time.
      const Rechnung st = storno(r, nummer, heute).mit([&](Felder& f) { f.storno_grund = zeile.grund; });
      einfrieren(conn, *id, st);
    });
  } catch (const SchonEingefroren&) {
  } catch (const Ungueltig& e) {
    throw Abgewiesen(e.what());
  }
  return abschliessen(conn, s, *id, dienste);
}

namespace {

std::string korrektur_unvollstaendig() { return i18n::gettext("Die Korrektur ist unvollständig."); }
std::string rest_nicht_schliessbar() {
  return i18n::gettext("Der Rest dieser Rechnung lässt sich nicht als Teilstorno zurücknehmen. Schreiben Sie dafür "
                       "eine Rechnungskorrektur (Entgeltminderung) über den Betrag.");
}

// A partial cancellation copies an invoice line and changes only its quantity.
bool gleiche_zeile(const Position& a, const Position& b) {
  // The quantity is left out of the comparison on purpose, since it is the one thing a partial
  // cancellation may change.
  return a.bezeichnung == b.bezeichnung && genau_gleich(a.einzelpreis, b.einzelpreis) && a.einheit == b.einheit &&
         genau_gleich(a.satz, b.satz) && genau_gleich(a.rabatt, b.rabatt);
}

// Spreads the quantities of a correction over the matching invoice lines and lowers offen, which
// runs parallel to rechnung. If an invoice has the same line twice with 3 and 2, taking back 4
// empties the first and leaves 1 in the second.
void zeilen_abziehen(std::vector<Decimal>& offen, const std::vector<Position>& rechnung,
                     const std::vector<Position>& teil) {
  for (const auto& p : teil) {
    Decimal menge = p.menge;
    for (std::size_t i = 0; i < rechnung.size() && menge > Decimal(0); ++i) {
      if (!gleiche_zeile(rechnung[i], p)) continue;
      // The smaller value keeps the open quantity from falling below 0; what does not fit moves on
      // to the next matching line.
      const Decimal nimm = std::min(menge, offen[i]);
      offen[i] = offen[i] - nimm;
      menge = menge - nimm;
    }
  }
}

}  // namespace

// Common entry check for corrections. Unlike stornieren it allows invoices that already have
// corrections, and it returns the amount still open for them: 119.00 payable with 19.00 credited
// leaves 100.00.
Rahmen korrektur_rahmen(db::Connection& conn, std::int64_t rechnung_id) {
  const auto z = ablage::lies(conn, rechnung_id);
  if (z.art != "rechnung" || z.status != ablage::GESTELLT || !z.stand)
    throw Abgewiesen(i18n::gettext("Korrigieren lässt sich nur eine gestellte, nicht stornierte Rechnung."));
  Rechnung r = stand::auftauen(*z.stand);
  const Decimal rest = r.zahlbetrag() - ablage::gutgeschrieben(conn, rechnung_id);
  return {z, std::move(r), rest};
}

// Starts from the invoiced quantities, in the order of the invoice lines, and takes off what
// earlier partial cancellations took back.
std::vector<Decimal> offene_mengen(db::Connection& conn, std::int64_t rechnung_id, const Rechnung& rechnung) {
  std::vector<Decimal> offen;
  for (const auto& p : rechnung.felder().positionen) offen.push_back(p.menge);
  for (const auto& k : ablage::korrekturen(conn, rechnung_id)) {
    if (!k.stand || k.stand->empty()) continue;
    const Rechnung kr = stand::auftauen(*k.stand);
    // Credit notes of the kind gutschrift reduce an amount and not a quantity, so they leave the
    // open quantities alone.
    if (kr.felder().korrektur == Korrektur::teil) zeilen_abziehen(offen, rechnung.felder().positionen, kr.felder().positionen);
  }
  return offen;
}

// Builds a correction without saving anything. "teil" takes lines from the invoice by index and
// can change only the quantity, while "gutschrift" brings free lines of its own. If offen is
// given, it must have one entry per invoice line.
Rechnung korrektur_entwerfen(const Rechnung& rechnung, const std::string& nummer, const Datum& datum,
                             std::string_view art, const Json& zeilen, const std::string& grund,
                             const std::optional<std::vector<Decimal>>& offen) {
  if (art != "teil" && art != "gutschrift") throw Abgewiesen(i18n::gettext("Diese Korrektur gibt es nicht."));
  const auto& rf = rechnung.felder();
  std::vector<Position> positionen;
  try {
    if (!zeilen.is_array()) throw Unlesbar{};
    if (art == "teil") {
      for (const Json& e : zeilen) {
        if (!e.is_object()) throw Unlesbar{};
        const std::int64_t index = ganz(pflicht(e, "index"));
        if (index < 0 || index >= static_cast<std::int64_t>(rf.positionen.size())) throw Unlesbar{};
        const Position& zeile = rf.positionen[static_cast<std::size_t>(index)];
        // A blank menge takes back the whole line. A quantity of 0 or less skips it, so a form can
        // send all lines and mark the unwanted ones with 0.
        const Decimal menge = leer(e, "menge") ? zeile.menge : zahl(e["menge"]);
        if (menge <= Decimal(0)) continue;
        if (menge > zeile.menge)
          throw Abgewiesen(i18n::gettext("Ein Teilstorno nimmt höchstens die Menge der Rechnung zurück."));
        // Tested in addition to the invoiced quantity: with 5 invoiced and 3 already taken back, 4
        // would pass the first test but not this one.
        if (offen && menge > (*offen)[static_cast<std::size_t>(index)])
          throw Abgewiesen(
              i18n::gettext("Ein Teilstorno nimmt höchstens die Menge zurück, die noch nicht storniert ist."));
        Position p = zeile;
        p.menge = menge;
        positionen.push_back(std::move(p));
      }
    } else {
      positionen = positionen_aus(zeilen);
    }
  } catch (const Unlesbar&) {
    throw Abgewiesen(korrektur_unvollstaendig());
  } catch (const Json::exception&) {
    throw Abgewiesen(korrektur_unvollstaendig());
  }
  if (positionen.empty()) throw Abgewiesen(i18n::gettext("Eine Korrektur braucht mindestens eine Position."));
  // A fixed amount applies to the invoice as a whole and cannot be assigned to single lines,
  // whereas a percentage shrinks along with them.
  if (art == "teil")
    for (const auto& n : rf.nachlaesse)
      if (n.betrag)
        throw Abgewiesen(i18n::gettext("Die Rechnung hat einen festen Rabatt oder Zuschlag. Schreiben Sie dafür eine "
                                       "Rechnungskorrektur (Entgeltminderung) über den Betrag."));
  try {
    // Starts from a copy of the invoice, so sender, recipient, currency and tax treatment stay as
    // issued. Everything that holds only for the original, such as deductions, discount terms and
    // fixed tax amounts, has to be cleared, or it would be counted again in the correction.
    return rechnung.mit([&](Felder& f) {
      f.storno_von_nummer = rf.nummer;
      f.storno_von_datum = rf.datum;
      f.nummer = nummer;
      f.datum = datum;
      f.faellig = datum;
      f.art = Art::storno;
      f.korrektur = art == "teil" ? Korrektur::teil : Korrektur::gutschrift;
      f.positionen = positionen;
      f.storno_grund = grund;
      f.rechnungsart = Rechnungsart::normal;
      f.vorrechnungen.clear();
      f.skonto_prozent.reset();
      f.skonto_tage.reset();
      f.kleinbetrag = false;
      f.text.clear();
      f.steuer_fest.clear();
      // A percentage allowance or charge goes along with the lines of its rate;
      // where no line of its rate is taken back, it stays with the invoice.
      if (art == "teil")
        std::erase_if(f.nachlaesse, [&](const Nachlass& n) {
          const Decimal satz = rechnung.wirksamer_satz(n.satz);
          return !n.prozent || std::none_of(positionen.begin(), positionen.end(), [&](const Position& p) {
            return rechnung.wirksamer_satz(p.satz) == satz;
          });
        });
      else
        f.nachlaesse.clear();
    });
  } catch (const Ungueltig& e) {
    throw Abgewiesen(e.what());
  }
}

// Makes the last partial cancellation hit the remainder exactly, since separately rounded parts
// need not add up to the invoice. With 100.00 net and 19.00 tax, two earlier parts of 33.33 and
// 6.33 leave 33.34 and 6.34. If the last part comes to 33.33, a charge of 0.01 is added and its
// tax is set to 6.34.
Rechnung rest_schliessen(db::Connection& conn, std::int64_t rechnung_id, const Rechnung& rechnung,
                         const Rechnung& korrektur) {
  struct Ziel {
    Decimal satz, basis, steuer;
  };
  std::vector<Ziel> ziele;
  // Starts with the invoice's sums per tax rate; the loop below takes off the earlier corrections,
  // and what is left is the target for this one.
  for (const auto& g : rechnung.steuergruppen()) ziele.push_back({g.satz, g.basis, g.steuer});
  auto ziel_zu = [&](const Decimal& satz) -> Ziel* {
    for (auto& z : ziele)
      if (z.satz == satz) return &z;
    return nullptr;
  };
  bool gutschrift_da = false;
  for (const auto& k : ablage::korrekturen(conn, rechnung_id)) {
    if (!k.stand || k.stand->empty()) continue;
    const Rechnung kr = stand::auftauen(*k.stand);
    if (kr.felder().korrektur == Korrektur::gutschrift) gutschrift_da = true;
    for (const auto& g : kr.steuergruppen()) {
      Ziel* z = ziel_zu(g.satz);
      // An earlier correction with a rate the invoice does not have cannot be set against any of
      // its sums, so no exact remainder can be formed.
      if (!z) throw Abgewiesen(rest_nicht_schliessbar());
      z->basis = z->basis - g.basis;
      z->steuer = z->steuer - g.steuer;
    }
  }
  std::vector<Nachlass> ausgleich;
  for (const auto& z : ziele) {
    // A negative remainder means that more has been credited at this rate than was invoiced, which
    // a further cancellation cannot even out.
    if (z.basis < Decimal(0) || z.steuer < Decimal(0)) throw Abgewiesen(rest_nicht_schliessbar());
    const Steuergruppe* g = nullptr;
    for (const auto& kg : korrektur.steuergruppen())
      if (kg.satz == z.satz) g = &kg;
    // If an amount is left at a rate for which this correction has no line, there is nothing to
    // attach the adjustment to. A remainder of zero needs none and passes.
    if (!g && !z.basis.is_zero()) throw Abgewiesen(rest_nicht_schliessbar());
    // Positive when the correction takes back more than is left, which calls for an allowance;
    // negative when it takes back too little, which calls for a charge.
    const Decimal abweichung = g ? g->basis - z.basis : Decimal(0);
    if (abweichung.is_zero()) continue;
    const bool positiv = abweichung > Decimal(0);
    Nachlass n;
    n.zuschlag = !positiv;
    // A surplus after an earlier credit note is explained as already credited; every other
    // difference is shown as a rounding adjustment.
    n.grund = texte::text(korrektur.felder().sprache,
                          gutschrift_da && positiv ? "bereits_gutgeschrieben" : "rundungsausgleich");
    n.satz = z.satz;
    n.betrag = abweichung.abs();
    ausgleich.push_back(std::move(n));
  }
  try {
    return korrektur.mit([&](Felder& f) {
      for (auto& n : ausgleich) f.nachlaesse.push_back(n);
      // Tax is fixed to the remaining amount for each rate. Calculated anew from 33.34 at 19
      // percent it would be 6.33, and one cent of the invoice's tax would stay open.
      f.steuer_fest.clear();
      for (const auto& g : korrektur.steuergruppen())
        for (const auto& z : ziele)
          if (z.satz == g.satz) f.steuer_fest.push_back({g.satz, z.steuer});
    });
  } catch (const Ungueltig& e) {
    throw Abgewiesen(e.what());
  }
}

// Issues a partial cancellation or a credit note for an issued invoice. The correction is first
// drafted with a provisional number and measured against the open amount; only then is a row
// created, so a refused first request leaves no trace.
Ergebnis korrigieren(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                     std::string_view kennung, std::string_view art, const Json& zeilen, const Dienste& dienste,
                     std::string_view grund_roh, const std::optional<Datum>& heute_opt) {
  if (util::strip(kennung).empty()) throw Abgewiesen(unvollstaendig());
  auto id = zeile_zu(conn, kennung);
  // Finished or half-finished requests end here. A row still in entwurf goes through the checks
  // again and is then reused.
  if (id)
    if (auto e = schon_da(conn, s, *id, dienste)) return *e;
  const Rahmen rahmen = korrektur_rahmen(conn, rechnung_id);
  abschlag_pruefen(conn, rahmen.zeile, rahmen.dokument);
  const auto offen = offene_mengen(conn, rechnung_id, rahmen.dokument);
  const Datum heute = heute_oder(heute_opt);
  const std::string grund = util::truncate_cp(util::strip(grund_roh), 500);
  // Used for the trial and for the final document, so both follow the same rules and differ only
  // in the number. offen is read once beforehand and copied before it is lowered.
  auto entwurf = [&](const std::string& nummer, bool& schliesst) {
    Rechnung k = korrektur_entwerfen(rahmen.dokument, nummer, heute, art, zeilen, grund, offen);
    schliesst = false;
    if (k.felder().korrektur == Korrektur::teil) {
      auto danach = offen;
      zeilen_abziehen(danach, rahmen.dokument.felder().positionen, k.felder().positionen);
      // The cancellation closes the invoice when no line has a quantity left: open quantities of 3
      // and 2 with exactly 3 and 2 taken back give 0 and 0, and the exact remainder is then
      // enforced.
      schliesst = std::all_of(danach.begin(), danach.end(), [](const Decimal& d) { return d.is_zero(); });
      if (schliesst) k = rest_schliessen(conn, rechnung_id, rahmen.dokument, k);
    }
    return k;
  };
  bool schliesst = false;
  const Rechnung probe = entwurf(std::string(VORLAEUFIG), schliesst);
  // Checked after rest_schliessen, because its adjustment can lower a correction that would
  // otherwise exceed the open amount, for instance after an earlier credit note.
  if (probe.zahlbetrag() > rahmen.rest)
    throw Abgewiesen(i18n::gettext("Die Korrektur ist höher als der Betrag, der noch nicht gutgeschrieben ist."));
  if (!id)
    id = db::in_transaktion(conn, [&]() -> std::int64_t {
      // The link to the invoice goes into bezug and not storno_von; with storno_von, abschliessen
      // would mark the whole invoice as storniert.
      conn.execute("INSERT INTO rechnungen (entwurf_kennung, art, absender, grund, bezug) VALUES (?, 'storno', ?, ?, ?)",
                   {std::string(kennung), rahmen.zeile.absender, grund, rechnung_id});
      return conn.last_insert_rowid();
    });
  try {
    nummer_nehmen(conn, s, *id, heute.jahr, "storno", rahmen.zeile.absender, [&](const std::string& nummer) {
      if (ablage::lies(conn, *id).status != ablage::ENTWURF) throw SchonEingefroren{};
      bool egal = false;
      einfrieren(conn, *id, entwurf(nummer, egal));
    });
  } catch (const SchonEingefroren&) {
  }
  return abschliessen(conn, s, *id, dienste);
}

// Turns an issued offer into an editable invoice draft. It reads the frozen state, so the draft
// contains what the customer was offered even if the profile has changed since.
std::int64_t aus_angebot(db::Connection& conn, const config::Settings& s, std::int64_t angebot_id) {
  const auto z = ablage::lies(conn, angebot_id);
  if (z.art != "angebot" || z.status != ablage::GESTELLT || !z.stand)
    throw Abgewiesen(i18n::gettext("Übernommen werden kann nur ein gestelltes Angebot."));
  const Rechnung r = stand::auftauen(*z.stand);
  const auto& f = r.felder();
  const std::string heute = util::heute_iso();
  const auto& e = f.empfaenger;
  Json positionen = Json::array();
  // Decimals are written as text in their exact form, so no digits are lost on the way through
  // JSON; entwurf_lesen accepts numbers given as strings.
  for (const auto& p : f.positionen)
    positionen.push_back({{"bezeichnung", p.bezeichnung},
                          {"menge", stand::dezimal_text(p.menge)},
                          {"einheit", p.einheit},
                          {"einzelpreis", stand::dezimal_text(p.einzelpreis)},
                          {"satz", stand::dezimal_text(p.satz)},
                          {"rabatt", stand::dezimal_text(p.rabatt)}});
  Json nachlaesse = Json::array();
  for (const auto& n : f.nachlaesse)
    nachlaesse.push_back({{"zuschlag", n.zuschlag},
                          {"grund", n.grund},
                          {"satz", stand::dezimal_text(n.satz)},
                          {"prozent", n.prozent ? stand::dezimal_text(*n.prozent) : ""},
                          {"betrag", n.betrag ? stand::dezimal_text(*n.betrag) : ""}});
  // Invoice and service date are set to today and not taken from the offer. Optional values that
  // are absent are written as empty strings, which leer treats as not given, while the empty text
  // keeps the profile's closing text from being filled in.
  const Json daten = {
      {"absender", z.absender},
      {"datum", heute},
      {"leistungsdatum", heute},
      {"empfaenger",
       {{"name", e.name}, {"ansprechpartner", e.ansprechpartner}, {"strasse", e.strasse}, {"plz", e.plz},
        {"ort", e.ort}, {"land", e.land}, {"email", e.email}, {"ust_id", e.ust_id}, {"leitweg_id", e.leitweg_id}}},
      {"positionen", positionen},
      {"text", ""},
      {"steuerfall", std::string(text_von(f.steuerfall))},
      {"aus_angebot", f.nummer},
      {"waehrung", f.waehrung},
      {"kurs", f.kurs ? stand::dezimal_text(*f.kurs) : ""},
      {"kurs_datum", f.kurs_datum ? f.kurs_datum->iso() : ""},
      {"nachlaesse", nachlaesse}};
  (void)s;
  // The kennung is derived from the offer's id, so each attempt for the same offer uses the same
  // one.
  return ablage::entwurf_anlegen(conn, "aus-angebot-" + std::to_string(angebot_id),
                                 util::dumps(daten, {.ensure_ascii = false}), "rechnung", z.absender, angebot_id);
}

// Counts letters that are issued or being issued, not drafts. With none so far the maximum is 0
// and the next level is 1.
std::int64_t mahnstufe_naechste(db::Connection& conn, std::int64_t rechnung_id) {
  return conn
             .scalar("SELECT coalesce(max(mahnstufe), 0) FROM rechnungen WHERE art = 'mahnung' AND bezug = ? AND "
                     "status IN ('wird_gestellt', 'gestellt')",
                     {rechnung_id})
             .as_int() +
         1;
}

// Builds the reminder from the frozen invoice and the current open item without saving anything,
// so mahnen can use it first as a check and later for the letter itself.
Rechnung mahnung_vorbereiten(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id,
                             const Dienste& dienste, const std::optional<Datum>& heute_opt) {
  const auto z = ablage::lies(conn, rechnung_id);
  if (z.art != "rechnung" || z.status != ablage::GESTELLT || !z.stand || !z.document_id)
    throw Abgewiesen(i18n::gettext("Gemahnt werden kann nur eine gestellte, nicht stornierte Rechnung."));
  const Datum heute = heute_oder(heute_opt);
  std::optional<OffenerPosten> p;
  // Without the posten service, or without an open item for the document, no amount can be
  // demanded, and the reminder is refused.
  if (dienste.posten) p = dienste.posten(conn, *z.document_id, heute);
  if (!p) throw Abgewiesen(i18n::gettext("Zu dieser Rechnung gibt es keinen offenen Posten."));
  if (p->offen <= Decimal(0)) throw Abgewiesen(i18n::gettext("Die Rechnung ist bezahlt; es gibt nichts zu mahnen."));
  const Rechnung r = stand::auftauen(*z.stand);
  // Until the end of its due date the customer pays in time: nothing to remind of.
  const Datum faellig = p->faellig.value_or(r.felder().faellig);
  // The due date of the open item takes precedence over that of the invoice. The comparison is
  // strict: an invoice due on 10 March can be reminded of from 11 March.
  if (!(faellig < heute))
    throw Abgewiesen(i18n::formatieren(
        i18n::gettext("Die Rechnung ist erst am %(datum)s fällig; vorher gibt es nichts zu mahnen."),
        {{"datum", texte::datum("de", faellig)}}));
  const std::int64_t stufe = mahnstufe_naechste(conn, rechnung_id);
  if (stufe > MAHNSTUFE_LETZTE)
    throw Abgewiesen(
        i18n::gettext("Zu dieser Rechnung gibt es bereits die 2. Mahnung; eine weitere stellt fendrel nicht."));
  // The new deadline gives at least seven days, even if a shorter period is configured: with 3
  // days set, a letter of 10 March asks for payment by 17 March.
  std::int64_t karenz = s.zahlungen.karenz_tage();
  if (karenz < 7) karenz = 7;
  const Datum frist = std::max(r.felder().faellig, plus_tage(heute, karenz));
  auto zwei = [](const Decimal& d) { return d.quantize(2, util::Rounding::half_up); };
  try {
    return r.mit([&](Felder& f) {
      // Number and date of the invoice are saved as the reference before the date is overwritten
      // below; in the other order the letter would refer to its own date. The number field itself
      // is kept, and ergebnis_aus reads it for reminders.
      f.bezug_nummer = f.nummer;
      f.bezug_datum = f.datum;
      f.art = Art::mahnung;
      f.datum = heute;
      f.faellig = frist;
      f.offen = zwei(p->offen);
      f.gezahlt = zwei(p->gezahlt);
      // Zero costs and zero interest are stored as absent, not as an amount of 0.00.
      f.mahnkosten = p->mahnkosten.is_zero() ? std::nullopt : std::optional<Decimal>(zwei(p->mahnkosten));
      f.zinsen = p->zinsen.is_zero() ? std::nullopt : std::optional<Decimal>(zwei(p->zinsen));
      f.mahnstufe = stufe;
      f.text.clear();
      f.storno_von_nummer.clear();
      f.storno_von_datum.reset();
      f.storno_grund.clear();
    });
  } catch (const Ungueltig& e) {
    throw Abgewiesen(e.what());
  }
}

// Issues a reminder. As it takes no number, it is frozen in an ordinary transaction instead of
// through nummer_nehmen. A repeated request with the same kennung finds its row and returns or
// completes the letter.
Ergebnis mahnen(db::Connection& conn, const config::Settings& s, std::int64_t rechnung_id, std::string_view kennung,
                const Dienste& dienste, std::string_view text, std::string_view rechtliches,
                const std::optional<Datum>& heute) {
  if (util::strip(kennung).empty()) throw Abgewiesen(unvollstaendig());
  auto id = zeile_zu(conn, kennung);
  if (!id) {
    // Checked before the row exists: a refused letter leaves nothing behind.
    mahnung_vorbereiten(conn, s, rechnung_id, dienste, heute);
    const auto z = ablage::lies(conn, rechnung_id);
    id = ablage::entwurf_anlegen(conn, kennung, "{}", "mahnung", z.absender, rechnung_id);
  }
  if (auto e = schon_da(conn, s, *id, dienste)) return *e;
  std::string brief;
  // Joins the letter and the legal part with a blank line between them; a blank part is left out
  // together with its separator.
  for (const std::string& teil : {util::strip(text), util::strip(rechtliches)})
    if (!teil.empty()) brief += (brief.empty() ? "" : "\n\n") + teil;
  // Prepared again even right after the check above, because a row left over from an earlier
  // request skips that check, and payment or level may have changed since.
  const Rechnung m = mahnung_vorbereiten(conn, s, rechnung_id, dienste, heute);
  const Rechnung mit_text = m.mit([&](Felder& f) { f.text = brief; });
  db::in_transaktion(conn, [&] { einfrieren(conn, *id, mit_text); });
  return abschliessen(conn, s, *id, dienste);
}

// Completes rows that were frozen but not finished, for example after the program stopped in
// between, in the order of their ids. An exception from one row ends the run; rows completed
// before it stay completed.
std::vector<std::int64_t> wiederanlauf(db::Connection& conn, const config::Settings& s, const Dienste& dienste) {
  std::vector<std::int64_t> ids;
  for (const auto& z : conn.query("SELECT id FROM rechnungen WHERE status = 'wird_gestellt' ORDER BY id")) {
    abschliessen(conn, s, z[0].as_int(), dienste);
    ids.push_back(z[0].as_int());
  }
  return ids;
}

}  // namespace fendrel::rechnungen::ausstellen
