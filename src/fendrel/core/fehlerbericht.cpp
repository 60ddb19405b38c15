#include "fendrel/core/fehlerbericht.hpp"

#include <cctype>
#include <optional>

#include "fendrel/core/config.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::fehlerbericht {

const std::vector<std::string>& standard_endungen() { return config::supported_extensions(); }

namespace {

std::string ersetzen(std::string text, std::string_view alt, std::string_view neu) {
  if (alt.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(alt, pos)) != std::string::npos) {
    text.replace(pos, alt.size(), neu);
    pos += neu.size();
  }
  return text;
}

util::Regex muster(const std::vector<std::string>& endungen) {
  std::string alternativen;
  for (const auto& e : endungen) {
    std::string_view ohne_punkt = e;
    if (ohne_punkt.starts_with('.')) ohne_punkt.remove_prefix(1);
    if (ohne_punkt.empty()) continue;
    if (!alternativen.empty()) alternativen += "|";
    alternativen += util::regex_escape(ohne_punkt);
  }
  if (alternativen.empty()) alternativen = "(?!)";
  return util::Regex("(?<![\\w.])([^\\s/\\\\]+)\\.(" + alternativen + ")\\b", util::re_icase);
}

}  // namespace

std::string ohne_namen(std::string_view zeile, const std::filesystem::path& data_dir,
                       const std::vector<std::string>& endungen) {
  std::string text(zeile);
  try {
    std::filesystem::path ordner = data_dir;
    std::string voll = ordner.string();
    while (voll.size() > 1 && voll.back() == '/') voll.pop_back();
    std::string letzter = std::filesystem::path(voll).filename().string();
    if (!voll.empty() && voll != "/") text = ersetzen(std::move(text), voll, letzter);

    static const util::Regex standard = muster(standard_endungen());
    std::optional<util::Regex> eigenes;
    if (&endungen != &standard_endungen()) eigenes.emplace(muster(endungen));
    const util::Regex& re = eigenes ? *eigenes : standard;
    return re.sub(
        [](const util::Match& m) {
          std::string ext(m.group(2));
          for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          return "<name:" + std::to_string(util::codepoint_length(m.group(1))) + ">." + ext;
        },
        text);
  } catch (...) {
    return text;
  }
}

}  // namespace fendrel::fehlerbericht
