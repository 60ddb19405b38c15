#include "fendrel/mail/mime.hpp"

#include <gmime/gmime.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

void gmime_bereit() {
  static std::once_flag einmal;
  std::call_once(einmal, [] { g_mime_init(); });
}

struct GUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;

std::string text_oder_leer(const char* s) { return s ? util::sanitize_utf8(s) : std::string(); }

// A part counts as an attachment when it carries a file name, is marked as
// attachment, or is embedded by Content-ID without being body text.
bool ist_anhang(GMimePart* part) {
  if (g_mime_part_get_filename(part)) return true;
  auto* disp = g_mime_object_get_content_disposition(GMIME_OBJECT(part));
  if (disp && g_mime_content_disposition_is_attachment(disp)) return true;
  if (g_mime_object_get_content_id(GMIME_OBJECT(part))) {
    auto* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    return !(ct && g_mime_content_type_is_type(ct, "text", "*"));
  }
  return false;
}

std::string inhalt(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// The value of an extended parameter (RFC 2231: `name*=charset'lang'value`
// or its numbered parts) as the header carries it, percent-decoded without
// NUL and control bytes. GMime hands the decoded name on as a C string, so
// an encoded NUL would cut it short (and with it the file's extension);
// nothing when the header has no such parameter or another charset than
// UTF-8 or US-ASCII.
std::optional<std::string> erweiterter_parameter(std::string_view kopf, std::string_view param) {
  std::map<int, std::pair<bool, std::string>> teile;  // number -> (encoded, value)
  std::size_t a = 0;
  while (a <= kopf.size()) {
    auto e = kopf.find(';', a);
    auto stueck = util::strip(std::string(kopf.substr(a, e == std::string_view::npos ? std::string_view::npos : e - a)));
    a = e == std::string_view::npos ? kopf.size() + 1 : e + 1;
    const auto gleich = stueck.find('=');
    if (gleich == std::string::npos) continue;
    const auto schluessel = util::lower(util::strip(stueck.substr(0, gleich)));
    std::string wert = util::strip(stueck.substr(gleich + 1));
    if (schluessel.size() <= param.size() || schluessel.compare(0, param.size(), param) != 0 ||
        schluessel[param.size()] != '*')
      continue;
    std::string rest = schluessel.substr(param.size() + 1);  // "", "0", "0*", "1*"...
    bool kodiert = rest.empty() || rest.back() == '*';
    if (!rest.empty() && rest.back() == '*') rest.pop_back();
    if (!rest.empty() && (rest.size() > 3 || rest.find_first_not_of("0123456789") != std::string::npos)) continue;
    const int nummer = rest.empty() ? 0 : std::stoi(rest);
    if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"') wert = wert.substr(1, wert.size() - 2);
    teile[nummer] = {kodiert, wert};
  }
  if (teile.empty() || teile.begin()->first != 0) return std::nullopt;
  std::string out;
  for (auto& [nummer, teil] : teile) {
    auto [kodiert, wert] = teil;
    if (nummer == 0 && kodiert) {
      const auto p1 = wert.find('\''), p2 = p1 == std::string::npos ? p1 : wert.find('\'', p1 + 1);
      if (p2 == std::string::npos) return std::nullopt;
      const auto zeichensatz = util::lower(wert.substr(0, p1));
      if (zeichensatz != "utf-8" && zeichensatz != "us-ascii" && !zeichensatz.empty()) return std::nullopt;
      wert = wert.substr(p2 + 1);
    }
    for (std::size_t i = 0; i < wert.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(wert[i]);
      if (kodiert && c == '%' && i + 2 < wert.size() && std::isxdigit(static_cast<unsigned char>(wert[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(wert[i + 2]))) {
        c = static_cast<unsigned char>(std::stoi(wert.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      if (c < 0x20 || c == 0x7f) continue;
      out.push_back(static_cast<char>(c));
    }
  }
  return util::sanitize_utf8(out);
}

// The attachment's file name: GMime's reading, unless the header encodes a
// NUL in it, which is then left out instead of ending the name there.
std::string dateiname_von(GMimePart* p) {
  const char* name = g_mime_part_get_filename(p);
  std::string gelesen = name ? util::sanitize_utf8(name) : std::string();
  for (auto [kopfname, param] : {std::pair{"Content-Disposition", "filename"}, std::pair{"Content-Type", "name"}}) {
    const char* roh = g_mime_object_get_header(GMIME_OBJECT(p), kopfname);
    if (!roh || util::lower(roh).find("%00") == std::string::npos) continue;
    if (auto voll = erweiterter_parameter(roh, param); voll && !util::strip(*voll).empty()) return *voll;
  }
  return gelesen;
}

void sammeln(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto* out = static_cast<std::vector<Attachment>*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) {
    // A forwarded message: its own attachments count as well.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner) g_mime_message_foreach(inner, sammeln, data);
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  auto* p = GMIME_PART(part);
  if (!ist_anhang(p)) return;
  Attachment a;
  a.filename = dateiname_von(p);
  if (util::strip(a.filename).empty()) a.filename = "anhang";
  a.payload = inhalt(p);
  if (auto* ct = g_mime_object_get_content_type(part)) {
    char* mime = g_mime_content_type_get_mime_type(ct);
    if (mime) {
      a.content_type = util::lower(mime);
      g_free(mime);
    }
  }
  if (const char* cid = g_mime_object_get_content_id(part)) a.content_id = util::sanitize_utf8(cid);
  out->push_back(std::move(a));
}

}  // namespace

std::string Datum::iso_ohne_zone() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", jahr, monat, tag, stunde, minute, sekunde);
  return buf;
}

std::string Datum::tag_iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", jahr, monat, tag);
  return buf;
}

Message parse_message(std::string_view raw, std::int64_t uid) {
  gmime_bereit();
  GPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg) throw MailError("Nachricht nicht lesbar");
  Message m;
  m.uid = uid;
  m.subject = text_oder_leer(g_mime_message_get_subject(msg.get()));
  if (InternetAddressList* from = g_mime_message_get_from(msg.get());
      from && internet_address_list_length(from) > 0) {
    char* s = internet_address_list_to_string(from, nullptr, FALSE);
    m.sender = text_oder_leer(s);
    g_free(s);
  }
  if (GDateTime* d = g_mime_message_get_date(msg.get())) {
    Datum dt;
    dt.jahr = g_date_time_get_year(d);
    dt.monat = g_date_time_get_month(d);
    dt.tag = g_date_time_get_day_of_month(d);
    dt.stunde = g_date_time_get_hour(d);
    dt.minute = g_date_time_get_minute(d);
    dt.sekunde = g_date_time_get_second(d);
    dt.versatz_minuten = static_cast<int>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE);
    m.date = dt;
  }
  if (const char* id = g_mime_message_get_message_id(msg.get())) m.message_id = util::sanitize_utf8(id);
  g_mime_message_foreach(msg.get(), sammeln, &m.attachments);
  return m;
}


std::string baue_nachricht(const std::string& von, const std::string& an, const std::string& betreff,
                           const std::string& text, const std::vector<Ausgehend>& anhaenge,
                           const std::string& message_id) {
  gmime_bereit();
  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  auto adressen = [](const std::string& t) { return internet_address_list_parse(nullptr, t.c_str()); };
  if (InternetAddressList* l = adressen(von)) {
    internet_address_list_append(g_mime_message_get_from(msg.get()), l);
    g_object_unref(l);
  }
  if (InternetAddressList* l = adressen(an)) {
    internet_address_list_append(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), l);
    g_object_unref(l);
  }
  g_mime_message_set_subject(msg.get(), betreff.c_str(), "utf-8");
  GDateTime* jetzt = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), jetzt);
  g_date_time_unref(jetzt);
  g_mime_message_set_message_id(msg.get(), message_id.c_str());
  g_mime_object_set_header(GMIME_OBJECT(msg.get()), "X-Mailer", "fendrel", nullptr);

  GPtr<GMimeTextPart> koerper(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(koerper.get(), text.c_str());
  g_mime_text_part_set_charset(koerper.get(), "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(koerper.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  if (anhaenge.empty()) {
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(koerper.get()));
  } else {
    GPtr<GMimeMultipart> gemischt(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(gemischt.get(), GMIME_OBJECT(koerper.get()));
    for (const auto& a : anhaenge) {
      const std::string mime = a.mime.empty() ? "application/octet-stream" : a.mime;
      const auto schraeg = mime.find('/');
      GPtr<GMimePart> teil(g_mime_part_new_with_type(mime.substr(0, schraeg).c_str(),
                                                     mime.substr(schraeg + 1).c_str()));
      GPtr<GMimeStream> daten(g_mime_stream_mem_new_with_buffer(a.inhalt.data(), a.inhalt.size()));
      GPtr<GMimeDataWrapper> huelle(g_mime_data_wrapper_new_with_stream(daten.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(teil.get(), huelle.get());
      g_mime_part_set_content_encoding(teil.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_part_set_filename(teil.get(), a.name.c_str());
      g_mime_multipart_add(gemischt.get(), GMIME_OBJECT(teil.get()));
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(gemischt.get()));
  }
  GMimeFormatOptions* fo = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  char* roh = g_mime_object_to_string(GMIME_OBJECT(msg.get()), fo);
  g_mime_format_options_free(fo);
  std::string out = roh ? roh : "";
  g_free(roh);
  return out;
}

}  // namespace fendrel::mail
