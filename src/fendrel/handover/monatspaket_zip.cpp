// Writing the monthly package: the fixed folder tree below the month's root
// folder, the CSV files (";", CR LF), the readme and the review list, then
// the archive opened again and checked before it takes its name.
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/filing/belegname.hpp"
#include "fendrel/finance/auslagen.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/kasse_austausch.hpp"
#include "fendrel/finance/zahlungsart.hpp"
#include "fendrel/handover/monatspaket.hpp"
#include "fendrel/reports/generate.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/util/zip.hpp"
#include "fendrel/util/zitat.hpp"

namespace fendrel::monatspaket {

namespace fs = std::filesystem;
using i18n::formatieren;
using i18n::gettext;
using util::Json;

namespace {

auto log() { return logging_setup::get_logger("handover.monatspaket"); }

// Puts a separator between fields even when they are empty, so callers must fill unused columns
// with empty strings to keep the later ones under their headings.
std::string csv(const std::vector<std::string>& felder) {
  std::string z;
  for (std::size_t i = 0; i < felder.size(); ++i) z += (i ? ";" : "") + util::csv_feld(felder[i]);
  return z + "\r\n";
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "Prüf" has five bytes but
// length 4. Padding and underlines in the readme would be off by one for each umlaut if size()
// were used.
std::size_t laenge(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Greedy word wrap at `breite` code points.
std::vector<std::string> umbrechen(const std::string& text, std::size_t breite) {
  std::vector<std::string> zeilen;
  std::string zeile;
  std::size_t a = 0;
  while (a < text.size()) {
    auto e = text.find(' ', a);
    if (e == std::string::npos) e = text.size();
    const std::string wort = text.substr(a, e - a);
    a = e + 1;
    // Repeated spaces produce empty words, which are dropped, so runs of blanks shrink to one.
    if (wort.empty()) continue;
    // With a width of 10, "eine Zeile" fits exactly (4 + 1 + 5) and a following "je" opens a new
    // line. A word longer than the width is not split; it gets a line of its own, because an empty
    // line is never pushed.
    if (!zeile.empty() && laenge(zeile) + 1 + laenge(wort) > breite) {
      zeilen.push_back(zeile);
      zeile.clear();
    }
    zeile += (zeile.empty() ? "" : " ") + wort;
  }
  if (!zeile.empty()) zeilen.push_back(zeile);
  return zeilen;
}

// The fallback keeps the statement's file name readable when nothing of the account name survives
// the slug; otherwise it would begin with the underscore before the month.
std::string konto_slug(const std::string& konto) {
  const auto s = belegname::slug(konto);
  return s.empty() ? "Konto" : s;
}

// Writes the readme in whatever language is active, so baue must have set its language guard
// before calling it.
std::string liesmich(const std::string& monat) {
  const std::string kopf = "fendrel · " + gettext("Belegpaket") + " " + monat;
  std::string t = kopf + "\n" + std::string(laenge(kopf), '=') + "\n\n";
  t += formatieren(gettext("Erstellt am %(stempel)s. Alle Belege des Monats, geprüft, ohne Duplikate."),
                   Json{{"stempel", util::lokale_zeit("%d.%m.%Y %H:%M")}}) +
       "\n\n";
  // The texts are only marked for the catalogue here and translated in the loop below. Folder
  // names are spelled out instead of using the ORDNER constants that baue builds its paths from,
  // so renaming a folder means changing both places.
  const std::vector<std::pair<std::string, std::string_view>> eintraege = {
      {"01_Uebersicht_" + monat + ".csv",
       i18n::vormerken("eine Zeile je Beleg: Datum, Nummer, Partei, Netto, USt, Brutto, Zahlungsart, Buchung, Datei")},
      {"01_Uebersicht_" + monat + ".md", i18n::vormerken("die Finanzübersicht des Monats")},
      {DATEI_NACHTRAG,
       i18n::vormerken("NUR WENN VORHANDEN: Belege aus FRÜHEREN Monaten, die nach deren Übergabe geändert wurden. Was "
                       "hier steht, ist bei Ihnen schon gebucht und braucht eine Korrektur. Fehlt die Datei, gab es "
                       "keine.")},
      {"03_Nachzuegler/<Monat>/",
       i18n::vormerken("NUR WENN VORHANDEN: Belege zu einem schon übergebenen Monat, die erst nach dessen Übergabe "
                       "eintrafen. Je Beleg eine Zeile in 02_Nachtrag.csv.")},
      {"10_Kasse/", i18n::vormerken("bar bezahlte Belege, dazu das Kassenbuch")},
      {"20_Bank/<Konto>/", i18n::vormerken("per Bank bezahlt, je Konto (aus dem Kontoauszug)")},
      {"20_Bank/ohne_Zuordnung/",
       i18n::vormerken("per Karte, Überweisung oder Lastschrift, aber keiner Buchung des Kontoauszugs zugeordnet: "
                       "entweder noch offen oder die Buchung fehlt. Was davon noch offen ist, steht in "
                       "90_Zur_Pruefung/Liste.txt.")},
      {"30_Kontoauszuege/",
       i18n::vormerken("die Buchungen je Konto als CSV, je Buchung ein Status: belegt, Vorperiode, Gebühr, Behörde, "
                       "Beleg fehlt, unklar")},
      {"40_Ausgangsrechnungen/", i18n::vormerken("eigene Rechnungen an Kunden")},
      {"60_Zahlungsbelege/",
       i18n::vormerken("Zahlungsbestätigungen (PayPal, Klarna): reisen mit, sind aber keine Position. Die Position "
                       "ist die Rechnung des Lieferanten.")},
      {"70_Privat_ausgelegt/",
       i18n::vormerken("Betriebliche Ausgaben, die eine Person privat bezahlt hat. Person, Zahlungsdatum und "
                       "Erstattung stehen in der Liste.")},
      {"90_Zur_Pruefung/", i18n::vormerken("was fehlt oder unklar ist, steht in Liste.txt")},
  };
  for (const auto& [name, text] : eintraege) {
    const auto zeilen = umbrechen(gettext(text), 48);
    std::string n = name;
    // Two leading blanks plus a name padded to 28 make a text column at 30, the indent used for
    // continuation lines below. "20_Bank/ohne_Zuordnung/" has 23 characters and gets 5 blanks.
    if (laenge(n) < 28) n += std::string(28 - laenge(n), ' ');
    t += "  " + n + (zeilen.empty() ? "" : zeilen[0]) + "\n";
    for (std::size_t i = 1; i < zeilen.size(); ++i) t += std::string(30, ' ') + zeilen[i] + "\n";
  }
  t += "\n" +
       gettext("Dateinamen beginnen mit dem Belegdatum (JJJJ-MM-TT), dann Partei, Belegnummer und Betrag. Die "
               "Ordnung ist damit in jedem Programm dieselbe.") +
       "\n\n" +
       gettext("Nichts hiervon wurde von einem Sprachmodell geschrieben; die Zahlen kommen aus den Belegen und dem "
               "Kontoauszug.") +
       "\n\n";
  return t;
}

// An expense paid privately takes precedence over the recorded payment type, since the person
// matters for the refund. A type that zahlungsart does not know is passed through unchanged.
std::string zahlungsart_text(const Posten& p) {
  if (!p.ausgelegt.empty())
    return formatieren(gettext("privat ausgelegt, %(wer)s"), Json{{"wer", p.ausgelegt}});
  if (zahlungsart::gueltig(p.zahlungsart)) return gettext(zahlungsart::beschriftung(p.zahlungsart));
  return p.zahlungsart;
}

std::string opt_betrag(const std::optional<std::int64_t>& c, const std::string& w) { return betrag(c, w); }

// Writes three groups in a fixed order: the positions with amounts, the payment confirmations,
// then the excluded documents with their reason. The heading has 14 fixed columns, five more for
// private expenses if there is at least one, and two for discount and amount payable, so 16 or 21.
std::string uebersicht_csv(const Sammlung& s) {
  const bool mit_auslagen = std::any_of(s.posten.begin(), s.posten.end(), [](const Posten& p) { return p.auslage(); });
  std::vector<std::string> kopf = {gettext("Datum"),        gettext("Belegnummer"), gettext("Art"),
                                   gettext("Partei"),       gettext("Netto"),       gettext("USt"),
                                   gettext("Brutto"),       gettext("Währung"),     gettext("Zahlungsart"),
                                   gettext("Bankbuchung"),  gettext("Offen"),       gettext("Ordner"),
                                   gettext("Datei"),        gettext("fendrel-Nr.")};
  if (mit_auslagen) {
    kopf.push_back(gettext("Ausgelegt"));
    kopf.push_back(gettext("Erstattet"));
    kopf.push_back(gettext("Noch zu erstatten"));
    kopf.push_back(gettext("Status") + " (" + gettext("Erstattung") + ")");
    kopf.push_back(gettext("Offen") + " (" + gettext("Lieferant") + ")");
  }
  kopf.push_back(gettext("Skonto"));
  kopf.push_back(gettext("Zahlbetrag"));
  std::string t = csv(kopf);
  // Must equal the number of headings pushed in the block above; the two later groups use it to
  // fill their rows.
  const std::size_t leer_auslagen = mit_auslagen ? 5 : 0;
  for (const auto& p : s.posten) {
    // Payment confirmations are not positions and follow in the next loop, so the rows that carry
    // amounts stay together.
    if (p.zahlungsbeleg()) continue;
    std::vector<std::string> z = {p.datum,
                                  p.belegnummer,
                                  art_text(p),
                                  p.partei,
                                  opt_betrag(p.netto, p.waehrung),
                                  opt_betrag(p.ust, p.waehrung),
                                  opt_betrag(p.brutto, p.waehrung),
                                  p.waehrung,
                                  zahlungsart_text(p),
                                  p.buchung,
                                  p.offen ? gettext("ja") : "",
                                  p.ordner,
                                  p.name,
                                  std::to_string(p.id)};
    if (mit_auslagen) {
      if (p.auslage()) {
        z.push_back(opt_betrag(p.auslagenbetrag, p.waehrung));
        z.push_back(opt_betrag(p.erstattet, p.waehrung));
        z.push_back(opt_betrag(p.erstattungsrest, p.waehrung));
        z.push_back(p.erstattungsstatus.empty() ? "" : auslagen::status_name(p.erstattungsstatus));
        z.push_back(opt_betrag(p.lieferantenrest, p.waehrung));
      } else {
        // Five blanks stand in for the expense columns; without them Skonto and Zahlbetrag would
        // slide to the left in this row.
        z.insert(z.end(), 5, "");
      }
    }
    z.push_back(opt_betrag(p.skonto, p.waehrung));
    z.push_back(opt_betrag(p.zahlbetrag, p.waehrung));
    t += csv(z);
  }
  for (const auto& p : s.posten) {
    if (!p.zahlungsbeleg()) continue;
    // The amount columns stay empty on purpose: the supplier's invoice already carries the amount,
    // and a sum over the column would count it twice.
    std::vector<std::string> z = {p.datum, p.belegnummer, gettext("Zahlungsbeleg, keine Position"), p.partei, "", "", "",
                                  p.waehrung, "", p.buchung, "", p.ordner, p.name, std::to_string(p.id)};
    z.insert(z.end(), leer_auslagen + 2, "");
    // The remark comes after Skonto and Zahlbetrag, one field past the headings, so it does not
    // land under an amount.
    z.push_back(gettext("die Rechnung des Lieferanten ist die Position"));
    t += csv(z);
  }
  // Excluded documents are listed too, so the recipient sees what was left out and why. Only the
  // file, its number and the reason are given.
  for (const auto& a : s.ausgeschlossen) {
    std::vector<std::string> z = {"", "", gettext("nicht enthalten"), "", "", "", "", "", "", "", "",
                                  ORDNER_PRUEFUNG, a.datei, std::to_string(a.id)};
    z.insert(z.end(), leer_auslagen + 2, "");
    z.push_back(gettext(a.grund));
    t += csv(z);
  }
  return t;
}

// Filters the movements of all accounts down to one; baue calls it once per account with the same
// list.
std::string auszug_csv(const std::vector<Bewegung>& bewegungen, const std::string& konto) {
  std::string t = csv({gettext("Buchungsdatum"), gettext("Valuta"), gettext("Gegenpartei"), gettext("Verwendungszweck"),
                       gettext("Betrag"), gettext("Saldo danach"), gettext("Beleg (fendrel-Nr.)"), gettext("Status"),
                       gettext("Hinweis")});
  for (const auto& b : bewegungen) {
    if (b.konto != konto) continue;
    // Starts with the raw status, so one without an entry in STATUS_LABELS still shows up in the
    // file instead of leaving the cell blank.
    std::string label = b.status;
    for (const auto& [k, l] : STATUS_LABELS())
      if (k == b.status) label = gettext(l);
    t += csv({b.datum, b.valuta, b.gegenpartei, b.zweck, betrag(b.betrag), betrag(b.saldo_danach),
              b.document_id ? std::to_string(*b.document_id) : "", label, b.hinweis});
  }
  return t;
}

// Serves both corrections and late arrivals, which baue merges into one list. The time is cut to
// minutes, 2024-04-06 09:15:30 becoming 2024-04-06 09:15, and a missing value before or after
// gives an empty cell.
std::string nachtrag_csv(const std::vector<NachtragZeile>& zeilen) {
  std::string t = csv({gettext("Monat"), gettext("Geaendert am"), gettext("Beleg"), gettext("Feld"), gettext("Vorher"),
                       gettext("Nachher"), gettext("Geraet")});
  for (const auto& n : zeilen)
    t += csv({n.monat, n.wann.substr(0, 16), n.datei, gettext(n.feld), n.vorher.value_or(""), n.nachher.value_or(""),
              n.geraet});
  return t;
}

// Reads the error out of the archive handle, so it must run before zip_discard frees it. A real
// system error, such as a full disk, keeps its errno for the caller; libzip's own errors are all
// reported as EIO.
[[noreturn]] void zipfehler(zip_t* z, const std::string& was) {
  const int sys = zip_error_code_system(zip_get_error(z));
  const std::string text = was + ": " + zip_strerror(z);
  if (zip_error_system_type(zip_get_error(z)) == ZIP_ET_SYS && sys != 0)
    throw std::system_error(std::error_code(sys, std::generic_category()), text);
  throw std::system_error(std::error_code(EIO, std::generic_category()), text);
}

// Used for the temporary name. Eight digits give 16^8, about 4.3 billion names, and should two
// still collide, ZIP_EXCL makes the second build fail instead of writing into the first one's
// file.
std::string zufall_hex(int n) {
  std::random_device rd;
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < n; ++i) s += hex[rd() % 16];
  return s;
}

// An empty datei marks a text entry; otherwise the file is packed and text is ignored.
struct Eintrag {
  std::string name;
  std::string text;      // a text entry
  fs::path datei;        // or a file
};

// Writes all entries into a new archive and throws on failure. libzip does not copy the text
// buffers and reads them only in zip_close, so eintraege must stay alive and unchanged until then.
void schreibe_zip(const fs::path& pfad, const std::vector<Eintrag>& eintraege, const std::optional<std::string>& pw) {
  int fehler = 0;
  zip_t* z = zip_open(pfad.c_str(), ZIP_CREATE | ZIP_EXCL, &fehler);
  // Without a handle there is nothing zipfehler could ask, so the code from zip_open is turned
  // into text through a separate error object. The text is copied before that object is released.
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, fehler);
    const std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::system_error(std::error_code(EIO, std::generic_category()), "Archiv nicht angelegt: " + text);
  }
  try {
    for (const auto& e : eintraege) {
      // The final 0 of the buffer source tells libzip not to free the text, which still belongs to
      // eintraege. Start 0 and length -1 take the whole file.
      zip_source_t* s = e.datei.empty() ? zip_source_buffer(z, e.text.data(), e.text.size(), 0)
                                        : zip_source_file(z, e.datei.c_str(), 0, -1);
      if (!s) zipfehler(z, "Archiv nicht geschrieben");
      const zip_int64_t idx = zip_file_add(z, util::zip_eintragsname(e.name).c_str(), s, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        // zip_file_add takes over the source only when it succeeds; after a failure it still
        // belongs to this code and would leak.
        zip_source_free(s);
        zipfehler(z, "Archiv nicht geschrieben");
      }
      // Level 0 asks for deflate's default level, not for storing without compression.
      zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
      // Encryption is set entry by entry and covers the contents; the names inside the archive
      // stay readable without the password.
      if (pw && zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, pw->c_str()) != 0)
        throw belegexport::ExportError(std::string("Archiv ließ sich nicht verschlüsseln: ") + zip_strerror(z));
    }
    // The data is compressed, encrypted and written only here, so an unreadable source or a full
    // disk may first show up at this point. A failed close leaves the handle open, which is why
    // the handler below can still discard it.
    if (zip_close(z) != 0) zipfehler(z, "Archiv nicht geschrieben");
  } catch (...) {
    zip_discard(z);
    throw;
  }
}

