/*
 * Reads and sends mail through Gmail's REST API. Reading requests go through anfrage, which waits
 * for the account's slot, renews the access token once after a 401 and repeats attempts that
 * failed for a passing reason. fetch resolves the folder to a label id, asks either the history
 * since a known position or the whole label for message ids, then loads the messages one by one in
 * raw form. Its outcome lies partly in abrufstand_ and abruffehler_, which are reset at the start
 * of a fetch and so are meant to be read after it. Sending is a separate function with a token of
 * its own and no repeats.
 */
#include "fendrel/mail/gmail.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

using i18n::formatieren;
using i18n::gettext;
using util::Json;
using Parameter = std::vector<std::pair<std::string, std::string>>;

auto log() { return logging_setup::get_logger("mail.gmail"); }

constexpr double TAKT_SEKUNDEN = 0.25;

// Holds the replacement for sleeping; while it is empty, warten really sleeps. Like takt it has no
// lock, so set both before clients start working.
std::function<void(double)>& warten_fn() {
  static std::function<void(double)> w;
  return w;
}
double& takt() {
  static double t = TAKT_SEKUNDEN;
  return t;
}

void warten(double sekunden) {
  if (sekunden <= 0) return;
  if (warten_fn()) return warten_fn()(sekunden);
  std::this_thread::sleep_for(std::chrono::duration<double>(sekunden));
}

// All clients of one Google account share one slot every TAKT seconds; the
// wait happens outside the lock.
void takten(const std::string& refresh) {
  // The slot table is shared by all threads of the process. Its key is a hash, so the refresh
  // token itself is not kept here.
  static std::mutex m;
  static std::map<std::string, std::chrono::steady_clock::time_point> naechster;
  const auto schluessel = util::sha256_hex(refresh);
  const auto jetzt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point start;
  {
    std::lock_guard l(m);
    auto& n = naechster[schluessel];
    // An account seen for the first time has a default time point, so max picks the present and
    // the call starts at once. With a gap of 0.25 s, three calls at the same moment get the starts
    // 0, 0.25 and 0.5 s.
    start = std::max(jetzt, n);
    // The next slot is reserved before the lock is released, so a second thread cannot be given
    // the same start. A negative gap counts as 0.
    n = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(std::max(0.0, takt())));
  }
  if (start > jetzt) warten(std::chrono::duration<double>(start - jetzt).count());
}

std::uint32_t crc32_von(std::string_view s) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string abfrage(const Parameter& p) {
  std::string out;
  for (const auto& [k, v] : p) out += (out.empty() ? "?" : "&") + google::url_kodieren(k) + "=" + google::url_kodieren(v);
  return out;
}

// Integers come back as decimal text, so an id may arrive as a JSON string or as a number. A
// missing key, null or another type gives an empty string.
std::string text_von(const Json& j, const char* k) {
  if (!j.is_object() || !j.contains(k)) return {};
  if (j[k].is_string()) return j[k].get<std::string>();
  if (j[k].is_number_integer()) return std::to_string(j[k].get<std::int64_t>());
  return {};
}

// Reads leading digits the way stoll does; empty, non-numeric or out-of-range text becomes 0. For
// history ids, fetch takes 0 to mean "no position known".
std::int64_t zahl_von(const Json& j, const char* k) {
  const auto t = text_von(j, k);
  try {
    return t.empty() ? 0 : std::stoll(t);
  } catch (const std::exception&) {
    return 0;
  }
}

// The reason Google gives: error.message of the body, else the status.
std::string grund_von(const Json& j, long status) {
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    auto t = text_von(j["error"], "message");
    if (!t.empty()) return util::truncate_cp(t, 200);
  }
  return "HTTP " + std::to_string(status);
}

// A 403 can mean a plain refusal or a rate limit, and only the latter is worth waiting for. It
// counts as a limit when one of the listed reasons says so or, failing that, when the message
// contains "per minute".
bool ist_ratenlimit(const Json& j, long status, const std::string& grund) {
  if (status == 429) return true;
  if (status != 403) return false;
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("errors") &&
      j["error"]["errors"].is_array())
    for (const auto& e : j["error"]["errors"]) {
      const auto r = text_von(e, "reason");
      if (r == "rateLimitExceeded" || r == "userRateLimitExceeded") return true;
    }
  return util::lower(grund).find("per minute") != std::string::npos;
}

