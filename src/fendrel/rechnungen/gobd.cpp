/*
 * Gives a tax audit its view of the issued invoices: checks stored files against their recorded
 * hashes, explains unused numbers, builds the CSV export with its index.xml and typesets a fill-in
 * procedure document. The invoices are read from the database and nothing here writes to it
 * through a statement of its own. One table definition drives both the CSV headers and the
 * index.xml description, so the two agree on files and columns. lage gathers the file check, the
 * number check and the protection check into one JSON object. The export instead thaws each
 * invoice's frozen state and computes the figures from that.
 */
#include "fendrel/rechnungen/gobd.hpp"

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/rechnungen/nummern.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/pdfsatz.hpp"

namespace fendrel::rechnungen::gobd {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Shared by dateien_pruefen and wie_gestellt, so a changed file is reported in the same words
// whether it turns up in the check or on reading.
std::string veraendert_satz(bool xrechnung) {
  return xrechnung ? i18n::gettext("Die XRechnung wurde nach dem Stellen verändert.")
                   : i18n::gettext("Die Datei wurde nach dem Stellen verändert.");
}


// The type only sets what index.xml declares. The decimals actually written come from the second
// argument of zahl in export_dateien, so both must change together: Menge is zahl4 here and
// zahl(p.menge, 4) there.
enum class Typ { text, datum, zahl2, zahl0, zahl4 };
struct Spalte {
  const char* name;
  Typ typ;
};
// The position of a column in spalten is its position in the CSV row; nothing compares the two at
// run time.
struct Tabelle {
  const char* datei;
  const char* name;
  const char* beschreibung;
  std::vector<Spalte> spalten;
};

// Built once, on first use. export_dateien picks the tables by index (0 invoices, 1 lines, 2 log)
// and fills the rows by position, so a table or column that is moved or inserted here needs the
// same change there.
const std::vector<Tabelle>& TABELLEN() {
  static const std::vector<Tabelle> t = {
      {"rechnungen.csv",
       "Rechnungen",
       "Gestellte Ausgangsrechnungen, Stornos, Teilstornos und Rechnungskorrekturen (Entgeltminderung)",
       {{"Nummer", Typ::text},        {"Art", Typ::text},           {"Dokumentart", Typ::text},
        {"Status", Typ::text},        {"Datum", Typ::datum},        {"LeistungVon", Typ::datum},
        {"Leistungsdatum", Typ::datum}, {"Faellig", Typ::datum},    {"Bezug", Typ::text},
        {"Kunde", Typ::text},         {"KundeUStIdNr", Typ::text},  {"Waehrung", Typ::text},
        {"Netto", Typ::zahl2},        {"Umsatzsteuer", Typ::zahl2}, {"Brutto", Typ::zahl2},
        {"Vorauszahlungen", Typ::zahl2}, {"Zahlbetrag", Typ::zahl2}, {"Steuerkategorie", Typ::text},
        {"Datei", Typ::text},         {"PruefsummePDF", Typ::text}, {"PruefsummeXML", Typ::text},
        {"Gestellt", Typ::text}}},
      {"positionen.csv",
       "Positionen",
       "Positionen der gestellten Dokumente",
       {{"Nummer", Typ::text},
        {"Position", Typ::zahl0},
        {"Bezeichnung", Typ::text},
        {"Menge", Typ::zahl4},
        {"Einheit", Typ::text},
        {"Einzelpreis", Typ::zahl4},
        {"Rabatt", Typ::zahl2},
        {"Netto", Typ::zahl2},
        {"Steuersatz", Typ::zahl2}}},
      {"protokoll.csv",
       "Protokoll",
       "Protokoll der Nummernvergabe und Vorgänge, nur ergänzbar",
       {{"Zeit", Typ::text}, {"Art", Typ::text}, {"Nummer", Typ::text}, {"Geraet", Typ::text}, {"Text", Typ::text}}},
  };
  return t;
}

// Quotes a value only if it holds a separator, a quote or a line break, and doubles inner quotes:
// a;b"c becomes "a;b""c". A line break inside a quoted value therefore does not end the record.
std::string feld(const std::string& wert) {
  if (wert.find_first_of(";\"\r\n") == std::string::npos) return wert;
  std::string out = "\"";
  for (char c : wert) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Cells go through feld, column names do not, so a name in TABELLEN must stay free of semicolons,
// quotes and line breaks. The number of cells comes from the row, not from the table.
std::string csv(const Tabelle& t, const std::vector<std::vector<std::string>>& zeilen) {
  std::string out;
  for (std::size_t i = 0; i < t.spalten.size(); ++i) out += (i ? ";" : "") + std::string(t.spalten[i].name);
  out += "\r\n";
  for (const auto& z : zeilen) {
    for (std::size_t i = 0; i < z.size(); ++i) out += (i ? ";" : "") + feld(z[i]);
    out += "\r\n";
  }
  return out;
}

// A missing date becomes an empty cell rather than a placeholder.
std::string tag(const std::optional<config::Datum>& d) {
  return d ? datumstext::punktdatum(d->jahr, d->monat, d->tag) : "";
}

std::string zahl(const Decimal& d, int stellen) {
  std::string t = d.quantize(stellen, util::Rounding::half_up).to_string();
  for (char& c : t)
    if (c == '.') c = ',';
  return t;
}

// Walks byte by byte, which leaves UTF-8 sequences intact because the four escaped characters are
// ASCII. The apostrophe stays as it is, which is fine in element content, the only place the
// result is used.
std::string xml_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Describes each table by walking the same spalten that csv walks, so column order matches without
// further care.
std::string index_xml(std::string_view firma) {
  std::vector<std::string> z = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
      "<!DOCTYPE DataSet SYSTEM \"gdpdu-01-09-2004.dtd\">",
      "<DataSet>",
      "  <Version>1.0</Version>",
      "  <DataSupplier><Name>" + xml_text(firma) +
          "</Name><Location></Location><Comment>fendrel, Ausgangsrechnungen</Comment></DataSupplier>",
      "  <Media>",
      "    <Name>Ausgangsrechnungen</Name>"};
  for (const auto& t : TABELLEN()) {
    z.push_back("    <Table>");
    z.push_back("      <URL>" + std::string(t.datei) + "</URL>");
    z.push_back("      <Name>" + xml_text(t.name) + "</Name>");
    z.push_back("      <Description>" + xml_text(t.beschreibung) + "</Description>");
    z.push_back("      <UTF8/>");
    // The separators from here to the text encapsulator restate what zahl, csv and feld write:
    // decimal comma, semicolon, CR LF and the double quote. A change in one of those functions
    // must be repeated here, or a reader splits the files wrongly.
    z.push_back("      <DecimalSymbol>,</DecimalSymbol>");
    z.push_back("      <DigitGroupingSymbol>.</DigitGroupingSymbol>");
    z.push_back("      <VariableLength>");
    z.push_back("        <ColumnDelimiter>;</ColumnDelimiter>");
    z.push_back("        <RecordDelimiter>&#13;&#10;</RecordDelimiter>");
    z.push_back("        <TextEncapsulator>\"</TextEncapsulator>");
    for (const auto& s : t.spalten) {
      z.push_back("        <VariableColumn>");
      z.push_back("          <Name>" + std::string(s.name) + "</Name>");
      switch (s.typ) {
        case Typ::text: z.push_back("          <AlphaNumeric/>"); break;
        case Typ::datum: z.push_back("          <Date><Format>DD.MM.YYYY</Format></Date>"); break;
        case Typ::zahl2: z.push_back("          <Numeric><Accuracy>2</Accuracy></Numeric>"); break;
        case Typ::zahl0: z.push_back("          <Numeric><Accuracy>0</Accuracy></Numeric>"); break;
        case Typ::zahl4: z.push_back("          <Numeric><Accuracy>4</Accuracy></Numeric>"); break;
      }
      z.push_back("        </VariableColumn>");
    }
    z.push_back("      </VariableLength>");
    z.push_back("    </Table>");
  }
  z.push_back("  </Media>");
  z.push_back("</DataSet>");
  std::string out;
  for (const auto& l : z) out += l + "\n";
  return out;
}

// A correction is classified first, so the cancellation of an Abschlagsrechnung comes out as
// Storno and not as Abschlagsrechnung.
std::string dokumentart(const Rechnung& r) {
  const auto& f = r.felder();
  if (r.ist_storno()) {
    if (f.korrektur == Korrektur::teil) return "Teilstorno";
    if (f.korrektur == Korrektur::gutschrift) return "Rechnungskorrektur (Entgeltminderung)";
    return "Storno";
  }
  if (f.rechnungsart == Rechnungsart::abschlag) return "Abschlagsrechnung";
  if (f.rechnungsart == Rechnungsart::schluss) return "Schlussrechnung";
  return "Rechnung";
}

}  // namespace

