// The mail module: every GMime call of the program, behind the table of
// fendrel/mail/mimemodul.hpp, with its one exported symbol.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "fendrel/mail/mimemodul.hpp"

namespace fendrel::mail::mimemodul {

namespace {

// Both ways into GMime, zerlegen and bauen, call this before anything else; lesen and ansicht get
// it through zerlegen. Threads that arrive together wait until the one initialisation is done.
void gmime_bereit() {
  static std::once_flag einmal;
  std::call_once(einmal, [] { g_mime_init(); });
}

// Gives back one reference when a GPtr goes out of scope. It fits GObjects alone: strings,
// GDateTime and the format options have release calls of their own and are freed by hand below.
struct GUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref>;

// A null from GMime stays distinct from an empty string, so a missing header and an empty one can
// be told apart.
std::optional<std::string> text(const char* s) {
  if (!s) return std::nullopt;
  return std::string(s);
}

// Writing through the data wrapper undoes the transfer encoding, so a base64 part comes out as its
// plain bytes. A part without a content object gives an empty string.
std::string inhalt(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  // The byte array belongs to the memory stream; it has to be copied before mem is released at the
  // end of the function.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::optional<std::string> mime_typ(GMimeObject* part) {
  auto* ct = g_mime_object_get_content_type(part);
  if (!ct) return std::nullopt;
  // GMime allocates this string for the caller, hence the copy through text() and the g_free.
  char* mime = g_mime_content_type_get_mime_type(ct);
  auto out = text(mime);
  g_free(mime);
  return out;
}

// Parses one raw message and hands its only owning reference to the caller; null if no message can
// be built. The stream and parser may go at the end, since the message keeps its own references to
// what it still reads from.
GPtr<GMimeMessage> zerlegen(std::string_view roh) {
  gmime_bereit();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(roh.data(), roh.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Decides by three signs in turn: a file name, an attachment disposition, then a Content-ID on a
// part that is not text. So an unnamed image/png with a Content-ID counts, while an unnamed
// text/html with one does not.
bool ist_anhang(GMimePart* part) {
  // GMime also takes the name from the Content-Type's name parameter, so a part marked inline
  // counts as soon as it is named.
  if (g_mime_part_get_filename(part)) return true;
  auto* disp = g_mime_object_get_content_disposition(GMIME_OBJECT(part));
  if (disp && g_mime_content_disposition_is_attachment(disp)) return true;
  if (g_mime_object_get_content_id(GMIME_OBJECT(part))) {
    auto* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
    return !(ct && g_mime_content_type_is_type(ct, "text", "*"));
  }
  return false;
}

// Callback for g_mime_message_foreach; data is the vector that receives the attachments. The
// results keep the order of the walk.
void anhaenge_sammeln(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto* out = static_cast<std::vector<RohAnhang>*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) {
    // A forwarded message: its own attachments count as well.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    // GMime's walk does not enter a message part, so a second walk with the same vector does. It
    // recurses for messages nested deeper.
    if (inner) g_mime_message_foreach(inner, anhaenge_sammeln, data);
    return;
  }
  // The walk also visits the multipart containers, which carry no content of their own.
  if (!GMIME_IS_PART(part)) return;
  auto* p = GMIME_PART(part);
  if (!ist_anhang(p)) return;
  RohAnhang a;
  a.dateiname = text(g_mime_part_get_filename(p));
  a.disposition_kopf = text(g_mime_object_get_header(part, "Content-Disposition"));
  a.typ_kopf = text(g_mime_object_get_header(part, "Content-Type"));
  a.inhalt = inhalt(p);
  a.mime = mime_typ(part);
  a.content_id = text(g_mime_object_get_content_id(part));
  out->push_back(std::move(a));
}

// Empty only if the message cannot be parsed at all. A missing subject, sender, date or id leaves
// just that field unset, and the attachments are still collected.
std::optional<RohNachricht> lesen(std::string_view roh) {
  auto msg = zerlegen(roh);
  if (!msg) return std::nullopt;
  RohNachricht m;
  m.betreff = text(g_mime_message_get_subject(msg.get()));
  if (InternetAddressList* from = g_mime_message_get_from(msg.get());
      from && internet_address_list_length(from) > 0) {
    // FALSE keeps names readable instead of encoding them for a mail header.
    char* s = internet_address_list_to_string(from, nullptr, FALSE);
    m.von = text(s);
    if (!m.von) m.von = std::string();
    g_free(s);
  }
  // The date is borrowed from the message and must not be released here. The fields hold the clock
  // time in the mail's own zone; the offset comes in microseconds, so +02:00 gives 7200000000 /
  // 60000000 = 120 minutes.
  if (GDateTime* d = g_mime_message_get_date(msg.get())) {
    Zeitpunkt z;
    z.jahr = g_date_time_get_year(d);
    z.monat = g_date_time_get_month(d);
    z.tag = g_date_time_get_day_of_month(d);
    z.stunde = g_date_time_get_hour(d);
    z.minute = g_date_time_get_minute(d);
    z.sekunde = g_date_time_get_second(d);
    z.versatz_minuten = static_cast<int>(g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE);
    m.datum = z;
  }
  m.message_id = text(g_mime_message_get_message_id(msg.get()));
  g_mime_message_foreach(msg.get(), anhaenge_sammeln, &m.anhaenge);
  return m;
}

// The part's text; without a decodable charset its raw content.
std::string text_von(GMimeObject* obj) {
  // koerper gives null when no body matches, and that ends here as an empty string.
  if (!obj || !GMIME_IS_TEXT_PART(obj)) return {};
  char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
  std::string out = t ? std::string(t) : inhalt(GMIME_PART(obj));
  g_free(t);
  return out;
}

bool genau(GMimeObject* obj, const char* sub) {
  if (!obj) return false;
  auto* ct = g_mime_object_get_content_type(obj);
  return ct && g_mime_content_type_is_type(ct, "text", sub);
}

// Searches depth first and returns the first text part of the subtype, or null. In a mixed message
// holding an alternative (plain, html) and an attached text file, "plain" finds the alternative's
// first child. The pointer is borrowed and lives only as long as the message.
GMimeObject* koerper(GMimeObject* obj, const char* sub) {
  if (!obj) return nullptr;
  if (GMIME_IS_MULTIPART(obj)) {
    auto* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
      if (auto* f = koerper(g_mime_multipart_get_part(mp, i), sub)) return f;
    return nullptr;
  }
  // A forwarded message is no GMimePart, so its text is not taken for the body of the outer mail.
  if (!GMIME_IS_PART(obj) || !genau(obj, sub)) return nullptr;
  auto* disp = g_mime_object_get_content_disposition(obj);
  // An attached .txt or .html file has the right type but is not the body.
  if (disp && g_mime_content_disposition_is_attachment(disp)) return nullptr;
  return obj;
}

// Collects images that carry a Content-ID, the name by which HTML refers to them as cid:. Unlike
// anhaenge_sammeln it does not enter forwarded messages.
void bilder_sammeln(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* out = static_cast<std::vector<RohBild>*>(data);
  if (!GMIME_IS_PART(part)) return;
  auto* ct = g_mime_object_get_content_type(part);
  const char* cid = g_mime_object_get_content_id(part);
  if (!ct || !cid || !g_mime_content_type_is_type(ct, "image", "*")) return;
  out->push_back({cid, mime_typ(part), inhalt(GMIME_PART(part))});
}

// An address group has a name but no mailbox, so its adresse keeps the default value.
RohAdresse adresse(InternetAddress* a) {
  RohAdresse r;
  r.name = text(internet_address_get_name(a));
  if (INTERNET_ADDRESS_IS_MAILBOX(a))
    r.adresse = text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))).value_or(std::string());
  return r;
}

