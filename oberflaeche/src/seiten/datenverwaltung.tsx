// The data-management card of the settings page: reading documents afresh
// as proposals (the stock itself stays untouched until the user corrects a
// document), the fresh-start archives, and scheduling a fresh start.
import { useEffect, useState } from "preact/hooks";
import { holen, loeschen, senden } from "../api";
import { aktuelleSprache, datum, t, tn, zahl, zeitpunkt } from "../sprache";
import { Meldung } from "../teile";

export interface Schutz {
  gesperrt: boolean;
  grund: string;
}

interface Feld {
  feld: string;
  beschriftung: string;
  vorher: unknown;
  nachher: unknown;
}

interface Vorschlag {
  id: string;
  doc_id: number;
  datei: string;
  felder: Feld[];
  veraltet: boolean;
  erstellt_am: string;
}

interface Neuerkennung {
  laeuft: boolean;
  fehler: string;
  ergebnis: { vorschlaege: unknown[]; fehler: { doc_id: number; datei: string; fehler: string }[] } | null;
  belegt: boolean;
  vorschlaege: Vorschlag[];
}

export interface Datenverwaltung {
  schutz: Schutz;
  schutz_sicherungen_behalten: Schutz;
  archive: { id: string; erstellt_am: string; belege: number; rechnungen: number }[];
  neubeginn_vorgemerkt: boolean;
  neubeginn_fehler: string;
}

interface Vorschau {
  belege: number;
  laeuft: boolean;
}

// A stored value as the user reads it: dates in their format, amounts with a
// decimal comma; the texts as they are.
function wert(v: unknown): string {
  if (v === null || v === undefined || v === "") return "–";
  if (typeof v === "string" && /^\d{4}-\d{2}-\d{2}$/.test(v)) return datum(v);
  const s = typeof v === "object" ? JSON.stringify(v) : String(v);
  if (/^-?\d+\.\d+$/.test(s) && aktuelleSprache() !== "en") return s.replace(".", ",");
  return s;
}

