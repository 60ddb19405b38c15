/*
 * Runs HTTP requests and SMTP deliveries over a libcurl that is loaded at run time. A request
 * fills a handle's options from an Anfrage, performs the transfer on the calling thread and turns
 * libcurl's result into an Antwort or an HttpFehler. While it runs, callbacks collect header
 * lines, hand on or store the body, and note in a shared Empfang why they stopped it, because
 * libcurl's own code for that is too general. A pinned authority adds OpenSSL callbacks during the
 * handshake, which leave a clock distance in a thread-local variable for the error. Mail goes
 * through a fresh handle per job.
 */
#include "fendrel/util/http.hpp"

// The library's functions are called through pointers, which its type
// checking macros (for direct calls only) would not let through.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "fendrel/util/bibliothek.hpp"

namespace fendrel::util::http {
namespace {

// libcurl, with the TLS, Kerberos, LDAP and SSH libraries behind it, is
// opened with the first request: linked, it would cost every start.
#define FENDREL_CURL_FUNKTIONEN(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_reset) \
  X(curl_easy_setopt) \
  X(curl_easy_getinfo) \
  X(curl_easy_perform) \
  X(curl_easy_strerror) \
  X(curl_slist_append) \
  X(curl_slist_free_all)

// The list above supplies the member names of Curl, which is why calls read
// libcurl().curl_easy_setopt(...). A function of libcurl must be in that list before code here can
// call it.
FENDREL_BIBLIOTHEK_TABELLE(Curl, FENDREL_CURL_FUNKTIONEN)

// The library's functions; HttpFehler when it is missing.
const Curl& libcurl() {
  // The second name is the GnuTLS build of libcurl. It has no SSL_CTX callback, so with it a
  // request that sets gepinnte_stelle ends in the exception in ausfuehren.
  static util::Bibliothek bibliothek({"libcurl.so.4", "libcurl-gnutls.so.4"});
  static Curl c;
  // Static, so loading runs once even when several threads make the first request together. A
  // false result is kept: later calls throw again without another attempt.
  static const bool da = c.laden(bibliothek);
  if (!da) throw HttpFehler(HttpFehler::Grund::andere, "libcurl nicht verfügbar: " + bibliothek.fehler());
  return c;
}


void einmal_einrichten() {
  // If libcurl() throws inside call_once, the flag stays unset and the next caller tries again, so
  // the missing library is reported to each of them.
  static std::once_flag einmal;
  std::call_once(einmal, [] { libcurl().curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, shared by ausfuehren and the write and progress callbacks through a raw
// pointer. It lives on ausfuehren's stack, as do the body it points to and the error text.
struct Empfang {
  CURL* handle;
  const Anfrage* anfrage;
  std::string* body;
  std::size_t gelesen = 0;
  bool zu_gross = false;
  bool abgebrochen = false;
  bool kopf_gemeldet = false;
};

void kopf_melden(Empfang* e) {
  // The first body piece triggers the report, and ausfuehren calls again after the transfer for
  // answers without a body. The flag keeps the caller's function from running twice.
  if (e->kopf_gemeldet) return;
  e->kopf_gemeldet = true;
  if (!e->anfrage->kopf) return;
  long status = 0;
  curl_off_t laenge = -1;
  libcurl().curl_easy_getinfo(e->handle, CURLINFO_RESPONSE_CODE, &status);
  libcurl().curl_easy_getinfo(e->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &laenge);
  e->anfrage->kopf(status, static_cast<long long>(laenge));
}

// Write callback of libcurl. Returning anything but the full size ends the transfer with a general
// write error, so the reason goes into a flag first.
size_t empfangen(char* data, size_t size, size_t n, void* user) {
  auto* e = static_cast<Empfang*>(user);
  const size_t menge = size * n;
  kopf_melden(e);
  e->gelesen += menge;
  // The count includes the current piece, and a piece that crosses the limit is not delivered.
  // With a limit of 1000 and 900 bytes read, a piece of 200 makes 1100 and stops the transfer;
  // exactly 1000 bytes still pass.
  if (e->anfrage->max_antwort_bytes > 0 && e->gelesen > e->anfrage->max_antwort_bytes) {
    e->zu_gross = true;
    return 0;
  }
  if (e->anfrage->empfaenger) {
    if (!e->anfrage->empfaenger(std::string_view(data, menge))) {
      e->abgebrochen = true;
      return 0;
    }
  } else {
    e->body->append(data, menge);
  }
  return menge;
}

// Ends a transfer whose announced size is already too large.
int fortschritt(void* user, curl_off_t gesamt, curl_off_t jetzt, curl_off_t, curl_off_t) {
  auto* e = static_cast<Empfang*>(user);
  auto grenze = static_cast<curl_off_t>(e->anfrage->max_antwort_bytes);
  // The total is 0 while the size is unknown, so the bytes received so far are compared as well. A
  // nonzero return makes libcurl abort the transfer.
  if (grenze > 0 && (gesamt > grenze || jetzt > grenze)) {
    e->zu_gross = true;
    return 1;
  }
  return 0;
}

// ---- TLS against a pinned authority --------------------------------------------------

int stellen_index() {
  // Each call of the OpenSSL function hands out a new slot, so it may run only once per process.
  // stelle_einsetzen writes the slot and pruefe_kette reads it; both must get the same number.
  static const int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// A certificate of the chain refused for its validity period during this
// thread's request: how far this device's clock lies outside it.
thread_local std::optional<long long> uhrabstand;

// Seconds from now to `zeit` (negative when it lies in the past).
long long sekunden_bis(const ASN1_TIME* zeit) {
  int tage = 0, sekunden = 0;
  if (!zeit || !ASN1_TIME_diff(&tage, &sekunden, nullptr, zeit)) return 0;
  // OpenSSL gives days and seconds the same sign, so they simply add up: two days and 30 seconds
  // ago is -2 and -30, which makes -172830.
  return static_cast<long long>(tage) * 86400 + sekunden;
}

// A validity period missed by no more than the leeway counts as met; the
// error is cleared, since the library reads it again after the handshake.
bool zeit_nachsehen(X509_STORE_CTX* kette, const Anfrage::Stellenpruefung* p) {
  const int fehler = X509_STORE_CTX_get_error(kette);
  if (fehler != X509_V_ERR_CERT_NOT_YET_VALID && fehler != X509_V_ERR_CERT_HAS_EXPIRED) return false;
  X509* z = X509_STORE_CTX_get_current_cert(kette);
  if (!z) return false;
  const long long abstand = fehler == X509_V_ERR_CERT_NOT_YET_VALID ? sekunden_bis(X509_get0_notBefore(z))
                                                                     : sekunden_bis(X509_get0_notAfter(z));
  // The distance is negative for an expired certificate, hence the absolute value. With a leeway
  // of 300, a certificate valid in 120 seconds passes, while one that expired 400 seconds ago is
  // refused and leaves -400 in uhrabstand.
  if (p && std::llabs(abstand) <= p->uhr_spielraum_sekunden) {
    X509_STORE_CTX_set_error(kette, X509_V_OK);
    return true;
  }
  // Picked up by ausfuehren once the transfer has failed. That works because the handshake runs on
  // the thread that called curl_easy_perform.
  uhrabstand = abstand;
  return false;
}

// OpenSSL calls this for the certificates of the chain, with vorher_ok at 0 when it found an error
// itself. Returning 0 ends the handshake. Errors other than the validity period stay refusals,
// since zeit_nachsehen returns false for them.
int pruefe_kette(int vorher_ok, X509_STORE_CTX* kette) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(kette, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* p = ssl ? static_cast<const Anfrage::Stellenpruefung*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stellen_index()))
                : nullptr;
  if (!vorher_ok) return zeit_nachsehen(kette, p) ? 1 : 0;
  // Depth 0 is the server's own certificate. Those above it need no more than OpenSSL's own
  // approval; blatt_passt is asked about the leaf alone.
  if (X509_STORE_CTX_get_error_depth(kette) != 0) return 1;
  X509* blatt = X509_STORE_CTX_get_current_cert(kette);
  // Refusal is the starting point: a missing Stellenpruefung, a missing leaf or a failed DER
  // encoding all leave this false.
  bool gut = false;
  if (p && blatt) {
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it has to be
    // released with OPENSSL_free. blatt_passt sees a view into that buffer and must not keep it.
    const int n = i2d_X509(blatt, &der);
    if (n > 0) {
      gut = !p->blatt_passt || p->blatt_passt(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
      OPENSSL_free(der);
    }
  }
  // Without an error code set here, the library would have no reason to report. With it, libcurl
  // returns a verification failure, which ausfuehren turns into Grund::zertifikat.
  if (!gut) X509_STORE_CTX_set_error(kette, X509_V_ERR_APPLICATION_VERIFICATION);
  return gut ? 1 : 0;
}

// libcurl calls this while it sets up a TLS connection, before the handshake. It replaces the
// whole trust store, so roots libcurl had loaded no longer count. Any result but CURLE_OK ends the
// connection attempt.
CURLcode stelle_einsetzen(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* p = static_cast<const Anfrage::Stellenpruefung*>(user);
  X509_STORE* speicher = X509_STORE_new();
  if (!speicher) return CURLE_OUT_OF_MEMORY;
  if (p->oeffentliche_wurzeln) X509_STORE_set_default_paths(speicher);
  // The BIO reads stelle_pem in place without a copy. One PEM_read_bio_X509 call takes the first
  // certificate in the text; further ones would be ignored.
  BIO* bio = BIO_new_mem_buf(p->stelle_pem.data(), static_cast<int>(p->stelle_pem.size()));
  X509* stelle = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!stelle || X509_STORE_add_cert(speicher, stelle) != 1) {
    if (stelle) X509_free(stelle);
    X509_STORE_free(speicher);
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The store holds its own reference after X509_STORE_add_cert, so ours is given back here.
  X509_free(stelle);
  // From here on the context owns the store and frees it. Freeing it here as well, as the failure
  // path above does, would be a double free.
  SSL_CTX_set_cert_store(ctx, speicher);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The context keeps only the pointer, not a copy. The Stellenpruefung inside the Anfrage must
  // therefore stay in place while the handshake runs.
  SSL_CTX_set_ex_data(ctx, stellen_index(), const_cast<Anfrage::Stellenpruefung*>(p));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, pruefe_kette);
  return CURLE_OK;
}

// To libcurl a timeout of 0 does not mean "at once" but its default or no limit, so at least one
// millisecond is passed: 0.0004 becomes 1 and 2.5 becomes 2500.
long millis(double sekunden) { return static_cast<long>(std::max(0.001, sekunden) * 1000.0); }

// Collects the answer's header lines (names in lower case); a new status
// line (after a 100 Continue or a redirect) starts them afresh.
std::size_t kopfzeile(char* daten, std::size_t groesse, std::size_t n, void* ziel) {
  auto* kopf = static_cast<std::vector<std::pair<std::string, std::string>>*>(ziel);
  std::string_view z(daten, groesse * n);
  while (!z.empty() && (z.back() == '\n' || z.back() == '\r')) z.remove_suffix(1);
  if (z.rfind("HTTP/", 0) == 0) {
    kopf->clear();
  } else if (auto p = z.find(':'); p != std::string_view::npos) {
    std::string name(z.substr(0, p));
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto wert = z.substr(p + 1);
    while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t')) wert.remove_prefix(1);
    kopf->emplace_back(std::move(name), std::string(wert));
  }
  // The size as received, not that of the trimmed view: a smaller number would make libcurl abort.
  return groesse * n;
}

Antwort ausfuehren(CURL* c, const Anfrage& a) {
  // Reset drops the options of the previous request but keeps open connections, which is what
  // makes a Sitzung worth reusing. Every option a request needs has to be set again below.
  libcurl().curl_easy_reset(c);
  Antwort antwort;
  Empfang empfang{c, &a, &antwort.body};
  char fehlertext[CURL_ERROR_SIZE] = {0};
  libcurl().curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  libcurl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  libcurl().curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehlertext);
  libcurl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, empfangen);
  libcurl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &empfang);
  libcurl().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopfzeile);
  libcurl().curl_easy_setopt(c, CURLOPT_HEADERDATA, &antwort.kopfzeilen);
  libcurl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, a.protokolle.c_str());
  if (!a.ohne_proxy.empty()) libcurl().curl_easy_setopt(c, CURLOPT_NOPROXY, a.ohne_proxy.c_str());
  libcurl().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(a.zeitlimit_sekunden));
  libcurl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   millis(a.verbindung_sekunden > 0 ? a.verbindung_sekunden : a.zeitlimit_sekunden));
  if (a.mindesttempo_bytes > 0 && a.mindesttempo_sekunden > 0) {
    libcurl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, a.mindesttempo_bytes);
    libcurl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, a.mindesttempo_sekunden);
  }
  // Three checks share this limit: libcurl compares the announced length, fortschritt watches the
  // running transfer, and empfangen counts the bytes delivered. fortschritt is not called unless
  // NOPROGRESS is 0.
  if (a.max_antwort_bytes > 0) {
    libcurl().curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(a.max_antwort_bytes));
    libcurl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fortschritt);
    libcurl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, &empfang);
    libcurl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (a.max_umleitungen > 0) {
    libcurl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    libcurl().curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(a.max_umleitungen));
    libcurl().curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, a.umleitung_protokolle.c_str());
  }
  if (a.fehlerstatus_scheitert) libcurl().curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // libcurl compares the pinned key even with the chain and host checks switched off, so the key
  // alone decides.
  if (a.gepinnter_schluessel) {
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    libcurl().curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, a.gepinnter_schluessel->c_str());
  }
  if (a.ohne_zertifikatspruefung) {
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // Has to follow the two blocks above: both switch VERIFYPEER off, and the last value set is the
  // one that counts.
  if (a.gepinnte_stelle) {
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    libcurl().curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A resumed session skips the check of the leaf.
    libcurl().curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    const auto* pruefung = &*a.gepinnte_stelle;
    // libcurl rejects these options when its TLS library has no such callback. Throwing here,
    // before the transfer, keeps the request from going out without the pinned check.
    if (libcurl().curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, stelle_einsetzen) != CURLE_OK ||
        libcurl().curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, pruefung) != CURLE_OK)
      throw HttpFehler(HttpFehler::Grund::zertifikat,
                       "Die TLS-Bibliothek von libcurl prüft keine gepinnte Zertifizierungsstelle (OpenSSL nötig)");
  }
  // Built only after the last throw before the transfer, so no path leaves the list behind.
  // libcurl copies each string but uses the list itself, which must live until curl_easy_perform
  // returns.
  curl_slist* kopf = nullptr;
  for (const auto& k : a.kopfzeilen) kopf = libcurl().curl_slist_append(kopf, k.c_str());
  if (kopf) libcurl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);
  if (a.body) {
    libcurl().curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must not change during the transfer.
    // The explicit size lets zero bytes through, where libcurl would otherwise stop at the first
    // one.
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.body->data());
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body->size()));
  } else if (a.post) {
    libcurl().curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Without POSTFIELDS a POST would fetch its body from the read callback, which by default
    // reads standard input. An empty string with size 0 sends an empty body instead.
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    libcurl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    libcurl().curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // The variable outlives requests on this thread. An old value would otherwise be attached to a
  // later, unrelated certificate error.
  uhrabstand.reset();
  CURLcode rc = libcurl().curl_easy_perform(c);
  if (kopf) libcurl().curl_slist_free_all(kopf);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every error; the general text for the code stands in
    // then.
    std::string text = fehlertext[0] ? std::string(fehlertext) : std::string(libcurl().curl_easy_strerror(rc));
    auto grund = HttpFehler::Grund::andere;
    // The flags come before the codes, because a transfer stopped by a callback only returns a
    // general write or abort error. Size is checked first, then the caller's own stop.
    if (empfang.zu_gross || rc == CURLE_FILESIZE_EXCEEDED) grund = HttpFehler::Grund::zu_gross;
    else if (empfang.abgebrochen) grund = HttpFehler::Grund::abgebrochen;
    else if (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE)
      throw HttpFehler(HttpFehler::Grund::zertifikat, text, uhrabstand);
    else if (rc == CURLE_OPERATION_TIMEDOUT) grund = HttpFehler::Grund::zeitablauf;
    else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY)
      grund = HttpFehler::Grund::verbindung;
    throw HttpFehler(grund, text);
  }
  // Does nothing if a body piece has already triggered the report.
  kopf_melden(&empfang);
  libcurl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &antwort.status);
  const char* art = nullptr;
  // The text belongs to the handle and is lost with the next request, so it is copied into the
  // answer. The pointer stays null when the server sent no Content-Type.
  if (libcurl().curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &art) == CURLE_OK && art) antwort.inhaltsart = art;
  return antwort;
}

