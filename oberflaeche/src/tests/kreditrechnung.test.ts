import { describe, expect, it } from "vitest";
import { berechne, rechneAusEingaben, zinsAusText } from "../kreditrechnung";

describe("loan plan", () => {
  it("pays 10.000,00 at 6 % over 12 months back to the cent", () => {
    // i = 0,5 % a month; A = 10000 * 0,005 * 1,005^12 / (1,005^12 - 1) = 860,6643 -> 860,66.
    // Month 1: interest 10000,00 * 0,005 = 50,00, repayment 810,66, rest 9189,34.
    // Month 2: interest 9189,34 * 0,005 = 45,9467 -> 45,95, repayment 814,71, rest 8374,63.
    const r = berechne(1000000n, { zaehler: 6n, nenner: 1n }, { art: "laufzeit", monate: 12 });
    if (!("plan" in r)) throw new Error(r.fehler);
    const p = r.plan;
    expect(p.rate).toBe(86066n);
    expect(p.plan[0]).toEqual({ monat: 1, rate: 86066n, zinsen: 5000n, tilgung: 81066n, rest: 918934n });
    expect(p.plan[1]).toEqual({ monat: 2, rate: 86066n, zinsen: 4595n, tilgung: 81471n, rest: 837463n });
    expect(p.monate).toBe(12);
    // The last payment settles the 4 cents the rounded rate left: rest 856,42 + interest 4,28.
    expect(p.plan[11]).toEqual({ monat: 12, rate: 86070n, zinsen: 428n, tilgung: 85642n, rest: 0n });
    // 11 * 860,66 + 860,70 = 10.327,96 paid; interest is what exceeds the loan.
    expect(p.gesamt).toBe(1032796n);
    expect(p.zinsen).toBe(32796n);
    expect(p.plan.reduce((s, z) => s + z.tilgung, 0n)).toBe(1000000n);
  });

  it("finds the term from a monthly rate, with the rest in the last month", () => {
    const r = berechne(1000000n, { zaehler: 0n, nenner: 1n }, { art: "rate", rate: 300000n });
    if (!("plan" in r)) throw new Error(r.fehler);
    expect(r.plan.plan.map((z) => z.rate)).toEqual([300000n, 300000n, 300000n, 100000n]);
    expect(r.plan.zinsen).toBe(0n);
  });

  it.each([
    // 12 % a year is 100,00 a month on 10.000,00: a rate of 100,00 never repays.
    ["10.000,00", "12", { art: "rate" as const, text: "100,00" }, "Die Monatsrate deckt nicht einmal die Zinsen; so wird der Kredit nie getilgt."],
    ["0", "5", { art: "laufzeit" as const, text: "12" }, "Der Kreditbetrag muss größer als null sein."],
    ["10.000", "5", { art: "laufzeit" as const, text: "0" }, "Die Laufzeit muss zwischen 1 und 1.200 Monaten liegen."],
    ["zehn", "5", { art: "laufzeit" as const, text: "12" }, "Der Kreditbetrag ist keine Zahl (z. B. 10.000,00)."],
    ["10.000", "fünf", { art: "laufzeit" as const, text: "12" }, "Der Zinssatz ist keine Zahl (z. B. 4,5)."],
    ["10.000", "5", { art: "laufzeit" as const, text: "1,5" }, "Die Laufzeit ist keine ganze Zahl von Monaten."],
    // 1 % a year on 100.000,00 is 83,33 a month; 83,34 repays a cent a month at first: far beyond 100 years.
    ["100.000,00", "1", { art: "rate" as const, text: "83,34" }, "Mit dieser Monatsrate dauert die Tilgung länger als 100 Jahre."],
  ])("refuses %s at %s %% with %o", (betrag, zins, vorgabe, fehler) => {
    expect(rechneAusEingaben(betrag, zins, vorgabe)).toEqual({ fehler });
  });

  it("reads German and plain numbers alike", () => {
    const a = rechneAusEingaben("1.200,00", "3,75", { art: "laufzeit", text: "6" });
    const b = rechneAusEingaben("1200.00", "3.75 %", { art: "laufzeit", text: "6 Monate" });
    expect(a).toEqual(b);
    expect(zinsAusText("3,75")).toEqual({ zaehler: 375n, nenner: 100n });
    expect(zinsAusText("-1")).toBeNull();
  });
});
