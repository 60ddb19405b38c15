/*
 * Builds a displayable view of a raw mail and prepares its HTML for showing. aus_rohdaten takes
 * headers and attachments from parse_message, then bodies, addresses and inline images from the
 * ansicht function of mimemodul. The HTML passes through fixed steps: inline images are embedded,
 * meta refresh tags removed, link targets rewritten, the length limited, and the result checked
 * for external images. als_nachricht turns a view back into a Message.
 */
#include "fendrel/mail/ansicht.hpp"

#include <map>

#include "fendrel/mail/mime.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

// Resolves numeric character references, so "&#x72;efresh" and "&#114;efresh" both become
// "refresh". Zero and values from 0x110000 up are no usable code points and disappear.
std::string zeichen_aufloesen(const std::string& s) {
  static const util::Regex ref("&#(x[0-9a-f]+|[0-9]+);?", util::re_icase);
  return ref.sub(
      [](const util::Match& m) {
        const auto g = m.str(1);
        const unsigned long n = g[0] == 'x' || g[0] == 'X' ? std::stoul(g.substr(1), nullptr, 16) : std::stoul(g);
        std::string out;
        if (n > 0 && n < 0x110000) util::append_utf8(out, static_cast<char32_t>(n));
        return out;
      },
      s);
}

}  // namespace

// The test runs on a decoded, lowercased copy of each tag, so spelling does not matter; tags that
// stay are returned exactly as they were.
std::string meta_refresh_entfernen(const std::string& html) {
  static const util::Regex meta("<meta[^>]*>", util::re_icase);
  return meta.sub(
      [](const util::Match& m) {
        return util::lower(zeichen_aufloesen(m.str())).find("refresh") != std::string::npos ? std::string()
                                                                                            : m.str();
      },
      html);
}

std::string ziele_umschreiben(const std::string& html) {
  // The back reference demands the same closing quote as the opening one, or none: target='_top'
  // becomes target="_blank". Existing rel values are replaced, but a tag without target or rel
  // gains neither.
  static const util::Regex ziel("\\btarget\\s*=\\s*([\"']?)\\s*_(self|parent|top)\\b\\1", util::re_icase);
  static const util::Regex rel("\\brel\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)", util::re_icase);
  return rel.sub("rel=\"noopener noreferrer\"", ziel.sub("target=\"_blank\"", html));
}

bool hat_externe_bilder(const std::string& html) {
  // Matches http, https and scheme-less "//" addresses in src and url(), and srcset whatever its
  // value. Embedded "data:" images and "cid:" references in src do not count.
  static const util::Regex extern_(
      "\\bsrc\\s*=\\s*[\"']?\\s*(https?:)?//|url\\(\\s*[\"']?\\s*(https?:)?//|\\bsrcset\\s*=", util::re_icase);
  return !html.empty() && extern_.search(html).has_value();
}

Message Mailansicht::als_nachricht(std::int64_t uid) const {
  Message m;
  m.uid = uid;
  m.subject = betreff;
  // With a name the sender reads "Name <address>", without one it is the bare address.
  m.sender = absender.empty() ? adresse : absender + " <" + adresse + ">";
  m.date = datum;
  m.attachments = anhaenge;
  return m;
}

Mailansicht aus_rohdaten(std::string_view roh) {
  const Message basis = parse_message(roh);  // headers, date and attachments as during intake
  Mailansicht v;
  v.betreff = basis.subject;
  v.datum = basis.date;
  for (const auto& a : basis.attachments)
    if (a.filename != "anhang" || !a.content_id) v.anhaenge.push_back(a);

  const auto roh_ansicht = mimemodul::funktionen().ansicht(roh);
  // Without a parsed view, the headers and attachments gathered so far are still returned, with no
  // bodies.
  if (!roh_ansicht) return v;
  const auto& r = *roh_ansicht;
  if (r.von) {
    if (r.von->name) v.absender = util::sanitize_utf8(*r.von->name);
    if (r.von->adresse) v.adresse = util::sanitize_utf8(*r.von->adresse);
  }
  for (const auto& a : r.an) {
    const std::string addr = util::sanitize_utf8(a.adresse.value_or(std::string()));
    if (addr.empty()) continue;
    v.an.push_back(a.name && !a.name->empty() ? util::sanitize_utf8(*a.name) + " <" + addr + ">" : addr);
  }
  v.text = util::truncate_cp(util::sanitize_utf8(r.text), TEXT_GRENZE);
  std::string html = util::sanitize_utf8(r.html);
  if (!html.empty()) {
    std::map<std::string, std::string> bilder;
    for (const auto& b : r.bilder) {
      std::string id;
      // Strips brackets and blanks and lowercases the key, so the part "<Logo@x>" is found by
      // "cid:logo@x". An image above CID_GRENZE is not embedded and its reference stays as
      // written.
      for (char c : b.content_id)
        if (c != ' ' && c != '<' && c != '>' && c != '\t') id += c;
      if (b.daten.size() > CID_GRENZE) continue;
      bilder[util::lower(id)] = "data:" + b.mime.value_or("image/png") + ";base64," + util::base64(b.daten);
    }
    if (!bilder.empty()) {
      static const util::Regex cid("cid:([^\"'\\s)>]+)", util::re_icase);
      html = cid.sub(
          [&](const util::Match& m) {
            auto it = bilder.find(util::lower(m.str(1)));
            return it == bilder.end() ? m.str() : it->second;
          },
          html);
    }
    html = ziele_umschreiben(meta_refresh_entfernen(html));
    // Cut last, so embedded image data counts towards the limit; the check for external images
    // below then sees exactly the HTML that is handed out.
    v.html = util::truncate_cp(html, HTML_GRENZE);
  }
  v.externe_bilder = hat_externe_bilder(v.html);
  return v;
}

}  // namespace fendrel::mail