// Gives the finished file its name without ever replacing another archive:
// a hard link fails when the name exists, so choosing the free name and
// taking it are one step even when two builds run at once.
fs::path benennen(const fs::path& tmp, const fs::path& ordner, const std::string& stamm) {
  // Tries stamm.zip, then stamm_2.zip, stamm_3.zip and so on until a name is free. Any error other
  // than an existing name ends the search.
  for (int n = 1;; ++n) {
    const fs::path ziel = ordner / (n == 1 ? stamm + ".zip" : stamm + "_" + std::to_string(n) + ".zip");
    // Afterwards the file has two names, and baue removes the temporary one. Hard links do not
    // work across file systems, so tmp has to lie on the same one as ordner.
    if (::link(tmp.c_str(), ziel.c_str()) == 0) return ziel;
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "Archiv nicht benannt");
  }
}

}  // namespace

// Appends the marks to the label, so one cell can say that a document is both reverse charge and
// cancelled.
std::string art_text(const Posten& p) {
  // A fixed type's label is a catalogue text; a user type's identifier stays.
  std::string t = p.typ == p.typ_kennung ? p.typ : gettext(p.typ);
  if (p.reverse_charge) t += " · " + gettext("Reverse Charge (§ 13b UStG)");
  if (p.storniert) t += " · " + gettext("storniert");
  return t;
}

