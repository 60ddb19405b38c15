#pragma once
// What the system knows about mail accounts beyond their settings: the
// connection state per account and function (receiving, sending), kept in
// `mail_konto_status`. One account never disturbs another, and a sending
// failure never shows the receiving side as disturbed.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::mail {

inline constexpr std::string_view EMPFANG = "empfang";
inline constexpr std::string_view VERSAND = "versand";

struct KontoStatus {
  std::string zustand;  // ok, fehler, erneut_anmelden, getrennt
  std::optional<std::string> meldung;
  std::string geprueft_am;
};

// Never fails the caller: a database without the table only logs a warning.
void status_setzen(db::Connection& conn, const std::string& konto, std::string_view art, const std::string& zustand,
                   const std::string& meldung = "");
std::map<std::pair<std::string, std::string>, KontoStatus> status_lesen(db::Connection& conn);
void status_loeschen(db::Connection& conn, const std::string& konto, std::optional<std::string_view> art = {});
// True when the account's receiving side was disconnected by the user.
bool getrennt(db::Connection& conn, const std::string& konto);
// A name no account uses yet, compared ignoring case.
std::string eindeutiger_name(const config::Settings& settings, const std::string& wunsch);

}  // namespace fendrel::mail
