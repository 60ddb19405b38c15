// How the issued invoices stand under the GoBD: files checked against their
// checksums, number gaps, how long they are kept; the audit export and the
// pre-filled procedure documentation to download.
import { useState } from "preact/hooks";
import { useDaten } from "../daten";
import { ladeHerunter } from "../finanz";
import { datum, t, tn, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Gobd {
  gestellt: number;
  schutz: boolean;
  geprueft: number;
  abweichungen: { nummer: string; datei: string; grund: string }[];
  nummern: { nummer: string; art: string; grund: string }[];
  protokoll: number;
  aufbewahrung_jahre: number;
  aufbewahren_bis: string;
  letzter_export: string;
}

export function GobdKarte() {
  const { daten, fehler, laedt, neu } = useDaten<Gobd>("/rechnungen/gobd");
  const [exportfehler, setExportfehler] = useState("");
  async function exportieren() {
    setExportfehler("");
    try {
      await ladeHerunter("/rechnungen/export", {}, "rechnungen.zip");
      neu();
    } catch (e) {
      setExportfehler((e as Error).message);
    }
  }
  return (
    <section class="karte" id="gobd" aria-labelledby="gobd-titel">
      <h2 id="gobd-titel">{t("Ausgangsrechnungen nach GoBD")}</h2>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <p>
              {tn("%(n)s gestellte Rechnung, ", "%(n)s gestellte Rechnungen, ", daten.gestellt, { n: zahl(daten.gestellt) })}
              {tn("%(n)s Datei gegen ihre Prüfsumme geprüft.", "%(n)s Dateien gegen ihre Prüfsumme geprüft.", daten.geprueft, { n: zahl(daten.geprueft) })}
            </p>
            <p>{daten.schutz ? t("Gestellte Rechnungen sind in der Datenbank gegen Ändern und Löschen geschützt.") : t("Der Schutz gestellter Rechnungen gegen Ändern und Löschen fehlt in der Datenbank.")}</p>
            {daten.aufbewahren_bis && (
              <p>{t("Aufzubewahren %(jahre)s Jahre, bis %(datum)s.", { jahre: daten.aufbewahrung_jahre, datum: datum(daten.aufbewahren_bis) })}</p>
            )}
            {daten.abweichungen.length > 0 && (
              <>
                <Meldung art="fehler" text={t("Diese Dateien weichen von dem ab, was beim Stellen festgehalten wurde:")} />
                <ul class="liste-einfach">
                  {daten.abweichungen.map((a, i) => (
                    <li key={i}>{a.nummer} · <span class="mono">{a.datei}</span> · {a.grund}</li>
                  ))}
                </ul>
              </>
            )}
            {daten.nummern.length > 0 && (
              <>
                <p>{t("Nummern ohne gestellte Rechnung:")}</p>
                <ul class="liste-einfach">
                  {daten.nummern.map((n) => (
                    <li key={n.nummer}>{n.nummer} · {n.art === "luecke" ? t("Lücke") : t("reserviert")}{n.grund && <> · {n.grund}</>}</li>
                  ))}
                </ul>
              </>
            )}
            <p class="gedimmt klein">
              {daten.letzter_export ? t("Zuletzt exportiert am %(wann)s.", { wann: zeitpunkt(daten.letzter_export) }) : t("Noch nie exportiert.")}
            </p>
            <div class="knopfreihe">
              <button type="button" class="knopf" onClick={exportieren}>{t("Prüfer-Export herunterladen")}</button>
              <a class="knopf" href="/api/rechnungen/verfahrensdokumentation" download>{t("Verfahrensdokumentation (PDF)")}</a>
            </div>
            <Meldung art="fehler" text={exportfehler} />
          </>
        )}
      </Geladen>
    </section>
  );
}