std::string ratensatz() {
  return gettext("Google begrenzt gerade den Abruf. Bereits geladene Nachrichten werden übernommen. Bitte warten Sie "
                 "eine Minute vor dem nächsten Abruf.");
}

// Decodes both the URL alphabet and the standard one, with or without padding and line breaks;
// another character throws. Bits left over at the end are dropped: "TWE" carries 18 bits and gives
// the two bytes "Ma", with two bits discarded.
std::string base64url_lesen(std::string_view s) {
  // Built once on first use; -1 marks characters outside both alphabets.
  static const auto tabelle = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < a.size(); ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int>(i);
    t['-'] = t['+'] = 62;
    t['_'] = t['/'] = 63;
    return t;
  }();
  std::string out;
  std::uint32_t puffer = 0;
  int bits = 0;
  for (unsigned char c : s) {
    if (c == '=' || c == '\r' || c == '\n') continue;
    const int w = tabelle[c];
    if (w < 0) throw std::invalid_argument("base64");
    puffer = (puffer << 6) | static_cast<std::uint32_t>(w);
    bits += 6;
    // At most 6 bits wait here before the next character adds its 6, so one byte per round is
    // enough. Older bits shifted out of the buffer have already been written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((puffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Takes milliseconds since the epoch and gives the time in the zone of this process. tm counts
// years from 1900 and months from 0, and its offset is in seconds: 7200 becomes 120 minutes.
Datum lokales_datum(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm lokal{};
  localtime_r(&t, &lokal);
  Datum d;
  d.jahr = lokal.tm_year + 1900;
  d.monat = lokal.tm_mon + 1;
  d.tag = lokal.tm_mday;
  d.stunde = lokal.tm_hour;
  d.minute = lokal.tm_min;
  d.sekunde = lokal.tm_sec;
  d.versatz_minuten = static_cast<int>(lokal.tm_gmtoff / 60);
  return d;
}

std::string basis(const config::Settings&) { return google::gmail_basis(); }

// A refresh that Google refuses ends the access; any other failure is a mail error.
std::string zugang_holen(const config::Settings& s, const std::string& refresh) {
  try {
    return google::access_token(s, refresh);
  } catch (const google::GoogleZugriffWiderrufen& e) {
    throw AnmeldungAbgelaufen(std::string(e.what()) + " " +
                              gettext("Google-Zugriff erloschen; bitte erneut mit Google verbinden."));
  } catch (const google::GoogleFehler& e) {
    throw MailError(e.what());
  }
}

}  // namespace

std::int64_t uid_aus_kennung(const std::string& id) {
  const bool hex =
      !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
  // An empty id also ends here, because it does not count as hexadecimal.
  if (!hex) return crc32_von(id);
  // The low 63 bits of the value are those of its last 16 digits.
  const auto tief = id.size() > 16 ? id.substr(id.size() - 16) : id;
  // Sixteen digits are the most stoull can take without overflow, and the mask keeps the result
  // from turning negative: "10" gives 16, "ffffffffffffffff" gives 9223372036854775807.
  return static_cast<std::int64_t>(std::stoull(tief, nullptr, 16) & 9223372036854775807ull);
}

std::int64_t label_uidvalidity(const std::string& label_id) {
  const auto c = crc32_von(label_id);
  return c == 0 ? 1 : c;
}

GmailClient::GmailClient(const config::Settings& settings, std::string refresh_token, int timeout_seconds)
    : settings_(settings), refresh_(std::move(refresh_token)), timeout_(timeout_seconds) {
  zugang_ = zugang_holen(settings_, refresh_);
}

GmailClient::~GmailClient() = default;

void GmailClient::neues_token() { zugang_ = zugang_holen(settings_, refresh_); }

