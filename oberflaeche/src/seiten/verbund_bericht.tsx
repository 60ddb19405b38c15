// The report of the device group on a page of its own: what the runs with
// partners replaced here, a run chosen by its address (?lauf=), and taking a
// value back. A notice after a run leads here.
import { t } from "../sprache";
import { ErsetzteWerte } from "./verbund";

export function VerbundBericht() {
  const lauf = new URLSearchParams(location.search).get("lauf") ?? "";
  return (
    <>
      <h1>{t("Bericht des Abgleichs")}</h1>
      <p>
        <a href="/verbund">{t("Zu den Geräten")}</a>
      </p>
      <ErsetzteWerte anfangslauf={lauf} />
    </>
  );
}
