// The settings as forms, one per section; the server checks every value
// and its refusal stands beside the field it names.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { aktuelleSprache, datum, t, tn } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { feld as feldBeschreibung, verborgen, type Feld } from "../einstellungsfelder";
import { ZustimmungKarte } from "../zustimmung";
import { Betrieb, betriebSprungziele } from "./betrieb";
import { OcrSprache, OcrSprachen } from "./ocr_sprachen";
import { Listen, listenSprungziele } from "./listen";
import { ordnerSatz, type Ordnerlage } from "./quellordner";
import { ProtokollKarte } from "./protokoll";

type Satz = Record<string, unknown>;

interface Seite {
  abschnitte: Record<string, Record<string, Satz>>;
  sprachen: { kennung: string; name: string }[];
  modelle: string[];
  erfassung_grenze?: string | null;
  erfassung_vorschlag?: string | null;
  smtp_passwort_da?: boolean;
  hinweise_aus?: string[];
  ocr_sprachen?: OcrSprache[];
}

// Explanations and notices the user put away come back with one click.
function Ausgeblendet({ anzahl }: { anzahl: number }) {
  const [rest, setRest] = useState(anzahl);
  const [fehler, setFehler] = useState("");
  if (rest === 0) return null;
  return (
    <section class="karte" aria-labelledby="ausgeblendet-titel">
      <h2 id="ausgeblendet-titel">{t("Ausgeblendete Hinweise")}</h2>
      <p>{tn("%(n)s Hinweis ist ausgeblendet.", "%(n)s Hinweise sind ausgeblendet.", rest, { n: rest })}</p>
      <button type="button" class="knopf" onClick={async () => {
        try {
          setRest((await senden<{ hinweise_aus: string[] }>("/hinweise/zurueck")).hinweise_aus.length);
        } catch (e) {
          setFehler((e as Error).message);
        }
      }}>{t("Alle wieder zeigen")}</button>
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

function abschnittName(name: string): string {
  const namen: Record<string, string> = {
    sprache: t("Sprache"),
    updates: t("Updates"),
    heimnetz: t("Heimnetz"),
    verarbeitung: t("Verarbeitung"),
    dauerbetrieb: t("Dauerbetrieb"),
    skonto: t("Skonto"),
    erfassung: t("Erfassung"),
    zahlungen: t("Zahlungen"),
    email: t("E-Mail an die Buchhaltung"),
    connect: t("Verbindungen"),
    mail: t("Postfächer"),
    finanzplan: t("Finanzplan"),
    speicher: t("Speicher"),
  };
  return namen[name] ?? name;
}

// The field that a refusal names: „feld“ at its start, as path or key.
export function feldAusSatz(satz: string): string | null {
  const m = /^„([^“]+)“/.exec(satz);
  return m ? m[1] : null;
}

function passt(feld: string | null, pfad: string, schluessel: string): boolean {
  if (!feld) return false;
  return feld === schluessel || feld === `${pfad}.${schluessel}` || feld.endsWith(`.${schluessel}`) && feld.startsWith(pfad);
}

function Wert({ id, wert, setze, auswahl, art, hilfeId }: {
  id: string; wert: unknown; setze: (v: unknown) => void; auswahl?: { kennung: string; name: string }[]; art?: Feld["art"]; hilfeId?: string;
}) {
  const beschrieben = hilfeId ? { "aria-describedby": hilfeId } : {};
  if (auswahl) {
    const v = String(wert ?? "");
    // A value the list does not know stays choosable, so saving keeps it.
    const liste = auswahl.some((a) => a.kennung === v) ? auswahl : [...auswahl, { kennung: v, name: v }];
    return (
      <select id={id} {...beschrieben} value={v} onChange={(e) => setze((e.target as HTMLSelectElement).value)}>
        {liste.map((a) => (
          <option key={a.kennung} value={a.kennung}>{a.name}</option>
        ))}
      </select>
    );
  }
  if (typeof wert === "boolean")
    return (
      <span class="schalter">
        <input id={id} {...beschrieben} type="checkbox" role="switch" checked={wert} onChange={(e) => setze((e.target as HTMLInputElement).checked)} />
        <span class="schalter-stand" aria-hidden="true">{wert ? t("an") : t("aus")}</span>
      </span>
    );
  if (typeof wert === "number")
    return <input id={id} {...beschrieben} type="number" step="any" value={String(wert)} onInput={(e) => { const v = (e.target as HTMLInputElement).value; setze(v === "" ? v : Number(v)); }} />;
  if (Array.isArray(wert) && wert.every((x) => typeof x === "string"))
    return <textarea id={id} {...beschrieben} rows={3} value={(wert as string[]).join("\n")} onInput={(e) => setze((e.target as HTMLTextAreaElement).value.split("\n").filter((x) => x.trim()))} />;
  const typ = art === "uhrzeit" ? "time" : art === "datum" ? "date" : "text";
  return (
    <input id={id} {...beschrieben} type={typ} value={wert === null || wert === undefined ? "" : String(wert)}
      onInput={(e) => { const v = (e.target as HTMLInputElement).value; setze(art === "datum" && v === "" ? null : v); }} />
  );
}

// A value as a sentence shows it.
function alsText(v: unknown): string {
  if (typeof v === "boolean") return v ? t("an") : t("aus");
  if (v === null || v === undefined || v === "") return t("leer");
  return String(v);
}

// The fields whose stored value differs from the one entered: the settings
// clamp a value to its range, or fall back to a known choice.
export function abweichungen(gesendet: Record<string, Satz>, gespeichert: Record<string, Satz>): { pfad: string; k: string; eingabe: unknown; wert: unknown }[] {
  const out: { pfad: string; k: string; eingabe: unknown; wert: unknown }[] = [];
  for (const [pfad, satz] of Object.entries(gesendet)) {
    const zurueck = gespeichert[pfad];
    if (!zurueck || !satz) continue;
    for (const [k, v] of Object.entries(satz)) {
      if (v !== null && typeof v === "object") continue;
      if (!(k in zurueck)) continue;
      const w = zurueck[k];
      if (w !== null && typeof w === "object") continue;
      if (v === "" && (w === null || w === undefined)) continue;
      if (v !== w) out.push({ pfad, k, eingabe: v, wert: w });
    }
  }
  return out;
}

function Abschnitt({ name, pfade, seite }: { name: string; pfade: Record<string, Satz>; seite: Seite }) {
  const [werte, setWerte] = useState(pfade);
  const [meldung, setMeldung] = useState("");
  const [anders, setAnders] = useState<string[]>([]);
  const [fehler, setFehler] = useState("");
  const [quellen, setQuellen] = useState<Ordnerlage[]>([]);
  useEffect(() => setWerte(pfade), [pfade]);
  const feld = feldAusSatz(fehler);

  async function speichern(ev: Event) {
    ev.preventDefault();
    setMeldung("");
    setFehler("");
    setAnders([]);
    try {
      const d = await senden<{ werte: Record<string, Satz> }>(`/einstellungen/${name}`, werte);
      setAnders(abweichungen(werte, d.werte).map((a) =>
        t("„%(feld)s“: gespeichert wurde %(wert)s, nicht %(eingabe)s.", {
          feld: feldBeschreibung(a.pfad, a.k, aktuelleSprache())?.name ?? `${a.pfad}.${a.k}`, wert: alsText(a.wert), eingabe: alsText(a.eingabe),
        })));
      setWerte({ ...werte, ...d.werte });
      setMeldung(t("Gespeichert."));
      // A source folder saved here that cannot be read is said at once, not only in the log.
      if ("paths" in werte) {
        const q = await holen<{ ordner: Ordnerlage[] }>("/quellordner").catch(() => null);
        setQuellen((q?.ordner ?? []).filter((o) => !o.ok));
      }
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  let zugeordnet = false;
  // The model fields carry their own heading: the model service's sentences send
  // people to "Einstellungen, Modelle".
  const felder = Object.entries(werte).flatMap(([pfad, satz]) => [
    ...(pfad === "llm" ? [<h3 id="a-modelle" key="a-modelle">{t("Modelle")}</h3>] : []),
    ...Object.entries(satz ?? {})
      .filter(([, v]) => v === null || typeof v !== "object" || (Array.isArray(v) && v.every((x) => typeof x === "string")))
      .filter(([k]) => !verborgen(pfad, k))
      .map(([k, v]) => {
        const id = `e-${name}-${pfad}-${k}`;
        const hier = passt(feld, pfad, k);
        if (hier) zugeordnet = true;
        const b = feldBeschreibung(pfad, k, aktuelleSprache());
        let auswahl: { kennung: string; name: string }[] | undefined = b?.auswahl;
        if (pfad === "oberflaeche" && k === "sprache") auswahl = seite.sprachen;
        if (pfad === "llm" && (k === "model" || k === "chat_model") && seite.modelle.length > 0)
          auswahl = [...(k === "chat_model" ? [{ kennung: "", name: "–" }] : []), ...seite.modelle.map((m) => ({ kennung: m, name: m }))];
        return (
          <div class={(hier ? "feld falsch" : "feld") + (typeof v === "boolean" ? " schalterfeld" : "")} key={id}>
            <label for={id}>{b?.name ?? `${pfad}.${k}`}</label>
            <Wert id={id} wert={v} auswahl={auswahl} art={b?.art} hilfeId={b?.hilfe ? `${id}-hilfe` : undefined}
              setze={(x) => setWerte({ ...werte, [pfad]: { ...werte[pfad], [k]: x } })} />
            {b?.hilfe && <small id={`${id}-hilfe`} class="hilfe gedimmt">{b.hilfe}</small>}
            {hier && <Meldung art="fehler" text={fehler} />}
          </div>
        );
      }),
  ]);

  return (
    <form class="karte formular" onSubmit={speichern} aria-labelledby={`a-${name}`} data-abschnitt={name}>
      <h2 id={`a-${name}`}>{abschnittName(name)}</h2>
      {name === "erfassung" && <Grenze seite={seite} />}
      {fehler && !zugeordnet && <Meldung art="fehler" text={fehler} />}
      {felder}
      {"ocr" in pfade && <OcrSprachen anfang={seite.ocr_sprachen ?? []} />}
      <Meldung art="gut" text={meldung} />
      {quellen.map((o) => (
        <p key={o.pfad} class="meldung hinweis" role="status">
          {o.pfad}: {ordnerSatz(o)} <a href="/quellordner">{t("Quellordner")}</a>
        </p>
      ))}
      {anders.map((a) => <Meldung key={a} art="hinweis" text={a} />)}
      <button type="submit" class="knopf haupt">{t("Speichern")}</button>
    </form>
  );
}

// The capture boundary in force, which the automatic takes from the statements
// and the fields alone do not show.
function Grenze({ seite }: { seite: Seite }) {
  return (
    <p class="grenze">
      {seite.erfassung_grenze
        ? t("Es gilt die Erfassungsgrenze %(datum)s: ältere Belege sind in Listen, Berichten und Zahlen ausgeblendet.", { datum: datum(seite.erfassung_grenze) })
        : t("Es gilt keine Erfassungsgrenze: alle Belege zählen.")}
    </p>
  );
}

// Whether a section has a field the page shows.
function sichtbar(pfade: Record<string, Satz>): boolean {
  return Object.entries(pfade).some(([pfad, satz]) =>
    Object.entries(satz ?? {}).some(([k, v]) => !verborgen(pfad, k) && (v === null || typeof v !== "object" || Array.isArray(v))));
}

export function Einstellungen() {
  const { daten, fehler, laedt } = useDaten<Seite>("/einstellungen");
  // A link to a section (#a-erfassung) reaches it once the sections stand.
  const [gesprungen, setGesprungen] = useState(false);
  useEffect(() => {
    if (!daten || gesprungen || !location.hash) return;
    setGesprungen(true);
    document.getElementById(decodeURIComponent(location.hash.slice(1)))?.scrollIntoView();
  }, [daten]);
  return (
    <>
      <h1>{t("Einstellungen")}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <div class="einstellungen-raster">
              <nav class="sprungliste inhalt" aria-label={t("Abschnitte")}>
                <h2>{t("Inhalt")}</h2>
                <a href="#a-zustimmung">{t("Ihre Zustimmung")}</a>
                {Object.entries(daten.abschnitte).filter(([, p]) => sichtbar(p)).flatMap(([n, p]) => [
                  <a key={n} href={`#a-${n}`}>{abschnittName(n)}</a>,
                  ...("llm" in p ? [<a key="a-modelle" href="#a-modelle">{t("Modelle")}</a>] : []),
                ])}
                {[...listenSprungziele(), ...betriebSprungziele(), { id: "a-protokoll", name: t("Protokoll") }].map((z) => <a key={z.id} href={`#${z.id}`}>{z.name}</a>)}
              </nav>
              <div class="abschnitte">
                <ZustimmungKarte />
                {Object.entries(daten.abschnitte).filter(([, p]) => sichtbar(p)).map(([n, p]) => (
                  <Abschnitt key={n} name={n} pfade={p} seite={daten} />
                ))}
                <Ausgeblendet anzahl={daten.hinweise_aus?.length ?? 0} />
                <Listen />
                <Betrieb smtpPasswortDa={daten.smtp_passwort_da ?? false} />
                <ProtokollKarte />
              </div>
            </div>
          </>
        )}
      </Geladen>
    </>
  );
}