// One GET with up to GMAIL_VERSUCHE attempts, returning the parsed body of a status below 400. The
// renewal after a 401 uses up an attempt like any other repeat. Callers rely on the exception
// types: fetch and rohdaten catch GmailNichtGefunden, and fetch also GmailHistoryExpired and
// GmailQuotaError.
Json GmailClient::anfrage(const std::string& pfad, const Parameter& parameter) {
  bool erneuert = false;
  std::mt19937 zufall(std::random_device{}());
  for (int versuch = 0; versuch < GMAIL_VERSUCHE; ++versuch) {
    // Inside the loop, so that repeats take a slot of the account as well.
    takten(refresh_);
    util::http::Anfrage a;
    a.url = basis(settings_) + "/gmail/v1/users/me/" + pfad + abfrage(parameter);
    a.kopfzeilen = {"Authorization: Bearer " + zugang_, "Accept: application/json"};
    a.zeitlimit_sekunden = timeout_;
    a.max_antwort_bytes = 64u << 20;  // one raw message as base64 is at most about 47 MB
    util::http::Antwort r;
    try {
      r = util::http::senden(a);
    } catch (const util::http::HttpFehler& e) {
      // A request that got no answer is repeated after 1, 2 and 4 seconds; the fourth failure is
      // reported.
      if (versuch + 1 < GMAIL_VERSUCHE) {
        warten(std::pow(2.0, versuch));
        continue;
      }
      throw MailError(formatieren(gettext("Gmail API ist nicht erreichbar: %(fehler)s"), {{"fehler", e.what()}}));
    }
    // Parsing without exceptions matters for errors: a body that is not JSON still reaches
    // grund_von, which then names the status.
    const Json j = Json::parse(r.body, nullptr, false);
    if (r.status < 400) {
      if (j.is_discarded()) throw MailError(gettext("Gmail API hat unverständlich geantwortet."));
      return j;
    }
    const auto grund = grund_von(j, r.status);
    // An access token may run out during a long fetch. Only one renewal is tried; a second 401
    // means the new token is refused too and ends as a MailError below.
    if (r.status == 401 && !erneuert) {
      neues_token();
      erneuert = true;
      continue;
    }
    // A 404 for the history means the start id is no longer known, and fetch then reads the whole
    // label.
    if (r.status == 404 && pfad == "history") throw GmailHistoryExpired(grund);
    // The slash in the prefix limits this to single messages; the listing has the path "messages"
    // without one.
    if (r.status == 404 && pfad.rfind("messages/", 0) == 0) throw GmailNichtGefunden(grund);
    if (ist_ratenlimit(j, r.status, grund)) {
      // Retry-After is read as a number of seconds. A missing header or a date leaves 0, and the
      // program's own wait applies.
      double nach = 0;
      try {
        const auto k = util::strip(r.kopf("retry-after"));
        nach = k.empty() ? 0 : std::stod(k);
      } catch (const std::exception&) {
        nach = 0;
      }
      // Without a longer Retry-After the first wait is 30 to 31 seconds and later ones are 60,
      // since 30 * 2 already reaches the cap. The random part keeps clients from returning at the
      // same moment. A server asking for more than 60 seconds is not waited for; the quota error
      // goes out at once.
      if (versuch + 1 < GMAIL_VERSUCHE && nach <= 60) {
        const double zuschlag = std::uniform_real_distribution<double>(0.0, 1.0)(zufall);
        warten(std::max(nach, std::min(60.0, 30.0 * std::pow(2.0, versuch) + zuschlag)));
        continue;
      }
      throw GmailQuotaError(ratensatz());
    }
    // Server errors wait 1, 2 and 4 seconds like failed connections. On the last attempt they fall
    // through to the MailError below.
    if ((r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504) && versuch + 1 < GMAIL_VERSUCHE) {
      warten(std::pow(2.0, versuch));
      continue;
    }
    throw MailError(formatieren(gettext("Gmail API hat den Abruf abgelehnt: %(grund)s"), {{"grund", grund}}));
  }
  // Reached when the last attempt was spent on renewing the token; the other repeats check that an
  // attempt remains.
  throw MailError(gettext("Gmail API antwortet nicht."));
}

