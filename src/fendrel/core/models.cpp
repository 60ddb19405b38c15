/*
 * Converts the program's records to JSON and back and builds the JSON Schemas for those that a
 * language model fills in. On the way in, from_json_text parses the text and calls the record's
 * from_json, which fetches its fields through a Reader and one converter per field. A converter
 * that refuses a value throws Bad, and the Reader turns that into a ValidationError with record
 * name and field path. On the way out, to_json writes the keys by hand, so a key renamed in one
 * direction has to be renamed in the other. Date, time, enum and document type parsing serves the
 * same converters.
 */
#include "fendrel/core/models.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "fendrel/util/text.hpp"

namespace fendrel::models {

// Builds "record: field: reason", or "record: reason" when the field is empty because the record
// as a whole is at fault. The base class is initialised before the members, so the text is put
// together while the three parameters still hold their values; only then are they moved into the
// members.
ValidationError::ValidationError(std::string record, std::string field, std::string reason)
    : ModelError(record + (field.empty() ? "" : ": " + field) + ": " + reason),
      record_(std::move(record)),
      field_(std::move(field)),
      reason_(std::move(reason)) {}

namespace {

// ---- small parsing helpers -------------------------------------------

bool all_digits(std::string_view s) {
  // An empty text is not a number. This is what makes as_int refuse "" and a lone "+", whose sign
  // has already been cut off by then.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Does not report errors: a text that cannot be read gives 0. Callers therefore run all_digits
// first, and they pass two or four digits, which always fit an int.
int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Pads to at least two digits, 7 -> "07", as DateTime::iso() needs for times and offsets.
std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Title case of a field name, "_" read as a blank: "doc_type" -> "Doc Type".
std::string title_of(std::string_view field) {
  // Builds the "title" entries of the schemas. A letter becomes a capital when the character
  // before it is not a letter and lower case otherwise, so a digit also starts a new word.
  // Characters outside ASCII letters are copied unchanged, apart from "_".
  std::string out;
  bool prev_letter = false;
  for (char c : field) {
    if (c == '_') c = ' ';
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) {
      if (prev_letter) {
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
      } else {
        c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
      }
    }
    prev_letter = letter;
    out += c;
  }
  return out;
}

// ---- value conversion --------------------------------------------------

// A value that does not convert; the Reader adds record and field.
struct Bad {
  std::string reason;
};

// Does not convert other types: the number 12 is refused, not read as "12". The raw records, where
// numbers are acceptable, pass through numbers_as_text before their fields get here.
std::string as_str(const Json& v) {
  if (!v.is_string()) throw Bad{"Input should be a valid string"};
  return v.get<std::string>();
}

// Accepts more than JSON integers: true and false count as 1 and 0, a float counts if it has no
// fraction (3.0 -> 3, 3.5 is refused), and a text counts if it is an optional sign followed by
// digits. Null, arrays and objects are refused.
int64_t as_int(const Json& v) {
  const char* msg = "Input should be a valid integer";
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // The parser of the JSON library stores non-negative integers as unsigned, so ordinary
      // positive numbers come this way. Values above the int64_t maximum would change their sign
      // in the cast.
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) throw Bad{msg};
      return int64_t(u);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d)) {
        throw Bad{"Input should be a valid integer, got a number with a fractional part"};
      }
      // The limits lie just inside the int64_t range of about 9.223e18. Casting a double outside
      // that range is undefined behaviour, so the check has to stand before the cast.
      if (d < -9.2e18 || d > 9.2e18) throw Bad{msg};
      return int64_t(d);
    }
    case Json::value_t::string: {
      std::string s = util::strip(v.get_ref<const std::string&>());
      std::string_view sv = s;
      bool neg = false;
      // The sign is taken off by hand because from_chars does not accept "+". The all_digits check
      // that follows also stops a second sign, since from_chars alone would read the rest of "+-5"
      // as -5.
      if (!sv.empty() && (sv[0] == '+' || sv[0] == '-')) {
        neg = sv[0] == '-';
        sv.remove_prefix(1);
      }
      if (!all_digits(sv)) throw Bad{msg + std::string(", unable to parse string as an integer")};
      int64_t out = 0;
      auto res = std::from_chars(sv.data(), sv.data() + sv.size(), out);
      // The text is known to be digits only at this point, so the one failure left is a number too
      // large for int64_t.
      if (res.ec != std::errc()) throw Bad{msg};
      return neg ? -out : out;
    }
    default:
      throw Bad{msg};
  }
}

// Takes booleans as 1 and 0, JSON numbers as they are, and texts that are a number from start to
// end.
double as_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = util::strip(v.get_ref<const std::string&>());
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // The pointer check refuses trailing characters, as in "1.5x", where from_chars stops after
    // "1.5" without an error. isfinite is needed because from_chars also reads "inf" and "nan" as
    // numbers.
    if (!s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size() && std::isfinite(d)) {
      return d;
    }
    throw Bad{"Input should be a valid number, unable to parse string as a number"};
  }
  throw Bad{"Input should be a valid number"};
}

// A float is parsed from its text form, not from its binary value, so 0.1 does not bring along the
// digits of its binary approximation. A float that is not finite leaves d empty and ends in the
// same error as a text that cannot be parsed. Booleans are refused here, unlike in as_int and
// as_float.
Decimal as_decimal(const Json& v) {
  std::optional<Decimal> d;
  switch (v.type()) {
    case Json::value_t::string:
      d = Decimal::parse(v.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
      d = Decimal(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      d = Decimal::from_parts(v.get<uint64_t>(), 0);
      break;
    case Json::value_t::number_float:
      if (std::isfinite(v.get<double>()))
        d = Decimal::parse(util::shortest_float_text(v.get<double>()));
      break;
    default:
      throw Bad{"Decimal input should be an integer, float, string or Decimal object"};
  }
  if (!d) throw Bad{"Input should be a valid decimal"};
  return *d;
}

// Accepts true and false, the numbers 0 and 1, and a fixed list of words compared in lower case,
// so "Yes" is true. Whatever matches none of these, such as 2 or "maybe", falls through all
// branches to the throw at the end.
bool as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v == 0) return false;
    if (v == 1) return true;
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == 0.0) return false;
    if (d == 1.0) return true;
  } else if (v.is_string()) {
    std::string s = util::lower(util::strip(v.get_ref<const std::string&>()));
    for (const char* t : {"1", "on", "t", "true", "y", "yes"}) {
      if (s == t) return true;
    }
    for (const char* f : {"0", "off", "f", "false", "n", "no"}) {
      if (s == f) return false;
    }
  }
  throw Bad{"Input should be a valid boolean"};
}

// Because parse_iso_date does the reading, a date with a time is accepted too, as long as that
// time is midnight.
Date as_date(const Json& v) {
  if (!v.is_string()) throw Bad{"Input should be a valid date"};
  auto d = parse_iso_date(v.get_ref<const std::string&>());
  if (!d) throw Bad{"Input should be a valid date in the format YYYY-MM-DD"};
  return *d;
}

