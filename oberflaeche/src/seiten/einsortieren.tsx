// The filing scheme: which folder layout the store uses. A scheme chosen or
// typed here is first shown as the full plan of moves; only "Übernehmen"
// saves it and moves the files.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Schemaseite {
  schema: string;
  automatisch: boolean;
  vorschlaege: { schema: string; name: string }[];
  bausteine: string[];
  beispiel: string;
  geaendert: boolean;
  unklar: { ohne_extraktion: number; ohne_datum: number; ohne_aussteller: number };
  bleibt_liegen: number;
  angeheftet: number;
  plan: { beleg: number; datei: string; von: string; nach: string; grund: string; neuer_name: string }[];
  meldung?: string;
  fehler?: string[];
}

// Rows of the plan drawn at first; the rest on request.
const ZEILEN = 200;

export function Einsortieren() {
  const [schema, setSchema] = useState<string | null>(null);
  const [eingabe, setEingabe] = useState("");
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<Schemaseite>(
    "/einsortieren" + (schema !== null ? "?schema=" + encodeURIComponent(schema) : ""),
  );
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState<string[]>([]);
  const [laeuft, setLaeuft] = useState(false);
  const [alle, setAlle] = useState(false);

  function zeigen(s: string) {
    setMeldung("");
    setFehler([]);
    setSchema(s);
    setEingabe(s);
  }

  async function uebernehmen(automatisch: boolean) {
    if (!daten) return;
    setMeldung("");
    setFehler([]);
    setLaeuft(true);
    try {
      const d = await senden<Schemaseite>("/einsortieren", { schema: daten.schema, automatisch });
      setzen(d);
      setSchema(null);
      setMeldung(d.meldung ?? "");
      setFehler(d.fehler ?? []);
    } catch (e) {
      setFehler([(e as Error).message]);
    } finally {
      setLaeuft(false);
    }
  }

  return (
    <>
      <h1>{t("Ablageschema")}</h1>
      <p class="gedimmt">{t("Wie die Ablage im Datenordner gegliedert ist. Ein anderes Schema zeigt zuerst jede Verschiebung; erst „Übernehmen“ speichert es und verschiebt die Dateien.")}</p>
      <Meldung art="gut" text={meldung} />
      {fehler.map((f, i) => (
        <Meldung key={i} art="fehler" text={f} />
      ))}
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <section class="karte formular" aria-labelledby="schema-titel">
              <h2 id="schema-titel">{t("Schema wählen")}</h2>
              <div class="feld">
                <label for="schema-vorschlag">{t("Vorschlag")}</label>
                <select id="schema-vorschlag" value={daten.vorschlaege.some((v) => v.schema === daten.schema) ? daten.schema : ""}
                  onChange={(e) => zeigen((e.target as HTMLSelectElement).value)}>
                  {!daten.vorschlaege.some((v) => v.schema === daten.schema) && <option value="">{t("Eigenes Schema")}</option>}
                  {daten.vorschlaege.map((v) => (
                    <option key={v.schema} value={v.schema}>{v.name}</option>
                  ))}
                </select>
              </div>
              <form class="feld" onSubmit={(e) => { e.preventDefault(); zeigen(eingabe.trim()); }}>
                <label for="schema-eigen">{t("Eigenes Schema")}</label>
                <input id="schema-eigen" class="mono" value={eingabe || daten.schema} onInput={(e) => setEingabe((e.target as HTMLInputElement).value)} />
                <small class="hilfe gedimmt" data-technisch>{t("Bausteine: %(liste)s", { liste: daten.bausteine.join(" ") })}</small>
                <button type="submit" class="knopf">{t("Vorschau zeigen")}</button>
              </form>
              <p>
                {t("Beispiel:")} <code>{daten.beispiel}</code>
              </p>
            </section>

            <section class="karte" aria-labelledby="plan-titel">
              <h2 id="plan-titel">
                {daten.geaendert ? t("So würde sortiert") : t("Was das gespeicherte Schema noch verschieben würde")}
              </h2>
              <p class="summen">{tn("%(n)s Beleg würde verschoben.", "%(n)s Belege würden verschoben.", daten.plan.length, { n: zahl(daten.plan.length) })}</p>
              {daten.bleibt_liegen > 0 && (
                <p class="gedimmt">{tn("%(n)s Beleg ohne gelesenes Datum bleibt, wo er ist.", "%(n)s Belege ohne gelesenes Datum bleiben, wo sie sind.", daten.bleibt_liegen, { n: zahl(daten.bleibt_liegen) })}</p>
              )}
              {daten.angeheftet > 0 && (
                <p class="gedimmt">{tn("%(n)s Beleg wurde von Hand abgelegt und bleibt dort.", "%(n)s Belege wurden von Hand abgelegt und bleiben dort.", daten.angeheftet, { n: zahl(daten.angeheftet) })}</p>
              )}
              {daten.plan.length > 0 && (
                <div class="tabelle-huelle">
                  <table class="tabelle einsortierplan">
                    <thead>
                      <tr>
                        <th>{t("Datei")}</th>
                        <th class="breit-nur">{t("Von")}</th>
                        <th>{t("Nach")}</th>
                      </tr>
                    </thead>
                    <tbody data-technisch>
                      {(alle ? daten.plan : daten.plan.slice(0, ZEILEN)).map((z) => (
                        <tr key={z.beleg}>
                          <td class="umbruch"><a href={`/dokumente/${z.beleg}`}>{z.neuer_name || z.datei}</a></td>
                          <td class="umbruch breit-nur">{z.von}</td>
                          <td class="umbruch">{z.nach}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </div>
              )}
              {!alle && daten.plan.length > ZEILEN && (
                <button type="button" class="knopf leise" onClick={() => setAlle(true)}>{t("Alle zeigen")}</button>
              )}
              <div class="knopfreihe">
                <label class="wahl">
                  <input type="checkbox" checked={daten.automatisch} disabled={laeuft}
                    onChange={(e) => setzen({ ...daten, automatisch: (e.target as HTMLInputElement).checked })} />
                  <span>{t("Neue Belege automatisch so einsortieren")}</span>
                </label>
                <button type="button" class="knopf haupt" disabled={laeuft} onClick={() => uebernehmen(daten.automatisch)}>
                  {laeuft ? t("Wird verschoben …") : t("Übernehmen")}
                </button>
              </div>
            </section>
          </>
        )}
      </Geladen>
    </>
  );
}
