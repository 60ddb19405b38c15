// A JSON request body as the routes read it: it is an object, or refused as
// a bad request; nesting however deep never exhausts the stack, and what is
// accepted is written and read back as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/api/api.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/json_begrenzt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  web::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  util::Json w;
  try {
    w = api::werte(req);
  } catch (const api::UngueltigeAnfrage&) {
    return 0;
  }
  if (!w.is_object()) std::abort();
  std::string text;
  try {
    text = util::dumps(w);
  } catch (const util::JsonError&) {
    return 0;  // a number beyond double's range reads as infinity, which has no JSON form
  }
  if (util::loads_begrenzt(text) != w) std::abort();
  return 0;
}