DateTime as_datetime(const Json& v) {
  if (!v.is_string()) throw Bad{"Input should be a valid datetime"};
  auto d = DateTime::parse(v.get_ref<const std::string&>());
  if (!d) throw Bad{"Input should be a valid datetime"};
  return *d;
}

// Lists the permitted values for an error message: three names a, b, c give "'a', 'b' or 'c'". The
// last separator is " or ", and a single name stands without one.
std::string allowed_text(std::span<const std::string_view> allowed) {
  std::string out;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) out += (i + 1 == allowed.size()) ? " or " : ", ";
    out += "'" + std::string(allowed[i]) + "'";
  }
  return out;
}

// Makes a converter that accepts exactly the listed texts, with upper and lower case told apart.
// The returned lambda holds only a span, so the array behind it has to outlive the lambda; pass
// constants, not a local list.
auto literal(std::span<const std::string_view> allowed) {
  return [allowed](const Json& v) -> std::string {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      for (auto a : allowed) {
        if (s == a) return s;
      }
    }
    throw Bad{"Input should be " + allowed_text(allowed)};
  };
}

// typkennung reports failure with a ValueError, which Reader::convert does not catch as a refused
// value. It is turned into Bad here so that the error gets its record and field. A value that is
// not a string is passed on as its JSON text, so null is refused with 'null' in the message.
DocType as_doctype(const Json& v) {
  try {
    return typkennung(v.is_string() ? v.get<std::string>() : v.dump());
  } catch (const ValueError& e) {
    throw Bad{std::string("Value error, ") + e.what()};
  }
}

// Makes a converter from one of the ..._from lookups. The names serve only for the error message,
// so they have to be the same array that the lookup searches.
template <class E>
auto enum_of(std::optional<E> (*from)(std::string_view), std::span<const std::string_view> names) {
  return [from, names](const Json& v) -> E {
    if (v.is_string()) {
      if (auto e = from(v.get_ref<const std::string&>())) return *e;
    }
    throw Bad{"Input should be " + allowed_text(names)};
  };
}

// Lets a whole record be used as a converter, for lists of nested records. Its from_json throws
// ValidationError instead of Bad, and Reader::convert handles that case separately.
template <class R>
auto record() {
  return [](const Json& v) { return R::from_json(v); };
}

// Reads the fields of one record from a JSON object.
class Reader {
 public:
  // Checks once that the value is an object, so the reading methods can call find without asking
  // again. The empty field marks the record itself as wrong.
  Reader(const Json& j, const char* record) : j_(j), record_(record) {
    if (!j.is_object()) throw ValidationError(record_, "", "Input should be a valid dictionary");
  }

  // Only a missing key is reported here. A null is handed to the converter, which decides; as_str
  // and as_int, for example, refuse it.
  template <class F>
  auto req(const char* key, F conv) const -> decltype(conv(std::declval<const Json&>())) {
    auto it = j_.find(key);
    if (it == j_.end()) throw ValidationError(record_, key, "Field required");
    return convert(key, *it, conv);
  }

  // Missing and null mean the same here and both give nullopt. A value that is present but wrong
  // is still an error and is not treated as empty.
  template <class F>
  auto opt(const char* key, F conv) const
      -> std::optional<decltype(conv(std::declval<const Json&>()))> {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return std::nullopt;
    return convert(key, *it, conv);
  }

  // Key may be missing (default) but not null.
  template <class F, class T>
  T def(const char* key, F conv, T fallback) const {
    // The fallback is returned as it is, without going through the converter. Its type also sets
    // the return type T, which is why callers write int64_t{0} and std::string("EUR"): a plain 0
    // would make T an int and narrow the value read.
    auto it = j_.find(key);
    if (it == j_.end()) return fallback;
    return convert(key, *it, conv);
  }

  // A missing key gives an empty list, whereas null is an error because it is not an array. Each
  // element is converted under its own path, such as "line_items.2", counted from 0, and the first
  // bad element ends the reading.
  template <class F>
  auto list(const char* key, F conv) const
      -> std::vector<decltype(conv(std::declval<const Json&>()))> {
    std::vector<decltype(conv(std::declval<const Json&>()))> out;
    auto it = j_.find(key);
    if (it == j_.end()) return out;
    if (!it->is_array()) throw ValidationError(record_, key, "Input should be a valid list");
    size_t i = 0;
    for (const auto& item : *it) {
      out.push_back(convert(std::string(key) + "." + std::to_string(i), item, conv));
      ++i;
    }
    return out;
  }

  // For checks that from_json makes outside a converter, such as the range of a confidence, so
  // that their errors look like the others.
  [[noreturn]] void fail(const std::string& key, const std::string& reason) const {
    throw ValidationError(record_, key, reason);
  }

 private:
  // The one place where errors receive their path. If the first line item of an Extraction has
  // true as net_amount, as_decimal throws Bad, the inner Reader reports LineItem and "net_amount",
  // and the outer one rethrows it as Extraction and "line_items.0.net_amount". If the item is not
  // an object at all, its field is empty and the path stays "line_items.0", without a trailing
  // dot.
  template <class F>
  auto convert(const std::string& key, const Json& v, F conv) const {
    try {
      return conv(v);
    } catch (const Bad& b) {
      throw ValidationError(record_, key, b.reason);
    } catch (const ValidationError& e) {
      // A nested record: its field path goes below ours.
      throw ValidationError(record_, e.field().empty() ? key : key + "." + e.field(), e.reason());
    }
  }

  // Only a reference: the JSON value has to live as long as the Reader. The raw records therefore
  // keep their converted copy in a local variable instead of passing a temporary.
  const Json& j_;
  std::string record_;
};

// ---- writing -------------------------------------------------------------

template <class T>
Json opt_json(const std::optional<T>& v) {
  // An empty optional becomes null and its key stays in the object; Reader::opt turns the null
  // back into nullopt.
  return v ? Json(*v) : Json(nullptr);
}
// This overload and the two for Date and DateTime are preferred to the template because they are
// not templates. They are needed because these types are stored as text. A Decimal written as a
// string does not pass through a binary float.
Json opt_json(const std::optional<Decimal>& v) {
  return v ? Json(v->to_scientific_string()) : Json(nullptr);
}
Json opt_json(const std::optional<Date>& v) { return v ? Json(iso_date(*v)) : Json(nullptr); }
Json opt_json(const std::optional<DateTime>& v) { return v ? Json(v->iso()) : Json(nullptr); }

