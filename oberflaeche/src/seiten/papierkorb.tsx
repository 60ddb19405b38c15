// The trash: documents put there, restored or deleted for good.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { datum, geld, t, tn, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Zeile {
  id: number;
  datei: string;
  typ: string;
  datum: string;
  partei: string;
  brutto: number | null;
  waehrung: string;
  geloescht: string;
}

interface Korb {
  hinweis: string;
  modus?: string;
  nach_aufnahme?: string;
  anzahl: number;
  belege: Zeile[];
  meldung?: string;
}

// The delete button says what it does: with the store left in place only the
// entry goes, otherwise the copy in the data folder really disappears. The
// hint above the list names the same words.
export function loeschknopf(k: Pick<Korb, "modus">): string {
  return k.modus === "nur_datenbank" ? t("Aus fendrel entfernen") : t("Kopie löschen");
}

export function Papierkorb() {
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<Korb>("/papierkorb");
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");

  async function handeln(z: Zeile, aktion: "wiederherstellen" | "endgueltig") {
    setMeldung("");
    setFehler("");
    if (aktion === "endgueltig" && !confirm(t("%(name)s endgültig löschen? Das lässt sich nicht zurücknehmen.", { name: z.partei || z.datei }))) return;
    try {
      const d = await senden<Korb>(`/papierkorb/${z.id}/${aktion}`);
      setzen(d);
      setMeldung(d.meldung ?? "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <>
      <h1>{t("Papierkorb")}</h1>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            {daten.hinweis && <p class="gedimmt">{daten.hinweis}</p>}
            {daten.belege.length === 0 ? (
              <p class="gedimmt">{t("Der Papierkorb ist leer.")}</p>
            ) : (
              <>
                <p class="summen">{tn("%(n)s Beleg im Papierkorb", "%(n)s Belege im Papierkorb", daten.anzahl, { n: zahl(daten.anzahl) })}</p>
                <div class="tabelle-huelle">
                  <table class="tabelle papierkorb">
                    <thead>
                      <tr>
                        <th>{t("Datum")}</th>
                        <th>{t("Lieferant oder Kunde")}</th>
                        <th class="breit-nur">{t("Belegtyp")}</th>
                        <th class="zahl">{t("Brutto")}</th>
                        <th class="breit-nur">{t("Gelöscht am")}</th>
                        <th>{t("Aktionen")}</th>
                      </tr>
                    </thead>
                    <tbody>
                      {daten.belege.map((z) => (
                        <tr key={z.id} data-id={z.id}>
                          <td class="zahl">{datum(z.datum)}</td>
                          <td><a href={`/dokumente/${z.id}`}>{z.partei || z.datei}</a></td>
                          <td class="breit-nur">{z.typ}</td>
                          <td class="zahl">{geld(z.brutto, z.waehrung)}</td>
                          <td class="breit-nur">{zeitpunkt(z.geloescht)}</td>
                          <td>
                            <button type="button" class="knopf klein" onClick={() => handeln(z, "wiederherstellen")}>{t("Wiederherstellen")}</button>{" "}
                            <button type="button" class="knopf klein gefahr" onClick={() => handeln(z, "endgueltig")}>{loeschknopf(daten)}</button>
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              </>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}
