/*
 * Checks dates and amounts of bank statements, derives the keys of bookings and computes totals,
 * balance check and period of a statement. zeilen_hashes relies on Buchung::hash, which joins the
 * normalised fields into one string and digests it, and saldo_geht_auf builds on summe. No call
 * leaves state behind for the next one.
 */
#include "fendrel/bank/modelle.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "fendrel/util/hash.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::bank {

namespace chr = std::chrono;
using util::Decimal;

std::string iso_datum(const Datum& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::optional<Datum> iso_datum_lesen(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int teile[3] = {0, 0, 0};
  const std::pair<size_t, size_t> felder[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < felder[i].second; ++k) {
      const char c = t[felder[i].first + k];
      if (c < '0' || c > '9') return std::nullopt;
      teile[i] = teile[i] * 10 + (c - '0');
    }
  }
  const Datum d{chr::year{teile[0]}, chr::month{static_cast<unsigned>(teile[1])},
                chr::day{static_cast<unsigned>(teile[2])}};
  // ok() rejects days such as 2023-02-29 but accepts the year 0, hence the second test.
  if (!d.ok() || teile[0] < 1) return std::nullopt;
  return d;
}

// Going through sys_days carries over month and year ends: 2026-01-31 plus 1 gives 2026-02-01.
Datum plus_tage(const Datum& d, int tage) { return Datum{chr::sys_days{d} + chr::days{tage}}; }

std::optional<Decimal> betrag_im_rahmen(const std::optional<Decimal>& betrag) {
  if (!betrag) return std::nullopt;
  static const Decimal grenze = Decimal::from_parts(static_cast<__int128>(1000000000000000000LL), 0);  // 10^18
  if (betrag->abs() >= grenze) return std::nullopt;
  // The written scale is kept ("244,00" stays 244.00); only trailing zeros
  // beyond twelve places and an exponent form are normalised.
  if (betrag->scale() < 0) return betrag->quantize(0, util::Rounding::half_even);
  if (betrag->scale() <= 12) return betrag;
  // Thirteen or more places pass only if the surplus is zeros: 1.5000000000000 becomes 1.5, while
  // 0.1234567890123 is refused rather than rounded.
  const Decimal kurz = betrag->trimmed();
  if (kurz.scale() > 12) return std::nullopt;
  return kurz;
}

namespace {

// Lower case, then only a-z and 0-9, at most `n` characters.
std::string nur_buchstaben_ziffern(const std::optional<std::string>& text, size_t n) {
  std::string out;
  if (!text) return out;
  for (char c : util::lower(*text)) {
    // The limit counts kept characters, so "Miete 03/26" uses nine of them as "miete0326".
    if (out.size() >= n) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string zwei_stellen(const Decimal& d) { return d.quantize(2, util::Rounding::half_even).to_string(); }

}  // namespace

std::string Buchung::hash(std::string_view iban, std::size_t vorkommen) const {
  // Field order, separators, rounding and length limits all shape the key. Changing one gives
  // stored bookings a different hash, and a re-import would no longer match them.
  std::string s;
  s.append(iban);
  s += '|';
  s += iso_datum(buchungsdatum);
  s += '|';
  s += zwei_stellen(betrag);
  s += '|';
  s += nur_buchstaben_ziffern(gegenpartei, 60);
  s += '|';
  s += nur_buchstaben_ziffern(zweck, 120);
  s += '|';
  // The separator before the balance is written even without one, so a missing balance leaves an
  // empty last field.
  if (saldo_danach) s += zwei_stellen(*saldo_danach);
  if (vorkommen > 1) s += "|#" + std::to_string(vorkommen);
  return util::sha256_hex(s).substr(0, 32);
}

std::vector<std::string> zeilen_hashes(const std::vector<Buchung>& buchungen, std::string_view iban) {
  std::vector<std::string> out;
  out.reserve(buchungen.size());
  std::unordered_map<std::string, std::size_t> gesehen;
  for (const auto& b : buchungen) {
    const std::string basis = b.hash(iban);
    // Counting runs on the hash without a number, so lines that differ only in dropped characters
    // such as spaces or punctuation count as equal too. Three equal lines get the plain hash, then
    // those with |#2 and |#3.
    const std::size_t n = ++gesehen[basis];
    out.push_back(n == 1 ? basis : b.hash(iban, n));
  }
  return out;
}

Decimal Auszug::summe() const {
  Decimal s;
  for (const auto& b : buchungen) s += b.betrag;
  return s;
}

Decimal Auszug::eingang() const {
  Decimal s;
  for (const auto& b : buchungen)
    if (b.betrag > Decimal{}) s += b.betrag;
  return s;
}

Decimal Auszug::ausgang() const {
  Decimal s;
  for (const auto& b : buchungen)
    if (b.betrag.is_negative()) s += b.betrag;
  return s;
}

bool Auszug::saldo_geht_auf(const Decimal& toleranz) const {
  if (!saldo_start || !saldo_ende) return false;
  // With 100.00 at the start, bookings of -30.00 and 70.01 at the end, the difference is 0.01 and
  // passes the default tolerance.
  return (*saldo_start + summe() - *saldo_ende).abs() <= toleranz;
}

std::optional<std::pair<Datum, Datum>> Auszug::zeitraum() const {
  // Each end is filled in on its own, and a stated end stays even if bookings lie outside it.
  std::optional<Datum> a = von, b = bis;
  if (!buchungen.empty()) {
    if (!a) {
      a = buchungen.front().buchungsdatum;
      for (const auto& x : buchungen) a = std::min(*a, x.buchungsdatum);
    }
    if (!b) {
      b = buchungen.front().buchungsdatum;
      for (const auto& x : buchungen) b = std::max(*b, x.buchungsdatum);
    }
  }
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

}  // namespace fendrel::bank
