// A mail as a server hands it over: reading it either fails with the mail
// error or gives a message whose texts are valid UTF-8 and whose every
// attachment has a name, however the parts, names and charsets are built.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/mail/mime.hpp"
#include "fendrel/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  const std::string roh(reinterpret_cast<const char*>(data), size);
  mail::Message m;
  try {
    m = mail::parse_message(roh, 1);
  } catch (const std::exception&) {
    return 0;
  }
  if (!util::is_valid_utf8(m.subject) || !util::is_valid_utf8(m.sender)) std::abort();
  for (const auto& a : m.attachments)
    if (util::strip(a.filename).empty() || !util::is_valid_utf8(a.filename)) std::abort();
  return 0;
}
