#include "fendrel/mail/ansicht.hpp"

#include <gmime/gmime.h>

#include <map>
#include <memory>

#include "fendrel/mail/mime.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

struct GUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;

std::string inhalt(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The part's text in UTF-8; an unknown charset or broken bytes decode as
// UTF-8 with replacement characters.
std::string text_von(GMimeObject* obj) {
  if (!obj || !GMIME_IS_TEXT_PART(obj)) return {};
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
  std::string out = t ? util::sanitize_utf8(t) : util::sanitize_utf8(inhalt(GMIME_PART(obj)));
  g_free(t);
  return out;
}

bool genau(GMimeObject* obj, const char* sub) {
  if (!obj) return false;
  auto* ct = g_mime_object_get_content_type(obj);
  return ct && g_mime_content_type_is_type(ct, "text", sub);
}

// The first part of the given text type, not an attachment.
GMimeObject* koerper(GMimeObject* obj, const char* sub) {
  if (!obj) return nullptr;
  if (GMIME_IS_MULTIPART(obj)) {
    auto* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
      if (auto* f = koerper(g_mime_multipart_get_part(mp, i), sub)) return f;
    return nullptr;
  }
  if (!GMIME_IS_PART(obj) || !genau(obj, sub)) return nullptr;
  auto* disp = g_mime_object_get_content_disposition(obj);
  if (disp && g_mime_content_disposition_is_attachment(disp)) return nullptr;
  return obj;
}

void bilder_sammeln(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* karte = static_cast<std::map<std::string, std::string>*>(data);
  if (!GMIME_IS_PART(part)) return;
  auto* ct = g_mime_object_get_content_type(part);
  const char* cid = g_mime_object_get_content_id(part);
  if (!ct || !cid || !g_mime_content_type_is_type(ct, "image", "*")) return;
  std::string id;
  for (char c : std::string(cid))
    if (c != ' ' && c != '<' && c != '>' && c != '\t') id += c;
  const auto daten = inhalt(GMIME_PART(part));
  if (daten.size() > CID_GRENZE) return;
  char* mime = g_mime_content_type_get_mime_type(ct);
  (*karte)[util::lower(id)] = "data:" + std::string(mime ? mime : "image/png") + ";base64," + util::base64(daten);
  g_free(mime);
}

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
  static const util::Regex ziel("\\btarget\\s*=\\s*([\"']?)\\s*_(self|parent|top)\\b\\1", util::re_icase);
  static const util::Regex rel("\\brel\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)", util::re_icase);
  return rel.sub("rel=\"noopener noreferrer\"", ziel.sub("target=\"_blank\"", html));
}

bool hat_externe_bilder(const std::string& html) {
  static const util::Regex extern_(
      "\\bsrc\\s*=\\s*[\"']?\\s*(https?:)?//|url\\(\\s*[\"']?\\s*(https?:)?//|\\bsrcset\\s*=", util::re_icase);
  return !html.empty() && extern_.search(html).has_value();
}

Message Mailansicht::als_nachricht(std::int64_t uid) const {
  Message m;
  m.uid = uid;
  m.subject = betreff;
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

  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(roh.data(), roh.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) return v;
  if (InternetAddressList* from = g_mime_message_get_from(msg.get()); from && internet_address_list_length(from)) {
    InternetAddress* a = internet_address_list_get_address(from, 0);
    if (const char* n = internet_address_get_name(a)) v.absender = util::sanitize_utf8(n);
    if (INTERNET_ADDRESS_IS_MAILBOX(a))
      v.adresse = util::sanitize_utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
  }
  for (auto art : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC}) {
    InternetAddressList* l = g_mime_message_get_addresses(msg.get(), art);
    for (int i = 0; l && i < internet_address_list_length(l); ++i) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
      const std::string addr = util::sanitize_utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
      if (addr.empty()) continue;
      const char* n = internet_address_get_name(a);
      v.an.push_back(n && *n ? util::sanitize_utf8(n) + " <" + addr + ">" : addr);
    }
  }
  GMimeObject* wurzel = g_mime_message_get_mime_part(msg.get());
  v.text = util::truncate_cp(text_von(koerper(wurzel, "plain")), TEXT_GRENZE);
  std::string html = text_von(koerper(wurzel, "html"));
  if (!html.empty()) {
    std::map<std::string, std::string> bilder;
    g_mime_message_foreach(msg.get(), bilder_sammeln, &bilder);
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
    v.html = util::truncate_cp(html, HTML_GRENZE);
  }
  v.externe_bilder = hat_externe_bilder(v.html);
  return v;
}

}  // namespace fendrel::mail
