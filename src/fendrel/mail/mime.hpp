#pragma once
// Reading one raw message (RFC 822 bytes) into a `Message`: decoded subject
// and sender (RFC 2047, any charset), the Date header in its own zone, the
// first Message-ID, and every part that carries a file or an embedded image.
#include <string_view>

#include "fendrel/mail/mimemodul.hpp"
#include "fendrel/mail/nachricht.hpp"

namespace fendrel::mail {

// Throws MailError when the bytes are no message at all.
Message parse_message(std::string_view raw, std::int64_t uid = 0);

}  // namespace fendrel::mail

namespace fendrel::mail {

// A complete RFC 5322 message (CRLF line ends): From, To, Subject, Date,
// Message-ID, "X-Mailer: fendrel", the plain text and the attachments.
// Names and subject in any script are encoded as mail programs expect.
std::string baue_nachricht(const std::string& von, const std::string& an, const std::string& betreff,
                           const std::string& text, const std::vector<Ausgehend>& anhaenge,
                           const std::string& message_id);

}  // namespace fendrel::mail