// The period runs from the end of the year of issue, so the day within the year does not matter:
// with 8 years, both 02.01.2025 and 30.12.2025 give 31.12.2033.
config::Datum aufbewahren_bis(const config::Datum& ausgestellt) {
  return {ausgestellt.jahr + AUFBEWAHRUNG_JAHRE, 12, 31};
}

// Returns the number of files looked at and the deviations found. Cancelled invoices are included,
// because their files have to be kept as well.
std::pair<int, std::vector<Befund>> dateien_pruefen(db::Connection& conn, const fs::path& datenordner) {
  int geprueft = 0;
  std::vector<Befund> befunde;
  for (const auto& z : conn.query(
           "SELECT r.datei, d.stored_path, r.nummer, r.stand, r.pdf_sha256, r.xml_sha256 FROM rechnungen r "
           "LEFT JOIN documents d ON d.id = r.document_id WHERE r.status IN ('gestellt', 'storniert') ORDER BY r.id")) {
    // The path on the invoice row wins; the one of the linked document is used only if that is
    // empty.
    std::string datei = z[0].as_text();
    if (datei.empty() && !z[1].is_null()) datei = z[1].as_text();
    std::string nummer = z[2].is_null() ? "" : z[2].as_text();
    // The number serves only to label a finding. If the column is empty it is taken from the
    // frozen state, and a state that cannot be read leaves the label empty instead of stopping the
    // check.
    if (nummer.empty() && !z[3].is_null()) {
      try {
        nummer = stand::auftauen(z[3].as_text()).felder().nummer;
      } catch (const std::exception&) {
      }
    }
    // Without a path or a recorded hash there is nothing to compare, so the row is left out of the
    // count too.
    if (datei.empty() || z[4].is_null() || z[4].as_text().empty()) continue;
    // Counted before the existence test, so a missing file raises both the count and the list of
    // findings.
    ++geprueft;
    const fs::path pfad = datenordner / fs::u8path(datei);
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be queried is reported as missing
    // and the run goes on with the next row.
    if (!fs::exists(pfad, ec)) {
      befunde.push_back({nummer, datei, i18n::gettext("Die Datei fehlt.")});
      continue;
    }
    if (util::sha256_file_hex(pfad) != z[4].as_text())
      befunde.push_back({nummer, datei, veraendert_satz(false)});
    if (!z[5].is_null() && !z[5].as_text().empty()) {
      fs::path xml = pfad;
      xml.replace_extension(".xml");
      if (fs::exists(xml, ec)) {
        // The XML beside the main file counts as a file of its own, so one invoice can add two to
        // geprueft.
        ++geprueft;
        if (util::sha256_file_hex(xml) != z[5].as_text()) {
          // The finding names the path relative to the data folder, as for the main file: a/b.pdf
          // is reported as a/b.xml.
          std::string xml_datei = datei.substr(0, datei.rfind('.')) + ".xml";
          befunde.push_back({nummer, xml_datei, veraendert_satz(true)});
        }
      }
    }
  }
  return {geprueft, befunde};
}

