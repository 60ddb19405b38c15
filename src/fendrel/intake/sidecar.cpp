/*
 * Renders a document's row, extraction, corrections, tags and reminders into a Markdown file with
 * TOML front matter, puts the recognised text beside it, and parses front matter and corrections
 * back out of such a file. write_sidecar gathers the rows, checks whether an older file holds
 * decisions the database lacks, and only then has build_markdown produce the text. The other
 * writers lead to it, adding a lock per document, turning errors into log lines or working through
 * the queue table beiblatt_erneuern. Writer and parser share headings and escaping, so a change on
 * one side needs its counterpart on the other.
 */
#include "fendrel/intake/sidecar.hpp"

#include <toml++/toml.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <sstream>

#include "fendrel/db/repository.hpp"
#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/typlabels.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::sidecar {

namespace {

// Created at the first call, so it does not depend on the order in which static objects are
// initialised.
logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("sidecar");
  return l;
}

constexpr std::string_view KEINE_EXTRAKTION = "_Noch keine Extraktion. Der Beleg ist erfasst, aber nicht ausgewertet._";
constexpr std::string_view FUSS =
    "_Von fendrel erzeugt. Die Datenbank ist maßgeblich; diese Datei wird bei jeder Änderung neu geschrieben._";
// Written by build_markdown and searched for by parse_corrections as a whole line; with other
// wording, the corrections in files already on disk would no longer be found.
constexpr std::string_view KORREKTUREN = "## Manuelle Korrekturen";

// ---- TOML ----------------------------------------------------------------------

