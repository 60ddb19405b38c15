import { describe, expect, it } from "vitest";
import { filterAusAdresse, sortiert } from "../seiten/dokumente";
import { abweichungen, feldAusSatz } from "../seiten/einstellungen";
import { erklaerungsSchluessel } from "../shell";
import { ohneModell, type Antwort } from "../seiten/fragen";

describe("list filter in the address", () => {
  it("takes only the known filter fields with a value", () => {
    expect(filterAusAdresse("?monat=2024-03&q=Miete&status=&unbekannt=1")).toEqual({ monat: "2024-03", q: "Miete" });
    expect(filterAusAdresse("")).toEqual({});
  });
});

describe("settings refusal", () => {
  it.each([
    ["„paths.ablage_modus“ passt nicht: erlaubt sind einsortieren, nur_datenbank", "paths.ablage_modus"],
    ["„netz“ muss ein Satz von Werten sein.", "netz"],
    ["Diesen Abschnitt gibt es nicht: x", null],
  ])("%s names %s", (satz, feld) => {
    expect(feldAusSatz(satz)).toBe(feld);
  });
});

describe("page explanation", () => {
  it("is keyed by the first path segment, the overview for the root", () => {
    expect(erklaerungsSchluessel("/")).toBe("uebersicht");
    expect(erklaerungsSchluessel("/dokumente/42")).toBe("dokumente");
  });
});

describe("settings stored otherwise than entered", () => {
  it("names the clamped and fallen-back fields, not the unchanged or the lists", () => {
    const gesendet = { ocr: { dpi: 5000, languages: "deu" }, llm: { model: "x", num_ctx: 16384 }, validation: { currencies: ["EUR"], min_date: "" } };
    const gespeichert = { ocr: { dpi: 600, languages: "deu" }, llm: { model: "x", num_ctx: 16384 }, validation: { currencies: ["EUR", "CHF"], min_date: null } };
    expect(abweichungen(gesendet, gespeichert)).toEqual([{ pfad: "ocr", k: "dpi", eingabe: 5000, wert: 600 }]);
  });
});

describe("sorting the list by a column", () => {
  const zeile = (id: number, partei: string, brutto: number | null, datum = "") =>
    ({ id, partei, brutto, datum, datei: `d${id}.pdf`, typ_name: "", nummer: "", waehrung: "EUR", status: "", gruende: "", treffer: "", bearbeitung: "" });
  const liste = [zeile(1, "Zeta", 500), zeile(2, "Ärger GmbH", null), zeile(3, "alpha", 20), zeile(4, "Beta", 3000)];
  it("texts in the language's order, amounts by value, rows without a value last", () => {
    expect(sortiert(liste, { spalte: "partei", ab: false }).map((z) => z.id)).toEqual([3, 2, 4, 1]);
    expect(sortiert(liste, { spalte: "brutto", ab: true }).map((z) => z.id)).toEqual([4, 1, 3, 2]);
    expect(sortiert(liste, { spalte: "brutto", ab: false }).map((z) => z.id)).toEqual([3, 1, 4, 2]);
    expect(sortiert(liste, null)).toBe(liste);
  });
});

describe("chat answers the model could not give", () => {
  const antwort = (mehr: Record<string, unknown>) =>
    ({ art: "antwort", frage: "f", text: "t", html: "<p>t</p>", quellen: [], vorschlaege: [], ...mehr }) as Extract<Antwort, { art: "antwort" }>;
  it.each([
    ["answered by the rules", { id: 1, weg: "fragen" }, false],
    ["a question back", { id: 2, weg: "rueckfrage", vorschlaege: ["a", "b"] }, false],
    ["the model call failed", { fehler: "nicht_erreichbar" }, true],
    ["no answer model installed", { modell_fehlt: true }, true],
    ["stored, but only the model could have read it", { id: 3, weg: "fehler" }, true],
  ])("%s", (_fall, mehr, erwartet) => {
    expect(ohneModell(antwort(mehr))).toBe(erwartet);
  });
});
