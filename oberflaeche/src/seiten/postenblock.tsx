// The EÜR item of an expense document, and for an item bought to be used
// for years (GWG, fixed assets) the asset with its yearly depreciation.
import { useEffect, useState } from "preact/hooks";
import { Betrag } from "../finanz";
import { centsAlsEingabe, centsAusText } from "../finanzplan_rechnung";
import { t } from "../sprache";

export interface Anlage {
  id: number;
  bezeichnung: string;
  anschaffung: string;
  kosten_cents: number;
  nutzungsjahre: number;
  notiz: string;
  jahr: number;
  jahreswert_cents: number;
  restwert_cents: number;
  monate: number;
  letztes_jahr: number;
}

export interface Postenteil {
  wert: string;
  vorschlag: string | null;
  quelle: string;
  lieferant: string;
  regel: { id: number; posten: string } | null;
  liste: { kennung: string; name: string; anschaffung: boolean; anzahl: number }[];
  info: Record<string, string[]>;
  nutzungsdauer: { name: string; jahre: number; hinweis: string }[];
  vorlage: { bezeichnung: string; anschaffung: string; kosten_cents: number };
  anlage: Anlage | null;
}

type Schreiben = (pfad: string, body: unknown, ok?: string) => Promise<unknown>;

function AnlageFormular({ p, schreiben }: { p: Postenteil; schreiben: Schreiben }) {
  const vor = p.anlage ?? { ...p.vorlage, nutzungsjahre: 0, notiz: "" };
  const [w, setW] = useState({
    bezeichnung: vor.bezeichnung, anschaffung: vor.anschaffung, kosten: vor.kosten_cents ? centsAlsEingabe(vor.kosten_cents) : "",
    nutzungsjahre: vor.nutzungsjahre ? String(vor.nutzungsjahre) : "", notiz: vor.notiz,
  });
  const feld = (k: keyof typeof w) => (e: Event) => setW({ ...w, [k]: (e.target as HTMLInputElement).value });
  const kosten = centsAusText(w.kosten);
  return (
    <form
      class="formular anlageform"
      onSubmit={(e) => {
        e.preventDefault();
        schreiben("anlage", {
          bezeichnung: w.bezeichnung.trim(), anschaffung: w.anschaffung, kosten_cents: kosten ?? 0,
          nutzungsjahre: Number(w.nutzungsjahre) || 0, notiz: w.notiz.trim(),
        }, t("Anlagegut gespeichert."));
      }}
    >
      <h3>{p.anlage ? t("Anlagegut") : t("Als Anlagegut erfassen")}</h3>
      <div class="zeile">
        <label class="feld">{t("Bezeichnung")}<input value={w.bezeichnung} onInput={feld("bezeichnung")} required /></label>
        <label class="feld">{t("Angeschafft am")}<input type="date" value={w.anschaffung} onInput={feld("anschaffung")} required /></label>
        <label class="feld">{t("Kosten")}<input inputMode="decimal" class="zahl" value={w.kosten} aria-invalid={kosten === null} onInput={feld("kosten")} required /></label>
        <label class="feld">
          {t("Nutzungsjahre")}
          <input type="number" min={1} max={50} list="nutzungsdauer" value={w.nutzungsjahre} onInput={feld("nutzungsjahre")} required />
        </label>
      </div>
      <datalist id="nutzungsdauer">
        {p.nutzungsdauer.map((n) => (
          <option key={n.name} value={n.jahre}>{n.name}</option>
        ))}
      </datalist>
      <details class="klein">
        <summary>{t("Übliche Nutzungsjahre")}</summary>
        <ul class="liste-einfach">
          {p.nutzungsdauer.map((n) => (
            <li key={n.name}>{n.name}: {n.jahre}{n.hinweis && <span class="gedimmt"> · {n.hinweis}</span>}</li>
          ))}
        </ul>
      </details>
      <label class="feld">{t("Notiz")}<input value={w.notiz} onInput={feld("notiz")} /></label>
      <button type="submit" class="knopf" disabled={kosten === null}>{t("Anlagegut speichern")}</button>
    </form>
  );
}

export function Postenblock({ p, schreiben }: { p: Postenteil | null | undefined; schreiben: Schreiben }) {
  const [posten, setPosten] = useState(p?.wert ?? "");
  const [merken, setMerken] = useState(!!p?.regel);
  useEffect(() => {
    setPosten(p?.wert ?? "");
    setMerken(!!p?.regel);
  }, [p?.wert, p?.regel?.id]);
  if (!p) return null;
  const gewaehlt = p.liste.find((x) => x.kennung === (p.wert || posten));
  const vorschlag = p.vorschlag ? p.liste.find((x) => x.kennung === p.vorschlag) : undefined;
  const a = p.anlage;
  return (
    <section class="karte postenblock" aria-labelledby="posten-titel" data-posten={p.wert}>
      <h2 id="posten-titel">{t("Posten in der EÜR")}</h2>
      {!p.wert && vorschlag && <p class="gedimmt">{t("Vorschlag: %(name)s", { name: vorschlag.name })}</p>}
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          schreiben("posten", { posten, regel: p.lieferant ? merken : null }, t("Posten gespeichert."));
        }}
      >
        <label>
          {t("EÜR-Posten")}
          <select value={posten} onChange={(e) => setPosten((e.target as HTMLSelectElement).value)}>
            <option value="">{t("– noch offen –")}</option>
            {p.liste.map((x) => (
              <option key={x.kennung} value={x.kennung}>{x.name}</option>
            ))}
          </select>
        </label>
        {p.lieferant && (
          <label class="wahl">
            <input type="checkbox" checked={merken} onChange={(e) => setMerken((e.target as HTMLInputElement).checked)} />
            <span>{t("Für %(lieferant)s merken", { lieferant: p.lieferant })}</span>
          </label>
        )}
        <button type="submit" class="knopf">{t("Posten speichern")}</button>
      </form>
      {gewaehlt?.anschaffung && (p.info[gewaehlt.kennung] ?? []).map((satz) => <p key={satz} class="klein gedimmt">{satz}</p>)}
      {a && (
        <dl class="zahlenreihe anlage" data-anlage={a.id}>
          <div><dt>{t("Abschreibung %(jahr)s", { jahr: a.jahr })}</dt><dd data-feld="jahreswert"><Betrag cents={a.jahreswert_cents} /></dd></div>
          <div><dt>{t("Restwert Ende %(jahr)s", { jahr: a.jahr })}</dt><dd data-feld="restwert"><Betrag cents={a.restwert_cents} /></dd></div>
          <div><dt>{t("Abgeschrieben bis")}</dt><dd>{a.letztes_jahr}</dd></div>
        </dl>
      )}
      {p.wert === "anlage" && <AnlageFormular key={a?.id ?? 0} p={p} schreiben={schreiben} />}
    </section>
  );
}
