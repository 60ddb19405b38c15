// The arithmetic of the financial plan: the plan is checked and completed
// here, and the forecast of the balance is computed month by month. All
// amounts are whole cents; nothing here rounds, so the sums are exact.
import { monateAb } from "./finanz";

export type Art = "einnahme" | "ausgabe";

export interface Budgetposten {
  text: string;
  gruppe: string;
  art: Art;
  betrag: number; // per month, never negative
  aktiv: boolean;
  dauerposten?: string; // key of the recurring item it came from
}

export interface Sonderposten {
  text: string;
  monat: string; // YYYY-MM
  art: Art;
  betrag: number;
  stand: "fix" | "geplant" | "unsicher";
  aktiv: boolean;
}

export interface Plan {
  version: number;
  budget: Budgetposten[];
  sonderposten: Sonderposten[];
  konten: number[];
  dauerposten: Record<string, string>;
  rueckblick_monate: number;
  anfang: number; // balance at the start of the first month
  start: string; // first month of the forecast
  monate: number; // length of the forecast in months
  [weiter: string]: unknown;
}

export interface Monat {
  monat: string;
  ein: number; // special items of the month
  aus: number;
  einGesamt: number; // budget plus special items
  ausGesamt: number;
  saldo: number;
  bestand: number; // balance at the month's end
}

export interface Jahr {
  jahr: string;
  einGesamt: number;
  ausGesamt: number;
  saldo: number;
  ende: number;
}

export interface Rechnung {
  monate: Monat[];
  jahre: Jahr[];
  einnahmen: number; // monthly budget
  ausgaben: number;
  ueberschuss: number;
  tiefstand: number;
  tiefmonat: { monat: string; bestand: number } | Record<string, never>;
  minusmonate: number;
}

export const MAX_MONATE = 1200;

function ganz(v: unknown, vorgabe = 0): number {
  const n = typeof v === "number" ? v : typeof v === "string" && /^-?\d+$/.test(v.trim()) ? Number(v.trim()) : NaN;
  return Number.isSafeInteger(n) ? n : vorgabe;
}