// Hashes the very bytes it returns, so the file cannot change between check and use. An empty
// sha256 means no hash was recorded and skips the comparison; xrechnung only selects the wording
// of the exception.
std::string wie_gestellt(const fs::path& datei, std::string_view sha256, bool xrechnung) {
  std::string bytes = util::read_file(datei);
  if (!sha256.empty() && util::sha256_hex(bytes) != sha256) throw DateiVeraendert(veraendert_satz(xrechnung));
  return bytes;
}

// One missing name from SCHUTZ_TRIGGER is enough for false.
bool schutz_aktiv(db::Connection& conn) {
  for (auto name : SCHUTZ_TRIGGER)
    if (conn.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?", {std::string(name)})
            .as_int() == 0)
      return false;
  return true;
}

// Lists only numbers that need an explanation, in the order of their series. A number whose
// invoice is issued or cancelled produces no entry.
std::vector<Nummernlage> nummernlage(db::Connection& conn) {
  std::vector<Nummernlage> out;
  for (const auto& z : conn.query("SELECT n.nummer, n.laufend, n.rechnung_id, r.status FROM nummern n LEFT JOIN "
                                  "rechnungen r ON r.id = n.rechnung_id ORDER BY n.kreis, n.reihe, n.jahr, n.laufend")) {
    const std::string nummer = z[0].as_text();
    const auto luecke = nummer.find("#luecke");
    // A gap carries a marker inside the stored number; the part before it is what gets shown:
    // R-12#luecke appears as R-12.
    if (luecke != std::string::npos) {
      auto grund = conn.scalar("SELECT text FROM nummern_protokoll WHERE art = 'luecke' AND laufend = ? ORDER BY id "
                               "DESC LIMIT 1",
                               {z[1].as_int()});
      out.push_back({nummer.substr(0, luecke), "luecke", grund.is_null() ? "Lücke ohne vermerkten Grund" : grund.as_text()});
      continue;
    }
    // Numbers without an invoice are gaps unless nummern::uebernommen recognises them, in which
    // case they are left out.
    if (z[2].is_null()) {
      if (nummern::uebernommen(conn, nummer)) continue;
      out.push_back({nummer, "luecke", "ohne Dokument vergeben"});
      continue;
    }
    const std::string status = z[3].is_null() ? "" : z[3].as_text();
    // An empty status also covers a rechnung_id whose invoice row no longer exists, since the LEFT
    // JOIN then yields null.
    if (status.empty() || status == "entwurf" || status == "wird_gestellt")
      out.push_back({nummer, "reserviert", "reserviert für ein Dokument, das noch nicht gestellt ist"});
  }
  return out;
}

