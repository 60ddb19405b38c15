import { describe, expect, it } from "vitest";
import { centsAlsEingabe, centsAusText, rechnen, vervollstaendigen } from "../finanzplan_rechnung";
import { teilung } from "../diagramm";
import { monateAb } from "../finanz";

describe("plan made whole", () => {
  it("fills what the stored plan lacks and keeps what the page does not know", () => {
    const p = vervollstaendigen(null, "2026-12-18");
    expect(p).toMatchObject({ version: 1, budget: [], sonderposten: [], konten: [], rueckblick_monate: 3, anfang: 0, start: "2026-12", monate: 12 });
    const q = vervollstaendigen(
      {
        version: 2,
        eigenes: { x: 1 },
        konten: [3, "4", 5.5],
        monate: 5000,
        budget: [{ text: "Miete", art: "ausgabe", betrag: -40000 }, "kein Posten"],
        sonderposten: [{ text: "Auto", monat: "2027-13", art: "einnahme", betrag: "250000", stand: "irgendwie" }],
      },
      "2026-12-18",
    );
    expect(q.eigenes).toEqual({ x: 1 });
    expect(q.konten).toEqual([3]);
    expect(q.monate).toBe(1200);
    expect(q.budget).toEqual([{ text: "Miete", gruppe: "", art: "ausgabe", betrag: 40000, aktiv: true }]);
    expect(q.sonderposten[0]).toMatchObject({ monat: "2026-12", betrag: 250000, stand: "geplant", art: "einnahme" });
  });
});

describe("forecast", () => {
  const plan = vervollstaendigen(
    {
      anfang: 100000,
      start: "2026-11",
      monate: 4,
      budget: [
        { text: "Honorar", art: "einnahme", betrag: 300000 },
        { text: "Miete", art: "ausgabe", betrag: 120000 },
        { text: "Alt", art: "ausgabe", betrag: 99999, aktiv: false },
      ],
      sonderposten: [
        { text: "Steuer", monat: "2026-12", art: "ausgabe", betrag: 450000 },
        { text: "Zuschuss", monat: "2027-02", art: "einnahme", betrag: 10001 },
        { text: "Außerhalb", monat: "2030-01", art: "ausgabe", betrag: 1 },
      ],
    },
    "2026-11-03",
  );
  const r = rechnen(plan);

  it("runs the balance on month by month with budget and special items", () => {
    expect(r.monate.map((m) => [m.monat, m.einGesamt, m.ausGesamt, m.saldo, m.bestand])).toEqual([
      ["2026-11", 300000, 120000, 180000, 280000],
      ["2026-12", 300000, 570000, -270000, 10000],
      ["2027-01", 300000, 120000, 180000, 190000],
      ["2027-02", 310001, 120000, 190001, 380001],
    ]);
    expect([r.einnahmen, r.ausgaben, r.ueberschuss]).toEqual([300000, 120000, 180000]);
  });

  it("sums the years and finds the lowest month", () => {
    expect(r.jahre).toEqual([
      { jahr: "2026", einGesamt: 600000, ausGesamt: 690000, saldo: -90000, ende: 10000 },
      { jahr: "2027", einGesamt: 610001, ausGesamt: 240000, saldo: 370001, ende: 380001 },
    ]);
    expect(r.tiefmonat).toEqual({ monat: "2026-12", bestand: 10000 });
    expect(r.minusmonate).toBe(0);
  });

  it("counts the months below zero", () => {
    const minus = rechnen({ ...plan, anfang: -20000, monate: 2 });
    expect(minus.monate.map((m) => m.bestand)).toEqual([160000, -110000]);
    expect(minus.minusmonate).toBe(1);
    expect(minus.tiefstand).toBe(-110000);
  });
});

describe("typed amounts", () => {
  it.each([
    ["1.234,56", 123456],
    ["1,234.56", 123456],
    ["1234,5", 123450],
    ["1.234", 123400],
    ["-12", -1200],
    ["0,07 €", 7],
    ["12a", null],
    ["", null],
  ])("%s is %s cents", (text, cents) => {
    expect(centsAusText(text)).toBe(cents);
  });

  it("writes cents back for an input field", () => {
    expect(centsAlsEingabe(123456)).toBe("1234,56");
    expect(centsAlsEingabe(-5)).toBe("-0,05");
  });
});

describe("chart scale and months", () => {
  it.each([
    [0, 0],
    [100, 50],
    [123456, 50000],
    [7999, 2000],
  ])("largest %s gives a step of %s", (groesster, schritt) => {
    expect(teilung(groesster)).toBe(schritt);
  });

  it("counts months across the year end", () => {
    expect(monateAb("2026-11", 3)).toEqual(["2026-11", "2026-12", "2027-01"]);
    expect(monateAb("kein Monat", 3)).toEqual([]);
  });
});