// The inbox needs no request, because its id is fixed. Other names are compared without regard to
// case against a list read once per client, so a label created later is not found by a client that
// already holds the list.
std::string GmailClient::label_id(const std::string& folder) {
  if (util::casefold(folder) == "inbox") return "INBOX";
  if (!labels_) {
    std::map<std::string, std::string> m;
    const auto j = anfrage("labels", {});
    if (j.contains("labels") && j["labels"].is_array())
      for (const auto& l : j["labels"]) m[util::casefold(text_von(l, "name"))] = text_von(l, "id");
    // Assigned only after the request succeeded; a failed one leaves labels_ unset and the next
    // call asks again.
    labels_ = std::move(m);
  }
  auto it = labels_->find(util::casefold(folder));
  if (it == labels_->end() || it->second.empty())
    throw MailError(formatieren(gettext("Gmail-Label '%(ordner)s' nicht gefunden."), {{"ordner", folder}}));
  return it->second;
}

// The second value is a constant 0; how far a fetch got is told by abrufstand() instead.
FolderState GmailClient::folder_state(const std::string& folder) { return {label_uidvalidity(label_id(folder)), 0}; }

// Follows nextPageToken until none is given. The vector keeps the server's order, while the set
// drops an id that turns up on two pages because the list shifted between requests.
std::vector<std::string> GmailClient::alle_seiten(const std::string& pfad, Parameter p) {
  std::vector<std::string> ids;
  std::set<std::string> da;
  std::string token;
  do {
    auto q = p;
    if (!token.empty()) q.emplace_back("pageToken", token);
    const auto j = anfrage(pfad, q);
    if (j.contains("messages") && j["messages"].is_array())
      for (const auto& m : j["messages"]) {
        auto id = text_von(m, "id");
        if (!id.empty() && da.insert(id).second) ids.push_back(id);
      }
    token = text_von(j, "nextPageToken");
  } while (!token.empty());
  return ids;
}

GmailClient::Liste GmailClient::erster_abruf(const std::string& label, const std::optional<std::string>& since,
                                             int limit) {
  // The history id is read before listing: a message arriving meanwhile lies
  // after it and comes with the next follow-up fetch.
  const auto stand = zahl_von(anfrage("profile", {}), "historyId");
  // 500 is the size of a page, not the limit of the fetch, which is applied only after all ids are
  // known.
  Parameter p{{"labelIds", label}, {"maxResults", "500"}};
  // Expects a date beginning like 2024-03-05, which becomes after:2024/03/05. A shorter text is
  // ignored and the whole label is listed.
  if (since && since->size() >= 10)
    p.emplace_back("q", "after:" + since->substr(0, 4) + "/" + since->substr(5, 2) + "/" + since->substr(8, 2));
  auto ids = alle_seiten("messages", p);
  // Gmail lists the newest first; after the reversal the cut below keeps the oldest messages.
  std::reverse(ids.begin(), ids.end());
  // Filtering before the cut keeps processed messages from using up the limit.
  if (gesehen_) std::erase_if(ids, [&](const std::string& id) { return gesehen_(uid_aus_kennung(id)); });
  if (static_cast<int>(ids.size()) <= limit) return {ids, stand};
  // A cut list has no history id that describes it, so the position is 0 and a fetch from 0 lists
  // the label again. With 120 unseen messages and a limit of 50, the oldest 50 come first; once
  // gesehen_ knows them, the next fetch yields the following 50.
  ids.resize(static_cast<std::size_t>(limit));
  return {ids, 0};
}