// Counts by top folder: "20_Bank/Giro" adds to "20_Bank", and a folder without a slash is taken
// whole because substr then runs to the end. Late arrivals are not in posten and so not counted.
std::map<std::string, int> Paket::zaehler() const {
  std::map<std::string, int> z;
  for (const auto& p : posten) ++z[p.ordner.substr(0, p.ordner.find('/'))];
  return z;
}

// Answers 0 instead of throwing when the archive can no longer be read, for example after it was
// moved.
std::uintmax_t Paket::groesse() const {
  std::error_code ec;
  const auto n = fs::file_size(pfad, ec);
  return ec ? 0 : n;
}

// Collects everything first, then packs it under a temporary name, checks it and only then gives
// it its final name. Throws PaketFehler for a malformed month or when there is nothing to pack.
Paket baue(db::Connection& conn, const config::Settings& settings, const std::string& monat, const Optionen& opt) {
  // Comes first because monat goes into queries, folder names and file names below.
  if (!ist_monat(monat)) throw PaketFehler("Kein Monat im Format JJJJ-MM: '" + monat + "'");
  const std::string sprache = settings.email.sprache().empty() ? "de" : settings.email.sprache();
  // Applies to the readme, lists and CSV files built below, except where an inner guard switches
  // to German.
  i18n::SpracheGuard guard(sprache);
  Paket paket;
  paket.monat = monat;
  paket.sprache = sprache;
  const auto wahl = opt.profil.empty() ? geschaeft::Auswahl{} : geschaeft::waehlen(settings, opt.profil);
  auto s = sammle(conn, settings, monat, wahl);
  // The movements are built from the collected positions, and the cross-check compares the two, so
  // these three calls must keep their order.
  paket.bewegungen = bewegungen(conn, monat, s.posten, wahl);
  paket.gegenprobe = gegenprobe(s.posten, paket.bewegungen);
  std::vector<NachtragZeile> nachtrag_zeilen;
  // Changes to the month being packed are dropped, since this package carries that month's
  // documents itself. Late arrivals are filtered the same way.
  for (auto& n : nachtrag(conn, opt.klartext))
    if (n.monat != monat) nachtrag_zeilen.push_back(std::move(n));
  std::vector<Nachzuegler> spaete;
  for (auto& n : nachzuegler(conn))
    if (n.monat != monat) spaete.push_back(std::move(n));
  // Corrections or late arrivals alone are reason enough for a package. The test stands before the
  // folder is created, so an empty month leaves nothing on disk.
  if (s.posten.empty() && s.ausgeschlossen.empty() && nachtrag_zeilen.empty() && spaete.empty())
    throw PaketFehler("Für " + monat + " liegt kein Beleg vor, nichts zu packen.");

  const fs::path ordner = opt.ziel ? *opt.ziel : settings.data_dir / "output" / "export";
  fs::create_directories(ordner);
  const auto teil = geschaeft::dateiteil(wahl);
  const std::string stamm = "buchhaltung_" + monat + (teil.empty() ? "" : "_" + teil);
  const std::string wurzel = monat + "/";

  // Late arrivals get their names per handed-over month.
  std::vector<Eintrag> spaete_dateien;
  // One set of taken names per month, because each month has its own folder; the same name may
  // occur in two of them.
  std::map<std::string, std::set<std::string>> vergeben;
  for (const auto& n : spaete) {
    fs::path quelle;
    std::error_code ec;
    try {
      if (!n.stored_path.empty()) quelle = store::resolve_stored(settings.data_dir, n.stored_path);
    } catch (const std::exception&) {
      quelle.clear();
    }
    // A late document whose file is gone or whose path cannot be resolved gets no entry and no
    // line in the supplement. It goes to the missing ones instead, so this loop must run before
    // pruefliste reads s.fehlend.
    if (quelle.empty() || !fs::is_regular_file(quelle, ec)) {
      s.fehlend.push_back(n.datei);
      continue;
    }
    // The party in the file name is the other side: the customer for our own invoices, the
    // supplier for the rest.
    const bool ausgang = n.typ == "OUTGOING_INVOICE";
    const auto name = eindeutig(paketname(n.document_id, n.datei, n.datum, n.typ, ausgang ? n.kunde : n.lieferant,
                                          n.nummer, n.brutto, n.waehrung),
                                n.document_id, vergeben[n.monat]);
    const std::string pfad = std::string(ORDNER_NACHZUEGLER) + "/" + n.monat + "/";
    spaete_dateien.push_back({wurzel + pfad + name, "", quelle});
    // Each packed late arrival also gets a line in the supplement, with vorher left empty and
    // nachher naming the folder it lies in.
    NachtragZeile z;
    z.monat = n.monat;
    z.wann = n.verarbeitet;
    z.document_id = n.document_id;
    z.datei = name;
    z.feld = "Beleg";
    z.nachher = formatieren(gettext("neu, liegt in %(ordner)s"), Json{{"ordner", pfad}});
    nachtrag_zeilen.push_back(std::move(z));
  }
  // Corrections and late arrivals come from separate queries and are interleaved by month and
  // time. The stable sort keeps the journal's order for changes with the same time.
  std::stable_sort(nachtrag_zeilen.begin(), nachtrag_zeilen.end(), [](const NachtragZeile& a, const NachtragZeile& b) {
    return a.monat != b.monat ? a.monat < b.monat : a.wann < b.wann;
  });

  // Keeps the accounts in the order in which they first appear among the movements, each one once.
  for (const auto& b : paket.bewegungen)
    if (std::find(paket.konten.begin(), paket.konten.end(), b.konto) == paket.konten.end())
      paket.konten.push_back(b.konto);
  const auto kassenbuch = kasse::kassenbuch(conn, monat);
  paket.kassenbuch_zeilen = static_cast<int>(kassenbuch.size());
  // Cash receipts without any cash book row still bring the cash book file along.
  const bool mit_kasse =
      !kassenbuch.empty() ||
      std::any_of(s.posten.begin(), s.posten.end(), [](const Posten& p) { return p.ordner == ORDNER_KASSE; });

  std::vector<Eintrag> eintraege;
  eintraege.push_back({wurzel + "00_LIESMICH.txt", liesmich(monat), {}});
  eintraege.push_back({wurzel + "01_Uebersicht_" + monat + ".csv", uebersicht_csv(s), {}});
  {
    // The overview is always produced in German, whatever the package language; the guard holds
    // for this block only. The cash book below is handled the same way.
    i18n::SpracheGuard deutsch("de");
    eintraege.push_back(
        {wurzel + "01_Uebersicht_" + monat + ".md", reports::generate_overview(conn, monat, std::nullopt, &settings), {}});
  }
  eintraege.push_back({wurzel + ORDNER_PRUEFUNG + "/Liste.txt",
                       pruefliste(s.posten, s.ausgeschlossen, s.fehlend, paket.bewegungen, paket.gegenprobe),
                       {}});
  if (!nachtrag_zeilen.empty()) eintraege.push_back({wurzel + DATEI_NACHTRAG, nachtrag_csv(nachtrag_zeilen), {}});
  if (mit_kasse) {
    i18n::SpracheGuard deutsch("de");
    eintraege.push_back({wurzel + ORDNER_KASSE + "/Kassenbuch_" + monat + ".csv",
                         kasse_austausch::als_csv(conn, monat), {}});
  }
  for (const auto& k : paket.konten)
    eintraege.push_back({wurzel + ORDNER_AUSZUEGE + "/" + konto_slug(k) + "_" + monat + ".csv",
                         auszug_csv(paket.bewegungen, k), {}});
  // Only paths are noted here; the files are read while the archive is written and must stay in
  // place until then.
  for (const auto& p : s.posten) {
    eintraege.push_back({wurzel + p.ordner + "/" + p.name, "", p.quelle});
    // An XRechnung is its XML; the PDF is only its view.
    if (!p.xml.empty())
      eintraege.push_back({wurzel + p.ordner + "/" + fs::path(p.name).replace_extension(".xml").string(), "", p.xml});
  }
  eintraege.insert(eintraege.end(), spaete_dateien.begin(), spaete_dateien.end());

  // Written under a hidden temporary name, checked, and only then named.
  const fs::path tmp = ordner / ("." + stamm + ".zip." + zufall_hex(8) + ".tmp");
  // Removes the temporary file on every way out. After a hard link only the extra name goes, after
  // a rename nothing is left to remove, and after a failed write the partial file disappears. It
  // is created before schreibe_zip so that it covers errors there too.
  struct Aufraeumen {
    fs::path p;
    ~Aufraeumen() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } aufraeumen{tmp};
  schreibe_zip(tmp, eintraege, opt.passwort);
  try {
    belegexport::pruefe_archiv(tmp, wurzel + "00_LIESMICH.txt", opt.passwort);
  } catch (const belegexport::ExportError&) {
    // A failing archive stays for inspection under its own name.
    if (!opt.ersetzen) benennen(tmp, ordner, stamm);
    // With ersetzen set, the failing archive is not kept and the earlier one under the final name
    // stays untouched.
    throw;
  }
  // rename swaps out an existing archive in one step, so a reader finds either the old or the new
  // file, never half of one.
  if (opt.ersetzen) {
    paket.pfad = ordner / (stamm + ".zip");
    fs::rename(tmp, paket.pfad);
  } else {
    paket.pfad = benennen(tmp, ordner, stamm);
  }
  // Moved only now, because the entries and lists above were still built from s.
  paket.posten = std::move(s.posten);
  paket.ausgeschlossen = std::move(s.ausgeschlossen);
  paket.fehlend = std::move(s.fehlend);
  paket.passwort = opt.passwort.has_value();
  // This count includes the lines for late arrivals; the next one covers just those whose file was
  // really packed.
  paket.nachtrag_zeilen = static_cast<int>(nachtrag_zeilen.size());
  paket.nachzuegler = static_cast<int>(spaete_dateien.size());
  log()->info("Monatspaket {}: {} Belege, {} ausgeschlossen, {} fehlend, {} Konten: {}", monat, paket.posten.size(),
              paket.ausgeschlossen.size(), paket.fehlend.size(), paket.konten.size(),
              paket.pfad.filename().string());
  return paket;
}

}  // namespace fendrel::monatspaket
