/*
 * Replaces a forgotten password by means of a one-time code. Starting writes a random code to a
 * file in the data folder and keeps its SHA-256, expiry and attempt count under "rettung" in the
 * access file; resetting compares a typed code with that record and then hands the new password to
 * zugang. File and record belong together, so one process-wide lock covers starting, resetting and
 * showing. Starting comes first: without a record a reset is refused, and without the file there
 * is nothing to show.
 */
#include "fendrel/federation/zugang_retten.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "fendrel/core/prozess.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::zugang_retten {

namespace {

const char* UNGUELTIG =
    "Der Wiederherstellungscode ist ungültig oder abgelaufen. Starten Sie die Wiederherstellung erneut.";

// Start, reset and show never interleave on the code.
std::recursive_mutex& sperre() {
  static std::recursive_mutex m;
  return m;
}

double jetzt() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A record whose "bis" is missing or not a number counts as expired, and so does one whose end is
// exactly now.
bool eintrag_gilt(const util::Json& r, double t) {
  if (!r.is_object()) return false;
  auto bis = r.find("bis");
  return bis != r.end() && bis->is_number() && bis->get<double>() > t;
}

int versuche_von(const util::Json& r) {
  auto v = r.find("versuche");
  return v != r.end() && v->is_number_integer() ? v->get<int>() : 0;
}

// The code into an owner-only temporary file beside the target, then renamed.
void code_schreiben(const fs::path& data_dir, const std::string& code) {
  // mkstemp replaces the X characters in place, so muster holds the real name afterwards. The same
  // folder as the target keeps the later rename within one file system.
  std::string muster = (data_dir / ".zugang-retten-XXXXXX").string();
  int fd = ::mkstemp(muster.data());
  if (fd < 0) throw NichtPrivat("private recovery file unavailable");
  const fs::path tmp = muster;
  // Removes the temporary file on each throw below; after a successful rename the old name is gone
  // and the removal does nothing.
  struct Aufraeumen {
    fs::path p;
    ~Aufraeumen() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } aufraeumen{tmp};
  struct stat st{};
  // The mode is read back because a file system without Unix permissions may accept fchmod without
  // effect. This comes before the write, so the code never lands in a file others can read.
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw NichtPrivat("private recovery file unavailable");
  }
  const std::string inhalt = code + "\n";
  bool ok = ::write(fd, inhalt.data(), inhalt.size()) == static_cast<ssize_t>(inhalt.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) throw NichtPrivat("private recovery file unavailable");
  std::error_code ec;
  fs::rename(tmp, code_datei(data_dir), ec);
  if (ec) throw NichtPrivat("private recovery file unavailable");
}

}  // namespace

fs::path code_datei(const fs::path& data_dir) { return data_dir / DATEI; }

fs::path starten(const fs::path& data_dir) {
  std::lock_guard lock(sperre());
  if (!zugang::zustand(data_dir).passwort_gesetzt) throw zugang::ZugangFehler("Es ist kein Zugangspasswort gesetzt.");
  const auto pfad = code_datei(data_dir);
  auto j = zugang::rohdaten(data_dir);
  std::error_code ec;
  if (j.contains("rettung") && eintrag_gilt(j["rettung"], jetzt()) && fs::exists(pfad, ec)) return pfad;
  const auto code = util::base64_url(util::random_bytes(24));
  // The file comes before the record: if writing throws, the access file is still unchanged.
  code_schreiben(data_dir, code);
  const double bis = jetzt() + FRIST;
  zugang::aendern(data_dir, [&](util::Json& d) {
    d["rettung"] = {{"hash", util::sha256_hex(code)}, {"bis", bis}, {"versuche", 0}};
    return true;
  });
  return pfad;
}

void zuruecksetzen(const fs::path& data_dir, std::string_view code, std::string_view passwort,
                   std::string_view wiederholung) {
  std::lock_guard lock(sperre());
  const double t = jetzt();
  bool gueltig = false;
  zugang::aendern(data_dir, [&](util::Json& d) {
    auto it = d.find("rettung");
    if (it == d.end() || !it->is_object()) return false;
    auto& r = *it;
    const bool frisch = eintrag_gilt(r, t);
    const std::string hash = r.contains("hash") && r["hash"].is_string() ? r["hash"].get<std::string>() : "";
    gueltig = frisch && versuche_von(r) < MAX_VERSUCHE && !hash.empty() &&
              util::equal_constant_time(util::sha256_hex(util::strip(code)), hash);
    // A match writes nothing, so the record survives a mistyped repetition or a password that is
    // too short.
    if (gueltig) return false;
    const int versuche = versuche_von(r) + 1;
    r["versuche"] = versuche;
    // With four failures stored, the next one makes 5 and ends the code along with its file. An
    // expired record goes at the first try, even with the right code.
    if (versuche >= MAX_VERSUCHE || !frisch) {
      d.erase("rettung");
      std::error_code ec;
      fs::remove(code_datei(data_dir), ec);
    }
    return true;
  });
  if (!gueltig) throw zugang::ZugangFehler(UNGUELTIG);
  if (passwort != wiederholung) throw zugang::ZugangFehler("Die Passwörter stimmen nicht überein.");
  // Refuses a short password before anything changes; the code stays valid.
  zugang::setze_passwort(data_dir, passwort);
  std::error_code ec;
  fs::remove(code_datei(data_dir), ec);
}

void zeigen(const fs::path& data_dir) {
  std::lock_guard lock(sperre());
  std::error_code ec;
  if (!fs::exists(code_datei(data_dir), ec)) throw zugang::ZugangFehler("Starten Sie zuerst die Wiederherstellung.");
  prozess::starten({"xdg-open", data_dir.string()});
}

}  // namespace fendrel::zugang_retten