// A TOML basic string. A value holding "+++" has all its "+" escaped: the
// front matter ends at the next "+++", wherever it stands.
std::string toml_text(std::string_view s) {
  const bool plus = s.find("+++") != std::string_view::npos;
  std::string out = "\"";
  for (char ch : s) {
    // Without the cast, UTF-8 bytes from 0x80 up could be negative and be taken for control
    // characters below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f || (plus && c == '+')) {
          // The escape has six characters and a terminating zero, seven of the eight bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Every element goes through toml_text, so commas and quotes inside a value cannot split it; an
// empty list gives "[]".
std::string toml_liste(const std::vector<std::string>& werte) {
  std::string out = "[";
  for (std::size_t i = 0; i < werte.size(); ++i) out += (i ? ", " : "") + toml_text(werte[i]);
  return out + "]";
}

// Converts a parsed TOML node to JSON by trying one kind after another. Arrays and tables call it
// again for their members, so the nesting is kept, and parse_frontmatter can hand in the root
// table as it is.
util::Json aus_toml(const toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  if (auto a = n.as_array()) {
    util::Json j = util::Json::array();
    for (const auto& e : *a) j.push_back(aus_toml(e));
    return j;
  }
  if (auto t = n.as_table()) {
    util::Json j = util::Json::object();
    for (const auto& [k, v] : *t) j[std::string(k.str())] = aus_toml(v);
    return j;
  }
  std::ostringstream os;  // dates and times as their TOML text
  if (auto d = n.as_date()) os << d->get();
  else if (auto t = n.as_time()) os << t->get();
  else if (auto dt = n.as_date_time()) os << dt->get();
  return os.str();
}

// ---- Markdown ------------------------------------------------------------------

// A table cell: a "|" would end the cell and a line break the row.
std::string zelle(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\r' || c == '\n') {
      out += "<br>";
      // A "\r\n" pair is one line break: "a\r\nb" becomes "a<br>b", not two breaks.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes zelle: "\|" becomes a pipe and "<br>" a line break. The break comes back as "\n",
// whichever of "\r", "\n" or "\r\n" was written. A backslash before any other character stays as
// it is.
std::string zelle_zurueck(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '|') {
      out += '|';
      ++i;
    } else if (s.substr(i, 4) == "<br>") {
      out += '\n';
      // Three here and one from the loop step over the four characters of "<br>".
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ohne_endleerraum(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// One line of running text (title, tags, findings).
std::string einzeilig(std::string_view s) {
  std::string out;
  // Each break character becomes one space, so the length stays the same and "\r\n" gives two
  // spaces.
  for (char c : s) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

// Amounts have two decimals with halves rounded up, so 12.345 reads 12.35. A missing amount is
// empty text, not zero, which lets build_markdown leave its key out of the front matter.
std::string betrag(const std::optional<util::Decimal>& d) {
  return d ? d->quantize(2, util::Rounding::half_up).to_string() : std::string();
}
std::string datum(const std::optional<models::Date>& d) { return d ? models::iso_date(*d) : std::string(); }
std::string text(const std::optional<std::string>& s) { return s.value_or(""); }

// The value text of one of the 16 fields.
std::string feldwert(const models::Extraction& e, const std::string& feld) {
  // The names must match the keys of FIELD_LABELS; an unknown name falls through to empty text and
  // would look like a field without a value. The currency is returned directly, since it is not
  // optional.
  if (feld == "document_date") return datum(e.document_date);
  if (feld == "invoice_number") return text(e.invoice_number);
  if (feld == "supplier") return text(e.supplier);
  if (feld == "customer") return text(e.customer);
  if (feld == "description") return text(e.description);
  if (feld == "net_amount") return betrag(e.net_amount);
  if (feld == "vat_amount") return betrag(e.vat_amount);
  if (feld == "gross_amount") return betrag(e.gross_amount);
  if (feld == "vat_rate") return text(e.vat_rate);
  if (feld == "currency") return e.currency;
  if (feld == "payment_due_date") return datum(e.payment_due_date);
  if (feld == "payment_date") return datum(e.payment_date);
  if (feld == "iban") return text(e.iban);
  if (feld == "tax_number") return text(e.tax_number);
  if (feld == "company_registration_number") return text(e.company_registration_number);
  if (feld == "country") return text(e.country);
  return {};
}

// The report label of a fixed type, untranslated; any other type shows its identifier.
std::string typ_label(std::string_view typ) { return std::string(typlabels::type_label(typ).value_or(typ)); }

// Looks only at the first part of each pair, the field name; parse_corrections uses it to drop
// rows for fields that cannot be corrected.
bool korrigierbar(const std::string& feld) {
  const auto& f = db::CORRECTABLE_FIELDS();
  return std::any_of(f.begin(), f.end(), [&](const auto& p) { return p.first == feld; });
}

// The cells of a table row, split at pipes that are not escaped.
std::vector<std::string> zellen(std::string_view zeile) {
  if (!zeile.empty() && zeile.front() == '|') zeile.remove_prefix(1);
  // A last pipe with a backslash before it belongs to the cell's text and is not the closing
  // border.
  if (!zeile.empty() && zeile.back() == '|' && !(zeile.size() >= 2 && zeile[zeile.size() - 2] == '\\'))
    zeile.remove_suffix(1);
  std::vector<std::string> out;
  std::string teil;
  for (std::size_t i = 0; i < zeile.size(); ++i) {
    if (zeile[i] == '\\' && i + 1 < zeile.size() && zeile[i + 1] == '|') {
      // The escape is kept here and undone later by zelle_zurueck. The row "| iban | a\|b | |"
      // gives the three cells "iban", "a\|b" and an empty one.
      teil += "\\|";
      ++i;
    } else if (zeile[i] == '|') {
      out.push_back(std::string(util::strip(teil)));
      teil.clear();
    } else {
      teil += zeile[i];
    }
  }
  // The rest after the last pipe is a cell even when it is empty; without this, a correction with
  // no previous value would have two cells and be dropped for its count.
  out.push_back(std::string(util::strip(teil)));
  return out;
}

// The writer puts a missing value down as an empty cell, so empty text and no value cannot be told
// apart and both are read as none. A lone dash counts as none too.
std::optional<std::string> wert_aus_zelle(const std::string& z) {
  if (z.empty() || z == "—") return std::nullopt;
  return zelle_zurueck(z);
}

// Splits at "\n" and drops a "\r" before it, so files with Windows line ends give the same lines.
// Text after the last break is a line as well: "a\n" gives "a" and an empty line.
std::vector<std::string> zeilen_von(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto ende = text.find('\n', start);
    if (ende == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    auto z = text.substr(start, ende - start);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    out.emplace_back(z);
    start = ende + 1;
  }
  return out;
}

}  // namespace

// The keys are the names feldwert knows and also the front matter keys; the labels appear only in
// the table. The order here is the order of the fields in both places.
const std::vector<std::pair<std::string, std::string>>& FIELD_LABELS() {
  static const std::vector<std::pair<std::string, std::string>> f = {
      {"document_date", "Belegdatum"},
      {"invoice_number", "Rechnungsnummer"},
      {"supplier", "Lieferant"},
      {"customer", "Kunde"},
      {"description", "Beschreibung"},
      {"net_amount", "Netto"},
      {"vat_amount", "Umsatzsteuer"},
      {"gross_amount", "Brutto"},
      {"vat_rate", "USt-Satz"},
      {"currency", "Währung"},
      {"payment_due_date", "Fällig am"},
      {"payment_date", "Bezahlt am"},
      {"iban", "IBAN"},
      {"tax_number", "Steuernummer"},
      {"company_registration_number", "Handelsregister"},
      {"country", "Land"},
  };
  return f;
}

// Works only from its arguments and reads neither database nor clock, so equal input gives equal
// text. Front matter lines are gathered first and then placed between the two "+++" lines,
// followed by the readable sections.
std::string build_markdown(const models::DocumentRecord& doc, const std::optional<models::ExtractionRecord>& ex,
                           const std::vector<Korrektur>& corrections, const std::vector<Schlagwort>& tags,
                           const Fristen& fristen) {
  // Front matter.
  std::vector<std::string> fm;
  // The value must already be valid TOML, so text has to pass through toml_text or toml_liste
  // before it is handed in.
  auto eintrag = [&](const std::string& key, const std::string& wert) { fm.push_back(key + " = " + wert); };
  eintrag("sha256", toml_text(doc.sha256));
  eintrag("datei", toml_text(util::sanitize_utf8(doc.file_name)));
  // A name that is not UTF-8 cannot stand in TOML as it is: its bytes follow
  // in hexadecimal, so that a rebuild gets it back unchanged.
  if (!util::is_valid_utf8(doc.file_name)) {
    const auto hex = util::bytes_als_json(doc.file_name);
    eintrag("datei_bytes", toml_text(hex["bytes"].get<std::string>()));
  }
  eintrag("status", toml_text(models::to_string(doc.status)));
  eintrag("bearbeitung", toml_text(models::to_string(doc.workflow_status)));
  eintrag("herkunft", toml_text(doc.source));
  // Where the file was taken in from: a rebuild gives the document its origin
  // back, and finds files that were referenced in place in a folder that is
  // no configured source (a folder named on the command line).
  if (!doc.original_path.empty()) {
    eintrag("original", toml_text(util::sanitize_utf8(doc.original_path)));
    if (!util::is_valid_utf8(doc.original_path)) {
      const auto hex = util::bytes_als_json(doc.original_path);
      eintrag("original_bytes", toml_text(hex["bytes"].get<std::string>()));
    }
  }
  // a category chosen by hand; an automatic one is decided again
  if (doc.kategorie && !doc.kategorie->empty() && doc.kategorie_quelle.value_or("") == "HAND")
    eintrag("kategorie", toml_text(*doc.kategorie));
  // Only tags set by hand go into the front matter, where haelt_unbekannte_entscheidungen looks
  // for them; suggestions appear just in the readable list below, marked as such.
  std::vector<std::string> hand;
  for (const auto& t : tags)
    if (t.source == db::QUELLE_MANUELL) hand.push_back(t.name);
  if (!hand.empty()) eintrag("schlagworte", toml_liste(hand));
  if (!fristen.hand.empty()) eintrag("fristen", toml_liste(fristen.hand));
  if (fristen.garantie) eintrag("garantie", toml_text(*fristen.garantie));
  if (fristen.garantie_automatisch) eintrag("garantie_automatisch", toml_text(*fristen.garantie_automatisch));
  // the trash is a mark on the row: a rebuild puts the document back there
  if (doc.deleted_at) eintrag("papierkorb", toml_text(doc.deleted_at->iso()));
  if (!doc.review_reasons.empty()) eintrag("pruefgruende", toml_liste(doc.review_reasons));
  // Written as a TOML integer without quotes, so aus_toml returns it as a number.
  if (doc.duplicate_of) eintrag("duplikat_von", std::to_string(*doc.duplicate_of));
  if (ex) {
    eintrag("typ", toml_text(ex->document_type.value()));
    for (const auto& [feld, label] : FIELD_LABELS()) {
      auto w = feldwert(*ex, feld);
      // A field without a value has no key here, whereas the table further down lists all fields
      // and leaves the cell empty.
      if (!w.empty()) eintrag(feld, toml_text(w));
    }
    eintrag("validierung", toml_text(ex->validation_status));
    if (ex->model_name && !ex->model_name->empty()) eintrag("modell", toml_text(*ex->model_name));
  }

  std::vector<std::string> z;
  // Must be the first line: parse_frontmatter takes a file as having front matter only if its
  // first three characters are "+++".
  z.push_back("+++");
  for (const auto& l : fm) z.push_back(ohne_endleerraum(l));
  z.push_back("+++");
  z.push_back("");

  std::string titel = util::sanitize_utf8(doc.file_name);
  if (ex) {
    titel = typ_label(ex->document_type.value());
    // The customer stands in when the supplier is missing or empty; with neither, the title is the
    // type label alone.
    std::string partei = ex->supplier && !ex->supplier->empty() ? *ex->supplier : text(ex->customer);
    if (!partei.empty()) titel += " · " + partei;
  }
  // A line break in a name would end the heading and push the rest into the body.
  z.push_back("# " + einzeilig(titel));
  z.push_back("");

  if (!ex) {
    z.push_back(std::string(KEINE_EXTRAKTION));
    z.push_back("");
  } else {
    z.push_back("| Feld | Wert |");
    z.push_back("| --- | --- |");
    for (const auto& [feld, label] : FIELD_LABELS()) z.push_back("| " + label + " | " + zelle(feldwert(*ex, feld)) + " |");
    z.push_back("");
    if (!ex->line_items.empty()) {
      z.push_back("## Positionen");
      z.push_back("");
      z.push_back("| # | Beschreibung | Netto | USt-Satz | Brutto |");
      z.push_back("| --- | --- | --- | --- | --- |");
      for (const auto& li : ex->line_items) {
        // A missing and an empty description both get the placeholder, so the row still shows that
        // the item has no text.
        std::string beschreibung = li.description && !li.description->empty() ? *li.description : "ohne Text";
        z.push_back("| " + std::to_string(li.position) + " | " + zelle(beschreibung) + " | " + betrag(li.net_amount) +
                    " | " + zelle(text(li.vat_rate)) + " | " + betrag(li.gross_amount) + " |");
      }
      z.push_back("");
    }
    if (!ex->validation_errors.empty()) {
      z.push_back("## Hinweise der Rechenprüfung");
      z.push_back("");
      for (const auto& f : ex->validation_errors) z.push_back("- " + f.code + ": " + einzeilig(f.message));
      z.push_back("");
    }
  }

  if (!tags.empty()) {
    z.push_back("## Schlagworte");
    z.push_back("");
    std::string liste;
    for (const auto& t : tags) {
      if (!liste.empty()) liste += ", ";
      liste += einzeilig(t.name);
      if (t.source != db::QUELLE_MANUELL) liste += " (Vorschlag)";
    }
    z.push_back(liste);
    z.push_back("");
  }

  if (!corrections.empty()) {
    // Sorted as a copy, since the argument is const. The stable sort groups by field name and
    // keeps the order handed in among several corrections of one field.
    auto sortiert = corrections;
    std::stable_sort(sortiert.begin(), sortiert.end(),
                     [](const Korrektur& a, const Korrektur& b) { return a.field_name < b.field_name; });
    z.push_back(std::string(KORREKTUREN));
    z.push_back("");
    z.push_back("| Feld | Wert | vorher |");
    z.push_back("| --- | --- | --- |");
    for (const auto& k : sortiert)
      z.push_back("| " + zelle(k.field_name) + " | " + zelle(text(k.corrected_value)) + " | " +
                  zelle(text(k.previous_value)) + " |");
    z.push_back("");
  }

  z.push_back("---");
  z.push_back("");
  z.push_back(std::string(FUSS));

  // Every line gets its own "\n", the last one too, so the file ends with a line break.
  std::string out;
  for (const auto& l : z) {
    out += l;
    out += '\n';
  }
  return out;
}

namespace {

// UTC "YYYY-MM-DD HH:MM:SS" of a file's last change, the form of created_at.
std::optional<std::string> geaendert_utc(const fs::path& p) {
  struct stat st {};
  // A file that is missing or cannot be queried gives no time, which the caller treats as nothing
  // to protect.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  std::tm tm{};
  gmtime_r(&st.st_mtim.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf);
}

// A sidecar written before this database registered the document (the
// database was lost and the file taken in again) may hold a person's
// decisions: corrections, a workflow state or tags set by hand. While the
// database knows none of them, the file is kept; reimport brings them back.
bool haelt_unbekannte_entscheidungen(db::Connection& conn, const models::DocumentRecord& doc, const fs::path& md,
                                     const std::vector<Korrektur>& korrekturen, const std::vector<Schlagwort>& tags) {
  std::error_code ec;
  // With an error code this test does not throw; a missing sidecar is the plain first-write case.
  if (!fs::is_regular_file(md, ec)) return false;
  auto seit = conn.scalar("SELECT created_at FROM documents WHERE id = ?", {doc.id});
  auto geaendert = geaendert_utc(md);
  // Both times are text of the same fixed form from year to second, so comparing strings compares
  // times: "09:00:00" sorts before "10:00:00" on the same day. A file changed in the very second
  // of registration does not count as older.
  if (seit.is_null() || !geaendert || *geaendert >= seit.as_text()) return false;
  std::string alt;
  try {
    alt = util::read_file(md);
  } catch (const std::exception&) {
    return false;
  }
  auto fm = parse_frontmatter(alt);
  // The hash ties the file to this document's content; a sidecar of some other document that lies
  // at the same path is not kept.
  if (!fm.contains("sha256") || !fm["sha256"].is_string() || fm["sha256"].get<std::string>() != doc.sha256)
    return false;
  // One correction in the file without an equal in the database is enough to keep it.
  for (const auto& k : parse_corrections(alt))
    if (std::find(korrekturen.begin(), korrekturen.end(), k) == korrekturen.end()) return true;
  if (fm.contains("bearbeitung") && fm["bearbeitung"].is_string()) {
    auto ws = models::workflow_status_from(fm["bearbeitung"].get<std::string>());
    // An open state is no decision, and an unreadable one is ignored; only another state that
    // differs from the database's counts.
    if (ws && *ws != models::WorkflowStatus::OPEN && *ws != doc.workflow_status) return true;
  }
  if (fm.contains("schlagworte") && fm["schlagworte"].is_array())
    for (const auto& n : fm["schlagworte"]) {
      if (!n.is_string()) continue;
      // Compared by name alone, so a tag the database holds merely as a suggestion counts as
      // known.
      bool da = std::any_of(tags.begin(), tags.end(), [&](const Schlagwort& t) { return t.name == n.get<std::string>(); });
      if (!da) return true;
    }
  return false;
}

}  // namespace

// Reads everything first and writes last. The result holds the paths written; it is empty for an
// unknown document and for a sidecar that was kept. Errors from reading or writing reach the
// caller, and no lock is taken here, so callers hold beleg_sperre where several threads may write.
std::vector<fs::path> write_sidecar(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  auto doc = db::get_document(conn, document_id);
  if (!doc) return {};
  auto ex = db::get_extraction(conn, document_id);
  std::vector<Korrektur> korrekturen;
  for (const auto& r : db::list_corrections(conn, document_id)) {
    // Header fields only: the reader takes every row of the section for one.
    if (r["scope"].as_text() != "extraction" || !r["line_position"].is_null()) continue;
    korrekturen.push_back({r["field_name"].as_text(), r["corrected_value"].opt_text(), r["previous_value"].opt_text()});
  }
  std::vector<Schlagwort> tags;
  for (const auto& r : db::tags_for_document(conn, document_id)) tags.push_back({r["name"].as_text(), r["source"].as_text()});
  Fristen fristen;
  // Only reminders set by hand and not dismissed are recorded, earliest first.
  for (const auto& r : conn.query("SELECT due_date, note FROM reminders WHERE document_id = ? AND kind = 'manual' "
                                  "AND dismissed_at IS NULL ORDER BY due_date",
                                  {document_id})) {
    std::string f = r[0].as_text();
    // The note follows the due date after one space; a note of blanks only is left out, and line
    // breaks in it become spaces.
    if (!r[1].is_null() && !util::strip(r[1].as_text()).empty()) f += " " + einzeilig(r[1].as_text());
    fristen.hand.push_back(std::move(f));
  }
  // A fixed warranty date wins over an automatic one, and within each kind the latest date is
  // taken. At most one of the two fields is set, so build_markdown writes only one of the keys.
  if (auto g = conn.scalar("SELECT due_date FROM reminders WHERE document_id = ? AND kind = 'garantie' AND fest = 1 "
                           "ORDER BY due_date DESC LIMIT 1",
                           {document_id});
      !g.is_null())
    fristen.garantie = g.as_text();
  else if (auto a = conn.scalar("SELECT due_date FROM reminders WHERE document_id = ? AND kind = 'garantie' AND "
                                "fest = 0 ORDER BY due_date DESC LIMIT 1",
                                {document_id});
           !a.is_null())
    fristen.garantie_automatisch = a.as_text();
  auto ocr = db::get_ocr_text(conn, document_id);

  auto [md, txt] = filing::sidecar_pfade(settings, doc->stored_path);
  // Has to come before the first write: replacing the file would destroy the decisions and also
  // give it a new change time, so the next call could no longer recognise it.
  if (haelt_unbekannte_entscheidungen(conn, *doc, md, korrekturen, tags)) {
    log()->warn("sidecar kept id={}: it holds decisions the database does not know; run reimport", document_id);
    return {};
  }
  std::vector<fs::path> geschrieben;
  fs::create_directories(md.parent_path());
  util::write_atomic(md, build_markdown(*doc, ex, korrekturen, tags, fristen), util::OwnerOnly::no,
                    util::Dauerhaft::nein);
  geschrieben.push_back(md);
  // Without recognised text only the Markdown file is written and returned. The test for empty
  // also makes the back() below valid.
  if (ocr && !ocr->empty()) {
    std::string inhalt = *ocr;
    if (inhalt.back() != '\n') inhalt += '\n';
    fs::create_directories(txt.parent_path());
    util::write_atomic(txt, inhalt, util::OwnerOnly::no, util::Dauerhaft::nein);
    geschrieben.push_back(txt);
  }
  return geschrieben;
}

// Turns a failed write into a warning, so the caller's own work goes on; the sidecar can be
// produced again from the database. It takes no lock: the callers below lock the document first.
void update_sidecar(db::Connection& conn, const config::Settings& settings, std::int64_t document_id) {
  try {
    write_sidecar(conn, settings, document_id);
  } catch (const std::exception& e) {
    log()->warn("sidecar write failed id={}: {}", document_id, e.what());
  }
}

// The lock lasts as long as the returned object, so the caller must keep it in a variable.
// Documents share 64 mutexes by id: 5 and 69 both use number 5. They are recursive, so a thread
// holding one may lock the same document, or one sharing its mutex, again. It works within this
// process only. Hold one document's lock at a time, as the loops here do, or two threads may wait
// for each other.
std::unique_lock<std::recursive_mutex> beleg_sperre(std::int64_t document_id) {
  static std::array<std::recursive_mutex, 64> sperren;
  // As an unsigned number even a negative id gives an index within the array.
  return std::unique_lock<std::recursive_mutex>(sperren[static_cast<std::uint64_t>(document_id) % sperren.size()]);
}

// Rewrites the sidecars of several documents, passing over unknown and trashed ones. An error with
// one id is logged and the next id still gets its turn.
void update_sidecars(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids) {
  for (auto id : ids) {
    // Taken before the trash check, so that check and write happen under the same lock; released
    // at the end of each round.
    auto sperre = beleg_sperre(id);
    try {
      if (conn.scalar("SELECT 1 FROM documents WHERE id = ? AND deleted_at IS NULL", {id}).is_null()) continue;
    } catch (const std::exception& e) {
      log()->warn("sidecar write failed id={}: {}", id, e.what());
      continue;
    }
    update_sidecar(conn, settings, id);
  }
}

bool ausstehend(db::Connection& conn) {
  // The table is tested first because the query would fail in a database that does not have it.
  return conn.table_exists("beiblatt_erneuern") &&
         !conn.scalar("SELECT 1 FROM beiblatt_erneuern LIMIT 1").is_null();
}

// Works through the queue of sidecars to be renewed. None means there was no queue table or no
// entry; a zero means there were entries but nothing was written.
std::optional<int> ausstehende_schreiben(db::Connection& conn, const config::Settings& settings,
                                         const std::function<void(std::int64_t)>& nach_jedem) {
  if (!conn.table_exists("beiblatt_erneuern")) return std::nullopt;
  // The ids are read before the loop, which deletes rows from the same table.
  auto ids = conn.query("SELECT document_id FROM beiblatt_erneuern ORDER BY document_id");
  if (ids.empty()) return std::nullopt;
  int anzahl = 0;
  for (const auto& z : ids) {
    const auto id = z[0].as_int();
    {
      // Covers reading the document and writing its sidecar; it is released before the entry is
      // deleted and the callback runs.
      auto sperre = beleg_sperre(id);
      auto doc = db::get_document(conn, id);
      std::error_code ec;
      // a document whose file is gone gets no sidecar
      if (doc && fs::is_regular_file(store::resolve_stored(settings.data_dir, doc->stored_path), ec)) {
        try {
          write_sidecar(conn, settings, id);
          ++anzahl;
        } catch (const std::exception& e) {
          // stays queued: the next start tries again
          log()->warn("sidecar write failed id={}: {}", id, e.what());
          continue;
        }
      }
    }
    // Reached after a write and also for documents that are gone or have no file, so those leave
    // the queue instead of being tried at each start. A failed write skips it through the continue
    // above.
    conn.execute("DELETE FROM beiblatt_erneuern WHERE document_id = ?", {id});
    // Committing per document means an interruption keeps the progress made so far. It ends
    // whatever transaction is open, so do not call this with unfinished changes of your own.
    if (conn.in_transaction()) conn.commit();
    // Runs once for each entry taken off the queue, including those without a sidecar, but not for
    // failed ones.
    if (nach_jedem) nach_jedem(id);
  }
  log()->info("{} sidecars rewritten from the database", anzahl);
  return anzahl;
}

// Never throws a standard exception to its caller. The outer try covers working out the paths, the
// inner one each removal, so a failure with the Markdown file does not leave the text file behind.
void remove_sidecars(const config::Settings& settings, std::string_view stored_path) {
  try {
    auto [md, txt] = filing::sidecar_pfade(settings, stored_path);
    for (const auto& p : {md, txt}) {
      try {
        // A file that does not exist is no error here; remove just returns false.
        fs::remove(p);
      } catch (const std::exception& e) {
        log()->warn("sidecar removal failed {}: {}", p.filename().string(), e.what());
      }
    }
  } catch (const std::exception& e) {
    log()->warn("sidecar removal failed {}: {}", std::string(stored_path), e.what());
  }
}

// Returns an empty object when the opening or closing "+++" is missing or the TOML cannot be
// parsed, so callers can test for keys without a separate error case.
util::Json parse_frontmatter(std::string_view markdown) {
  util::Json leer = util::Json::object();
  if (markdown.substr(0, 3) != "+++") return leer;
  // Takes the next "+++" anywhere, even inside a quoted value, which is why toml_text never writes
  // three plus signs in a row.
  auto zweite = markdown.find("+++", 3);
  if (zweite == std::string_view::npos) return leer;
  try {
    auto tabelle = toml::parse(markdown.substr(3, zweite - 3));
    return aus_toml(tabelle);
  } catch (const toml::parse_error& e) {
    log()->warn("sidecar frontmatter unparsable: {}", e.description());
    return leer;
  }
}

// Finds the corrections heading and reads the table rows below it. Rows that do not fit are
// skipped one by one, so a damaged line does not cost the others; without the heading the result
// is empty.
std::vector<Korrektur> parse_corrections(std::string_view markdown) {
  std::vector<Korrektur> out;
  auto zeilen = zeilen_von(markdown);
  auto it = std::find_if(zeilen.begin(), zeilen.end(),
                         [](const std::string& z) { return util::strip(z) == KORREKTUREN; });
  if (it == zeilen.end()) return out;
  for (++it; it != zeilen.end(); ++it) {
    // The next heading of level two or deeper ends the section, so rows of later tables are not
    // taken for corrections.
    if (it->rfind("##", 0) == 0) break;
    auto zeile = std::string(util::strip(*it));
    if (zeile.empty() || zeile.front() != '|') continue;
    auto c = zellen(zeile);
    // Exactly field, value and previous value; a pipe typed into a cell without its backslash
    // makes a fourth cell, and the row is skipped.
    if (c.size() != 3 || c[0].empty()) continue;
    // Field names consist of lowercase letters and underscores. This also drops the table's own
    // head, since "Feld" has a capital, and the line of dashes below it.
    if (!std::all_of(c[0].begin(), c[0].end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }))
      continue;
    // Lowercase column heads pass the letter test, so they are excluded by name; after that only
    // correctable fields remain.
    if (c[0] == "field_name" || c[0] == "feld" || !korrigierbar(c[0])) continue;
    out.push_back({c[0], wert_aus_zelle(c[1]), wert_aus_zelle(c[2])});
  }
  return out;
}


namespace {

// Trash and restore are filing's; the sidecar records the mark, so both
// rewrite their documents' sidecars through this writer, trashed ones too.
[[maybe_unused]] const bool papierkorb_angemeldet = [] {
  // Runs while static objects are initialised, before main, so the writer is in place without any
  // explicit call at start.
  filing::beiblattschreiber_setzen(
      [](db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids) {
        for (auto id : ids) {
          // Locked for each document as in update_sidecars, but with no check of the trash mark,
          // since that mark is what has to be written.
          auto sperre = beleg_sperre(id);
          update_sidecar(conn, settings, id);
        }
      });
  return true;
}();

}  // namespace

}  // namespace fendrel::sidecar