CURL* neuer_handle() {
  // The global setup has to come before the first handle, and call_once makes other threads wait
  // until it is done.
  einmal_einrichten();
  CURL* c = libcurl().curl_easy_init();
  if (!c) throw HttpFehler(HttpFehler::Grund::andere, "curl_easy_init failed");
  return c;
}

}  // namespace

Sitzung::Sitzung() : handle_(neuer_handle()) {}
// Closes the connections the handle kept open.
Sitzung::~Sitzung() { libcurl().curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Antwort Sitzung::senden(const Anfrage& anfrage) { return ausfuehren(static_cast<CURL*>(handle_), anfrage); }

Antwort senden(const Anfrage& anfrage) {
  Sitzung s;
  return s.senden(anfrage);
}

// For one field "a" with content "1" and the boundary "g" the result is "--g", the
// Content-Disposition line, a blank line, "1" and "--g--", each ended by CRLF. An empty list gives
// just the closing line. Contents are not searched for the boundary, so the caller must choose one
// that does not occur in them.
std::string multipart(const std::vector<Teil>& teile, std::string_view grenze) {
  std::string body;
  for (const auto& t : teile) {
    body += "--";
    body += grenze;
    if (t.feld) {
      body += "\r\nContent-Disposition: form-data; name=\"" + t.name + "\"\r\n\r\n";
    } else {
      body += "\r\nContent-Disposition: form-data; name=\"" + t.name + "\"; filename=\"" + t.dateiname + "\"\r\n";
      body += "Content-Type: " + t.art + "\r\n\r\n";
    }
    body += t.inhalt;
    body += "\r\n";
  }
  body += "--";
  body += grenze;
  body += "--\r\n";
  return body;
}


namespace {

// The part of the mail not yet handed to libcurl: a view into SmtpAuftrag::nachricht, which must
// stay unchanged until the transfer ends.
struct Lesestand {
  std::string_view rest;
};

std::size_t smtp_lesen(char* ziel, std::size_t groesse, std::size_t anzahl, void* nutzer) {
  auto* l = static_cast<Lesestand*>(nutzer);
  // Called until it returns 0, which means the end of the mail. With room for 65536 bytes, a mail
  // of 100000 goes out as 65536, then 34464, then 0.
  const std::size_t n = std::min(l->rest.size(), groesse * anzahl);
  std::memcpy(ziel, l->rest.data(), n);
  l->rest.remove_prefix(n);
  return n;
}

SmtpFehler::Grund smtp_grund(CURLcode c) {
  switch (c) {
    case CURLE_LOGIN_DENIED: return SmtpFehler::Grund::login;
    // Comes up when TLS was required through CURLUSESSL_ALL but the server would not switch to it.
    case CURLE_USE_SSL_FAILED: return SmtpFehler::Grund::kein_starttls;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return SmtpFehler::Grund::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return SmtpFehler::Grund::getrennt;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT: return SmtpFehler::Grund::netz;
    default: return SmtpFehler::Grund::andere;
  }
}

}  // namespace

void smtp_senden(const SmtpAuftrag& a) {
  const auto& lib = libcurl();
  einmal_einrichten();
  // The deleter releases the handle on every way out, including the exceptions below.
  std::unique_ptr<CURL, void (*)(CURL*)> c(lib.curl_easy_init(), [](CURL* h) { libcurl().curl_easy_cleanup(h); });
  if (!c) throw SmtpFehler(SmtpFehler::Grund::andere, "libcurl nicht bereit");
  const bool ssl = a.verschluesselung == "ssl";
  // A literal IPv6 address needs its brackets in the URL.
  const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
  const std::string url = std::string(ssl ? "smtps://" : "smtp://") + host + ":" + std::to_string(a.port);
  char fehlertext[CURL_ERROR_SIZE] = {0};
  lib.curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  lib.curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  lib.curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, fehlertext);
  lib.curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, a.zeitlimit_sekunden);
  lib.curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, a.zeitlimit_sekunden);
  lib.curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  // Every value other than "ssl" and "keine" demands STARTTLS, so a misspelt setting fails rather
  // than sending in plain text.
  if (!ssl && a.verschluesselung != "keine") lib.curl_easy_setopt(c.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) lib.curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca);
  if (!a.user.empty()) {
    lib.curl_easy_setopt(c.get(), CURLOPT_USERNAME, a.user.c_str());
    lib.curl_easy_setopt(c.get(), CURLOPT_PASSWORD, a.passwort.c_str());
  }
  curl_slist* empfaenger = nullptr;
  Lesestand stand{a.nachricht};
  if (a.nur_pruefen) {
    // NOOP after the login, then QUIT; the server's answer is dropped, not
    // written to our standard output.
    lib.curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, "NOOP");
    // The plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
    // arguments and would otherwise receive a closure object. Returning the full size reports the
    // data as handled.
    lib.curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t groesse, size_t n, void*) { return groesse * n; });
  } else {
    lib.curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, a.von.c_str());
    // One RCPT command per entry. By default libcurl gives up the whole mail when the server
    // refuses one of them.
    for (const auto& an : a.an) empfaenger = lib.curl_slist_append(empfaenger, an.c_str());
    lib.curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, empfaenger);
    lib.curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, smtp_lesen);
    lib.curl_easy_setopt(c.get(), CURLOPT_READDATA, &stand);
    // Upload mode is what makes libcurl send a mail and fetch its text through smtp_lesen.
    lib.curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  }
  const CURLcode rc = lib.curl_easy_perform(c.get());
  // Released before the result is examined, so the exception below does not leak the list.
  if (empfaenger) lib.curl_slist_free_all(empfaenger);
  if (rc != CURLE_OK) {
    std::string text = fehlertext[0] ? fehlertext : lib.curl_easy_strerror(rc);
    throw SmtpFehler(smtp_grund(rc), text);
  }
}

}  // namespace fendrel::util::http
