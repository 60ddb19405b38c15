import { beforeEach, describe, expect, it } from "vitest";
import { setzeKatalog } from "../sprache";
import { wertText } from "../seiten/verbund_konflikte";
import { einmalJeGeraet } from "../seiten/verbund";
import { centsAus } from "../seiten/nummernkonflikte";

// The values of a finance conflict as a person reads them beside each other.
describe("conflict values in words", () => {
  beforeEach(() => setzeKatalog({}, "de"));

  const nbsp = (s: string) => s.replace(/\s/g, " ");
  it.each([
    ["status", "SUBMITTED", "Eingereicht"],
    ["status", "DONE", "Erledigt"],
    ["status", "IRGENDWAS", "IRGENDWAS"],
    ["nutzung", "privat", "privat"],
    ["zahldatum", "2026-03-05", "05.03.2026"],
    ["zahldatum", null, "—"],
    ["buchungen", [], "—"],
    ["beleg", "a".repeat(64), "aaaaaaaa…"],
    ["zahlungen", [{ betrag_cents: 11900, zuordnung: "hand", grund: null }], "Betrag: 119,00 €, Zuordnung: von Hand"],
    ["forderungsbasis", { mahnkosten_cents: 500, zinsen_cents: 0, tilgung: "gesetzlich", privatkunde: 0 }, "Mahnkosten: 5,00 €, Zinsen: 0,00 €, tilgung: gesetzlich, privatkunde: 0"],
    ["skonto", { satz_hundertstel: 200, offen_cents: 9800 }, "satz hundertstel: 200, offen: 98,00 €"],
  ])("%s %j", (feld, wert, soll) => {
    expect(nbsp(wertText(feld, wert))).toBe(soll);
  });

  it("names an object of the conflict by its name, also inside a list", () => {
    const namen = { ["b".repeat(64)]: "RE-2026-001" };
    expect(nbsp(wertText("zahlungen", [{ beleg: "b".repeat(64), betrag_cents: 500 }], namen))).toBe("Beleg: RE-2026-001, Betrag: 5,00 €");
    expect(wertText("beleg", "c".repeat(64), namen)).toBe("cccccccc…");
  });
});

// A device paired again after starting afresh keeps its earlier pairings at
// the same address: the page lists it once, by the pairing reached last.
describe("one entry per device", () => {
  const p = (kennung: string, name: string, adresse: string, zuletzt: string | null, gekoppelt = "2026-12-01 10:00:00") => ({
    kennung, name, adresse, gekoppelt_am: gekoppelt, zuletzt_gesehen: zuletzt, selbst: false, aktualisieren: [],
  });
  it("folds the pairings of one address and keeps the others apart", () => {
    const liste = einmalJeGeraet([
      p("a1", "Laptop", "https://192.168.1.20:8443", "2026-12-02 09:00:00"),
      p("a2", "Laptop", "https://192.168.1.20:8443", "2026-12-20 09:00:00"),
      p("a3", "Laptop", "https://192.168.1.20:8443", null, "2026-12-21 10:00:00"),
      p("b1", "Laptop", "https://192.168.1.21:8443", null),
      p("c1", "Büro", "", null),
      p("c2", "Büro", "", null),
    ]);
    expect(liste.map((x) => [x.kennung, x.fruehere])).toEqual([
      ["a2", ["a1", "a3"]],
      ["b1", []],
      ["c1", []],
      ["c2", []],
    ]);
  });
});

// The amounts of a number conflict come as decimal text from the register.
describe("conflict amounts in cents", () => {
  it.each([
    ["119.00", 11900],
    ["0.5", 50],
    ["-5.05", -505],
    ["1234", 123400],
    ["12.345", null],
    ["1,00", null],
    ["", null],
  ])("%j", (text, cents) => {
    expect(centsAus(text)).toBe(cents);
  });
});
