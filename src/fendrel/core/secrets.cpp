/*
 * Looks up, saves and deletes named credentials across the environment, the system's credential
 * store and an encrypted ZIP archive that holds one JSON object. Reading falls through from one
 * level to the next, while saving and deleting touch only the last two. A change to the archive
 * decrypts the whole object, alters it in memory and writes a complete new archive that is renamed
 * over the old one. The held master password and the prompt are shared by the whole process under
 * one mutex, and the file helpers fetch the password through passwort_fuer_datei.
 */
#include "fendrel/core/secrets.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/secret_service.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::secrets {

namespace {

logging_setup::Logger log() { return logging_setup::get_logger("secrets"); }

// Not owned: whoever sets a replacement keeps it alive until another store or nullptr is set.
Schluesselbund* g_ersatz = nullptr;

// The master password given to this process; never written anywhere.
std::mutex g_haupt_mutex;
// Guarded by g_haupt_mutex. A password from the environment is not copied here: master_password
// reads the variable anew on each call and prefers it to this one.
std::optional<std::string> g_hauptpasswort;
Hauptpasswortfrage g_frage;

void halten(std::optional<std::string> pw) {
  std::lock_guard lock(g_haupt_mutex);
  g_hauptpasswort = std::move(pw);
}

std::optional<std::string> umgebung_passwort() {
  const char* v = std::getenv("FENDREL_MASTER_PASSWORD");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// zip_discard closes without writing, which suits the read-only opening. The writing path handles
// a raw pointer instead, because a successful zip_close already frees the archive.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const {
    if (f) zip_fclose(f);
  }
};

// Reads the existing encrypted file with the given password.
util::Json datei_oeffnen(const fs::path& pfad, const std::string& passwort);

// The master password for the file, asking once through the prompt when
// none is known yet; what the prompt gives is checked against an existing
// file before it is held.
std::optional<std::string> passwort_fuer_datei(const fs::path& pfad) {
  // A known password is returned unchecked; a wrong one shows only when the caller opens the file
  // with it.
  if (auto pw = master_password()) return pw;
  Hauptpasswortfrage frage;
  {
    // The prompt is copied so that it runs without the lock. It may wait for a person, and a
    // prompt that asked for master_password itself would block on this non-recursive mutex.
    std::lock_guard lock(g_haupt_mutex);
    frage = g_frage;
  }
  if (!frage) return std::nullopt;
  std::error_code ec;
  const bool da = fs::exists(pfad, ec);
  auto pw = frage(!da);
  if (!pw || pw->empty()) return std::nullopt;
  // Called only for its exception: a wrong password leaves here before halten, so it is not kept
  // and the next call asks again.
  if (da) datei_oeffnen(pfad, *pw);
  halten(*pw);
  return pw;
}

// Reads the object of the encrypted file; an empty object when it is absent.
util::Json datei_lesen(const fs::path& data_dir) {
  const fs::path pfad = secrets_file(data_dir);
  std::error_code ec;
  // Checked before the password is sought, so looking something up without a file does not bring
  // up the prompt.
  if (!fs::exists(pfad, ec)) return util::Json::object();
  const auto pw = passwort_fuer_datei(pfad);
  if (!pw) throw SecretsLocked("zugangsdaten.zip ist verschlüsselt. Hauptpasswort in FENDREL_MASTER_PASSWORD setzen.");
  return datei_oeffnen(pfad, *pw);
}

