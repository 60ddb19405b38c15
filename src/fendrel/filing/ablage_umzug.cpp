/*
 * Plans a new place for each active document and reports the plan as JSON, leaving the disk as it
 * is. vorschau joins the rows of dok_aktiv with the view rows by id and makes two passes: the
 * first builds an entry per document, counts the wanted targets and collects the paths of known
 * files, the second marks shared targets and picks out the conflicts. Shared targets show only
 * once the counts are complete, so the passes cannot be merged. ungeklaert comes last because it
 * needs the finished set of known paths to tell which files on disk have no record.
 */
#include "fendrel/filing/ablage_umzug.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "fendrel/filing/ablage_ansichten.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/store.hpp"

namespace fendrel::ablage_umzug {

namespace {

using util::Json;
namespace fs = std::filesystem;

// Comparison key for paths: absolute and with "." and ".." folded by text alone, links unresolved.
// Recorded paths and paths found on disk must both pass through here, or the same file would look
// like two.
std::string schluessel(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

bool beginnt_mit(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Regular files below a folder, sorted; unreadable parts are passed over.
std::vector<fs::path> dateien_unter(const fs::path& ordner, bool versteckte_auslassen) {
  std::vector<fs::path> out;
  // The error_code overloads keep filesystem errors from throwing. An error while advancing ends
  // the walk, and what was found so far is still returned.
  std::error_code ec;
  if (!fs::is_directory(ordner, ec)) return out;
  fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, ec), ende;
  for (; !ec && it != ende; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (versteckte_auslassen && !name.empty() && name[0] == '.') {
      // Skipping the entry alone would still let the walk descend, so a hidden folder is also
      // closed to recursion.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the report, and the examples cut from it, stable
  // between runs.
  std::sort(out.begin(), out.end());
  return out;
}

// Gathers old states by kind, one entry each. `bekannt` must already hold the keys of the managed
// files, otherwise they would be listed as files without a record.
Json ungeklaert(db::Connection& conn, const config::Settings& settings, const std::set<std::string>& bekannt) {
  Json out = Json::array();
  const fs::path root = filing::store_root(settings);

  // Sums over all source folders, hidden files included. A source without such a subfolder adds 0,
  // and a total of 0 leaves the entry out.
  std::int64_t erledigt = 0;
  for (const auto& q : settings.paths.inbox())
    erledigt += static_cast<std::int64_t>(dateien_unter(config::expand_user(q) / quellumfang::ERLEDIGT, false).size());
  if (erledigt)
    out.push_back(Json{{"was", "_erledigt in Quellordnern"},
                       {"anzahl", erledigt},
                       {"bedeutung",
                        "von fendrel aufgenommen und aus dem Quellordner weggeräumt. Das heißt nicht „an die "
                        "Buchhaltung übergeben“. Bleibt, wo es ist."}});

  const fs::path abgaben = root / "10_Buchhaltung" / "13_Abgaben_Buchhaltung";
  std::error_code ec;
  // Counts direct subfolders only. An existing but empty folder still yields an entry, with the
  // number 0.
  if (fs::is_directory(abgaben, ec)) {
    std::vector<std::string> ordner;
    for (fs::directory_iterator it(abgaben, ec), ende; !ec && it != ende; it.increment(ec))
      if (it->is_directory(ec)) ordner.push_back(it->path().filename().string());
    std::sort(ordner.begin(), ordner.end());
    out.push_back(Json{{"was", "10_Buchhaltung/13_Abgaben_Buchhaltung"},
                       {"anzahl", ordner.size()},
                       {"ordner", ordner},
                       {"bedeutung",
                        "frühere Abgaben ohne Verknüpfung zu Dokumenten. Sie werden keiner Übergabe zugeordnet; Ziel "
                        "und Umgang bitte festlegen."}});
  }

  for (const auto& [stand, text] : {std::pair{"SUBMITTED", "Arbeitsstand „eingereicht“"},
                                    std::pair{"DONE", "Arbeitsstand „erledigt“"}}) {
    auto n = conn.scalar("SELECT COUNT(*) FROM dok_aktiv WHERE workflow_status = ?", {stand}).as_int();
    if (n)
      out.push_back(Json{{"was", std::string("workflow_status = ") + stand},
                         {"anzahl", n},
                         {"bedeutung", std::string(text) +
                                           ": unklar, ob übergeben, bezahlt oder geprüft gemeint war. Wird nicht als "
                                           "Übergabe gezählt."}});
  }

  // DISTINCT makes several mails of one month count once, so the number is one of months, not of
  // mails.
  std::vector<std::string> monate;
  for (const auto& z : conn.query("SELECT DISTINCT month FROM email_log ORDER BY month")) monate.push_back(z[0].as_text());
  if (!monate.empty())
    out.push_back(Json{{"was", "Monatspakete per Mail"},
                       {"anzahl", monate.size()},
                       {"monate", monate},
                       {"bedeutung",
                        "nur der Monat ist bekannt, nicht welche Dokumente im Umschlag lagen. Erscheint unter "
                        "„Bisherige Übergaben“ ohne Dokumentliste."}});

  if (fs::is_regular_file(root / "10_Buchhaltung" / "11_Belege_Eingang" / "_ZUORDNUNGSREGEL.md", ec))
    out.push_back(Json{{"was", "_ZUORDNUNGSREGEL.md"},
                       {"anzahl", 1},
                       {"bedeutung", "Gedächtnis der Ablage; Ort in der neuen Struktur festlegen."}});

  std::vector<std::string> fremde;
  for (auto alt : filing::ALTE_ORDNER) {
    for (const auto& p : dateien_unter(root / std::string(alt), true)) {
      auto name = p.filename().string();
      if (name.empty() || name[0] == '.') continue;
      auto endung = p.extension().string();
      if (endung == ".md" || endung == ".txt") continue;  // sidecars
      if (bekannt.count(schluessel(p))) continue;
      fremde.push_back(p.lexically_relative(settings.data_dir).generic_string());
    }
  }
  if (!fremde.empty()) {
    // Only the first 20 paths are shown while `anzahl` keeps the full number: 35 files give 35 and
    // 20 examples.
    std::vector<std::string> beispiele(fremde.begin(), fremde.begin() + std::min<std::size_t>(20, fremde.size()));
    out.push_back(Json{{"was", "Dateien ohne Datenbankeintrag"},
                       {"anzahl", fremde.size()},
                       {"beispiele", beispiele},
                       {"bedeutung", "nicht von fendrel verwaltet; bleiben unverändert liegen."}});
  }
  return out;
}

}  // namespace

Json vorschau(db::Connection& conn, const config::Settings& settings) {
  // Keyed by id for the lookup below. Moving z leaves its id intact, since that is a plain
  // integer.
  std::map<std::int64_t, ablage_ansichten::Zeile> rows;
  for (auto& z : ablage_ansichten::zeilen(conn, settings)) rows.emplace(z.id, std::move(z));

  // Targets are written relative to the data folder so that they compare with stored_path as text.
  // A store outside it would give a path such as "../e" or an empty one, and then its full path is
  // used.
  std::string basis = filing::store_root(settings).lexically_relative(settings.data_dir).generic_string();
  if (basis.empty() || beginnt_mit(basis, "..")) basis = filing::store_root(settings).generic_string();

  std::vector<Json> eintraege;
  // How many documents would move to each target; those already in place are not counted.
  std::map<std::string, int> ziele;
  std::set<std::string> bekannt;
  for (const auto& d :
       conn.query("SELECT id, stored_path, source, COALESCE(folder_pinned, 0) FROM dok_aktiv ORDER BY id")) {
    const std::int64_t id = d[0].as_int();
    const std::string alt = d[1].as_text();
    Json e = Json::object();
    e["id"] = id;
    e["alt"] = alt;
    e["neu"] = nullptr;
    e["zuordnung"] = nullptr;
    Json hinweise = Json::array();
    // Copies the hints into the entry and the entry into the list, so every hint of this pass must
    // be pushed before the call. Each way out of the loop body calls it once.
    auto fertig = [&] {
      e["hinweise"] = hinweise;
      eintraege.push_back(e);
    };
    if (filing::liegt_ausserhalb(settings.data_dir, alt)) {
      hinweise.push_back("liegt außerhalb des Datenordners, bleibt unverändert");
      fertig();
      continue;
    }
    fs::path datei = store::resolve_stored(settings.data_dir, alt);
    // Recorded before the exits below, so that issued invoices and duplicates, which get no
    // target, are not reported as unknown files either.
    bekannt.insert(schluessel(datei));
    std::error_code ec;
    if (!fs::is_regular_file(datei, ec)) hinweise.push_back("Datei fehlt am gespeicherten Ort");
    if (d[2].as_text() == "rechnung") {
      hinweise.push_back("gestellte Rechnung: bleibt bytegleich am Ort (Teil C, C7)");
      fertig();
      continue;
    }
    auto row = rows.find(id);
    if (row == rows.end()) {
      hinweise.push_back("Duplikat, bleibt beim Original");
      fertig();
      continue;
    }
    // Only the folder changes, the file name stays: base "ablage", folder "Kunden/A" and stored
    // "ablage/alt/r1.pdf" give "ablage/Kunden/A/r1.pdf". Without a target folder the document goes
    // to "Eingang".
    std::string neu = basis + "/" + row->second.zielordner.value_or("Eingang") + "/" + datei.filename().string();
    e["neu"] = neu;
    e["zuordnung"] = row->second.zuordnung;
    if (d[3].as_int() != 0) hinweise.push_back("von Hand abgelegt: Ziel bitte bestätigen, die alte Wahl hat Vorrang");
    if (neu == alt) {
      hinweise.push_back("liegt schon richtig");
    } else {
      ++ziele[neu];
      // If `neu` is absolute, the path operator drops the data folder and the target stands as it
      // is.
      fs::path ziel = settings.data_dir / neu;
      // A target that is the same file under another spelling is no collision, hence the
      // comparison by identity and not by text.
      if (fs::exists(ziel, ec) && !fs::equivalent(ziel, datei, ec))
        hinweise.push_back("am Ziel liegt schon eine andere Datei");
    }
    fertig();
  }

  Json alle = Json::array();
  Json konflikte = Json::array();
  std::int64_t bewegungen = 0;
  for (auto& e : eintraege) {
    if (e["neu"].is_string()) {
      const auto neu = e["neu"].get<std::string>();
      if (neu != e["alt"].get<std::string>()) ++bewegungen;
      // Every document sharing the target gets the hint, not just the later ones. The count check
      // first keeps the lookup from inserting an entry for a document already in place.
      if (ziele.count(neu) && ziele[neu] > 1) e["hinweise"].push_back("mehrere Dokumente hätten dasselbe Ziel");
    }
    bool konflikt = false;
    // The conflict is recognised by how the hint begins, so the wording of the hints above and
    // these prefixes must change together. An issued invoice whose file is missing counts too,
    // although its `neu` is null.
    for (const auto& h : e["hinweise"]) {
      const auto t = h.get<std::string>();
      if (beginnt_mit(t, "am Ziel") || beginnt_mit(t, "mehrere") || beginnt_mit(t, "Datei fehlt") ||
          beginnt_mit(t, "von Hand"))
        konflikt = true;
    }
    // Conflicts appear in both lists; `eintraege` stays complete.
    if (konflikt) konflikte.push_back(e);
    alle.push_back(e);
  }

  Json j = Json::object();
  j["struktur"] = filing::struktur(settings, nullptr);
  j["dokumente"] = eintraege.size();
  j["bewegungen"] = bewegungen;
  j["eintraege"] = alle;
  j["konflikte"] = konflikte;
  j["ungeklaert"] = ungeklaert(conn, settings, bekannt);
  j["freigabe_noetig"] = true;
  return j;
}

}  // namespace fendrel::ablage_umzug
