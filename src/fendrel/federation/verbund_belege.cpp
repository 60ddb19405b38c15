// The document side of a pull run: checksums, deletion notes, and taking
// over one document received from a partner.
#include <algorithm>
#include <map>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"

namespace fendrel::verbund {

namespace {

auto log() { return logging_setup::get_logger("verbund"); }

// A missing key and a value that is not a string both give an empty text, so a malformed note from
// a partner is handled by the emptiness checks of the caller instead of by an exception.
std::string text_von(const util::Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Takes rows whatever their `deleted_at` says, so a document in the trash still counts as present
// and `fehlende` does not ask for it again.
std::vector<std::string> eigene_pruefsummen(db::Connection& conn) {
  std::vector<std::string> liste;
  for (const auto& z : conn.query("SELECT sha256 FROM documents ORDER BY id")) liste.push_back(z[0].as_text());
  return liste;
}

// Keeps the partner's order and does not fold duplicates: with `a` held here, an offer of a, b, b
// and an empty text gives b, b.
std::vector<std::string> fehlende(db::Connection& conn, const std::vector<std::string>& angeboten) {
  const auto eigene = eigene_pruefsummen(conn);
  std::set<std::string> da(eigene.begin(), eigene.end());
  std::vector<std::string> liste;
  for (const auto& s : angeboten)
    if (!s.empty() && !da.count(s)) liste.push_back(s);
  return liste;
}

// Only the newest note of a checksum decides, the higher id breaking a tie in time: "papierkorb"
// at 10:00 followed by "wiederhergestellt" at 11:00 leaves the checksum out of the set.
std::set<std::string> unerwuenscht(db::Connection& conn) {
  std::set<std::string> s;
  for (const auto& z : conn.query(
           "SELECT v.sha256 FROM verbund_vermerke v WHERE v.aktion = 'papierkorb' AND v.id = ("
           "SELECT w.id FROM verbund_vermerke w WHERE w.sha256 = v.sha256 ORDER BY w.zeitpunkt DESC, w.id DESC LIMIT 1)"))
    s.insert(z[0].as_text());
  return s;
}

// False means the checksum is already held and nothing was written. The content is checked before
// that lookup, so a mismatch throws even for a known document.
bool uebernimm(db::Connection& conn, const config::Settings& settings, const std::string& sha256,
               const std::string& dateiname, std::string_view inhalt, const std::optional<std::string>& md,
               const std::optional<std::string>& ocr, const Registrieren& registrieren) {
  // Half a document would look complete and never be fetched again.
  if (util::sha256_hex(inhalt) != sha256) throw VerbundFehler("Prüfsumme weicht ab: " + dateiname);
  if (db::get_by_hash(conn, sha256)) return false;
  const auto gespeichert =
      store::store_bytes(settings.data_dir, inhalt, dateiname, sha256, filing::eingang(settings, &conn));
  // The sidecar paths follow from the path the store answered, not from `dateiname`, so the bytes
  // have to be stored first.
  const auto [md_pfad, ocr_pfad] = filing::sidecar_pfade(settings, gespeichert.stored_path);
  if (md && !md->empty()) {
    fs::create_directories(md_pfad.parent_path());
    util::write_atomic(md_pfad, *md, util::OwnerOnly::no, util::Dauerhaft::nein);
  }
  if (ocr && !ocr->empty()) {
    fs::create_directories(ocr_pfad.parent_path());
    util::write_atomic(ocr_pfad, *ocr, util::OwnerOnly::no, util::Dauerhaft::nein);
  }
  // Registering comes last, so that the callback finds the document and its sidecars already on
  // disk.
  registrieren(conn, settings, store::resolve_stored(settings.data_dir, gespeichert.stored_path));
  return true;
}

// No time is bound here; the column is left to the table. One transaction spans the whole list, so
// its notes become visible together.
void vermerke_loeschung(db::Connection& conn, const std::vector<std::string>& sha256, const std::string& geraet,
                        bool wiederhergestellt) {
  if (sha256.empty()) return;
  db::Transaktion tx(conn);
  db::Statement st(conn, "INSERT OR IGNORE INTO verbund_vermerke (sha256, aktion, geraet) VALUES (?, ?, ?)");
  for (const auto& s : sha256) {
    // A statement that has been stepped takes new values only after a reset.
    st.reset();
    st.bind_all({s, wiederhergestellt ? "wiederhergestellt" : "papierkorb", geraet});
    st.step();
  }
  tx.commit();
}

// `seit` is exclusive: a note bearing exactly that time is left out. Without it, or with an empty
// one, all notes are listed, oldest first.
util::Json vermerke(db::Connection& conn, const std::optional<std::string>& seit) {
  util::Json liste = util::Json::array();
  std::string sql = "SELECT sha256, aktion, zeitpunkt, geraet FROM verbund_vermerke";
  std::vector<db::Wert> werte;
  if (seit && !seit->empty()) {
    sql += " WHERE zeitpunkt > ?";
    werte.emplace_back(*seit);
  }
  for (const auto& z : conn.query(sql + " ORDER BY zeitpunkt, id", werte)) {
    util::Json v = util::Json::object();
    v["sha256"] = z[0].as_text();
    v["aktion"] = z[1].as_text();
    v["zeitpunkt"] = z[2].as_text();
    v["geraet"] = z[3].as_text();
    liste.push_back(std::move(v));
  }
  return liste;
}

// Works in two passes: first the partner's list shrinks to the newest note per checksum, then each
// survivor is weighed against the newest note here. With "papierkorb" at 10:00 and
// "wiederhergestellt" at 12:00 from the partner and an own note of 11:00, the 12:00 note wins and
// a trashed document comes back. Times are compared as text, so they must share one format.
util::Json wende_vermerke_an(db::Connection& conn, const config::Settings& settings, const util::Json& fremde) {
  util::Json bilanz = {{"gelöscht", 0}, {"wiederhergestellt", 0}, {"übernommen", 0}};
  if (!fremde.is_array() || fremde.empty()) return bilanz;
  std::vector<std::string> reihenfolge;
  std::map<std::string, util::Json> neueste;
  for (const auto& v : fremde) {
    if (!v.is_object()) continue;
    const auto sha = text_von(v, "sha256");
    const auto aktion = text_von(v, "aktion");
    if (sha.empty() || (aktion != "papierkorb" && aktion != "wiederhergestellt")) continue;
    // On equal times the note seen first stays, as only a later one replaces it.
    auto it = neueste.find(sha);
    if (it == neueste.end()) {
      reihenfolge.push_back(sha);
      neueste[sha] = v;
    } else if (text_von(v, "zeitpunkt") > text_von(it->second, "zeitpunkt")) {
      it->second = v;
    }
  }
  for (const auto& sha : reihenfolge) {
    const auto& v = neueste[sha];
    const auto zeit = text_von(v, "zeitpunkt");
    auto eigen = conn.query_one(
        "SELECT zeitpunkt FROM verbund_vermerke WHERE sha256 = ? ORDER BY zeitpunkt DESC, id DESC LIMIT 1", {sha});
    // A tie goes to the note held here, so receiving the same note again changes nothing. A note
    // without a time sorts before all others and takes effect only where the checksum has no note
    // yet.
    if (eigen && eigen->operator[](0).as_text() >= zeit) continue;
    const auto aktion = text_von(v, "aktion");
    {
      // The partner's time and device are stored unchanged, so later comparisons use the moment of
      // the original decision and not that of the pull.
      db::Transaktion tx(conn);
      if (zeit.empty())
        conn.execute("INSERT OR IGNORE INTO verbund_vermerke (sha256, aktion, geraet) VALUES (?, ?, ?)",
                     {sha, aktion, text_von(v, "geraet")});
      else
        conn.execute(
            "INSERT OR IGNORE INTO verbund_vermerke (sha256, aktion, zeitpunkt, geraet) VALUES (?, ?, ?, ?)",
            {sha, aktion, zeit, text_von(v, "geraet")});
      tx.commit();
    }
    // Counted before the document is looked up: a note for a document not held here is kept too,
    // and `unerwuenscht` then knows it. The total can therefore exceed the other two together.
    bilanz["übernommen"] = bilanz["übernommen"].get<int>() + 1;
    auto beleg = conn.query_one("SELECT id, deleted_at FROM documents WHERE sha256 = ?", {sha});
    if (!beleg) continue;
    const auto id = (*beleg)[0].as_int();
    const bool im_papierkorb = !(*beleg)[1].is_null();
    // Moves the document only when its state differs from the note; one already in the trash is
    // neither moved nor counted as "gelöscht".
    if (aktion == "papierkorb" && !im_papierkorb) {
      filing::in_papierkorb(conn, settings, {id});
      bilanz["gelöscht"] = bilanz["gelöscht"].get<int>() + 1;
    } else if (aktion == "wiederhergestellt" && im_papierkorb) {
      filing::wiederherstellen(conn, settings, {id});
      bilanz["wiederhergestellt"] = bilanz["wiederhergestellt"].get<int>() + 1;
    }
  }
  log()->debug("Vermerke angewandt");
  return bilanz;
}

}  // namespace fendrel::verbund