template <class R>
Json list_json(const std::vector<R>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null, which
  // Reader::list would refuse.
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

// Numbers in a model's answer become their text before any field is
// checked, so that amounts delivered as JSON numbers stay strings.
Json numbers_as_text(const Json& j) {
  // Anything but an object is returned unchanged, so that the Reader that follows can report it.
  if (!j.is_object()) return j;
  Json out = j;
  // Only the values directly in this object are changed. Line items lie one level deeper and are
  // treated when RawLineItem::from_json calls this function for each of them.
  for (auto& [key, value] : out.items()) {
    if (value.is_number_integer()) {
      value = std::to_string(value.get<int64_t>());
    } else if (value.is_number_unsigned()) {
      value = std::to_string(value.get<uint64_t>());
    } else if (value.is_number_float()) {
      value = util::shortest_float_text(value.get<double>());
    }
  }
  return out;
}

// ---- JSON Schema pieces, keys in the order the model is given them ----

Json enum_values(std::span<const std::string_view> values) {
  Json a = Json::array();
  for (auto v : values) a.push_back(std::string(v));
  return a;
}

// The double braces make a JSON object with one key, for example {"type": "string"}.
Json schema_type(const char* type) { return Json{{"type", type}}; }

// Allows either the inner schema or null, with null as the default. The title belongs to the outer
// object, which is why nullable_enum leaves it out of the inner one.
Json nullable(Json inner, const char* name) {
  Json p = Json::object();
  p["anyOf"] = Json::array({std::move(inner), schema_type("null")});
  p["default"] = nullptr;
  p["title"] = title_of(name);
  return p;
}

Json enum_prop(std::span<const std::string_view> values, const char* name) {
  Json p = Json::object();
  p["enum"] = enum_values(values);
  p["title"] = title_of(name);
  p["type"] = "string";
  return p;
}

Json nullable_enum(std::span<const std::string_view> values, const char* name) {
  Json inner = Json::object();
  inner["enum"] = enum_values(values);
  inner["type"] = "string";
  return nullable(std::move(inner), name);
}

Json array_prop(Json items, const char* name) {
  Json p = Json::object();
  p["items"] = std::move(items);
  p["title"] = title_of(name);
  p["type"] = "array";
  return p;
}

// "$defs" and "required" are written only if there is something to put in them. The order of the
// assignments is the order of the keys in the schema, so moving a line changes what the model is
// shown.
Json object_schema(Json properties, std::vector<std::string> required, const char* title,
                   Json defs = nullptr) {
  Json s = Json::object();
  if (!defs.is_null()) s["$defs"] = std::move(defs);
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  s["title"] = title;
  s["type"] = "object";
  return s;
}

// The position in each of these three arrays is the numeric value of the enumerator: to_string
// uses the enumerator as an index, and lookup casts the index back. A new enumerator needs its
// name at the matching position, and reordering one side alone would swap meanings without any
// error.
constexpr std::array<std::string_view, 4> kDocumentStatusNames = {"PENDING", "PROCESSED",
                                                                  "NEEDS_REVIEW", "FAILED"};
constexpr std::array<std::string_view, 4> kWorkflowNames = {"OPEN", "PAID", "SUBMITTED", "DONE"};
constexpr std::array<std::string_view, 7> kDocumentTypeNames = {"INCOMING_INVOICE",
                                                                "OUTGOING_INVOICE",
                                                                "INVOICE_UNRESOLVED",
                                                                "RECEIPT",
                                                                "EXPENSE",
                                                                "BANK_DOCUMENT",
                                                                "OTHER"};

// Exact comparison, with nullopt for an unknown name. The compiler does not check that the array
// belongs to E, since E is given explicitly by the caller.
template <class E, size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// ---- dates ---------------------------------------------------------------

std::string iso_date(const Date& d) {
  // The padding gives ten characters for years up to 9999, the length that date_part asks for, so
  // a date written here can be read back.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()),
                unsigned(d.day()));
  return buf;
}

// Accepts exactly YYYY-MM-DD. The length is tested first, so the fixed positions after it always
// exist.
static std::optional<Date> date_part(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  Date date{std::chrono::year(to_int(y)), std::chrono::month(unsigned(to_int(m))),
            std::chrono::day(unsigned(to_int(d)))};
  // ok() checks against the calendar: 2024-02-29 passes, 2023-02-29 does not. Year 0 is valid for
  // std::chrono and has to be excluded separately.
  if (!date.ok() || int(date.year()) < 1) return std::nullopt;
  return date;
}

// Tries the plain date first, then a full timestamp whose time is exactly midnight:
// "2024-03-01T00:00:00" gives the date, "2024-03-01T08:00" gives nullopt instead of silently
// losing the time. An offset is ignored, and the date is taken as written.
std::optional<Date> parse_iso_date(std::string_view text) {
  if (auto d = date_part(text)) return d;
  auto dt = DateTime::parse(text);
  if (dt && dt->hour == 0 && dt->minute == 0 && dt->second == 0 && dt->microsecond == 0) {
    return dt->date;
  }
  return std::nullopt;
}

// Reads from left to right and cuts each piece off s once it is understood; anything unexpected
// gives nullopt. Seconds, fraction and offset may be missing, and so may the whole time. As an
// example, "2024-03-01T08:05:09.25+01:30" gives 8, 5, 9, 250000 microseconds and an offset of 90
// minutes.
std::optional<DateTime> DateTime::parse(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  DateTime dt;
  auto d = date_part(s.substr(0, 10));
  if (!d) return std::nullopt;
  dt.date = *d;
  s.remove_prefix(10);
  if (s.empty()) return dt;
  if (s[0] != 'T' && s[0] != 't' && s[0] != ' ') return std::nullopt;
  s.remove_prefix(1);
  // Cuts two digits off s and checks them against max. On failure, out or s may already have
  // changed, which does no harm because every caller then gives up. The limits refuse 24:00 and a
  // second of 60.
  auto take2 = [&](int& out, int max) {
    if (s.size() < 2 || !all_digits(s.substr(0, 2))) return false;
    out = to_int(s.substr(0, 2));
    s.remove_prefix(2);
    return out <= max;
  };
  if (!take2(dt.hour, 23) || s.empty() || s[0] != ':') return std::nullopt;
  s.remove_prefix(1);
  if (!take2(dt.minute, 59)) return std::nullopt;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!take2(dt.second, 59)) return std::nullopt;
    if (!s.empty() && (s[0] == '.' || s[0] == ',')) {
      s.remove_prefix(1);
      size_t n = 0;
      int micro = 0;
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        // Digits after the sixth are dropped without rounding, but n still counts them so that
        // they are cut off with the rest: ".1234567" gives 123456.
        if (n < 6) micro = micro * 10 + (s[n] - '0');
        ++n;
      }
      if (n == 0) return std::nullopt;
      // Fills a short fraction up to microseconds: ".25" gives 25 after two digits, and four
      // multiplications by ten make it 250000.
      for (size_t k = n; k < 6; ++k) micro *= 10;
      dt.microsecond = micro;
      s.remove_prefix(n);
    }
  }
  if (s.empty()) return dt;
  if (s == "Z" || s == "z") {
    dt.utc_offset_minutes = 0;
    return dt;
  }
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int oh = 0, om = 0;
  if (!take2(oh, 23)) return std::nullopt;
  // The colon is optional, so "+01:30" and "+0130" are the same. The minutes are not: "+01" fails
  // at the next step, as does any text left over after them.
  if (!s.empty() && s[0] == ':') s.remove_prefix(1);
  if (!take2(om, 59) || !s.empty()) return std::nullopt;
  dt.utc_offset_minutes = sign * (oh * 60 + om);
  return dt;
}

