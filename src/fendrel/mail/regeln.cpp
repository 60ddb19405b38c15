/*
 * Decides which messages are taken in and which attachments become documents. The rules are first
 * narrowed to an account and folder; matching_rule then tries them in order through matches, and
 * wanted_attachments filters the parts of a message. Two further functions explain a refusal, one
 * for messages no rule took and one for matched messages without a document. They use the same
 * checks as the decisions, so a changed check changes its explanation too. Only the image check
 * touches the disk.
 */
#include "fendrel/mail/regeln.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/dokumentcharakter.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_setup::get_logger("mail.regeln"); }

constexpr std::array<std::string_view, 8> IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".jpeg",
                                                              ".png", ".tif", ".tiff", ".heic"};
// Entries must be lower case, because they are searched in lower-cased text. Their length picks
// the test in belegwort_in: "bon" and "bill" are under five characters and must stand alone, the
// others also count inside longer words.
constexpr std::array<std::string_view, 26> BELEGWOERTER = {
    "rechnung", "invoice", "beleg", "quittung", "receipt", "kassenbon", "bon", "gutschrift", "credit note",
    "mahnung", "zahlungserinnerung", "faktura", "factura", "rachunek", "abrechnung", "kontoauszug", "statement",
    "bestellung", "order", "zahlung", "payment", "ticket", "buchung", "booking", "billing", "bill"};

// Only the haystack is lower-cased here; the caller must pass the needle in lower case already.
bool enthalten(std::string_view nadel_klein, const std::string& heuhaufen) {
  return util::lower(heuhaufen).find(nadel_klein) != std::string::npos;
}

// A receipt word in the lower-cased text. Long words also count inside a
// compound ("Stromrechnung", "Rechnungsnummer"); a short one ("bon", "bill")
// stands inside too many other words ("Bonus", "billig") and counts only as
// a word of its own, also with a plural "s" ("Bons"). Anything but a letter
// ends a word, so "bon_17.pdf" holds the word "bon".
bool belegwort_in(const std::string& klein, std::string_view wort) {
  if (wort.size() >= 5) return klein.find(wort) != std::string::npos;
  const auto ist_buchstabe = [&](std::size_t i) {
    // bytes of multi-byte UTF-8 characters count as letters: umlauts continue a word
    const auto c = static_cast<unsigned char>(klein[i]);
    return c >= 0x80 || std::isalpha(c) != 0;
  };
  // A rejected hit does not end the search: in "bonus bon" the hit at 0 fails on the 'u', and the
  // one at 6 counts. In "bonsai" the optional 's' is skipped, but the 'a' after it still rejects
  // the hit.
  for (auto pos = klein.find(wort); pos != std::string::npos; pos = klein.find(wort, pos + 1)) {
    if (pos > 0 && ist_buchstabe(pos - 1)) continue;
    auto ende = pos + wort.size();
    if (ende < klein.size() && klein[ende] == 's') ++ende;
    if (ende < klein.size() && ist_buchstabe(ende)) continue;
    return true;
  }
  return false;
}

}  // namespace

const std::set<std::string>& allowed_extensions() {
  static const std::set<std::string> s(config::supported_extensions().begin(), config::supported_extensions().end());
  return s;
}

std::string endung(const std::string& name) {
  auto p = name.rfind('.');
  if (p == std::string::npos) return {};
  return util::lower(name.substr(p));
}

std::vector<config::MailRule> wirksame_regeln(const config::MailConfig& mail) {
  if (!mail.rules().empty()) return mail.rules();
  config::MailRule alle;
  alle.set_name(i18n::gettext("Alle unterstützten Anhänge"));
  return {alle};
}

// An empty account or folder in a rule means it applies everywhere. The configured order is kept,
// which matters because matching_rule takes the first hit.
std::vector<config::MailRule> rules_for(const config::MailConfig& mail, const config::MailAccount& account,
                                        const std::string& folder) {
  std::vector<config::MailRule> out;
  for (auto& r : wirksame_regeln(mail))
    if ((r.account().empty() || r.account() == account.name()) && (r.folder().empty() || r.folder() == folder))
      out.push_back(r);
  return out;
}

std::optional<std::string> earliest_since(const std::vector<config::MailRule>& rules) {
  if (rules.empty()) return std::nullopt;
  std::optional<std::string> frueh;
  for (const auto& r : rules) {
    // One rule without a start date needs messages of any age, so there is no common lower bound.
    // Otherwise the earliest date wins: 2026-01-01 and 2025-06-01 give 2025-06-01.
    if (!r.since()) return std::nullopt;
    auto d = r.since()->iso();
    if (!frueh || d < *frueh) frueh = d;
  }
  return frueh;
}

// Needs at least one attachment of a supported kind, then looks for a receipt word in subject,
// sender and the names of those attachments only. "Ihre Unterlagen" with "Stromrechnung.pdf"
// passes through the file name.
bool sieht_nach_beleg_aus(const Message& m) {
  std::string text = m.subject + " " + m.sender;
  bool eine = false;
  for (const auto& a : m.attachments) {
    if (a.filename.empty() || a.filename.find('.') == std::string::npos) continue;
    if (!allowed_extensions().count(endung(a.filename))) continue;
    eine = true;
    text += " " + a.filename;
  }
  if (!eine) return false;
  const auto klein = util::lower(text);
  for (auto w : BELEGWOERTER)
    if (belegwort_in(klein, w)) return true;
  return false;
}

