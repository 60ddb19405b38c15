#pragma once
// Raw test messages (RFC 822 with MIME parts) as a mail program sends them.
#include <string>
#include <vector>

namespace fendrel::test {

struct TestAnhang {
  std::string name;  // as written into the header (may be RFC 2047 encoded); empty: none
  std::string content_type;
  std::string inhalt;
  std::string content_id;  // set: embedded (inline) instead of attached
};

std::string test_mail(const std::string& betreff, const std::string& von, const std::vector<TestAnhang>& anhaenge,
                      const std::string& message_id = "", const std::string& datum = "Mon, 2 Mar 2026 10:15:00 +0100");

// A small valid PDF and JPEG of the given text, for attachments.
std::string test_pdf(const std::string& text = "Rechnung");
std::string test_jpeg();

}  // namespace fendrel::test
