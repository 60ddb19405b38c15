import { describe, expect, it } from "vitest";
import { anfuegen, filterAusAdresse, naechsteSortierung, sortierText, type Liste, type Sortierung } from "../seiten/dokumente";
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
  it("is keyed by the first path segment, the overview for the root, and none for an item's own page", () => {
    for (const [pfad, schluessel] of [
      ["/", "uebersicht"],
      ["/dokumente", "dokumente"],
      ["/rechnungen/entwuerfe", "rechnungen"],
      ["/dokumente/42", ""],
      ["/kunden/7", ""],
    ])
      expect(erklaerungsSchluessel(pfad), pfad).toBe(schluessel);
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
  // Clicks on one header in a row, as the order the server is asked for.
  const klicks = (spalte: "datum" | "partei" | "brutto", n: number) => {
    const out: string[] = [];
    let s: Sortierung | null = null;
    for (let i = 0; i < n; i++) out.push(sortierText((s = naechsteSortierung(spalte, s))));
    return out;
  };
  it.each([
    ["datum", ["-datum", "datum", ""]],
    ["brutto", ["-brutto", "brutto", ""]],
    ["partei", ["partei", "-partei", ""]],
  ] as const)("%s cycles through both directions and back to the server's order", (spalte, folge) => {
    expect(klicks(spalte, 3)).toEqual(folge);
  });
  it("another header starts its own cycle", () => {
    expect(sortierText(naechsteSortierung("partei", { spalte: "brutto", ab: true }))).toBe("partei");
  });
});

describe("the next page of the list", () => {
  const zeile = (id: number) => ({ id, partei: "", brutto: null, datum: "", datei: `d${id}.pdf`, typ_name: "", nummer: "", waehrung: "EUR", status: "", gruende: "", treffer: "", bearbeitung: "" });
  const liste = (anzahl: number, ids: number[]) => ({ anzahl, belege: ids.map(zeile) }) as unknown as Liste;
  it("is added after the rows shown, a row shown already not twice", () => {
    expect(anfuegen(liste(5, [5, 4, 3]), liste(5, [3, 2, 1]))!.belege.map((b) => b.id)).toEqual([5, 4, 3, 2, 1]);
  });
  it("is refused when the list changed in between, so the rows shown are asked for again", () => {
    expect(anfuegen(liste(5, [5, 4, 3]), liste(6, [3, 2, 1]))).toBeNull();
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