// Failures to open, decrypt, read or parse all become a SecretsError with the same prefix, so
// callers can take a throw to mean that this password does not yield the contents. The entry
// handle is declared after the archive handle and is therefore closed first.
util::Json datei_oeffnen(const fs::path& pfad, const std::string& passwort) {
  const auto* pw = &passwort;
  const std::string prefix = "Hauptpasswort falsch oder Datei beschädigt: ";
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(pfad.c_str(), ZIP_RDONLY, &err));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string grund = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw SecretsError(prefix + grund);
  }
  // libzip wants a terminated string, which a string_view does not promise; the temporary string
  // lives until the call returns.
  const zip_int64_t idx = zip_name_locate(za.get(), std::string(SECRETS_ENTRY).c_str(), 0);
  if (idx < 0) throw SecretsError(prefix + "kein Eintrag zugangsdaten.json");
  std::unique_ptr<zip_file_t, ZipFileCloser> f(
      zip_fopen_index_encrypted(za.get(), static_cast<zip_uint64_t>(idx), 0, pw->c_str()));
  if (!f) throw SecretsError(prefix + zip_strerror(za.get()));
  std::string inhalt;
  char buf[8192];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    // With AES a wrong password is mostly refused when the entry is opened, but that check covers
    // only two bytes. The rare one that passes has to be caught while reading or parsing, hence
    // the same message.
    if (n < 0) throw SecretsError(prefix + zip_file_strerror(f.get()));
    if (n == 0) break;
    inhalt.append(buf, static_cast<std::size_t>(n));
  }
  // Parsed without exceptions: malformed text comes back as a discarded value and is reported as
  // SecretsError like the other failures.
  util::Json obj = util::Json::parse(inhalt, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) throw SecretsError(prefix + "kein JSON-Objekt");
  return obj;
}

void datei_schreiben_mit(const fs::path& data_dir, const util::Json& obj, const std::string& passwort);

// After datei_lesen has opened an existing file the password is already known. When there is no
// file yet, this is where the prompt lets the person choose one.
void datei_schreiben(const fs::path& data_dir, const util::Json& obj) {
  const auto pw = passwort_fuer_datei(secrets_file(data_dir));
  if (!pw) throw SecretsLocked("Kein Hauptpasswort gesetzt (FENDREL_MASTER_PASSWORD).");
  datei_schreiben_mit(data_dir, obj, *pw);
}

// Builds the new archive beside the target and renames it at the end, so a failure before the
// rename leaves the previous file as it was.
void datei_schreiben_mit(const fs::path& data_dir, const util::Json& obj, const std::string& passwort) {
  const auto* pw = &passwort;
  fs::create_directories(data_dir);
  const fs::path ziel = secrets_file(data_dir);
  fs::path tmp = ziel;
  tmp += ".tmp";
  std::error_code ec;
  // A leftover of an interrupted run may lie here; a missing file is no error.
  fs::remove(tmp, ec);
  const std::string text = obj.dump();  // UTF-8, non-ASCII kept
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw SecretsError("zugangsdaten.zip konnte nicht geschrieben werden");
  // The error text is copied first because zip_discard frees the archive it belongs to. This
  // always throws, so the calls below need no return after it.
  auto scheitern = [&](zip_t* z) {
    std::string grund = zip_strerror(z);
    zip_discard(z);
    fs::remove(tmp, ec);
    throw SecretsError("zugangsdaten.zip konnte nicht geschrieben werden: " + grund);
  };
  // libzip reads the buffer at zip_close; `text` outlives it.
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  if (!src) scheitern(za);
  const zip_int64_t idx = zip_file_add(za, std::string(SECRETS_ENTRY).c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // Until zip_file_add succeeds the source is ours to free; afterwards the archive owns it and
    // zip_discard releases it, so the later failures must not free it again.
    zip_source_free(src);
    scheitern(za);
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) < 0) scheitern(za);
  if (zip_file_set_encryption(za, i, ZIP_EM_AES_256, pw->c_str()) < 0) scheitern(za);
  // The archive is actually written here. When zip_close fails it leaves the archive open, so
  // scheitern can still read the error and discard it.
  if (zip_close(za) < 0) scheitern(za);
  // Narrowed before the rename, so the file does not first appear under its final name with the
  // mode it was created with.
  util::restrict_to_owner(tmp);
  fs::rename(tmp, ziel);
  util::restrict_to_owner(ziel);
}

}  // namespace

// The platform's store is created at the first call, even when a replacement is set, and then kept
// until the process ends.
Schluesselbund& schluesselbund() {
  static const auto platform = secret_service();
  return g_ersatz ? *g_ersatz : *platform;
}

void schluesselbund_setzen(Schluesselbund* store) { g_ersatz = store; }

// ASCII letters are raised, digits kept and every other byte becomes one underscore:
// "connect:token" gives FENDREL_SECRET_CONNECT_TOKEN, and an "ü" in UTF-8 gives two underscores.
// Different names can meet in one variable, as "a:b" and "a_b" do.
std::string env_var_name(std::string_view name) {
  std::string out = "FENDREL_SECRET_";
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z')) out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    else out += '_';
  }
  return out;
}