function Neuerkennen() {
  const [stand, setStand] = useState<Neuerkennung | null>(null);
  const [vorschau, setVorschau] = useState<Vorschau | null>(null);
  const [fehler, setFehler] = useState("");
  const laden = () =>
    holen<Neuerkennung>("/betrieb/neuerkennung").then(setStand).catch((e) => setFehler((e as Error).message));
  useEffect(() => {
    laden();
    holen<Vorschau>("/betrieb/verarbeitung/vorschau").then(setVorschau).catch(() => undefined);
  }, []);
  // While a job runs, its outcome is asked for every two seconds.
  useEffect(() => {
    if (!stand?.laeuft) return;
    const zeit = window.setTimeout(laden, 2000);
    return () => window.clearTimeout(zeit);
  }, [stand]);

  async function starten() {
    setFehler("");
    try {
      await senden("/betrieb/neuerkennung", {});
      await laden();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function verwerfen(v: Vorschlag) {
    setFehler("");
    try {
      await loeschen(`/betrieb/neuerkennung/${encodeURIComponent(v.id)}`);
      await laden();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  const fehlgeschlagen = stand?.ergebnis?.fehler ?? [];
  // A fresh reading equal to the stock proposes nothing worth showing.
  const vorschlaege = (stand?.vorschlaege ?? []).filter((v) => v.felder.length > 0);
  return (
    <>
      <h3>{t("Belege neu erkennen")}</h3>
      <p>{t("Liest die Belege noch einmal und legt die Unterschiede als Vorschläge ab. Der Bestand bleibt, wie er ist; einen Vorschlag übernehmen Sie, indem Sie den Beleg auf seiner Seite berichtigen.")}</p>
      {vorschau && <p class="gedimmt">{tn("%(n)s Beleg im Bestand.", "%(n)s Belege im Bestand.", vorschau.belege, { n: zahl(vorschau.belege) })}</p>}
      {stand?.laeuft && <Meldung art="hinweis" text={t("Die Belege werden neu erkannt …")} />}
      {stand?.belegt && !stand.laeuft && <Meldung art="hinweis" text={t("Gerade läuft eine Verarbeitung, bitte warten, bis sie durch ist.")} />}
      {stand?.fehler && <Meldung art="fehler" text={stand.fehler} />}
      <button type="button" class="knopf" disabled={!stand || stand.laeuft || stand.belegt || vorschau?.belege === 0} onClick={starten}>
        {t("Alle Belege neu erkennen")}
      </button>
      {fehlgeschlagen.length > 0 && (
        <ul class="liste-einfach">
          {fehlgeschlagen.map((f) => (
            <li key={f.doc_id}>{f.datei}: {f.fehler}</li>
          ))}
        </ul>
      )}
      {stand && !stand.laeuft && stand.ergebnis && vorschlaege.length === 0 && fehlgeschlagen.length === 0 && <p>{t("Keine Unterschiede gefunden.")}</p>}
      {vorschlaege.length > 0 && (
        <ul class="liste-einfach vorschlaege">
          {vorschlaege.map((v) => (
            <li key={v.id}>
              <a href={`/belege/${v.doc_id}`} data-technisch>{v.datei}</a> <span class="gedimmt klein">{zeitpunkt(v.erstellt_am)}</span>
              {v.veraltet && <Meldung art="hinweis" text={t("Der Beleg hat sich seitdem geändert; dieser Vorschlag ist überholt.")} />}
              <ul class="liste-einfach">
                {v.felder.map((f) => (
                  <li key={f.feld} class="umbruch">
                    {f.beschriftung}: {wert(f.vorher)} → <strong>{wert(f.nachher)}</strong>
                  </li>
                ))}
              </ul>
              <button type="button" class="knopf leise klein" onClick={() => verwerfen(v)}>{t("Vorschlag verwerfen")}</button>
            </li>
          ))}
        </ul>
      )}
      <Meldung art="fehler" text={fehler} />
    </>
  );
}

function Neubeginn({ d, neu }: { d: Datenverwaltung; neu: () => void }) {
  const [wort, setWort] = useState("");
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");

  async function vormerken(ev: Event) {
    ev.preventDefault();
    setFehler("");
    setMeldung("");
    if (!confirm(t("Den Bestand archivieren und neu beginnen? fendrel startet dafür neu."))) return;
    try {
      const a = await senden<{ neustart: boolean }>("/betrieb/archivieren", { bestaetigung: wort });
      setWort("");
      if (a.neustart) setMeldung(t("fendrel startet neu und beginnt mit einem leeren Bestand."));
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function zuruecknehmen() {
    setFehler("");
    setMeldung("");
    try {
      await loeschen("/betrieb/archivieren");
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <>
      <h3>{t("Neu beginnen")}</h3>
      <p>{t("Legt den ganzen Bestand in ein Archiv, das sich weiter öffnen lässt, und beginnt mit einem leeren Bestand. Die Einstellungen bleiben; Quellordner, Postfachabruf, automatischer Versand und Kopplung werden ausgeschaltet.")}</p>
      {d.neubeginn_fehler && <Meldung art="fehler" text={d.neubeginn_fehler} />}
      {d.neubeginn_vorgemerkt ? (
        <>
          <p>{t("Der Neubeginn ist vorgemerkt und geschieht beim nächsten Start von fendrel.")}</p>
          <button type="button" class="knopf" onClick={zuruecknehmen}>{t("Neubeginn zurücknehmen")}</button>
        </>
      ) : (
        <form onSubmit={vormerken}>
          <div class="feld">
            <label for="neubeginn-wort">{t("Zur Bestätigung „%(wort)s“ eintippen", { wort: "ARCHIVIEREN" })}</label>
            <input id="neubeginn-wort" autoComplete="off" value={wort} onInput={(e) => setWort((e.target as HTMLInputElement).value)} />
          </div>
          <button type="submit" class="knopf gefahr" disabled={!wort.trim()}>{t("Archivieren und neu beginnen")}</button>
        </form>
      )}
      {d.archive.length > 0 && (
        <>
          <h3>{t("Archive")}</h3>
          <ul class="liste-einfach archive">
            {d.archive.map((a) => (
              <li key={a.id}>
                <a href={`/api/betrieb/archive/${encodeURIComponent(a.id)}/datei/index.html`} target="_blank" rel="noopener">
                  {t("Archiv vom %(wann)s", { wann: zeitpunkt(a.erstellt_am) })}
                </a>{" "}
                <span class="gedimmt">
                  {tn("%(n)s Beleg", "%(n)s Belege", a.belege, { n: zahl(a.belege) })}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </>
  );
}

export function DatenverwaltungKarte({ d, neu }: { d: Datenverwaltung; neu: () => void }) {
  return (
    <section class="karte formular" id="a-datenverwaltung" aria-labelledby="datenverwaltung-titel">
      <h2 id="datenverwaltung-titel">{t("Datenverwaltung")}</h2>
      <Neuerkennen />
      <Neubeginn d={d} neu={neu} />
    </section>
  );
}