// Writes a form that parse() reads back. The fraction appears only if it is not zero, then with
// all six digits. An offset appears only if one is set, so a time without a zone stays without
// one.
std::string DateTime::iso() const {
  std::string out = iso_date(date) + "T" + two(hour) + ":" + two(minute) + ":" + two(second);
  if (microsecond != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utc_offset_minutes) {
    int off = *utc_offset_minutes;
    // Parsing "Z" and "+00:00" both give 0, so both are written as "Z".
    if (off == 0) {
      out += "Z";
    } else {
      out += off < 0 ? "-" : "+";
      // The sign is written first and then removed, because division and remainder of a negative
      // number are negative in C++: -90 would give -1 and -30 where "-01:30" is wanted.
      off = off < 0 ? -off : off;
      out += two(off / 60) + ":" + two(off % 60);
    }
  }
  return out;
}

// ---- enumerations --------------------------------------------------------

std::string_view to_string(DocumentStatus s) { return kDocumentStatusNames[size_t(s)]; }
std::string_view to_string(WorkflowStatus s) { return kWorkflowNames[size_t(s)]; }
std::string_view to_string(DocumentType t) { return kDocumentTypeNames[size_t(t)]; }

std::optional<DocumentStatus> document_status_from(std::string_view text) {
  return lookup<DocumentStatus>(kDocumentStatusNames, text);
}
std::optional<WorkflowStatus> workflow_status_from(std::string_view text) {
  return lookup<WorkflowStatus>(kWorkflowNames, text);
}
std::optional<DocumentType> document_type_from(std::string_view text) {
  return lookup<DocumentType>(kDocumentTypeNames, text);
}

std::string_view workflow_label(WorkflowStatus s) {
  // A status with no entry in WORKFLOW_LABELS gives an empty text, not an error.
  for (const auto& [status, label] : WORKFLOW_LABELS) {
    if (status == s) return label;
  }
  return {};
}

WorkflowStatus parse_workflow_status(std::string_view text) {
  // The input is stripped and put in lower case before the comparison, so the words in
  // WORKFLOW_ALIASES have to be lower case to match. The error message quotes the input as it was
  // typed.
  std::string key = util::lower(util::strip(text));
  for (const auto& [word, status] : WORKFLOW_ALIASES) {
    if (key == word) return status;
  }
  throw ValueError("Unbekannter Status '" + std::string(text) +
                   "' (erlaubt: offen, bezahlt, eingereicht, erledigt)");
}

// ---- document types ------------------------------------------------------

bool ist_typkennung(std::string_view text) {
  // An own type is PRAEFIX_EIGEN followed by 1 to 60 characters from A-Z, 0-9 and "_". A text
  // shorter than the prefix is no problem, since substr(0, n) just returns less and the comparison
  // fails.
  if (text.substr(0, PRAEFIX_EIGEN.size()) != PRAEFIX_EIGEN) return false;
  auto rest = text.substr(PRAEFIX_EIGEN.size());
  if (rest.empty() || rest.size() > 60) return false;
  for (char c : rest) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The check reads id_ because the parameter has already been moved from. A bad id throws, so this
// constructor never leaves an object with an invalid one.
Typkennung::Typkennung(std::string id) : id_(std::move(id)) {
  if (!ist_typkennung(id_)) throw ValueError("Unbekannter Belegtyp: '" + id_ + "'");
}

// Gives the text form of either kind of type. For an own type the view comes from the Typkennung
// stored in this object, so copy it if it has to last longer; write_fields does so.
std::string_view DocType::value() const {
  if (auto* t = std::get_if<DocumentType>(&v_)) return to_string(*t);
  return std::get<Typkennung>(v_).value();
}

// nullopt means an own type, which has no enumerator. Code that switches on DocumentType has to
// handle that case.
std::optional<DocumentType> DocType::fixed() const {
  if (auto* t = std::get_if<DocumentType>(&v_)) return *t;
  return std::nullopt;
}

// The fixed names are tried first, and only then the pattern for own types. Text that fits neither
// throws, so a misspelled fixed name is refused and not taken as a new type.
DocType typkennung(std::string_view value) {
  if (auto t = document_type_from(value)) return *t;
  if (ist_typkennung(value)) return Typkennung(std::string(value));
  throw ValueError("Unbekannter Belegtyp: '" + std::string(value) + "'");
}

// ---- OcrResult -----------------------------------------------------------

Json OcrResult::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  j["engine"] = engine;
  j["confidence"] = opt_json(confidence);
  j["page_count"] = page_count;
  j["page_offsets"] = page_offsets;
  return j;
}

OcrResult OcrResult::from_json(const Json& j) {
  Reader r(j, "OcrResult");
  OcrResult o;
  o.text = r.req("text", as_str);
  o.engine = r.req("engine", literal(OCR_ENGINES));
  o.confidence = r.opt("confidence", as_float);
  // Without the key, one page is assumed; a null is refused.
  o.page_count = r.def("page_count", as_int, int64_t{1});
  o.page_offsets = r.list("page_offsets", as_int);
  return o;
}

// ---- LlmClassification -------------------------------------------------

Json LlmClassification::to_json() const {
  Json j = Json::object();
  j["doc_type"] = doc_type;
  j["direction"] = direction;
  j["language"] = language;
  j["confidence"] = opt_json(confidence);
  return j;
}

LlmClassification LlmClassification::from_json(const Json& j) {
  Reader r(j, "LlmClassification");
  LlmClassification c;
  c.doc_type = r.req("doc_type", literal(LLM_DOC_TYPES));
  c.direction = r.req("direction", literal(LLM_DIRECTIONS));
  c.language = r.req("language", literal(LLM_LANGUAGES));
  // This key has to be present but may be null. opt() alone would treat a missing key like null,
  // so its presence is checked beforehand.
  if (!j.contains("confidence")) r.fail("confidence", "Field required");
  c.confidence = r.opt("confidence", as_float);
  // The range is tested in negated form so that a NaN, for which both comparisons are false, is
  // refused as well.
  if (c.confidence && !(*c.confidence >= 0.0 && *c.confidence <= 1.0)) {
    r.fail("confidence", "Input should be between 0.0 and 1.0");
  }
  return c;
}