// Collects messages added after the history id `von`. The position moves only past entries taken
// whole, so a fetch stopped by the limit continues exactly there. With entry 101 and entry 102 of
// two messages each and a limit of 3, the result is the two ids of 101 and position 101.
GmailClient::Liste GmailClient::folgeabruf(const std::string& label, std::int64_t von, int limit) {
  Liste l{{}, von};
  std::set<std::string> da;
  std::string token;
  std::int64_t antwort_stand = 0;
  do {
    Parameter p{{"startHistoryId", std::to_string(von)},
                {"historyTypes", "messageAdded"},
                {"labelId", label},
                {"maxResults", "500"}};
    if (!token.empty()) p.emplace_back("pageToken", token);
    const auto j = anfrage("history", p);
    if (j.contains("history") && j["history"].is_array())
      for (const auto& e : j["history"]) {
        std::vector<std::string> neu;
        std::set<std::string> im_eintrag;
        if (e.contains("messagesAdded") && e["messagesAdded"].is_array())
          for (const auto& a : e["messagesAdded"]) {
            const auto id = a.contains("message") ? text_von(a["message"], "id") : std::string();
            // The same message may appear twice within an entry or again in a later one; it is
            // loaded once and counts once toward the limit.
            if (id.empty() || !im_eintrag.insert(id).second || da.count(id)) continue;
            if (gesehen_ && gesehen_(uid_aus_kennung(id))) continue;
            neu.push_back(id);
          }
        // An entry is never split; the first one is taken whole.
        if (!l.ids.empty() && static_cast<int>(l.ids.size() + neu.size()) > limit) return l;
        for (auto& id : neu) {
          da.insert(id);
          l.ids.push_back(std::move(id));
        }
        // Also runs for entries without new messages, so they are not read again.
        l.position = std::max(l.position, zahl_von(e, "id"));
      }
    antwort_stand = std::max(antwort_stand, zahl_von(j, "historyId"));
    token = text_von(j, "nextPageToken");
  } while (!token.empty());
  // The mailbox's current history id may be taken over only here, after the last page. On the
  // early return above it would skip the entries that were left out.
  l.position = std::max(l.position, antwort_stand);
  return l;
}

// Loads one message in raw form and hands the decoded bytes to roh_aus if wanted. Failure is told
// by exceptions; the returned optional is filled.
std::optional<Message> GmailClient::laden(const std::string& id, std::string* roh_aus) {
  const auto j = anfrage("messages/" + google::url_kodieren(id), {{"format", "raw"}});
  std::string roh;
  try {
    const auto r = text_von(j, "raw");
    // Thrown only to reach the handler below, so a missing body and broken base64 give the same
    // sentence.
    if (r.empty()) throw std::invalid_argument("raw");
    roh = base64url_lesen(r);
  } catch (const std::exception&) {
    throw MailError(formatieren(gettext("Gmail-Nachricht %(id)s ist nicht lesbar."), {{"id", id}}));
  }
  auto m = parse_message(roh, uid_aus_kennung(text_von(j, "id").empty() ? id : text_von(j, "id")));
  // The time Gmail stored for the message replaces the parsed one; without it the date stays empty
  // rather than falling back to the mail's own header.
  const auto ms = zahl_von(j, "internalDate");
  m.date = ms > 0 ? std::optional<Datum>(lokales_datum(ms)) : std::nullopt;
  if (!m.message_id || m.message_id->empty()) m.message_id = id;
  if (roh_aus) *roh_aus = std::move(roh);
  return m;
}

// Here since_uid is a history id from an earlier abrufstand(), not the UID of a message; 0 asks
// for the whole label.
std::vector<Message> GmailClient::fetch(const std::string& folder, std::int64_t since_uid,
                                        const std::optional<std::string>& since, int limit) {
  // Reset before the first request, so that a fetch ending in an exception leaves no position or
  // error of an earlier one behind.
  abruffehler_.clear();
  abrufstand_.reset();
  const auto label = label_id(folder);
  // erster_abruf turns the limit into an unsigned size, so it must not be negative.
  limit = std::max(1, limit);
  Liste liste;
  if (since_uid != 0) {
    try {
      liste = folgeabruf(label, since_uid, limit);
    } catch (const GmailHistoryExpired&) {
      log()->info("Gmail-Verlauf ab {} nicht mehr bekannt, Label {} wird ganz gelesen", since_uid, label);
      liste = erster_abruf(label, since, limit);
    }
  } else {
    liste = erster_abruf(label, since, limit);
  }
  std::vector<Message> out;
  for (std::size_t i = 0; i < liste.ids.size(); ++i) {
    try {
      if (auto m = laden(liste.ids[i])) out.push_back(std::move(*m));
    } catch (const GmailNichtGefunden&) {
      continue;  // deleted between listing and loading
    } catch (const GmailQuotaError& e) {
      // With nothing tried yet the error goes to the caller. Later, the loaded messages are kept
      // but the position stays where this fetch began: the next one gets the same list again and
      // gesehen_ removes what was processed.
      if (i == 0) throw;
      abrufstand_ = since_uid;
      abruffehler_ = e.what();
      return out;
    }
  }
  // Set last, once each listed message was loaded or found deleted; moving it earlier would lose
  // messages when loading fails.
  abrufstand_ = liste.position;
  return out;
}