fs::path secrets_file(const fs::path& data_dir) { return data_dir / std::string(SECRETS_FILE); }

std::optional<std::string> master_password() {
  if (auto pw = umgebung_passwort()) return pw;
  std::lock_guard lock(g_haupt_mutex);
  return g_hauptpasswort;
}

void hauptpasswortfrage_setzen(Hauptpasswortfrage frage) {
  std::lock_guard lock(g_haupt_mutex);
  g_frage = std::move(frage);
}

Hauptpasswortlage hauptpasswort_lage(const fs::path& data_dir) {
  Hauptpasswortlage l;
  std::error_code ec;
  l.datei = fs::exists(secrets_file(data_dir), ec);
  l.aus_umgebung = umgebung_passwort().has_value();
  // Says only that a password is known, not that it opens the file.
  l.gesetzt = master_password().has_value();
  l.schluesselbund = keyring_info();
  return l;
}

void hauptpasswort_setzen(const fs::path& data_dir, const std::string& passwort) {
  if (passwort.empty()) throw SecretsError("Bitte ein Hauptpasswort eingeben.");
  const fs::path pfad = secrets_file(data_dir);
  std::error_code ec;
  // Opening the file is the check. Without a file any non-empty password is accepted.
  if (fs::exists(pfad, ec)) datei_oeffnen(pfad, passwort);
  halten(passwort);
}

void hauptpasswort_aendern(const fs::path& data_dir, const std::string& alt, const std::string& neu) {
  if (neu.empty()) throw SecretsError("Bitte ein neues Hauptpasswort eingeben.");
  const fs::path pfad = secrets_file(data_dir);
  std::error_code ec;
  // The old contents are read before anything is written, so a wrong old password throws with the
  // file untouched. Without a file the old password is not checked. The new one is held only after
  // the rewrite has succeeded.
  if (fs::exists(pfad, ec)) datei_schreiben_mit(data_dir, datei_oeffnen(pfad, alt), neu);
  halten(neu);
}

std::vector<std::string> hauptpasswort_vergessen(const fs::path& data_dir) {
  std::vector<std::string> namen;
  const fs::path pfad = secrets_file(data_dir);
  // The names have to be collected before the file goes. This is best effort: without a password,
  // or with one that does not open the file, the list stays empty and the file is removed all the
  // same.
  if (const auto pw = master_password()) {
    try {
      const auto inhalt = datei_oeffnen(pfad, *pw);
      for (const auto& [name, wert] : inhalt.items()) namen.push_back(name);
    } catch (const SecretsError&) {
    }
  }
  std::error_code ec;
  fs::remove(pfad, ec);
  // A file that was not there sets no error. A real failure leaves before halten, so the password
  // stays held as long as the file remains.
  if (ec) throw SecretsError("zugangsdaten.zip konnte nicht entfernt werden: " + ec.message());
  halten(std::nullopt);
  return namen;
}

// Turns any failure of the store into "unavailable and not trusted", so callers can branch on the
// result without a try of their own.
KeyringInfo keyring_info() {
  try {
    return schluesselbund().info();
  } catch (const std::exception& e) {
    return {false, "keins", false, std::string("kein Backend: ") + e.what()};
  }
}