// Hashes the files of the issued invoices on each call, so its running time grows with the
// archive.
Json lage(db::Connection& conn, const fs::path& datenordner) {
  const auto [geprueft, befunde] = dateien_pruefen(conn, datenordner);
  Json abweichungen = Json::array();
  for (const auto& b : befunde) abweichungen.push_back({{"nummer", b.nummer}, {"datei", b.datei}, {"grund", b.grund}});
  Json nummern = Json::array();
  for (const auto& n : nummernlage(conn)) nummern.push_back({{"nummer", n.nummer}, {"art", n.art}, {"grund", n.grund}});
  // The oldest issued invoice sets the date, so aufbewahren_bis is the earliest end of retention,
  // not the one for the whole archive. It stays empty if nothing is issued or the date does not
  // parse.
  const auto aeltestes =
      conn.scalar("SELECT min(datum) FROM rechnungen WHERE status IN ('gestellt', 'storniert') AND datum IS NOT NULL");
  std::string bis;
  if (!aeltestes.is_null())
    if (auto d = config::Datum::parse(aeltestes.as_text())) bis = aufbewahren_bis(*d).iso();
  // Relies on a log entry of the kind export. export_dateien does not write one itself; that is up
  // to its caller.
  const auto export_zeit = conn.scalar("SELECT zeit FROM nummern_protokoll WHERE art = 'export' ORDER BY id DESC LIMIT 1");
  return {{"gestellt", conn.scalar("SELECT count(*) FROM rechnungen WHERE status IN ('gestellt', 'storniert')").as_int()},
          {"schutz", schutz_aktiv(conn)},
          {"geprueft", geprueft},
          {"abweichungen", abweichungen},
          {"nummern", nummern},
          {"protokoll", conn.scalar("SELECT count(*) FROM nummern_protokoll").as_int()},
          {"aufbewahrung_jahre", AUFBEWAHRUNG_JAHRE},
          {"aufbewahren_bis", bis},
          {"letzter_export", export_zeit.is_null() ? "" : export_zeit.as_text()}};
}