Json LlmClassification::json_schema() {
  // The enum lists are the same constants that from_json checks against, so the schema offers
  // exactly the words the reader accepts.
  Json props = Json::object();
  props["doc_type"] = enum_prop(LLM_DOC_TYPES, "doc_type");
  props["direction"] = enum_prop(LLM_DIRECTIONS, "direction");
  props["language"] = enum_prop(LLM_LANGUAGES, "language");
  // Only the number is shown, so the model is asked for one; null is still read.
  Json conf = Json::object();
  conf["maximum"] = 1.0;
  conf["minimum"] = 0.0;
  conf["title"] = "Confidence";
  conf["type"] = "number";
  props["confidence"] = conf;
  return object_schema(std::move(props), {"doc_type", "direction", "language", "confidence"},
                       "LlmClassification");
}

// ---- RawLineItem / RawExtraction --------------------------------------

namespace {
// Entry i here names the member at entry i of raw_line_slots, and kRawExtractionFields goes with
// raw_slots in the same way. Reading, writing and the schema all work by index, so a new field
// must be added to both lists at the same position; otherwise values end up under the wrong key.
constexpr const char* kRawLineFields[] = {"description", "quantity",   "unit_price",  "net_amount",
                                          "vat_rate",    "vat_amount", "gross_amount"};
constexpr const char* kRawExtractionFields[] = {
    "document_date", "invoice_number",   "supplier",
    "customer",      "description",      "net_amount",
    "vat_amount",    "gross_amount",     "vat_rate",
    "currency",      "payment_due_date", "payment_date",
    "iban",          "tax_number",       "company_registration_number",
    "country"};

// The text fields in their order, as pointers (const or not with the record).
template <class I>
auto raw_line_slots(I& i) {
  // std::array deduces its element type from the pointers, so all members listed must have the
  // same type. A member of another type, such as line_items, has to be handled separately by the
  // caller.
  return std::array{&i.description, &i.quantity,   &i.unit_price,  &i.net_amount,
                    &i.vat_rate,    &i.vat_amount, &i.gross_amount};
}
template <class E>
auto raw_slots(E& e) {
  return std::array{&e.document_date, &e.invoice_number,   &e.supplier,
                    &e.customer,      &e.description,      &e.net_amount,
                    &e.vat_amount,    &e.gross_amount,     &e.vat_rate,
                    &e.currency,      &e.payment_due_date, &e.payment_date,
                    &e.iban,          &e.tax_number,       &e.company_registration_number,
                    &e.country};
}

Json string_or_null_props(const char* const* names, size_t n) {
  Json props = Json::object();
  for (size_t i = 0; i < n; ++i) props[names[i]] = nullable(schema_type("string"), names[i]);
  return props;
}
}  // namespace

Json RawLineItem::to_json() const {
  Json j = Json::object();
  auto slots = raw_line_slots(*this);
  for (size_t i = 0; i < slots.size(); ++i) j[kRawLineFields[i]] = opt_json(*slots[i]);
  return j;
}

RawLineItem RawLineItem::from_json(const Json& input) {
  // The copy has to be made before the Reader exists and stay alive beside it, since the Reader
  // refers to it. Afterwards as_str sees a number such as 12.5 as text. No field is required, so
  // {} gives an item with every field empty.
  Json j = numbers_as_text(input);
  Reader r(j, "RawLineItem");
  RawLineItem item;
  auto slots = raw_line_slots(item);
  for (size_t i = 0; i < slots.size(); ++i) *slots[i] = r.opt(kRawLineFields[i], as_str);
  return item;
}

Json RawLineItem::json_schema() {
  return object_schema(string_or_null_props(kRawLineFields, std::size(kRawLineFields)), {},
                       "RawLineItem");
}

Json RawExtraction::to_json() const {
  Json j = Json::object();
  auto slots = raw_slots(*this);
  for (size_t i = 0; i < slots.size(); ++i) j[kRawExtractionFields[i]] = opt_json(*slots[i]);
  j["line_items"] = list_json(line_items);
  return j;
}

RawExtraction RawExtraction::from_json(const Json& input) {
  Json j = numbers_as_text(input);
  Reader r(j, "RawExtraction");
  RawExtraction e;
  auto slots = raw_slots(e);
  for (size_t i = 0; i < slots.size(); ++i) *slots[i] = r.opt(kRawExtractionFields[i], as_str);
  // Runs RawLineItem::from_json for each element. Errors come back with paths such as
  // "line_items.0.quantity".
  e.line_items = r.list("line_items", record<RawLineItem>());
  return e;
}

Json RawExtraction::json_schema() {
  Json props = string_or_null_props(kRawExtractionFields, std::size(kRawExtractionFields));
  // The reference is resolved by name, so it has to match the key set in defs below.
  props["line_items"] = array_prop(Json{{"$ref", "#/$defs/RawLineItem"}}, "line_items");
  Json defs = Json::object();
  defs["RawLineItem"] = RawLineItem::json_schema();
  return object_schema(std::move(props), {}, "RawExtraction", std::move(defs));
}

// ---- LineItem ------------------------------------------------------------

Json LineItem::to_json() const {
  Json j = Json::object();
  j["position"] = position;
  j["description"] = opt_json(description);
  j["quantity"] = opt_json(quantity);
  j["unit_price"] = opt_json(unit_price);
  j["net_amount"] = opt_json(net_amount);
  j["vat_rate"] = opt_json(vat_rate);
  j["vat_amount"] = opt_json(vat_amount);
  j["gross_amount"] = opt_json(gross_amount);
  return j;
}

LineItem LineItem::from_json(const Json& j) {
  Reader r(j, "LineItem");
  LineItem l;
  l.position = r.req("position", as_int);
  l.description = r.opt("description", as_str);
  l.quantity = r.opt("quantity", as_decimal);
  l.unit_price = r.opt("unit_price", as_decimal);
  l.net_amount = r.opt("net_amount", as_decimal);
  // The rate stays text, whereas the amounts and the quantity are parsed as Decimal.
  l.vat_rate = r.opt("vat_rate", as_str);
  l.vat_amount = r.opt("vat_amount", as_decimal);
  l.gross_amount = r.opt("gross_amount", as_decimal);
  return l;
}

// ---- Extraction ----------------------------------------------------------