std::optional<std::string> get_secret(const fs::path& data_dir, std::string_view name) {
  const std::string var = env_var_name(name);
  // A variable that is set but empty counts as not set, and an empty keyring value likewise falls
  // through to the next level.
  if (const char* v = std::getenv(var.c_str()); v && *v) return std::string(v);
  try {
    if (auto wert = schluesselbund().lesen(SERVICE, name); wert && !wert->empty()) return wert;
  } catch (const std::exception& e) {
    log()->debug("keyring read failed for {}: {}", name, e.what());
  }
  util::Json obj;
  try {
    obj = datei_lesen(data_dir);
  } catch (const SecretsLocked&) {
    // SecretsLocked derives from SecretsError and must be caught first. It is passed on so that
    // the caller can tell "password needed" from "not stored".
    throw;
  } catch (const SecretsError& e) {
    log()->warn("secrets file unreadable: {}", e.what());
    return std::nullopt;
  }
  const auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string set_secret(const fs::path& data_dir, std::string_view name, std::string_view value, bool prefer_file) {
  if (!prefer_file && keyring_info().trusted) {
    try {
      schluesselbund().schreiben(SERVICE, name, value);
      return "schluesselbund";
    } catch (const std::exception&) {
      log()->warn("keyring refused {}, using the secrets file", name);
    }
  }
  // An existing file that cannot be read throws here, before anything is written; otherwise the
  // new archive would hold this one entry and lose the others.
  util::Json obj = datei_lesen(data_dir);
  obj[std::string(name)] = std::string(value);
  datei_schreiben(data_dir, obj);
  return "datei";
}

bool delete_secret(const fs::path& data_dir, std::string_view name, bool streng) {
  bool entfernt = false;
  if (!streng) {
    try {
      // entfernen throws for an absent entry too, so reaching the next line means that one was
      // really removed.
      schluesselbund().entfernen(SERVICE, name);
      entfernt = true;
    } catch (const std::exception&) {
    }
  } else if (keyring_info().trusted) {
    // Since entfernen does not tell "absent" from "failed", the strict mode reads first: once an
    // entry is known to be there, a failed removal is an error for the caller.
    std::optional<std::string> vorhanden;
    try {
      vorhanden = schluesselbund().lesen(SERVICE, name);
    } catch (const std::exception&) {
    }
    if (vorhanden) {
      try {
        schluesselbund().entfernen(SERVICE, name);
        entfernt = true;
      } catch (const std::exception&) {
        throw SecretsError("Schlüsselbundeintrag konnte nicht entfernt werden.");
      }
    }
  }
  util::Json obj;
  try {
    obj = datei_lesen(data_dir);
  } catch (const SecretsError&) {
    return entfernt;
  }
  if (obj.contains(std::string(name))) {
    obj.erase(std::string(name));
    datei_schreiben(data_dir, obj);
    return true;
  }
  return entfernt;
}

// Lists each level that holds the name, not only the one get_secret would answer from. Reading the
// file may bring up the master password prompt.
std::vector<std::string> secret_locations(const fs::path& data_dir, std::string_view name) {
  std::vector<std::string> out;
  const std::string var = env_var_name(name);
  if (const char* v = std::getenv(var.c_str()); v && *v) out.emplace_back("Umgebungsvariable");
  try {
    if (auto w = schluesselbund().lesen(SERVICE, name); w && !w->empty()) out.emplace_back("Schlüsselbund");
  } catch (const std::exception&) {
  }
  try {
    if (datei_lesen(data_dir).contains(std::string(name))) out.emplace_back("verschlüsselte Datei");
  } catch (const SecretsError&) {
  }
  return out;
}

bool smtp_passwort_da(const config::Settings& s) {
  try {
    if (util::strip(s.email.smtp_user()).empty()) return false;
    auto w = get_secret(s.data_dir, s.email.smtp_secret_name());
    return w && !w->empty();
  } catch (...) {
    return false;
  }
}

// The names are derived from the settings, not read from the stores, so a credential whose account
// has left the settings is not listed. Accounts sharing a secret name yield it once, at its first
// position.
std::vector<std::string> alle_namen(const config::Settings& settings) {
  std::vector<std::string> out;
  auto add = [&](std::string n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  for (const auto& konto : settings.mail.accounts()) {
    add(konto.secret_name());
    if (konto.versand() && !konto.smtp_user().empty()) add(konto.smtp_secret_name());
  }
  // Either value is enough: a host without a user still lists the name.
  if (!settings.email.smtp_user().empty() || !settings.email.smtp_host().empty())
    add(settings.email.smtp_secret_name());
  if (!settings.connect.kennung().empty()) add(std::string(CONNECT_TOKEN_NAME));
  return out;
}

// Must run while the settings still name the accounts. In strict mode the first failure ends the
// run and the names already deleted are not returned; otherwise it is logged and the next name
// follows.
std::vector<std::string> delete_all_secrets(const fs::path& data_dir, const config::Settings& settings, bool streng) {
  std::vector<std::string> entfernt;
  for (const auto& name : alle_namen(settings)) {
    try {
      if (delete_secret(data_dir, name, streng)) entfernt.push_back(name);
    } catch (const std::exception& e) {
      if (streng) throw;
      log()->debug("Geheimnis {} nicht gelöscht: {}", name, e.what());
    }
  }
  return entfernt;
}

}  // namespace fendrel::secrets
