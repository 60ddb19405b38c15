// Outside input of the reading layer: e-invoice XML and Office containers.
// Every input must end in a result or a reading failure, never a crash.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fendrel/ocr/erechnung.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/office.hpp"
#include "fendrel/ocr/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool leise = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)leise;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)fendrel::ocr::parse_en16931_xml(bytes);
  (void)fendrel::ocr::art_aus_bytes(bytes);
  try {
    (void)fendrel::ocr::office_extract_text_bytes(bytes, "fuzz.docx");
  } catch (const fendrel::ocr::OfficeError&) {
  }
  return 0;
}
