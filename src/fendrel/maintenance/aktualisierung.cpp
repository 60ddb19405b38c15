/*
 * Turns the JSON update feed into a Version and remembers the last result in a cache file below
 * the data folder. hinweis asks pruefe, which reads the time of the last check from the cache and
 * calls hole only when a check is due or forced; hole hands the answer to deute, which settles the
 * signature before it reads a field. A mutex guards the cache file but is released during the
 * request. A failed fetch comes back as an empty optional, and the caller goes on with the cached
 * version.
 */
#include "fendrel/maintenance/aktualisierung.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::aktualisierung {
namespace {

auto log() { return logging_setup::get_logger("aktualisierung"); }

// cache_lesen and cache_schreiben do not lock by themselves, so their callers hold this mutex
// around them. It is not recursive: a function that already holds it must not call bekannt or
// zuletzt_geprueft.
std::mutex& cache_sperre() {
  static std::mutex m;
  return m;
}

std::string trim(std::string_view s) { return util::strip(s); }

// Strict standard base64: the alphabet and "=" padding only, no blanks.
std::optional<std::string> base64_strikt(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto wert = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only the last two characters may be padding. A "=" further forward reaches wert, gets -1 and
  // rejects the text. "TWE=" leaves three characters, 18 bits, which give the two bytes "Ma"; the
  // two bits left over are dropped.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::string out;
  std::uint32_t puffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int w = wert(text[i]);
    if (w < 0) return std::nullopt;
    // At most 12 bits are pending here. Older bits stay in the upper part of puffer until they are
    // shifted out, and the mask below keeps them from the output.
    puffer = (puffer << 6) | static_cast<std::uint32_t>(w);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((puffer >> bits) & 0xFF));
    }
  }
  return out;
}

