// The blocks the finance pages build from: a table with its header row, a
// cell and a row of figures in whole cents, a choice from a list, and the
// form whose fields (dates, amounts, numbers, choices, text) are laid out in
// rows. The page keeps the values; the form only shows and changes them.
import type { ComponentChildren } from "preact";
import { Betrag } from "./finanz";
import { t } from "./sprache";

export interface Spalte {
  titel: string;
  zahl?: boolean;
  versteckt?: boolean; // only for screen readers
}

// The column of a row's buttons, named for screen readers only.
export function aktionsspalte(): Spalte {
  return { titel: t("Aktion"), versteckt: true };
}

export function Tabelle({ klasse, titel, spalten, children }: { klasse?: string; titel?: string; spalten: (string | Spalte)[]; children: ComponentChildren }) {
  return (
    <div class="tabelle-huelle">
      <table class={klasse ? "tabelle " + klasse : "tabelle"}>
        {titel && <caption class="versteckt">{titel}</caption>}
        <thead>
          <tr>
            {spalten.map((s, i) => {
              const sp = typeof s === "string" ? { titel: s } : s;
              return (
                <th key={i} class={sp.zahl ? "zahl" : undefined}>
                  {sp.versteckt ? <span class="versteckt">{sp.titel}</span> : sp.titel}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

// An amount cell; empty where there is no amount.
export function BetragZelle({ cents, waehrung }: { cents: number | null | undefined; waehrung?: string }) {
  return <td class="zahl">{cents !== null && cents !== undefined && <Betrag cents={cents} waehrung={waehrung} />}</td>;
}

export interface Kennzahl {
  titel: string;
  cents?: number;
  waehrung?: string;
  wert?: ComponentChildren; // shown instead of an amount
  feld?: string; // data-feld, for those who read the figure
}

export function Zahlenreihe({ werte, beschriftung }: { werte: Kennzahl[]; beschriftung?: string }) {
  return (
    <dl class="zahlenreihe" aria-label={beschriftung}>
      {werte.map((w, i) => (
        <div key={i}>
          <dt>{w.titel}</dt>
          <dd data-feld={w.feld}>{w.wert !== undefined ? w.wert : <Betrag cents={w.cents} waehrung={w.waehrung} />}</dd>
        </div>
      ))}
    </dl>
  );
}

export interface Wahl {
  kennung: string;
  name: string;
}

export function Auswahl({ titel, wert, optionen, waehle }: { titel: string; wert: string; optionen: Wahl[]; waehle: (kennung: string) => void }) {
  return (
    <label>
      {titel}
      <select value={wert} onChange={(e) => waehle((e.target as HTMLSelectElement).value)}>
        {optionen.map((o) => (
          <option key={o.kennung} value={o.kennung}>
            {o.name}
          </option>
        ))}
      </select>
    </label>
  );
}

export interface Feld<K extends string> {
  name: K;
  titel: string;
  art?: "text" | "datum" | "betrag" | "anzahl" | "wahl";
  optionen?: Wahl[]; // the choices of art "wahl"
  pflicht?: boolean;
  klasse?: string;
  autoComplete?: string;
}

function Eingabe<K extends string>({ f, werte, setze }: { f: Feld<K>; werte: Record<K, string>; setze: (w: Record<K, string>) => void }) {
  const aendern = (v: string) => setze({ ...werte, [f.name]: v });
  if (f.art === "wahl") return <Auswahl titel={f.titel} wert={werte[f.name]} optionen={f.optionen ?? []} waehle={aendern} />;
  const zahlart = f.art === "betrag" ? "decimal" : f.art === "anzahl" ? "numeric" : undefined;
  return (
    <label>
      {f.titel}
      <input
        type={f.art === "datum" ? "date" : undefined}
        inputMode={zahlart}
        class={zahlart ? "zahl" : f.klasse}
        value={werte[f.name]}
        onInput={(e) => aendern((e.target as HTMLInputElement).value)}
        autoComplete={f.autoComplete}
        required={f.pflicht}
      />
    </label>
  );
}

// Rows of fields: a row of several stands side by side, a single field alone.
// The buttons come as children after the fields.
export function Formular<K extends string>({
  klasse,
  titel,
  titelId,
  hinweis,
  zeilen,
  werte,
  setze,
  absenden,
  children,
}: {
  klasse: string;
  titel?: string;
  titelId?: string;
  hinweis?: string;
  zeilen: Feld<K>[][];
  werte: Record<K, string>;
  setze: (w: Record<K, string>) => void;
  absenden: () => unknown;
  children: ComponentChildren;
}) {
  return (
    <form
      class={klasse}
      aria-labelledby={titel ? titelId : undefined}
      onSubmit={(e) => {
        e.preventDefault();
        absenden();
      }}
    >
      {titel && <h2 id={titelId}>{titel}</h2>}
      {hinweis && <p class="gedimmt klein">{hinweis}</p>}
      {zeilen.map((z, i) =>
        z.length === 1 ? (
          <Eingabe key={i} f={z[0]} werte={werte} setze={setze} />
        ) : (
          <div key={i} class="zeile">
            {z.map((f) => (
              <Eingabe key={f.name} f={f} werte={werte} setze={setze} />
            ))}
          </div>
        ),
      )}
      {children}
    </form>
  );
}