// Returns file name to content and leaves writing to the caller.
std::map<std::string, std::string> export_dateien(db::Connection& conn, std::string_view firma) {
  std::vector<std::vector<std::string>> rechnungen, positionen, protokoll;
  for (const auto& z : conn.query("SELECT nummer, art, status, stand, datei, pdf_sha256, xml_sha256, gestellt_am FROM "
                                  "rechnungen WHERE status IN ('gestellt', 'storniert') AND art NOT IN ('angebot', "
                                  "'mahnung') AND stand IS NOT NULL ORDER BY id")) {
    const Rechnung r = stand::auftauen(z[3].as_text());  // an unreadable state fails the whole export
    const auto& f = r.felder();
    // The number column takes precedence; the frozen state fills in where it is null.
    const std::string nummer = z[0].is_null() ? f.nummer : z[0].as_text();
    Decimal vorab(0);
    // Adds up the gross amounts of the earlier invoices for the Vorauszahlungen column; without
    // any it stays 0.
    for (const auto& v : f.vorrechnungen) vorab = vorab + v.brutto();
    // The cells must follow the column order of rechnungen.csv in TABELLEN exactly, since a
    // swapped pair would compile and end up under the wrong heading.
    rechnungen.push_back({nummer, z[1].as_text(), dokumentart(r), z[2].as_text(), tag(f.datum), tag(f.leistung_von),
                          tag(f.leistungsdatum), tag(f.faellig), f.storno_von_nummer, f.empfaenger.name,
                          f.empfaenger.ust_id, f.waehrung, zahl(r.basis(), 2), zahl(r.steuer(), 2),
                          zahl(r.brutto(), 2), zahl(vorab, 2), zahl(r.zahlbetrag(), 2), std::string(r.kategorie()),
                          z[4].as_text(), z[5].is_null() ? "" : z[5].as_text(), z[6].is_null() ? "" : z[6].as_text(),
                          z[7].is_null() ? "" : z[7].as_text()});
    int i = 0;
    // Lines are numbered from 1 within each invoice; together with the number this links a row to
    // rechnungen.csv.
    for (const auto& p : f.positionen)
      positionen.push_back({nummer, std::to_string(++i), p.bezeichnung, zahl(p.menge, 4), p.einheit,
                            zahl(p.einzelpreis, 4), zahl(p.rabatt, 2), zahl(p.netto(), 2), zahl(p.satz, 2)});
  }
  for (const auto& z : conn.query("SELECT zeit, art, nummer, geraet, text FROM nummern_protokoll ORDER BY id"))
    protokoll.push_back({z[0].as_text(), z[1].as_text(), z[2].as_text(), z[3].as_text(), z[4].as_text()});
  const auto& t = TABELLEN();
  return {{"index.xml", index_xml(firma)},
          {t[0].datei, csv(t[0], rechnungen)},
          {t[1].datei, csv(t[1], positionen)},
          {t[2].datei, csv(t[2], protokoll)}};
}

