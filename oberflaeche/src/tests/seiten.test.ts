import { describe, expect, it } from "vitest";
import { filterAusAdresse } from "../seiten/dokumente";
import { feldAusSatz } from "../seiten/einstellungen";
import { erklaerungsSchluessel } from "../shell";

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