function textVon(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function artVon(v: unknown): Art {
  return v === "einnahme" ? "einnahme" : "ausgabe";
}

// A plan as the server stored it (or null) made whole: missing lists empty,
// amounts whole and not negative, the forecast between 1 and 1200 months.
export function vervollstaendigen(roh: unknown, heute: string): Plan {
  const p = (roh && typeof roh === "object" && !Array.isArray(roh) ? roh : {}) as Record<string, unknown>;
  const dieserMonat = heute.slice(0, 7);
  const budget = (Array.isArray(p.budget) ? p.budget : [])
    .filter((b): b is Record<string, unknown> => !!b && typeof b === "object")
    .map((b) => ({
      ...b,
      text: textVon(b.text),
      gruppe: textVon(b.gruppe),
      art: artVon(b.art),
      betrag: Math.abs(ganz(b.betrag)),
      aktiv: b.aktiv !== false,
    })) as Budgetposten[];
  const sonderposten = (Array.isArray(p.sonderposten) ? p.sonderposten : [])
    .filter((s): s is Record<string, unknown> => !!s && typeof s === "object")
    .map((s) => ({
      ...s,
      text: textVon(s.text),
      monat: /^\d{4}-(0[1-9]|1[0-2])$/.test(textVon(s.monat)) ? textVon(s.monat) : dieserMonat,
      art: artVon(s.art),
      betrag: Math.abs(ganz(s.betrag)),
      stand: s.stand === "fix" || s.stand === "unsicher" ? s.stand : "geplant",
      aktiv: s.aktiv !== false,
    })) as Sonderposten[];
  const start = /^\d{4}-(0[1-9]|1[0-2])$/.test(textVon(p.start)) ? textVon(p.start) : dieserMonat;
  const monate = Math.min(MAX_MONATE, Math.max(1, ganz(p.monate, 12)));
  return {
    ...p,
    version: Math.max(1, ganz(p.version, 1)),
    budget,
    sonderposten,
    konten: (Array.isArray(p.konten) ? p.konten : []).filter((k): k is number => Number.isSafeInteger(k)),
    dauerposten: p.dauerposten && typeof p.dauerposten === "object" && !Array.isArray(p.dauerposten) ? (p.dauerposten as Record<string, string>) : {},
    rueckblick_monate: Math.max(0, ganz(p.rueckblick_monate, 3)) || 3,
    anfang: ganz(p.anfang),
    start,
    monate,
  };
}

// The forecast: every month takes the monthly budget and its own special
// items; the balance runs on from the plan's starting balance.
export function rechnen(plan: Plan): Rechnung {
  let einnahmen = 0;
  let ausgaben = 0;
  for (const b of plan.budget)
    if (b.aktiv) {
      if (b.art === "einnahme") einnahmen += b.betrag;
      else ausgaben += b.betrag;
    }
  const sonder = new Map<string, { ein: number; aus: number }>();
  for (const s of plan.sonderposten)
    if (s.aktiv) {
      const m = sonder.get(s.monat) ?? { ein: 0, aus: 0 };
      if (s.art === "einnahme") m.ein += s.betrag;
      else m.aus += s.betrag;
      sonder.set(s.monat, m);
    }
  const monate: Monat[] = [];
  const jahre: Jahr[] = [];
  let bestand = plan.anfang;
  let tief: { monat: string; bestand: number } | null = null;
  let minus = 0;
  for (const monat of monateAb(plan.start, Math.min(MAX_MONATE, Math.max(1, plan.monate)))) {
    const s = sonder.get(monat) ?? { ein: 0, aus: 0 };
    const einGesamt = einnahmen + s.ein;
    const ausGesamt = ausgaben + s.aus;
    const saldo = einGesamt - ausGesamt;
    bestand += saldo;
    monate.push({ monat, ein: s.ein, aus: s.aus, einGesamt, ausGesamt, saldo, bestand });
    if (!tief || bestand < tief.bestand) tief = { monat, bestand };
    if (bestand < 0) minus++;
    const jahr = monat.slice(0, 4);
    let j = jahre[jahre.length - 1];
    if (!j || j.jahr !== jahr) {
      j = { jahr, einGesamt: 0, ausGesamt: 0, saldo: 0, ende: 0 };
      jahre.push(j);
    }
    j.einGesamt += einGesamt;
    j.ausGesamt += ausGesamt;
    j.saldo += saldo;
    j.ende = bestand;
  }
  return {
    monate,
    jahre,
    einnahmen,
    ausgaben,
    ueberschuss: einnahmen - ausgaben,
    tiefstand: tief ? tief.bestand : plan.anfang,
    tiefmonat: tief ?? {},
    minusmonate: minus,
  };
}

// A typed amount ("1.234,56", "1234.5", "-12") as whole cents, or null.
// Both separators may appear; the last one is the decimal mark when one or
// two digits follow it.
export function centsAusText(roh: string): number | null {
  const s = roh.replace(/[\s€]/g, "");
  if (!s) return null;
  const m = /^(-?)([\d.,]+)$/.exec(s);
  if (!m) return null;
  const ziffern = m[2];
  const letztes = Math.max(ziffern.lastIndexOf(","), ziffern.lastIndexOf("."));
  let ganzteil = ziffern;
  let bruch = "";
  if (letztes >= 0 && ziffern.length - letztes - 1 <= 2 && ziffern.length - letztes - 1 >= 1) {
    ganzteil = ziffern.slice(0, letztes);
    bruch = ziffern.slice(letztes + 1);
  }
  ganzteil = ganzteil.replace(/[.,]/g, "");
  if (!/^\d*$/.test(ganzteil) || !/^\d*$/.test(bruch) || (!ganzteil && !bruch)) return null;
  const cents = Number(ganzteil || "0") * 100 + Number((bruch + "00").slice(0, 2));
  if (!Number.isSafeInteger(cents)) return null;
  return m[1] ? -cents : cents;
}

// Whole cents as text for an input field: decimal comma, no grouping.
export function centsAlsEingabe(cents: number): string {
  const minus = cents < 0 ? "-" : "";
  const a = Math.abs(cents);
  return `${minus}${Math.floor(a / 100)},${String(a % 100).padStart(2, "0")}`;
}
