// The loan calculator's arithmetic: an annuity loan with monthly payments,
// in whole cents and exact fractions (BigInt), so a plan of 360 months adds
// up to the cent and no floating-point rounding creeps into the interest.
import { centsAusText } from "./finanzplan_rechnung";
import { t } from "./sprache";

// An annual rate in percent as the fraction zaehler / nenner.
export interface Zinssatz {
  zaehler: bigint;
  nenner: bigint;
}

export interface Planzeile {
  monat: number;
  rate: bigint;
  zinsen: bigint;
  tilgung: bigint;
  rest: bigint;
}

export interface Kreditplan {
  rate: bigint; // the regular monthly payment
  monate: number;
  zinsen: bigint; // all interest over the term
  gesamt: bigint; // everything paid back
  letzte: bigint; // the last payment, which settles the rest
  plan: Planzeile[];
}

export type Vorgabe = { art: "laufzeit"; monate: number } | { art: "rate"; rate: bigint };

// Longest plan the page draws: 100 years of monthly payments.
export const HOECHSTE_LAUFZEIT = 1200;

// "3,75", "3.75 %", "0" as a fraction; null when it is no rate.
export function zinsAusText(roh: string): Zinssatz | null {
  const s = roh.replace(/[\s%]/g, "").replace(",", ".");
  const m = /^(\d{1,3})(?:\.(\d{1,6}))?$/.exec(s);
  if (!m) return null;
  const bruch = m[2] ?? "";
  const nenner = 10n ** BigInt(bruch.length);
  const zaehler = BigInt(m[1]) * nenner + BigInt(bruch || "0");
  return { zaehler, nenner };
}

// A whole number of months ("36", "36 Monate"); null otherwise.
export function monateAusText(roh: string): number | null {
  const m = /^\s*(\d{1,5})\s*(?:monate?)?\s*$/i.exec(roh);
  return m ? Number(m[1]) : null;
}

// Half up, for non-negative a and positive b.
function teile(a: bigint, b: bigint): bigint {
  return (2n * a + b) / (2n * b);
}

// The monthly rate as a fraction: i = p / (100 * 12).
function monatszins(z: Zinssatz): { z: bigint; n: bigint } {
  return { z: z.zaehler, n: z.nenner * 1200n };
}

// The payment that pays back `betrag` in `monate` equal instalments:
// P * i * (1+i)^m / ((1+i)^m - 1), computed on fractions and rounded once.
export function annuitaet(betrag: bigint, zins: Zinssatz, monate: number): bigint {
  const { z, n } = monatszins(zins);
  if (z === 0n) return teile(betrag, BigInt(monate));
  const oben = (n + z) ** BigInt(monate);
  const unten = n ** BigInt(monate);
  return teile(betrag * z * oben, n * (oben - unten));
}

export type Ergebnis = { plan: Kreditplan } | { fehler: string };

// The repayment plan, or the sentence why there is none.
export function berechne(betrag: bigint, zins: Zinssatz, vorgabe: Vorgabe): Ergebnis {
  if (betrag <= 0n) return { fehler: t("Der Kreditbetrag muss größer als null sein.") };
  const { z, n } = monatszins(zins);
  let rate: bigint;
  if (vorgabe.art === "laufzeit") {
    if (!Number.isInteger(vorgabe.monate) || vorgabe.monate < 1 || vorgabe.monate > HOECHSTE_LAUFZEIT)
      return { fehler: t("Die Laufzeit muss zwischen 1 und 1.200 Monaten liegen.") };
    rate = annuitaet(betrag, zins, vorgabe.monate);
  } else {
    rate = vorgabe.rate;
    if (rate <= 0n) return { fehler: t("Die Monatsrate muss größer als null sein.") };
    if (rate <= teile(betrag * z, n)) return { fehler: t("Die Monatsrate deckt nicht einmal die Zinsen; so wird der Kredit nie getilgt.") };
  }
  const plan: Planzeile[] = [];
  let rest = betrag;
  let summeZinsen = 0n;
  let summe = 0n;
  for (let monat = 1; rest > 0n; monat++) {
    if (monat > HOECHSTE_LAUFZEIT) return { fehler: t("Mit dieser Monatsrate dauert die Tilgung länger als 100 Jahre.") };
    const zinsen = teile(rest * z, n);
    const letzte = (vorgabe.art === "laufzeit" && monat === vorgabe.monate) || rest + zinsen <= rate;
    const zahlung = letzte ? rest + zinsen : rate;
    const tilgung = zahlung - zinsen;
    rest -= tilgung;
    summeZinsen += zinsen;
    summe += zahlung;
    plan.push({ monat, rate: zahlung, zinsen, tilgung, rest });
  }
  return {
    plan: { rate, monate: plan.length, zinsen: summeZinsen, gesamt: summe, letzte: plan[plan.length - 1].rate, plan },
  };
}

// The page's three fields read as German or plain numbers.
export function rechneAusEingaben(
  betragText: string,
  zinsText: string,
  vorgabe: { art: "laufzeit"; text: string } | { art: "rate"; text: string },
): Ergebnis {
  const cents = centsAusText(betragText);
  if (cents === null) return { fehler: t("Der Kreditbetrag ist keine Zahl (z. B. 10.000,00).") };
  const zins = zinsAusText(zinsText);
  if (zins === null) return { fehler: t("Der Zinssatz ist keine Zahl (z. B. 4,5).") };
  if (vorgabe.art === "laufzeit") {
    const monate = monateAusText(vorgabe.text);
    if (monate === null) return { fehler: t("Die Laufzeit ist keine ganze Zahl von Monaten.") };
    return berechne(BigInt(cents), zins, { art: "laufzeit", monate });
  }
  const rate = centsAusText(vorgabe.text);
  if (rate === null) return { fehler: t("Die Monatsrate ist keine Zahl (z. B. 250,00).") };
  return berechne(BigInt(cents), zins, { art: "rate", rate: BigInt(rate) });
}
