#pragma once
// What the login routes share with the other routes that open a session.
#include <string>

namespace fendrel::api {

// The Set-Cookie value of a session cookie: 30 days, the whole site, HTTP
// only, same-site lax, secure over HTTPS.
std::string sitzungskeks(const std::string& wert, bool https);

}  // namespace fendrel::api