struct PkeyFrei {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFrei {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The length test comes first because the indexes rely on it, and the digit test keeps std::stoi
// from throwing. Only the ranges 1 to 12 and 1 to 31 are checked, not the length of the month.
bool ist_datum(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  int monat = std::stoi(s.substr(5, 2)), tag = std::stoi(s.substr(8, 2));
  return monat >= 1 && monat <= 12 && tag >= 1 && tag <= 31;
}

std::string text_von(const util::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A missing, unreadable or non-object cache reads as an empty object, which pruefe treats as never
// checked.
util::Json cache_lesen(const fs::path& data_dir) {
  try {
    auto j = util::loads(util::read_file(data_dir / DATEI));
    if (j.is_object()) return j;
  } catch (...) {
  }
  return util::Json::object();
}

// A failed write is only logged, since the cache merely saves requests; the result of the check is
// still returned.
void cache_schreiben(const fs::path& data_dir, const util::Json& j) {
  try {
    util::write_atomic(data_dir / DATEI, util::dumps(j, {.ensure_ascii = true, .indent = 2}) + "\n");
  } catch (const std::exception& e) {
    log()->debug("Update-Cache nicht geschrieben: {}", e.what());
  }
}

std::optional<Version> aus_cache(const util::Json& c) {
  if (!c.contains("version") || !c["version"].is_string()) return std::nullopt;
  std::string tag = text_von(c, "veroeffentlicht");
  if (!ist_datum(tag)) return std::nullopt;
  Version v{c["version"].get<std::string>(), tag, text_von(c, "notizen"), text_von(c, "url"),
            text_von(c, "sha256"), c.value("signiert", false)};
  return v;
}

// Reads exactly the 19 characters of "2024-07-01T12:00:00" as local time. That example gives
// tm_year 124 and tm_mon 6, because the C library counts years from 1900 and months from 0;
// tm_isdst -1 leaves summer time to mktime.
std::optional<std::time_t> zeit_aus_iso(const std::string& s) {
  std::tm tm{};
  if (s.size() != 19 || sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                               &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

}  // namespace

// "1.10.2-beta" gives 1, 10, 2 and "v2.1" gives 0, 1. A part is stored before the end is tested,
// so even an empty text yields one 0.
std::vector<long long> zahlen(std::string_view version) {
  std::vector<long long> out;
  std::string t = trim(version);
  std::size_t start = 0;
  while (true) {
    std::size_t ende = t.find('.', start);
    std::string_view teil = std::string_view(t).substr(start, ende == std::string::npos ? std::string::npos : ende - start);
    long long n = 0;
    for (char c : teil) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      n = n * 10 + (c - '0');
      // Stops long before a long long overflows; the remaining digits of such a part are ignored.
      if (n > 1'000'000'000'000LL) break;
    }
    out.push_back(n);
    if (ende == std::string::npos) break;
    start = ende + 1;
  }
  return out;
}

bool Version::ist_neuer_als(std::string_view laufend) const {
  auto a = zahlen(version), b = zahlen(laufend);
  // Asks whether the running version sorts before this one. 1.10 beats 1.9 because 10 is greater
  // than 9, equal lists are not newer, and 1.2.0 counts as newer than 1.2 because a prefix sorts
  // first.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// pruefe_signatur verifies exactly these bytes, so a change to the dump options makes existing
// signatures fail.
std::string kanonisch(const util::Json& objekt) {
  return util::dumps(objekt, {.sort_keys = true, .ensure_ascii = false, .compact = true});
}

// One confirming key is enough, so an old and a new key can be configured side by side. An
// unusable key is logged and skipped, and the others still get their turn.
void pruefe_signatur(const util::Json& ohne_signatur, std::string_view signatur,
                     const std::vector<std::string>& schluessel) {
  if (schluessel.empty()) throw SignaturFehler("kein Prüfschlüssel");
  auto sig = base64_strikt(signatur);
  if (!sig) throw SignaturFehler("Unterschrift ist kein Base64");
  const std::string daten = kanonisch(ohne_signatur);
  for (const auto& k : schluessel) {
    auto roh = base64_strikt(k);
    if (!roh || roh->size() != 32) {
      log()->warn("Eingebauter Prüfschlüssel unbrauchbar: {}", "kein Ed25519-Schlüssel in Base64");
      continue;
    }
    std::unique_ptr<EVP_PKEY, PkeyFrei> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(roh->data()), roh->size()));
    if (!pkey) {
      log()->warn("Eingebauter Prüfschlüssel unbrauchbar: {}", "OpenSSL lehnt ihn ab");
      continue;
    }
    std::unique_ptr<EVP_MD_CTX, MdFrei> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 hashes internally; OpenSSL then accepts only
    // the one-shot EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(daten.data()), daten.size()) == 1)
      return;
  }
  throw SignaturFehler("kein Prüfschlüssel bestätigt die Unterschrift");
}

std::optional<Version> deute(const util::Json& feed, const std::vector<std::string>& schluessel) {
  if (!feed.is_object()) return std::nullopt;
  bool signiert = false;
  auto sig = feed.find("signatur");
  // Without the field, or without keys, the feed is still read and signiert stays false. A field
  // that is present and fails against the keys rejects the whole feed.
  if (sig != feed.end() && !schluessel.empty()) {
    // A signature cannot cover itself, so it is removed from a copy before the rest is verified.
    util::Json ohne = feed;
    ohne.erase("signatur");
    try {
      if (!sig->is_string()) throw SignaturFehler("Unterschrift ist kein Text");
      pruefe_signatur(ohne, sig->get<std::string>(), schluessel);
      signiert = true;
    } catch (const std::exception& e) {
      log()->warn("Update-Feed mit ungültiger Unterschrift verworfen: {}", e.what());
      return std::nullopt;
    }
  }
  std::string tag = text_von(feed, "veroeffentlicht");
  if (!ist_datum(tag)) return std::nullopt;
  std::string version = trim(text_von(feed, "version"));
  if (version.empty()) return std::nullopt;
#ifdef _WIN32
  const char* url_key = "url_win";
  const char* sha_key = "sha256_win";
#else
  const char* url_key = "url_mac";
  const char* sha_key = "sha256_mac";
#endif
  return Version{version, tag, trim(text_von(feed, "notizen")), text_von(feed, url_key), text_von(feed, sha_key),
                 signiert};
}

std::optional<Version> hole(const std::string& url, const std::vector<std::string>& schluessel,
                            double zeitlimit_sekunden) {
  try {
    util::http::Anfrage a;
    a.url = url;
    a.kopfzeilen = {"User-Agent: fendrel"};
    a.zeitlimit_sekunden = zeitlimit_sekunden;
    a.max_umleitungen = 5;
    // 1 << 20 is 1,048,576 bytes.
    a.max_antwort_bytes = 1 << 20;
    auto antwort = util::http::senden(a);
    if (antwort.status >= 400) {
      log()->debug("Update-Feed antwortet {}", antwort.status);
      return std::nullopt;
    }
    return deute(util::loads(antwort.body), schluessel);
  } catch (const std::exception& e) {
    log()->debug("Update-Feed nicht geholt: {}", e.what());
    return std::nullopt;
  }
}

std::optional<Version> pruefe(const fs::path& data_dir, const config::Settings& settings, std::time_t jetzt,
                              bool erzwingen, std::chrono::seconds abstand) {
  if (!settings.updates.pruefen()) return std::nullopt;
  util::Json cache;
  {
    // The lock ends with this block, so a slow server does not hold up bekannt or
    // zuletzt_geprueft.
    std::lock_guard lock(cache_sperre());
    cache = cache_lesen(data_dir);
  }
  bool faellig = erzwingen;
  if (!faellig) {
    auto zuletzt = zeit_aus_iso(text_von(cache, "geprueft_am"));
    // A missing or unreadable time counts as due. With a spacing of 24 hours the next fetch comes
    // 86,400 seconds after the last attempt.
    faellig = !zuletzt || jetzt - *zuletzt >= abstand.count();
  }
  if (faellig) {
    auto neu = hole(settings.updates.feed_url(), settings.updates.pruefschluessel());
    std::lock_guard lock(cache_sperre());
    if (neu) {
      // Starts from an empty object so that no field of an older version survives.
      cache = util::Json::object();
      cache["geprueft_am"] = util::lokale_zeit_iso(jetzt);
      cache["version"] = neu->version;
      cache["veroeffentlicht"] = neu->veroeffentlicht;
      cache["notizen"] = neu->notizen;
      cache["url"] = neu->url;
      cache["sha256"] = neu->sha256;
      cache["signiert"] = neu->signiert;
      cache_schreiben(data_dir, cache);
      return neu;
    }
    // Read again because another call may have stored a newer result during the request. Only the
    // time changes, so a failed attempt also waits for the full spacing before the next one.
    cache = cache_lesen(data_dir);
    cache["geprueft_am"] = util::lokale_zeit_iso(jetzt);
    cache_schreiben(data_dir, cache);
  }
  return aus_cache(cache);
}

std::optional<Version> bekannt(const fs::path& data_dir) {
  std::lock_guard lock(cache_sperre());
  return aus_cache(cache_lesen(data_dir));
}

std::optional<std::string> zuletzt_geprueft(const fs::path& data_dir) {
  std::lock_guard lock(cache_sperre());
  std::string t = text_von(cache_lesen(data_dir), "geprueft_am");
  if (!zeit_aus_iso(t)) return std::nullopt;
  return t;
}

// The comparison with the running version is made on every call, so a cached version stops being
// announced once it has been installed.
std::optional<Hinweis> hinweis(const fs::path& data_dir, const config::Settings& settings,
                               std::string_view laeuft_version, std::time_t jetzt, bool erzwingen,
                               std::chrono::seconds abstand) {
  if (windows_paket()) return std::nullopt;
  auto v = pruefe(data_dir, settings, jetzt, erzwingen, abstand);
  if (!v || !v->ist_neuer_als(laeuft_version)) return std::nullopt;
  return Hinweis{*v};
}

bool windows_paket() { return false; }

std::string update_hinweis() {
  return i18n::gettext(
      "Windows verwaltet die Updates dieser Paketinstallation. Öffnen Sie für Store-Installationen die "
      "Bibliothek im Microsoft Store.");
}

std::string entfernen_hinweis() {
  return i18n::gettext(
      "Diese Paketinstallation entfernen Sie in Windows unter Einstellungen > Apps > Installierte Apps. "
      "Dateien außerhalb des Pakets, einschließlich Ihrer Belege und nachgeladenen Modelle, bleiben dabei "
      "erhalten. Wenn Sie alles entfernen möchten: vorher hier „Ollama und Modelle entfernen“ und „Alle "
      "Daten entfernen“ wählen, dann deinstallieren und zuletzt den Datenordner löschen.");
}

}  // namespace fendrel::aktualisierung