// The paragraphs describe how the program behaves, so a change to numbering, freezing, correction
// or backup has to be carried into this text by hand.
std::string verfahrensdokumentation(std::string_view firma, std::string_view version, const config::Datum& heute) {
  using namespace pdfsatz;
  // A line of 32 underscores, to be filled in by the company; it also stands in for an empty
  // company name.
  const std::string luecke(32, '_');
  // Sizes are in points: 1.5 * 72 / 25.4 turns 1.5 mm into about 4.25 pt.
  const Stil text{.groesse = 9.5, .zeilenabstand = 13.5, .abstand_nach = 1.5 * 72 / 25.4};
  const Stil titel{.fett = true, .groesse = 16, .zeilenabstand = 21};
  const Stil kopf{.fett = true, .groesse = 11, .zeilenabstand = 15, .abstand_vor = 6};
  Dokument d;
  d.seite.rand_oben = d.seite.rand_unten = mm(20);
  d.metadaten.titel = "Verfahrensdokumentation Rechnungsstellung";
  d.metadaten.autor = std::string(firma);
  auto absatz = [&](std::string t) { d.inhalt.push_back(Absatz{std::move(t), text}); };
  auto abschnitt = [&](std::string t) { d.inhalt.push_back(Absatz{std::move(t), kopf, Ausrichtung::links, true}); };
  d.inhalt.push_back(Absatz{"Verfahrensdokumentation: Rechnungsstellung mit fendrel", titel});
  d.inhalt.push_back(Abstand{mm(2)});
  absatz("Vorlage erstellt am " + tag(heute));
  d.inhalt.push_back(Abstand{mm(4)});
  abschnitt("1. Allgemeine Beschreibung");
  absatz("Unternehmen: " + (firma.empty() ? luecke : std::string(firma)));
  absatz("Gegenstand: Schreiben, Stellen, Berichtigen und Aufbewahren von Ausgangsrechnungen, Angeboten und "
         "Mahnungen mit fendrel " + std::string(version) + ", installiert auf dem Rechner des Unternehmens.");
  absatz("Verantwortlich für das Verfahren: " + luecke);
  absatz("Gültig ab: " + luecke);
  abschnitt("2. Ablauf der Rechnungsstellung");
  absatz("Entwürfe haben keine Nummer und lassen sich ändern oder löschen. Beim Stellen vergibt das Programm die "
         "nächste Nummer der Nummernreihe des Absenders in einer Datenbanktransaktion und protokolliert sie; Lücken "
         "werden mit ihrem Grund vermerkt.");
  absatz("Das Stellen friert den Inhalt ein (Absender, Empfänger, Positionen, Steuerbehandlung, Summen, Texte) und "
         "legt die Datei ab (PDF mit eingebetteter E-Rechnung nach EN 16931 oder XRechnung-XML für öffentliche "
         "Auftraggeber), mit ihrer SHA-256-Prüfsumme. Die Rechnung wird ohne Texterkennung als Ausgangsbeleg in die "
         "Belegverwaltung übernommen.");
  abschnitt("3. Unveränderbarkeit und Berichtigung");
  absatz("Gestellte Rechnungen lassen sich weder ändern noch löschen; das erzwingt die Datenbank selbst, ebenso für "
         "Nummern und Protokolleinträge. Fehler werden durch eigene Dokumente berichtigt (Storno, Teilstorno, "
         "Rechnungskorrektur als Entgeltminderung) mit eigener Nummer und Bezug auf die Rechnung. Die Dateien lassen "
         "sich auf Wunsch gegen ihre Prüfsummen prüfen.");
  abschnitt("4. Aufbewahrung und Datenzugriff");
  // The eight years are written out here and do not follow AUFBEWAHRUNG_JAHRE; if the constant
  // changes, this sentence must too.
  absatz("Aufbewahrung acht Jahre ab dem Ende des Jahres der Ausstellung (§ 147 Abs. 3 und 4 AO); E-Rechnungen im "
         "Format, in dem sie gestellt oder empfangen wurden. Alle Daten liegen im Datenordner des Programms.");
  absatz("Ablageort des Datenordners: " + luecke);
  absatz("Für die Betriebsprüfung erzeugt das Programm einen Export mit Beschreibungsdatei (index.xml) und Tabellen.");
  abschnitt("5. Datensicherung und Betrieb");
  absatz("Datensicherung des Datenordners (Ziel, Häufigkeit): " + luecke);
  absatz("Auf Wunsch sichert das Programm die Datenbank täglich. Nach einer Wiederherstellung ist das Stellen "
         "gesperrt, bis ein neuer Nummernkreis angelegt ist, damit keine Nummer doppelt vergeben wird.");
  absatz("Zugriff auf den Rechner haben: " + luecke);
  absatz("Prüfung dieser Dokumentation, zuletzt am: " + luecke);
  abschnitt("Hinweis");
  absatz("Diese Vorlage beschreibt, was das Programm technisch sicherstellt. Die GoBD richten sich an das "
         "Unternehmen und sein gesamtes Verfahren: Ergänzen Sie die Lücken und stimmen Sie die Dokumentation mit "
         "Ihrer Steuerberatung ab. Ein amtliches GoBD-Zertifikat für Software gibt es nicht.");
  return setzen(d);
}

}  // namespace fendrel::rechnungen::gobd