void Extraction::write_fields(Json& j) const {
  // Adds the common fields to an object supplied by the caller, so that ExtractionRecord can put
  // its own keys beside them at the same level.
  j["document_type"] = std::string(document_type.value());
  j["confidence"] = confidence;
  j["language"] = opt_json(language);
  j["document_date"] = opt_json(document_date);
  j["invoice_number"] = opt_json(invoice_number);
  j["supplier"] = opt_json(supplier);
  j["customer"] = opt_json(customer);
  j["description"] = opt_json(description);
  j["net_amount"] = opt_json(net_amount);
  j["vat_amount"] = opt_json(vat_amount);
  j["gross_amount"] = opt_json(gross_amount);
  j["vat_rate"] = opt_json(vat_rate);
  j["currency"] = currency;
  j["payment_due_date"] = opt_json(payment_due_date);
  j["payment_date"] = opt_json(payment_date);
  j["iban"] = opt_json(iban);
  j["tax_number"] = opt_json(tax_number);
  j["company_registration_number"] = opt_json(company_registration_number);
  j["country"] = opt_json(country);
  j["line_items"] = list_json(line_items);
  j["model_name"] = opt_json(model_name);
  j["erechnung_profil"] = opt_json(erechnung_profil);
  j["erechnung_felder"] = erechnung_felder;
}

// The counterpart of write_fields, also shared with ExtractionRecord. The record name is passed in
// so that errors name the record actually being read. Only document_type and confidence are
// required.
void Extraction::read_fields(const Json& j, const char* record_name) {
  Reader r(j, record_name);
  document_type = r.req("document_type", as_doctype);
  confidence = r.req("confidence", as_float);
  language = r.opt("language", as_str);
  document_date = r.opt("document_date", as_date);
  invoice_number = r.opt("invoice_number", as_str);
  supplier = r.opt("supplier", as_str);
  customer = r.opt("customer", as_str);
  description = r.opt("description", as_str);
  net_amount = r.opt("net_amount", as_decimal);
  vat_amount = r.opt("vat_amount", as_decimal);
  gross_amount = r.opt("gross_amount", as_decimal);
  vat_rate = r.opt("vat_rate", as_str);
  // A missing currency means EUR, but an explicit null is refused.
  currency = r.def("currency", as_str, std::string("EUR"));
  payment_due_date = r.opt("payment_due_date", as_date);
  payment_date = r.opt("payment_date", as_date);
  iban = r.opt("iban", as_str);
  tax_number = r.opt("tax_number", as_str);
  company_registration_number = r.opt("company_registration_number", as_str);
  country = r.opt("country", as_str);
  line_items = r.list("line_items", record<LineItem>());
  model_name = r.opt("model_name", as_str);
  erechnung_profil = r.opt("erechnung_profil", as_str);
  erechnung_felder = r.list("erechnung_felder", as_str);
}

Json Extraction::to_json() const {
  Json j = Json::object();
  write_fields(j);
  return j;
}

Extraction Extraction::from_json(const Json& j) {
  Extraction e;
  e.read_fields(j, "Extraction");
  return e;
}

// ---- ValidationIssue / ValidationReport --------------------------------

Json ValidationIssue::to_json() const {
  Json j = Json::object();
  j["code"] = code;
  j["severity"] = severity;
  j["field"] = opt_json(field);
  j["line_position"] = opt_json(line_position);
  j["message"] = message;
  return j;
}

ValidationIssue ValidationIssue::from_json(const Json& j) {
  Reader r(j, "ValidationIssue");
  ValidationIssue i;
  i.code = r.req("code", as_str);
  // Without a severity the issue counts as a warning; a severity that is given has to be one of
  // ISSUE_SEVERITIES.
  i.severity = r.def("severity", literal(ISSUE_SEVERITIES), std::string("warning"));
  i.field = r.opt("field", as_str);
  i.line_position = r.opt("line_position", as_int);
  i.message = r.def("message", as_str, std::string());
  return i;
}

Json ValidationReport::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["issues"] = list_json(issues);
  return j;
}

ValidationReport ValidationReport::from_json(const Json& j) {
  Reader r(j, "ValidationReport");
  ValidationReport v;
  v.status = r.req("status", literal(VALIDATION_STATUSES));
  v.issues = r.list("issues", record<ValidationIssue>());
  return v;
}

// ---- DocumentRecord ------------------------------------------------------

Json DocumentRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sha256"] = sha256;
  j["file_name"] = file_name;
  j["stored_path"] = stored_path;
  j["original_path"] = original_path;
  j["file_size"] = file_size;
  // Both status fields are written by name, not by number, and from_json looks the names up in the
  // same arrays.
  j["status"] = std::string(to_string(status));
  j["review_reasons"] = review_reasons;
  j["duplicate_of"] = opt_json(duplicate_of);
  j["ocr_engine"] = opt_json(ocr_engine);
  j["ocr_confidence"] = opt_json(ocr_confidence);
  j["attempt_count"] = attempt_count;
  j["error"] = opt_json(error);
  j["created_at"] = opt_json(created_at);
  j["processed_at"] = opt_json(processed_at);
  j["source"] = source;
  j["deleted_at"] = opt_json(deleted_at);
  j["workflow_status"] = std::string(to_string(workflow_status));
  j["folder_pinned"] = folder_pinned;
  j["beleg_art"] = opt_json(beleg_art);
  j["filed_at"] = opt_json(filed_at);
  j["ablage_ordner"] = opt_json(ablage_ordner);
  j["kategorie"] = opt_json(kategorie);
  j["kategorie_quelle"] = opt_json(kategorie_quelle);
  j["kategorie_grund"] = opt_json(kategorie_grund);
  j["datei_art"] = opt_json(datei_art);
  j["aufgenommen"] = opt_json(aufgenommen);
  j["kamera"] = opt_json(kamera);
  j["bild_breite"] = opt_json(bild_breite);
  j["bild_hoehe"] = opt_json(bild_hoehe);
  j["datum_quelle"] = opt_json(datum_quelle);
  j["drehung"] = drehung;
  return j;
}

DocumentRecord DocumentRecord::from_json(const Json& j) {
  Reader r(j, "DocumentRecord");
  DocumentRecord d;
  d.id = r.req("id", as_int);
  d.sha256 = r.req("sha256", as_str);
  d.file_name = r.req("file_name", as_str);
  d.stored_path = r.req("stored_path", as_str);
  d.original_path = r.req("original_path", as_str);
  d.file_size = r.req("file_size", as_int);
  // A missing or unknown status is an error, whereas workflow_status below falls back to OPEN when
  // its key is missing.
  d.status = r.req("status", enum_of<DocumentStatus>(document_status_from, kDocumentStatusNames));
  d.review_reasons = r.list("review_reasons", as_str);
  d.duplicate_of = r.opt("duplicate_of", as_int);
  d.ocr_engine = r.opt("ocr_engine", as_str);
  d.ocr_confidence = r.opt("ocr_confidence", as_float);
  // The fields read with def() have a default, so an object that lacks these keys can still be
  // read. The optional fields simply stay empty.
  d.attempt_count = r.def("attempt_count", as_int, int64_t{0});
  d.error = r.opt("error", as_str);
  d.created_at = r.opt("created_at", as_datetime);
  d.processed_at = r.opt("processed_at", as_datetime);
  d.source = r.def("source", as_str, std::string("ordner"));
  d.deleted_at = r.opt("deleted_at", as_datetime);
  d.workflow_status =
      r.def("workflow_status", enum_of<WorkflowStatus>(workflow_status_from, kWorkflowNames),
            WorkflowStatus::OPEN);
  d.folder_pinned = r.def("folder_pinned", as_bool, false);
  d.beleg_art = r.opt("beleg_art", as_str);
  d.filed_at = r.opt("filed_at", as_datetime);
  d.ablage_ordner = r.opt("ablage_ordner", as_str);
  d.kategorie = r.opt("kategorie", as_str);
  d.kategorie_quelle = r.opt("kategorie_quelle", as_str);
  d.kategorie_grund = r.opt("kategorie_grund", as_str);
  d.datei_art = r.opt("datei_art", as_str);
  // Kept as text and not checked as a date, unlike created_at and the other timestamps.
  d.aufgenommen = r.opt("aufgenommen", as_str);
  d.kamera = r.opt("kamera", as_str);
  d.bild_breite = r.opt("bild_breite", as_int);
  d.bild_hoehe = r.opt("bild_hoehe", as_int);
  d.datum_quelle = r.opt("datum_quelle", as_str);
  d.drehung = r.def("drehung", as_int, int64_t{0});
  return d;
}

