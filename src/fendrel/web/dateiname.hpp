#pragma once
// The Content-Disposition value of every download and every original shown
// in the browser. A file name comes from outside (an upload, a source folder,
// a mail): it may hold quotes, line breaks and any bytes, and none of them
// may end the header or start another.
#include <string>
#include <string_view>

namespace fendrel::web {

// `art` ("inline" or "attachment"), an ASCII stand-in of the name in
// filename (quotes, backslashes, "%", "?", control characters and every
// character beyond ASCII as "_") and the whole name in filename*, as UTF-8
// percent-encoded outside the attribute characters of RFC 5987.
std::string dateiname_kopf(std::string_view art, std::string_view name);

}  // namespace fendrel::web