// Folder and UIDs are not used. The search covers the whole account including spam and trash, so a
// message moved since then is still found; the first hit that loads wins.
std::optional<std::string> GmailClient::rohdaten(const std::string&, std::int64_t, std::int64_t,
                                                 const std::optional<std::string>& message_id) {
  if (!message_id || message_id->empty()) return std::nullopt;
  auto kennung = util::strip(*message_id);
  // The search term takes the id without its angle brackets: <a@b> is searched as rfc822msgid:a@b.
  if (!kennung.empty() && kennung.front() == '<') kennung.erase(0, 1);
  if (!kennung.empty() && kennung.back() == '>') kennung.pop_back();
  const auto ids = alle_seiten("messages", {{"q", "rfc822msgid:" + kennung}, {"includeSpamTrash", "true"}});
  for (const auto& id : ids) {
    try {
      std::string roh;
      laden(id, &roh);
      return roh;
    } catch (const GmailNichtGefunden&) {
      continue;
    }
  }
  return std::nullopt;
}

// Drops only the access token; the refresh token stays, and a later request answered with 401
// would fetch a new one.
void GmailClient::close() { zugang_.clear(); }

// Makes a single attempt on purpose of its result: if the answer is lost, the mail may already be
// out, and a repeat could send it twice.
std::string gmail_senden(const config::Settings& settings, const std::string& refresh_token, const std::string& roh) {
  std::string zugang;
  try {
    zugang = google::access_token(settings, refresh_token);
  } catch (const google::GoogleZugriffWiderrufen&) {
    throw GmailVersandFehler(
        gettext("Google hat die Anmeldung nicht mehr anerkannt. Bitte das Konto erneut verbinden."));
  } catch (const google::GoogleFehler& e) {
    throw GmailVersandFehler(e.what());
  }
  util::http::Anfrage a;
  a.url = basis(settings) + "/upload/gmail/v1/users/me/messages/send?uploadType=media";
  a.body = roh;
  a.kopfzeilen = {"Authorization: Bearer " + zugang, "Content-Type: message/rfc822", "Accept: application/json"};
  a.zeitlimit_sekunden = 120;
  a.max_antwort_bytes = 1 << 20;
  util::http::Antwort r;
  try {
    r = util::http::senden(a);
  } catch (const util::http::HttpFehler& e) {
    throw GmailVersandFehler(formatieren(gettext("Google ist nicht erreichbar: %(grund)s"), {{"grund", e.what()}}));
  }
  // A successful answer that is not JSON still counts as sent; the id returned is then empty.
  const Json j = Json::parse(r.body, nullptr, false);
  // Checked before the general refusal, because here the user can help by granting the send scope.
  if (r.status == 401 || r.status == 403)
    throw GmailVersandFehler(gettext("Google hat den Versand nicht freigegeben. Bitte am Konto „Versand über Google "
                                     "freigeben“ wählen."));
  if (r.status >= 400)
    throw GmailVersandFehler(
        formatieren(gettext("Gmail hat die Nachricht abgelehnt: %(grund)s"), {{"grund", grund_von(j, r.status)}}));
  return text_von(j, "id");
}

void gmail_warten_setzen(std::function<void(double)> w) { warten_fn() = std::move(w); }
void gmail_takt_setzen(double sekunden) { takt() = sekunden < 0 ? TAKT_SEKUNDEN : sekunden; }

}  // namespace fendrel::mail