// ---- ExtractionRecord ----------------------------------------------------

Json ExtractionRecord::to_json() const {
  Json j = Json::object();
  write_fields(j);
  j["id"] = id;
  j["document_id"] = document_id;
  j["validation_status"] = validation_status;
  j["validation_errors"] = list_json(validation_errors);
  j["status_marker"] = opt_json(status_marker);
  j["zahlungsart"] = opt_json(zahlungsart);
  return j;
}

ExtractionRecord ExtractionRecord::from_json(const Json& j) {
  ExtractionRecord e;
  // Two readers pass over the same object: read_fields takes the common part, the one below takes
  // the rest. Both use the same record name, so the errors do not show the split.
  e.read_fields(j, "ExtractionRecord");
  Reader r(j, "ExtractionRecord");
  e.id = r.req("id", as_int);
  e.document_id = r.req("document_id", as_int);
  e.validation_status = r.def("validation_status", literal(VALIDATION_STATUSES), std::string("OK"));
  e.validation_errors = r.list("validation_errors", record<ValidationIssue>());
  e.status_marker = r.opt("status_marker", as_str);
  e.zahlungsart = r.opt("zahlungsart", as_str);
  return e;
}

// ---- QaIntent ------------------------------------------------------------

Json QaIntent::to_json() const {
  Json j = Json::object();
  j["intent"] = intent;
  j["absicht"] = opt_json(absicht);
  j["phrasen"] = phrasen;
  j["woerter"] = woerter;
  j["partei"] = opt_json(partei);
  j["kategorie"] = opt_json(kategorie);
  j["von"] = opt_json(von);
  j["bis"] = opt_json(bis);
  j["betrag_min"] = opt_json(betrag_min);
  j["betrag_max"] = opt_json(betrag_max);
  j["bezahlt"] = opt_json(bezahlt);
  j["zahlungsart"] = opt_json(zahlungsart);
  j["richtung"] = opt_json(richtung);
  j["gruppierung"] = opt_json(gruppierung);
  j["year"] = opt_json(year);
  j["month"] = opt_json(month);
  j["quarter"] = opt_json(quarter);
  j["supplier"] = opt_json(supplier);
  j["min_amount"] = opt_json(min_amount);
  j["document_type"] = opt_json(document_type);
  j["datei_art"] = opt_json(datei_art);
  j["datum"] = opt_json(datum);
  return j;
}

// Only intent is required; missing lists are empty and other missing fields stay unset. Amounts
// and dates are taken as text without being parsed here. numbers_as_text is not applied, so a JSON
// number in betrag_min is refused.
QaIntent QaIntent::from_json(const Json& j) {
  Reader r(j, "QaIntent");
  QaIntent q;
  q.intent = r.req("intent", literal(QA_INTENTS));
  q.absicht = r.opt("absicht", literal(QA_ABSICHTEN));
  q.phrasen = r.list("phrasen", as_str);
  q.woerter = r.list("woerter", as_str);
  q.partei = r.opt("partei", as_str);
  q.kategorie = r.opt("kategorie", as_str);
  q.von = r.opt("von", as_str);
  q.bis = r.opt("bis", as_str);
  q.betrag_min = r.opt("betrag_min", as_str);
  q.betrag_max = r.opt("betrag_max", as_str);
  // Three states: true, false, and empty when the question does not say.
  q.bezahlt = r.opt("bezahlt", as_bool);
  q.zahlungsart = r.opt("zahlungsart", literal(QA_ZAHLUNGSARTEN));
  q.richtung = r.opt("richtung", literal(QA_RICHTUNGEN));
  q.gruppierung = r.opt("gruppierung", literal(QA_GRUPPIERUNGEN));
  q.year = r.opt("year", as_int);
  q.month = r.opt("month", as_int);
  q.quarter = r.opt("quarter", as_int);
  q.supplier = r.opt("supplier", as_str);
  q.min_amount = r.opt("min_amount", as_str);
  q.document_type = r.opt("document_type", as_str);
  q.datei_art = r.opt("datei_art", as_str);
  q.datum = r.opt("datum", as_str);
  return q;
}

Json QaIntent::json_schema() {
  Json p = Json::object();
  // Both helpers write into p as they are called, so the order of the calls below is the order of
  // the properties.
  auto str = [&](const char* n) { p[n] = nullable(schema_type("string"), n); };
  auto integer = [&](const char* n) { p[n] = nullable(schema_type("integer"), n); };
  p["intent"] = enum_prop(QA_INTENTS, "intent");
  p["absicht"] = nullable_enum(QA_ABSICHTEN, "absicht");
  p["phrasen"] = array_prop(schema_type("string"), "phrasen");
  p["woerter"] = array_prop(schema_type("string"), "woerter");
  for (const char* n : {"partei", "kategorie", "von", "bis", "betrag_min", "betrag_max"}) str(n);
  p["bezahlt"] = nullable(schema_type("boolean"), "bezahlt");
  p["zahlungsart"] = nullable_enum(QA_ZAHLUNGSARTEN, "zahlungsart");
  p["richtung"] = nullable_enum(QA_RICHTUNGEN, "richtung");
  p["gruppierung"] = nullable_enum(QA_GRUPPIERUNGEN, "gruppierung");
  for (const char* n : {"year", "month", "quarter"}) integer(n);
  for (const char* n : {"supplier", "min_amount", "document_type", "datei_art", "datum"}) str(n);
  return object_schema(std::move(p), {"intent"}, "QaIntent");
}

// ---- ChatBefehl ----------------------------------------------------------

