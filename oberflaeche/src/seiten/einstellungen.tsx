// The settings as forms, one per section; the server checks every value
// and its refusal stands beside the field it names.
import { useEffect, useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { t } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { ZustimmungKarte } from "../zustimmung";

type Satz = Record<string, unknown>;

interface Seite {
  abschnitte: Record<string, Record<string, Satz>>;
  sprachen: { kennung: string; name: string }[];
  modelle: string[];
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

function Wert({ id, wert, setze, auswahl }: { id: string; wert: unknown; setze: (v: unknown) => void; auswahl?: { kennung: string; name: string }[] }) {
  if (auswahl)
    return (
      <select id={id} value={String(wert ?? "")} onChange={(e) => setze((e.target as HTMLSelectElement).value)}>
        {auswahl.map((a) => (
          <option key={a.kennung} value={a.kennung}>{a.name}</option>
        ))}
      </select>
    );
  if (typeof wert === "boolean") return <input id={id} type="checkbox" checked={wert} onChange={(e) => setze((e.target as HTMLInputElement).checked)} />;
  if (typeof wert === "number")
    return <input id={id} type="number" step="any" value={String(wert)} onInput={(e) => { const v = (e.target as HTMLInputElement).value; setze(v === "" ? v : Number(v)); }} />;
  if (Array.isArray(wert) && wert.every((x) => typeof x === "string"))
    return <textarea id={id} rows={3} value={(wert as string[]).join("\n")} onInput={(e) => setze((e.target as HTMLTextAreaElement).value.split("\n").filter((x) => x.trim()))} />;
  return <input id={id} value={wert === null || wert === undefined ? "" : String(wert)} onInput={(e) => setze((e.target as HTMLInputElement).value)} />;
}

function Abschnitt({ name, pfade, seite }: { name: string; pfade: Record<string, Satz>; seite: Seite }) {
  const [werte, setWerte] = useState(pfade);
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  useEffect(() => setWerte(pfade), [pfade]);
  const feld = feldAusSatz(fehler);

  async function speichern(ev: Event) {
    ev.preventDefault();
    setMeldung("");
    setFehler("");
    try {
      const d = await senden<{ werte: Record<string, Satz> }>(`/einstellungen/${name}`, werte);
      setWerte({ ...werte, ...d.werte });
      setMeldung(t("Gespeichert."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  let zugeordnet = false;
  const felder = Object.entries(werte).flatMap(([pfad, satz]) =>
    Object.entries(satz ?? {})
      .filter(([, v]) => v === null || typeof v !== "object" || (Array.isArray(v) && v.every((x) => typeof x === "string")))
      .map(([k, v]) => {
        const id = `e-${name}-${pfad}-${k}`;
        const hier = passt(feld, pfad, k);
        if (hier) zugeordnet = true;
        let auswahl: { kennung: string; name: string }[] | undefined;
        if (pfad === "oberflaeche" && k === "sprache") auswahl = seite.sprachen;
        if (pfad === "llm" && (k === "model" || k === "chat_model") && seite.modelle.length > 0)
          auswahl = [...(k === "chat_model" ? [{ kennung: "", name: "–" }] : []), ...seite.modelle.map((m) => ({ kennung: m, name: m }))];
        return (
          <div class={hier ? "feld falsch" : "feld"} key={id}>
            <label for={id} class="mono">{`${pfad}.${k}`}</label>
            <Wert id={id} wert={v} auswahl={auswahl} setze={(x) => setWerte({ ...werte, [pfad]: { ...werte[pfad], [k]: x } })} />
            {hier && <Meldung art="fehler" text={fehler} />}
          </div>
        );
      }),
  );

  return (
    <form class="karte formular" onSubmit={speichern} aria-labelledby={`a-${name}`} data-abschnitt={name}>
      <h2 id={`a-${name}`}>{abschnittName(name)}</h2>
      {fehler && !zugeordnet && <Meldung art="fehler" text={fehler} />}
      {felder}
      <Meldung art="gut" text={meldung} />
      <button type="submit" class="knopf haupt">{t("Speichern")}</button>
    </form>
  );
}

export function Einstellungen() {
  const { daten, fehler, laedt } = useDaten<Seite>("/einstellungen");
  return (
    <>
      <h1>{t("Einstellungen")}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <nav class="sprungliste" aria-label={t("Abschnitte")}>
              <a href="#a-zustimmung">{t("Ihre Zustimmung")}</a>
              {Object.keys(daten.abschnitte).map((n) => (
                <a key={n} href={`#a-${n}`}>{abschnittName(n)}</a>
              ))}
            </nav>
            <ZustimmungKarte />
            {Object.entries(daten.abschnitte).map(([n, p]) => (
              <Abschnitt key={n} name={n} pfade={p} seite={daten} />
            ))}
          </>
        )}
      </Geladen>
    </>
  );
}
