// Outside input of the share and proposal code: collected source texts,
// upload content kinds and proposal files read back from disk.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fendrel/core/katalog.hpp"
#include "fendrel/run/neuerkennung.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/ocr/dateiart.hpp"

// The same text goes to the catalogue, file-kind and sharing readers, then is parsed as JSON for
// the neuerkennung calls. Only a KatalogFehler from aus_cpp and a failed JSON parse are caught; an
// exception from the other calls ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)fendrel::katalog::aus_cpp(text, "x.cpp");
  } catch (const fendrel::katalog::KatalogFehler&) {
  }
  (void)fendrel::katalog::aus_oberflaeche(text, "x.ts");
  (void)fendrel::katalog::aus_vorlage(text, "x.html");
  (void)fendrel::ocr::dateiart::inhalt_art(text);
  (void)fendrel::teilen::text(fendrel::util::Json{{"meldung", text}});
  fendrel::util::Json j;
  try {
    j = fendrel::util::loads(text);
  } catch (const std::exception&) {
    return 0;
  }
  (void)fendrel::neuerkennung::gueltig(j, "0123456789abcdef0123456789abcdef");
  // Both keys are tested first, since operator[] on a non-const object would add a missing one as
  // null.
  if (j.is_object() && j.contains("vorher") && j.contains("nachher"))
    (void)fendrel::neuerkennung::geaendert(j["vorher"], j["nachher"]);
  return 0;
}
