#pragma once
// Helpers shared by the repository's source files.
#include <cstdint>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::db::intern {

logging_setup::Logger& log();

// Runs `f`, then commits whatever transaction is open; on failure rolls back
// unless the connection belongs to a finance action (which refuses an inner
// rollback and rolls back as a whole).
template <class F>
auto eigene_transaktion(Connection& conn, F&& f) -> decltype(f()) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      conn.commit();
    } else {
      auto r = f();
      conn.commit();
      return r;
    }
  } catch (...) {
    if (conn.commit_sperre_ == 0) {
      try {
        conn.rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

// "?, ?, ?" for n parameters.
std::string platzhalter(std::size_t n);
std::vector<Wert> werte(const std::vector<std::int64_t>& ids);
// Portions of at most `teil` ids.
std::vector<std::vector<std::int64_t>> portionen(const std::vector<std::int64_t>& ids, std::size_t teil);

// The file kinds a search word names (the fixed word table), and a kind's label.
std::vector<std::string> arten_im_text(const std::string& text);
std::string art_name(const std::string& art);

inline Wert W(std::int64_t v) { return Wert(static_cast<long long>(v)); }

// Whether the connection belongs to a finance action right now.
inline bool im_finanzvorgang(Connection& conn) { return conn.commit_sperre_ > 0; }

}  // namespace fendrel::db::intern
