/*
 * Stores, reads and removes passwords in the desktop keyring through libsecret, whose functions
 * are called through a table filled at run time. Each access first goes through bereit, which asks
 * info whether a keyring is available; info reuses the answer of pruefen for 30 seconds. pruefen
 * looks for a session bus, loads the library and then contacts the service, in that order. Failed
 * accesses end in SecretsError, while a missing entry on reading is an empty result.
 */
#include "fendrel/core/secret_service.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "fendrel/util/bibliothek.hpp"

// A libsecret or GLib function called through SecretApi has to be listed here.
#define SECRET_FUNKTIONEN(X)                                                                         \
  X(secret_service_get_sync) X(secret_password_storev_sync) X(secret_password_lookupv_sync)         \
  X(secret_password_clearv_sync) X(secret_password_free) X(g_hash_table_new) X(g_hash_table_insert) \
  X(g_hash_table_unref) X(g_str_hash) X(g_str_equal) X(g_error_free) X(g_object_unref)
FENDREL_BIBLIOTHEK_TABELLE(SecretApi, SECRET_FUNKTIONEN)

namespace fendrel::secrets {

namespace {

namespace fs = std::filesystem;

constexpr const char* KEIN_BUND = "kein Systemschlüsselbund gefunden, Datei-Ablage mit Hauptpasswort nutzen";

// The attribute names must equal the keys inserted in Attribute. Since the schema name is not
// matched, entries other programs stored with the same service and username are found as well.
const SecretSchema SCHEMA = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A session bus to ask: without one GLib would try to start a bus of its own
// through X11, which a server or a terminal session must not do.
bool sitzungsbus() {
  // A set address is taken as it is; an empty variable counts as unset, and then the usual socket
  // in the runtime folder decides.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    return fs::is_socket(fs::path(r) / "bus", ec);
  }
  return false;
}

// Takes over the error and frees it, so the message is copied first and the caller must not use
// the pointer again.
std::string fehlertext(const SecretApi& api, GError* fehler, const char* vorgabe) {
  if (!fehler) return vorgabe;
  std::string t = fehler->message ? fehler->message : vorgabe;
  api.g_error_free(fehler);
  return t;
}

class Dienstbund final : public Schluesselbund {
 public:
  KeyringInfo info() const override {
    // Held during the check as well, so parallel callers wait for one result. A negative answer is
    // kept too: a keyring started 5 seconds after a failed check can go unnoticed for another 25.
    std::lock_guard lock(mutex_);
    const auto jetzt = std::chrono::steady_clock::now();
    if (!geprueft_ || jetzt - geprueft_am_ > std::chrono::seconds(30)) {
      stand_ = pruefen();
      geprueft_ = true;
      geprueft_am_ = jetzt;
    }
    return stand_;
  }

  std::optional<std::string> lesen(std::string_view service, std::string_view name) override {
    const auto& api = bereit();
    Attribute a(api, service, name);
    GError* fehler = nullptr;
    gchar* wert = api.secret_password_lookupv_sync(&SCHEMA, a.tabelle, nullptr, &fehler);
    // Both a failure and a missing entry return null; only the error pointer tells them apart.
    if (fehler) throw SecretsError(fehlertext(api, fehler, "Schlüsselbund nicht lesbar"));
    if (!wert) return std::nullopt;
    std::string out(wert);
    api.secret_password_free(wert);
    return out;
  }

  void schreiben(std::string_view service, std::string_view name, std::string_view value) override {
    const auto& api = bereit();
    Attribute a(api, service, name);
    // Service "mail" and name "anna" give the label "mail: anna". It is for display; lookups use
    // the attributes.
    const std::string beschriftung = std::string(service) + ": " + std::string(name);
    const std::string wert(value);
    GError* fehler = nullptr;
    // An entry with the same attributes is replaced, not added a second time.
    if (!api.secret_password_storev_sync(&SCHEMA, a.tabelle, SECRET_COLLECTION_DEFAULT, beschriftung.c_str(),
                                         wert.c_str(), nullptr, &fehler))
      throw SecretsError(fehlertext(api, fehler, "Schlüsselbund hat nicht gespeichert"));
  }

  void entfernen(std::string_view service, std::string_view name) override {
    const auto& api = bereit();
    Attribute a(api, service, name);
    GError* fehler = nullptr;
    // False without an error means nothing matched, and then the default text is used.
    if (!api.secret_password_clearv_sync(&SCHEMA, a.tabelle, nullptr, &fehler))
      throw SecretsError(fehlertext(api, fehler, "kein solcher Eintrag im Schlüsselbund"));
  }

 private:
  // The attribute table of one entry; the strings outlive it.
  struct Attribute {
    const SecretApi& api;
    std::string service, name;
    GHashTable* tabelle;
    Attribute(const SecretApi& a, std::string_view s, std::string_view n) : api(a), service(s), name(n) {
      // The table stores bare pointers and frees neither keys nor values, which is why service and
      // name are held as members beside it.
      tabelle = api.g_hash_table_new(api.g_str_hash, api.g_str_equal);
      api.g_hash_table_insert(tabelle, const_cast<char*>("service"), service.data());
      api.g_hash_table_insert(tabelle, const_cast<char*>("username"), name.data());
    }
    ~Attribute() { api.g_hash_table_unref(tabelle); }
    // A copy would release the same table twice.
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;
  };

  // The reference is handed out only after a successful check, so the function table is filled by
  // then.
  const SecretApi& bereit() {
    const auto i = info();
    if (!i.available) throw SecretsError("kein Schlüsselbund verfügbar");
    return api_;
  }

  KeyringInfo pruefen() const {
    if (!sitzungsbus()) return {false, "keins", false, KEIN_BUND};
    if (!geladen_) {
      static util::Bibliothek bibliothek({"libsecret-1.so.0", "libsecret-1.so"});
      if (!bibliothek.offen() || !api_.laden(bibliothek))
        return {false, "keins", false,
                "Schlüsselbund-Unterstützung nicht verfügbar: " +
                    (bibliothek.fehler().empty() ? std::string("libsecret unvollständig") : bibliothek.fehler())};
      // Set only after success, so a failed load is attempted again at the next check.
      geladen_ = true;
    }
    GError* fehler = nullptr;
    SecretService_* dienst = api_.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &fehler);
    if (!dienst) {
      // Called only to free the error; its text is dropped in favour of the general hint.
      fehlertext(api_, fehler, "");
      return {false, "keins", false, KEIN_BUND};
    }
    // The connection was only a probe; the password functions find the service themselves.
    api_.g_object_unref(dienst);
    return {true, "SecretService", true, "Systemschlüsselbund"};
  }

  using SecretService_ = ::SecretService;
  // Guards the members below, which info changes although it is const.
  mutable std::mutex mutex_;
  mutable SecretApi api_;
  mutable bool geladen_ = false;
  mutable bool geprueft_ = false;
  mutable std::chrono::steady_clock::time_point geprueft_am_;
  mutable KeyringInfo stand_;
};

}  // namespace

std::unique_ptr<Schluesselbund> secret_service() { return std::make_unique<Dienstbund>(); }

}  // namespace fendrel::secrets
