// The consent to processing: its text, shown by the set-up wizard, and the
// card of the settings page where it is given or withdrawn later (a data
// folder set up from the command line has no consent yet, and processing
// waits for it).
import { useState } from "preact/hooks";
import { senden } from "./api";
import { useDaten } from "./daten";
import { t, zeitpunkt } from "./sprache";
import { Meldung } from "./teile";

export function Zustimmungstext() {
  return (
    <div class="zustimmungstext">
      <p>{t("fendrel liest Rechnungen, Quittungen und Kontoauszüge, also Finanzdaten. Es erkennt Text, Beträge, Daten und Beteiligte und legt sie in einer Datenbank in Ihrem Datenordner ab.")}</p>
      <p>{t("Alles geschieht auf diesem Computer. Belege und erkannte Daten bleiben hier; das Sprachmodell läuft ebenfalls lokal.")}</p>
      <p>{t("Sie können die Zustimmung jederzeit unter Einstellungen zurücknehmen. Dann nimmt fendrel keine neuen Belege mehr auf.")}</p>
    </div>
  );
}

interface Lage {
  erteilt: boolean;
  zeitpunkt: string | null;
  fassung: number;
}

export function ZustimmungKarte() {
  const { daten, setzen } = useDaten<Lage>("/datenschutz/zustimmung");
  const [fehler, setFehler] = useState("");
  if (!daten) return null;

  // Only the JSON value true grants; false withdraws.
  async function setze(zustimmen: boolean) {
    setFehler("");
    try {
      setzen(await senden<Lage>("/datenschutz/zustimmung", { zustimmen }));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <section class="karte formular" aria-labelledby="a-zustimmung" data-abschnitt="zustimmung">
      <h2 id="a-zustimmung">{t("Ihre Zustimmung")}</h2>
      <Zustimmungstext />
      <p class="zustimmungsstand" role="status">
        {daten.erteilt && daten.zeitpunkt
          ? t("Zugestimmt am %(zeitpunkt)s.", { zeitpunkt: zeitpunkt(daten.zeitpunkt) })
          : t("Noch nicht zugestimmt: fendrel nimmt keine eigenen Belege auf.")}
      </p>
      <Meldung art="fehler" text={fehler} />
      {daten.erteilt ? (
        <button type="button" class="knopf" onClick={() => setze(false)}>{t("Zustimmung zurücknehmen")}</button>
      ) : (
        <button type="button" class="knopf haupt" onClick={() => setze(true)}>{t("Ich bin einverstanden, dass fendrel meine Belege so verarbeitet.")}</button>
      )}
    </section>
  );
}

// The banner of a data folder without consent (the wizard was finished with
// "Später zustimmen", or the consent was withdrawn): it leads to the card.
export function ZustimmungHinweis() {
  const { daten } = useDaten<Lage>("/datenschutz/zustimmung");
  if (!daten || daten.erteilt) return null;
  return (
    <div class="meldung hinweis zustimmung-fehlt" role="status">
      {t("Noch nicht zugestimmt: fendrel nimmt keine eigenen Belege auf.")}{" "}
      <a href="/einstellungen#a-zustimmung">{t("Jetzt zustimmen")}</a>
    </div>
  );
}
