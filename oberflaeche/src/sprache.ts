// The language of the page: translations from the catalogue that the page
// shell embeds, plural choice, and numbers, amounts and dates in the user's
// format. Message ids are the German texts; German needs no catalogue.

export interface Katalog {
  sprache?: string;
  texte?: Record<string, string>;
  mehrzahl?: Record<string, string[]>;
}

let katalog: Katalog = {};
let sprache = "de";

export function setzeKatalog(k: Katalog, lang: string): void {
  katalog = k ?? {};
  sprache = lang || k?.sprache || "de";
}

export function aktuelleSprache(): string {
  return sprache;
}

import pluralformen from "./pluralformen.json";

const TABELLE = pluralformen as Record<string, { formen: number; index: number[] }>;

// Index of the plural form for n in a language (the catalogue's order of
// forms): from the table the catalogue tool writes for 0 to 120, beyond it
// by the same rules.
export function pluralIndex(lang: string, n: number): number {
  const a = Math.abs(Math.trunc(n));
  const tabelle = TABELLE[lang]?.index ?? TABELLE[lang.split("-")[0]]?.index;
  if (tabelle && Number.isInteger(n) && a < tabelle.length) return tabelle[a];
  const basis = lang.split("-")[0];
  if (basis === "pl") {
    if (a === 1) return 0;
    if (a % 10 >= 2 && a % 10 <= 4 && (a % 100 < 10 || a % 100 >= 20)) return 1;
    return 2;
  }
  if (basis === "ru") {
    if (a % 10 === 1 && a % 100 !== 11) return 0;
    if (a % 10 >= 2 && a % 10 <= 4 && (a % 100 < 10 || a % 100 >= 20)) return 1;
    return 2;
  }
  if (["ja", "zh", "tr"].includes(basis)) return 0;
  if (basis === "fr") return a > 1 ? 1 : 0;
  return a === 1 ? 0 : 1;
}

export type Werte = Record<string, string | number>;

// Fills %(name)s placeholders; "%%" gives "%". A missing name stays visible.
export function fuellen(text: string, werte?: Werte): string {
  if (!werte) return text;
  return text.replace(/%%|%\(([a-z_]+)\)[sd]/g, (ganz, name?: string) => {
    if (!name) return "%";
    return name in werte ? String(werte[name]) : ganz;
  });
}

export function t(id: string, werte?: Werte): string {
  const uebersetzt = katalog.texte?.[id];
  return fuellen(uebersetzt || id, werte);
}

export function tn(einzahl: string, mehrzahl: string, n: number, werte?: Werte): string {
  const formen = katalog.mehrzahl?.[einzahl];
  const alle = { n, ...(werte ?? {}) };
  if (formen && formen.length > 0) {
    const form = formen[pluralIndex(sprache, n)];
    if (form) return fuellen(form, alle);
  }
  return fuellen(n === 1 ? einzahl : mehrzahl, alle);
}

function locale(): string {
  return sprache === "de" ? "de-DE" : sprache;
}

// Formatters are costly to make; a list of a hundred rows reuses them.
const formate = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();
function format<T extends Intl.NumberFormat | Intl.DateTimeFormat>(schluessel: string, machen: () => T): T {
  const k = locale() + "|" + schluessel;
  let f = formate.get(k);
  if (!f) {
    f = machen();
    formate.set(k, f);
  }
  return f as T;
}

// Money from whole cents, in the user's number format with the currency.
export function geld(cents: number | null | undefined, waehrung = "EUR"): string {
  if (cents === null || cents === undefined) return "";
  // A minus before nothing ("-0,00 €") says what is not there: -0 counts as 0.
  if (cents === 0) cents = 0;
  try {
    const w = waehrung || "EUR";
    return format("geld" + w, () => new Intl.NumberFormat(locale(), { style: "currency", currency: w })).format(cents / 100);
  } catch {
    return `${(cents / 100).toFixed(2)} ${waehrung}`;
  }
}

// A list sorted by its names as the user's language orders them ("Ägypten"
// with the A, not after "Zypern").
export function nachName<T>(liste: T[], name: (x: T) => string): T[] {
  const c = new Intl.Collator(locale());
  return [...liste].sort((a, b) => c.compare(name(a), name(b)));
}

// A whole number in the user's format.
export function zahl(n: number): string {
  return format("zahl", () => new Intl.NumberFormat(locale())).format(n);
}

// An ISO date (YYYY-MM-DD, or with a time) as the user writes dates.
export function datum(iso: string | null | undefined): string {
  if (!iso) return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(iso);
  if (!m) return iso;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return format("datum", () => new Intl.DateTimeFormat(locale(), { year: "numeric", month: "2-digit", day: "2-digit", timeZone: "UTC" })).format(d);
}

// A moment as stored (local time "YYYY-MM-DD HH:MM[:SS]" or with "T") as the
// user writes date and time; a date alone as a date.
export function zeitpunkt(iso: string | null | undefined): string {
  if (!iso) return "";
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(iso);
  if (!m) return iso;
  if (m[4] === undefined) return datum(iso);
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5])));
  return format("zeitpunkt", () => new Intl.DateTimeFormat(locale(), {
    year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", timeZone: "UTC",
  })).format(d);
}

// A month YYYY-MM as its name and year.
export function monatName(monat: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(monat);
  if (!m) return monat;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1));
  return new Intl.DateTimeFormat(locale(), { year: "numeric", month: "long", timeZone: "UTC" }).format(d);
}

// A period as words: a month YYYY-MM by its name, a quarter YYYY-Qn by its
// number, a year as it stands.
export function zeitraumName(zeitraum: string): string {
  const q = /^(\d{4})-Q([1-4])$/.exec(zeitraum);
  if (q) return t("%(n)s. Quartal %(jahr)s", { n: q[2], jahr: q[1] });
  return monatName(zeitraum);
}

// A month YYYY-MM short, for a chart's axis ("Nov. 26").
export function monatKurz(monat: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(monat);
  if (!m) return monat;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1));
  return format("monatkurz", () => new Intl.DateTimeFormat(locale(), { year: "2-digit", month: "short", timeZone: "UTC" })).format(d);
}