// Shares only the parsing with lesen. Of several senders the first is shown; recipients are listed
// To first, then Cc, leaving out groups.
std::optional<RohAnsicht> ansicht(std::string_view roh) {
  auto msg = zerlegen(roh);
  if (!msg) return std::nullopt;
  RohAnsicht v;
  if (InternetAddressList* from = g_mime_message_get_from(msg.get()); from && internet_address_list_length(from))
    v.von = adresse(internet_address_list_get_address(from, 0));
  for (auto art : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC}) {
    InternetAddressList* l = g_mime_message_get_addresses(msg.get(), art);
    for (int i = 0; l && i < internet_address_list_length(l); ++i) {
      InternetAddress* a = internet_address_list_get_address(l, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) v.an.push_back(adresse(a));
    }
  }
  GMimeObject* wurzel = g_mime_message_get_mime_part(msg.get());
  v.text = text_von(koerper(wurzel, "plain"));
  v.html = text_von(koerper(wurzel, "html"));
  // Without an HTML body nothing could refer to the images, so they are not decoded.
  if (!v.html.empty()) g_mime_message_foreach(msg.get(), bilder_sammeln, &v.bilder);
  return v;
}

// Builds the complete mail as text. GMime containers take their own reference to what is added, so
// each GPtr here can release its own at the end of its scope.
std::string bauen(const Brief& brief) {
  gmime_bereit();
  GPtr<GMimeMessage> msg(g_mime_message_new(TRUE));
  // Returns a new list, or null for text that yields no address; the header then stays without an
  // entry. Appending takes over the addresses but not the list, which is why l is released
  // afterwards.
  auto adressen = [](const std::string& t) { return internet_address_list_parse(nullptr, t.c_str()); };
  if (InternetAddressList* l = adressen(brief.von)) {
    internet_address_list_append(g_mime_message_get_from(msg.get()), l);
    g_object_unref(l);
  }
  if (InternetAddressList* l = adressen(brief.an)) {
    internet_address_list_append(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO), l);
    g_object_unref(l);
  }
  g_mime_message_set_subject(msg.get(), brief.betreff.c_str(), "utf-8");
  GDateTime* jetzt = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), jetzt);
  g_date_time_unref(jetzt);
  g_mime_message_set_message_id(msg.get(), brief.message_id.c_str());
  g_mime_object_set_header(GMIME_OBJECT(msg.get()), "X-Mailer", "fendrel", nullptr);

  GPtr<GMimeTextPart> koerper(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(koerper.get(), brief.text.c_str());
  // Setting the text also updates the charset parameter, so the fixed utf-8 has to come after it.
  g_mime_text_part_set_charset(koerper.get(), "utf-8");
  g_mime_part_set_content_encoding(GMIME_PART(koerper.get()), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  // Without attachments the text part is itself the root; otherwise it becomes the first child of
  // a multipart/mixed, ahead of the files.
  if (brief.anhaenge.empty()) {
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(koerper.get()));
  } else {
    GPtr<GMimeMultipart> gemischt(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(gemischt.get(), GMIME_OBJECT(koerper.get()));
    for (const auto& a : brief.anhaenge) {
      const std::string mime = a.mime.empty() ? "application/octet-stream" : a.mime;
      const auto schraeg = mime.find('/');
      // "application/pdf" has its slash at 11 and splits into "application" and "pdf".
      GPtr<GMimePart> teil(g_mime_part_new_with_type(mime.substr(0, schraeg).c_str(),
                                                     mime.substr(schraeg + 1).c_str()));
      GPtr<GMimeStream> daten(g_mime_stream_mem_new_with_buffer(a.inhalt.data(), a.inhalt.size()));
      // DEFAULT states that these bytes are not yet encoded; the base64 set on the part below is
      // applied when the message is written out.
      GPtr<GMimeDataWrapper> huelle(g_mime_data_wrapper_new_with_stream(daten.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(teil.get(), huelle.get());
      g_mime_part_set_content_encoding(teil.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_part_set_filename(teil.get(), a.name.c_str());
      g_mime_multipart_add(gemischt.get(), GMIME_OBJECT(teil.get()));
    }
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(gemischt.get()));
  }
  GMimeFormatOptions* fo = g_mime_format_options_new();
  // Mail lines end in CRLF, whatever the platform's own line end is.
  g_mime_format_options_set_newline_format(fo, GMIME_NEWLINE_FORMAT_DOS);
  char* roh = g_mime_object_to_string(GMIME_OBJECT(msg.get()), fo);
  g_mime_format_options_free(fo);
  std::string out = roh ? roh : "";
  g_free(roh);
  return out;
}

}  // namespace
}  // namespace fendrel::mail::mimemodul

// C linkage keeps the symbol's name unmangled, so it can be looked up by that name.
extern "C" __attribute__((visibility("default"))) const fendrel::mail::mimemodul::Funktionen* fendrel_mime_funktionen() {
  namespace m = fendrel::mail::mimemodul;
  // The entries fill the struct by position, so their order must follow its declaration. The table
  // is static, and the returned pointer stays valid while the module is loaded.
  static const m::Funktionen tabelle{m::SCHNITTSTELLE, &m::lesen, &m::ansicht, &m::bauen};
  return &tabelle;
}
