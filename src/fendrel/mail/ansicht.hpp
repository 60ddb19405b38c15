#pragma once
// A fetched message prepared for display. The text is never stored: it is
// read fresh from the server, shown, and forgotten. HTML stays HTML but
// without network: embedded images become data: addresses, meta refreshes
// go, and links that would replace the frame or the page open new windows.
// The page shows the result in a sandboxed frame (no scripts, no same
// origin) under a policy that loads nothing from the network.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/mail/nachricht.hpp"

namespace fendrel::mail {

inline constexpr std::size_t TEXT_GRENZE = 200000;
inline constexpr std::size_t HTML_GRENZE = 2000000;
inline constexpr std::size_t CID_GRENZE = 1000000;

// The policy the prepared HTML is served under: nothing from the network,
// images only as data: addresses, inline styles, and a sandbox without
// scripts or same origin.
inline constexpr std::string_view HTML_RICHTLINIE =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:; sandbox allow-popups "
    "allow-popups-to-escape-sandbox";

struct Mailansicht {
  std::string betreff, absender, adresse;
  std::vector<std::string> an;
  std::optional<Datum> datum;
  std::string text, html;
  bool externe_bilder = false;
  std::vector<Attachment> anhaenge;
  Message als_nachricht(std::int64_t uid = 0) const;
};

Mailansicht aus_rohdaten(std::string_view roh);

// The steps of the preparation, each on its own (exposed for their tests).
std::string meta_refresh_entfernen(const std::string& html);
std::string ziele_umschreiben(const std::string& html);
bool hat_externe_bilder(const std::string& html);

}  // namespace fendrel::mail
