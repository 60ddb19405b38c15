/*
 * Turns stored amounts, dates and query rows into the German Markdown text that reports are made
 * of. A table is built from the inside out: document_table turns each row into finished cell
 * texts, table hands the header and the rows to zeile, and zeile passes each cell through zelle
 * before framing it with bars. No state is kept between calls; the result is returned as text for
 * the caller to place.
 */
#include "fendrel/reports/markdown.hpp"

#include <map>

#include "fendrel/values/betragstext.hpp"

namespace fendrel::reports {

std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency) {
  return betragstext::fmt_cents(cents, currency);
}

std::string fmt_date(std::string_view text) {
  if (text.empty()) return "";
  std::vector<std::string_view> teile;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find('-', start);
    teile.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (teile.size() != 3) return std::string(text);
  return std::string(teile[2]) + "." + std::string(teile[1]) + "." + std::string(teile[0]);
}

namespace {

// Works byte by byte, which leaves UTF-8 text whole because no byte of a multi-byte character
// equals an ASCII one. A "\r\n" pair becomes two blanks.
std::string zelle(std::string_view text, bool escapen) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|' && escapen) {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return out;
}

std::string zeile(const std::vector<std::string>& zellen, std::size_t spalten, bool escapen) {
  std::string out = "|";
  // The number of headers fixes the width: a short row is filled up with empty cells and surplus
  // cells are dropped, so the table stays rectangular.
  for (std::size_t i = 0; i < spalten; ++i) out += " " + zelle(i < zellen.size() ? zellen[i] : "", escapen) + " |";
  return out;
}

}  // namespace

std::string table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                  const std::set<std::size_t>& rechts) {
  const auto n = headers.size();
  std::string out = zeile(headers, n, false) + "\n|";
  for (std::size_t i = 0; i < n; ++i) out += rechts.count(i) ? " ---: |" : " --- |";
  for (const auto& r : rows) out += "\n" + zeile(r, n, true);
  return out;
}

std::string document_table(const std::vector<db::Zeile>& rows, std::string_view partei,
                           const std::map<std::int64_t, std::string>& bezahlt_am) {
  std::vector<std::vector<std::string>> zeilen;
  for (const auto& r : rows) {
    std::string p = r[partei].as_text();
    if (p.empty()) p = r["supplier"].as_text();
    if (p.empty()) p = r["customer"].as_text();
    const auto w = r["currency"].as_text().empty() ? std::string("EUR") : r["currency"].as_text();
    auto bezahlt = r["payment_date"].as_text();
    if (bezahlt.empty())
      if (auto b = bezahlt_am.find(r["id"].as_int()); b != bezahlt_am.end()) bezahlt = b->second;
    zeilen.push_back({fmt_date(r["document_date"].as_text()), r["invoice_number"].as_text(), p,
                      fmt_cents(r["net_amount_cents"].opt_int(), w), fmt_cents(r["vat_amount_cents"].opt_int(), w),
                      fmt_cents(r["gross_amount_cents"].opt_int(), w), bezahlt.empty() ? "offen" : fmt_date(bezahlt),
                      r["file_name"].as_text()});
  }
  // The indexes 3, 4 and 5 are Netto, USt and Brutto; they have to move along with the header
  // texts and the cell order above.
  return table({"Datum", "Nummer", "Lieferant/Kunde", "Netto", "USt", "Brutto", "Bezahlt", "Datei"}, zeilen,
               {3, 4, 5});
}

std::string sources_footer(const std::vector<db::Zeile>& rows) {
  if (rows.empty()) return "_Keine Dokumente._";
  std::string out = "Berechnet aus:";
  for (const auto& r : rows) out += "\n- " + r["file_name"].as_text() + " (#" + r["id"].as_text() + ")";
  return out;
}

}  // namespace fendrel::reports
