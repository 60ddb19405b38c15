// The trash: documents put there, restored or deleted for good.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { datum, geld, t, tn, zahl, zeitpunkt } from "../sprache";
import { useAuswahl } from "../auswahl";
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
  meldung?: string | null;
  auftrag?: { laeuft: boolean; aktion: string; meldung: string | null };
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
  const { gewaehlt, waehlen, setzen: setGewaehlt } = useAuswahl();
  const laeuft = !!daten?.auftrag?.laeuft;

  // A large batch goes on in the background: the page asks again until it
  // is done and then shows what the job reported.
  useEffect(() => {
    if (!laeuft) return;
    const uhr = setTimeout(async () => {
      try {
        const d = await holen<Korb>("/papierkorb");
        setzen(d);
        if (!d.auftrag?.laeuft) setMeldung(d.auftrag?.meldung ?? "");
      } catch (e) {
        setFehler((e as Error).message);
      }
    }, 1000);
    return () => clearTimeout(uhr);
  }, [daten]);

  async function sammeln(aktion: "wiederherstellen" | "endgueltig") {
    setMeldung("");
    setFehler("");
    if (gewaehlt.size === 0) return;
    if (aktion === "endgueltig" && !confirm(tn("%(n)s Beleg endgültig löschen? Das lässt sich nicht zurücknehmen.", "%(n)s Belege endgültig löschen? Das lässt sich nicht zurücknehmen.", gewaehlt.size, { n: zahl(gewaehlt.size) }))) return;
    try {
      const d = await senden<Korb>("/papierkorb/sammel", { aktion, ids: [...gewaehlt] });
      setzen(d);
      setGewaehlt([]);
      setMeldung(d.auftrag?.laeuft ? "" : d.meldung ?? "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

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
      {laeuft && <p class="hinweis" role="status" data-auftrag="laeuft">{t("Wird im Hintergrund bearbeitet …")}</p>}
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            {daten.hinweis && <p class="gedimmt">{daten.hinweis}</p>}
            {daten.belege.length === 0 ? (
              <p class="gedimmt">{t("Der Papierkorb ist leer.")}</p>
            ) : (
              <>
                <p class="summen">{tn("%(n)s Beleg im Papierkorb", "%(n)s Belege im Papierkorb", daten.anzahl, { n: zahl(daten.anzahl) })}</p>
                {gewaehlt.size > 0 && (
                  <div class="sammel knopfreihe">
                    <span>{tn("%(n)s gewählt", "%(n)s gewählt", gewaehlt.size, { n: zahl(gewaehlt.size) })}</span>
                    <button type="button" class="knopf" disabled={laeuft} onClick={() => sammeln("wiederherstellen")}>{t("Wiederherstellen")}</button>
                    <button type="button" class="knopf gefahr" disabled={laeuft} onClick={() => sammeln("endgueltig")}>{t("Endgültig löschen")}</button>
                  </div>
                )}
                <div class="tabelle-huelle">
                  <table class="tabelle papierkorb">
                    <thead>
                      <tr>
                        <th>
                          <input type="checkbox" aria-label={t("Alle wählen")} checked={daten.belege.length > 0 && daten.belege.every((z) => gewaehlt.has(z.id))}
                            onChange={(e) => setGewaehlt((e.target as HTMLInputElement).checked ? daten.belege.map((z) => z.id) : [])} />
                        </th>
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
                          <td>
                            <input type="checkbox" checked={gewaehlt.has(z.id)} aria-label={t("Beleg %(id)s wählen", { id: z.id })}
                              onChange={(e) => waehlen(z.id, (e.target as HTMLInputElement).checked)} />
                          </td>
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