Json ChatBefehl::to_json() const {
  Json j = Json::object();
  j["aktion"] = aktion;
  // An empty list is written as [], and a missing key is read as an empty list.
  j["ids"] = ids;
  j["lieferant"] = opt_json(lieferant);
  j["jahr"] = opt_json(jahr);
  j["monat"] = opt_json(monat);
  j["typ"] = opt_json(typ);
  j["bearbeitung"] = opt_json(bearbeitung);
  j["nur_unbezahlt"] = nur_unbezahlt;
  j["min_betrag"] = opt_json(min_betrag);
  j["suchtext"] = opt_json(suchtext);
  j["ordner"] = opt_json(ordner);
  j["wert"] = opt_json(wert);
  return j;
}

ChatBefehl ChatBefehl::from_json(const Json& j) {
  Reader r(j, "ChatBefehl");
  ChatBefehl c;
  c.aktion = r.req("aktion", literal(CHAT_AKTIONEN));
  c.ids = r.list("ids", as_int);
  c.lieferant = r.opt("lieferant", as_str);
  c.jahr = r.opt("jahr", as_int);
  c.monat = r.opt("monat", as_int);
  c.typ = r.opt("typ", as_str);
  c.bearbeitung = r.opt("bearbeitung", as_str);
  c.nur_unbezahlt = r.def("nur_unbezahlt", as_bool, false);
  c.min_betrag = r.opt("min_betrag", as_str);
  c.suchtext = r.opt("suchtext", as_str);
  c.ordner = r.opt("ordner", as_str);
  c.wert = r.opt("wert", as_str);
  return c;
}

Json ChatBefehl::json_schema() {
  Json p = Json::object();
  auto str = [&](const char* n) { p[n] = nullable(schema_type("string"), n); };
  auto integer = [&](const char* n) { p[n] = nullable(schema_type("integer"), n); };
  p["aktion"] = enum_prop(CHAT_AKTIONEN, "aktion");
  p["ids"] = array_prop(schema_type("integer"), "ids");
  str("lieferant");
  integer("jahr");
  integer("monat");
  str("typ");
  str("bearbeitung");
  // Built by hand because this field is not nullable: from_json uses def(), which accepts a
  // missing key as false but refuses null. The default here and the fallback there have to stay
  // the same.
  Json flag = Json::object();
  flag["default"] = false;
  flag["title"] = title_of("nur_unbezahlt");
  flag["type"] = "boolean";
  p["nur_unbezahlt"] = flag;
  for (const char* n : {"min_betrag", "suchtext", "ordner", "wert"}) str(n);
  return object_schema(std::move(p), {"aktion"}, "ChatBefehl");
}

// ---- QaAnswer ------------------------------------------------------------

Json QaAnswer::to_json() const {
  Json j = Json::object();
  j["text"] = text;
  Json sources = Json::array();
  // Each source becomes an array of two, such as [17, "label"], and from_json expects exactly this
  // form.
  for (const auto& [doc_id, label] : source_documents)
    sources.push_back(Json::array({doc_id, label}));
  j["source_documents"] = sources;
  j["sql"] = opt_json(sql);
  j["vorschlaege"] = vorschlaege;
  j["weg"] = opt_json(weg);
  j["anfrage"] = anfrage ? *anfrage : Json(nullptr);
  return j;
}

QaAnswer QaAnswer::from_json(const Json& j) {
  Reader r(j, "QaAnswer");
  QaAnswer a;
  a.text = r.req("text", as_str);
  a.source_documents = r.list("source_documents", [](const Json& v) {
    // The size is checked before the two elements are accessed. A Bad from as_int or as_str is
    // caught by the Reader too, so the error names the element, for example "source_documents.1".
    if (!v.is_array() || v.size() != 2) throw Bad{"Input should be a (document id, label) pair"};
    return std::pair<int64_t, std::string>(as_int(v[0]), as_str(v[1]));
  });
  a.sql = r.opt("sql", as_str);
  a.vorschlaege = r.list("vorschlaege", as_str);
  a.weg = r.opt("weg", as_str);
  // Only the outer shape is checked; the content of the object is taken over as it is.
  a.anfrage = r.opt("anfrage", [](const Json& v) {
    if (!v.is_object()) throw Bad{"Input should be a valid dictionary"};
    return v;
  });
  return a;
}

// ---- text input ----------------------------------------------------------

namespace {
// Declared without a general definition: a record type works in from_json_text only if it has a
// FENDREL_RECORD line below. The macro turns the type name itself into the text, so the two cannot
// drift apart.
template <class R>
constexpr const char* record_name();
#define FENDREL_RECORD(R)                  \
  template <>                              \
  constexpr const char* record_name<R>() { \
    return #R;                             \
  }
FENDREL_RECORD(OcrResult)
FENDREL_RECORD(LlmClassification)
FENDREL_RECORD(RawLineItem)
FENDREL_RECORD(RawExtraction)
FENDREL_RECORD(LineItem)
FENDREL_RECORD(Extraction)
FENDREL_RECORD(ValidationIssue)
FENDREL_RECORD(ValidationReport)
FENDREL_RECORD(DocumentRecord)
FENDREL_RECORD(ExtractionRecord)
FENDREL_RECORD(QaIntent)
FENDREL_RECORD(ChatBefehl)
FENDREL_RECORD(QaAnswer)
#undef FENDREL_RECORD
}  // namespace

template <class R>
R from_json_text(std::string_view text) {
  // Errors from the JSON library are turned into a ValidationError with an empty field, for
  // example "QaAnswer: Invalid JSON: ...", so bad syntax and bad fields reach the caller as the
  // same type. from_json stands outside the try block because its errors already have that form.
  Json j;
  try {
    j = util::loads(text);
  } catch (const nlohmann::json::exception& e) {
    throw ValidationError(record_name<R>(), "", std::string("Invalid JSON: ") + e.what());
  }
  return R::from_json(j);
}

// The template body exists only in this source file, so every type used elsewhere needs its
// instantiation here. A new record therefore needs a FENDREL_RECORD line and a line in this list;
// without the latter, callers in other files fail to link.
template OcrResult from_json_text<OcrResult>(std::string_view);
template LlmClassification from_json_text<LlmClassification>(std::string_view);
template RawLineItem from_json_text<RawLineItem>(std::string_view);
template RawExtraction from_json_text<RawExtraction>(std::string_view);
template LineItem from_json_text<LineItem>(std::string_view);
template Extraction from_json_text<Extraction>(std::string_view);
template ValidationIssue from_json_text<ValidationIssue>(std::string_view);
template ValidationReport from_json_text<ValidationReport>(std::string_view);
template DocumentRecord from_json_text<DocumentRecord>(std::string_view);
template ExtractionRecord from_json_text<ExtractionRecord>(std::string_view);
template QaIntent from_json_text<QaIntent>(std::string_view);
template ChatBefehl from_json_text<ChatBefehl>(std::string_view);
template QaAnswer from_json_text<QaAnswer>(std::string_view);

}  // namespace fendrel::models
