/*
 * Loads the mail module once and hands its function table to callers.
 */
#include "fendrel/mail/mimemodul.hpp"

#include "fendrel/mail/nachricht.hpp"
#include "fendrel/util/modul.hpp"

namespace fendrel::mail::mimemodul {

namespace {

constexpr const char* DATEI = "fendrel_mime.so";

}  // namespace

const Funktionen& funktionen() {
  // The static also keeps a failed load: later calls throw the same text without trying again.
  static const auto modul =
      util::modul_laden<Funktionen>(DATEI, FENDREL_MIME_EINSTIEG, SCHNITTSTELLE, "Das Mailmodul",
                                    "E-Mails lassen sich ohne es weder lesen noch schreiben.");
  if (!modul.tabelle) throw MailError(modul.fehler);
  return *modul.tabelle;
}

}  // namespace fendrel::mail::mimemodul