bool matches(const Message& m, const config::MailRule& rule) {
  if (rule.belege_erkennen() && !sieht_nach_beleg_aus(m)) return false;
  if (!rule.from_address().empty() && !enthalten(util::lower(rule.from_address()), m.sender)) return false;
  if (!rule.subject_contains().empty() && !enthalten(util::lower(rule.subject_contains()), m.subject)) return false;
  // The start day itself still matches. A message without a date, or with a year up to 1900, is
  // not turned away by this test, since its age is unknown.
  if (rule.since() && m.date && m.date->jahr > 1900 && m.date->tag_iso() < rule.since()->iso()) return false;
  return true;
}

std::optional<config::MailRule> matching_rule(const Message& m, const std::vector<config::MailRule>& rules) {
  for (const auto& r : rules)
    if (matches(m, r)) return r;
  return std::nullopt;
}

std::string warum_nicht(const Message& m, const std::vector<config::MailRule>& rules) {
  const bool anhang = std::any_of(m.attachments.begin(), m.attachments.end(), [](const Attachment& a) {
    const auto name = util::strip(a.filename);
    return !name.empty() && !a.payload.empty() && allowed_extensions().count(endung(name)) > 0;
  });
  if (!anhang) return "ohne_anhang";
  // Iterates over copies, because the start date is cleared to see whether it alone kept the
  // message out. This is meaningful only if no rule matched before.
  for (auto r : rules) {
    if (!r.since()) continue;
    r.set_since(std::nullopt);
    if (matches(m, r)) return "vor_beginn";
  }
  const bool alle_beleg =
      std::all_of(rules.begin(), rules.end(), [](const config::MailRule& r) { return r.belege_erkennen(); });
  return alle_beleg && !sieht_nach_beleg_aus(m) ? "beleg" : "regel";
}

namespace {

enum class Auslassung { keine, ohne_namen, leer, art, signatur };

// The first reason that applies is the one reported. The image check comes last since it writes a
// temporary file, and it runs only for image endings with skip_inline_images switched on.
Auslassung auslassung(const Attachment& a, const config::MailConfig& mail) {
  const auto name = util::strip(a.filename);
  if (name.empty()) return Auslassung::ohne_namen;
  if (a.payload.empty()) return Auslassung::leer;
  const auto e = endung(name);
  if (!allowed_extensions().count(e)) return Auslassung::art;
  const bool bild = std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), e) != IMAGE_EXTENSIONS.end();
  if (bild && mail.skip_inline_images() && ist_signatur_oder_zaehlpixel(a)) return Auslassung::signatur;
  return Auslassung::keine;
}

}  // namespace

std::vector<Attachment> wanted_attachments(const Message& m, const config::MailConfig& mail) {
  std::vector<Attachment> out;
  for (const auto& a : m.attachments)
    if (auslassung(a, mail) == Auslassung::keine) out.push_back(a);
  return out;
}

std::string warum_ohne_beleg(const Message& m, const config::MailConfig& mail) {
  if (m.attachments.empty()) return i18n::gettext("ohne Anhang");
  std::string teile;
  for (const auto& a : m.attachments) {
    const auto name = util::truncate_cp(util::strip(a.filename), 80);
    std::string teil;
    switch (auslassung(a, mail)) {
      // One wanted attachment is enough to drop the reasons gathered so far, because the message
      // then does give a document.
      case Auslassung::keine: return {};
      case Auslassung::ohne_namen: teil = i18n::gettext("ein Anhang ohne Dateinamen"); break;
      case Auslassung::leer: teil = i18n::formatieren(i18n::gettext("%(name)s ist leer"), {{"name", name}}); break;
      case Auslassung::art:
        teil = i18n::formatieren(i18n::gettext("%(name)s ist keine Dateiart, die fendrel liest"), {{"name", name}});
        break;
      case Auslassung::signatur:
        teil = i18n::formatieren(i18n::gettext("%(name)s ist ein Signaturbild oder Zählpixel"), {{"name", name}});
        break;
    }
    if (!teile.empty()) teile += ", ";
    teile += teil;
  }
  return teile;
}

// A fresh folder for one check, removed with its contents at scope end.
class Pruefordner {
 public:
  Pruefordner() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change. If
    // it fails, pfad_ stays empty and callers have to check for that.
    std::string muster = (fs::temp_directory_path() / "fendrel-bild-XXXXXX").string();
    if (::mkdtemp(muster.data())) pfad_ = muster;
  }
  ~Pruefordner() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!pfad_.empty()) fs::remove_all(pfad_, ec);
  }
  const fs::path& pfad() const { return pfad_; }

 private:
  fs::path pfad_;
};

// When the check cannot give a result, the answer is false and the attachment is kept: a
// superfluous image costs less than a lost document.
bool ist_signatur_oder_zaehlpixel(const Attachment& a) {
  Pruefordner ordner;
  if (ordner.pfad().empty()) return false;
  // The name comes from the message, so any directory part is cut off and the file stays inside
  // the temporary folder. The ending survives for the classification.
  auto basis = fs::path(a.filename).filename().string();
  if (basis.empty() || basis == "." || basis == "..") basis = "bild";
  const auto datei = ordner.pfad() / basis;
  {
    // The inner block closes the stream, so the bytes are written out before ocr::pruefe opens the
    // file.
    std::ofstream f(datei, std::ios::binary);
    f.write(a.payload.data(), static_cast<std::streamsize>(a.payload.size()));
  }
  try {
    const auto c = ocr::pruefe(datei);
    if (c.grund == "zaehlpixel") return true;
    // A clear non-document is dropped only if it is embedded by Content-ID; the same picture
    // attached as an ordinary file is kept.
    return a.content_id && c.eindeutig_sonstig();
  } catch (const std::exception& e) {
    log()->debug("Bildprüfung ohne Ergebnis: {}", e.what());
    return false;
  }
}

}  // namespace fendrel::mail
