/*
 * Writes an archive into a libzip memory buffer and copies the finished bytes out. Entry names are
 * first rebuilt part by part.
 */
#include "fendrel/util/zip.hpp"

#include <zip.h>

#include <stdexcept>

namespace fendrel::util {

std::string zip_eintragsname(std::string_view name) {
  std::string aus, teil;
  // Judges a part only once it is complete and its control characters are gone, so dots separated
  // by one still count as "..". "C:\a\..\b.txt" becomes "C_/a/b.txt": the ".." is dropped, not
  // resolved.
  auto abschliessen = [&] {
    if (!teil.empty() && teil != "." && teil != "..") {
      if (!aus.empty()) aus += '/';
      aus += teil;
    }
    teil.clear();
  };
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') abschliessen();
    else if (u < 0x20 || u == 0x7f) continue;
    else teil += c == ':' ? '_' : c;
  }
  abschliessen();
  return aus.empty() ? std::string("datei") : aus;
}

std::string zip_bauen(const std::vector<std::pair<std::string, std::string>>& eintraege) {
  zip_error_t fehler;
  zip_error_init(&fehler);
  zip_source_t* quelle = zip_source_buffer_create(nullptr, 0, 0, &fehler);
  if (!quelle) throw std::runtime_error("ZIP: kein Puffer");
  // zip_close gives up the archive's reference to the buffer; this second one keeps it readable
  // afterwards.
  zip_source_keep(quelle);
  zip_t* z = zip_open_from_source(quelle, ZIP_TRUNCATE, &fehler);
  if (!z) {
    zip_source_free(quelle);
    throw std::runtime_error("ZIP nicht anlegbar");
  }
  for (const auto& [name, inhalt] : eintraege) {
    // The content is not copied (last argument 0), so `eintraege` must stay unchanged until
    // zip_close has read it.
    zip_source_t* s = zip_source_buffer(z, inhalt.data(), inhalt.size(), 0);
    zip_int64_t idx = s ? zip_file_add(z, zip_eintragsname(name).c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
    if (idx < 0) {
      // zip_file_add takes over the source only when it succeeds.
      if (s) zip_source_free(s);
      zip_discard(z);
      zip_source_free(quelle);
      throw std::runtime_error("ZIP-Eintrag nicht anlegbar: " + name);
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    zip_source_free(quelle);
    throw std::runtime_error("ZIP nicht geschrieben");
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(quelle, &st) == 0 && zip_source_open(quelle) == 0) {
    out.resize(st.size);
    zip_source_read(quelle, out.data(), st.size);
    zip_source_close(quelle);
  }
  zip_source_free(quelle);
  return out;
}

}  // namespace fendrel::util
