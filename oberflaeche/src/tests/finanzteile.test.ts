import { describe, expect, it, vi } from "vitest";
import { BetragZelle, Formular, Tabelle, type Feld } from "../finanzteile";

// The page blocks are rendered here without a DOM: the element tree is walked
// and components are expanded by calling them (they keep no state of their own).
function baum(v: any): any[] {
  if (v === null || v === undefined || typeof v === "boolean") return [];
  if (Array.isArray(v)) return v.flatMap(baum);
  if (typeof v !== "object") return [v];
  if (typeof v.type === "function") return baum(v.type(v.props));
  return [v, ...baum(v.props?.children)];
}
const elemente = (v: any, tag: string) => baum(v).filter((e) => typeof e === "object" && e.type === tag);
const text = (v: any): string => baum(v).filter((e) => typeof e !== "object").join("");

describe("amount form", () => {
  const zeilen: Feld<"datum" | "betrag" | "art" | "text">[][] = [
    [
      { name: "datum", titel: "Datum", art: "datum", pflicht: true },
      { name: "art", titel: "Art", art: "wahl", optionen: [{ kennung: "einlage", name: "Einlage" }, { kennung: "entnahme", name: "Entnahme" }] },
      { name: "betrag", titel: "Betrag", art: "betrag" },
    ],
    [{ name: "text", titel: "Text" }],
  ];
  const werte = { datum: "2026-03-05", betrag: "12,50", art: "einlage", text: "" };
  function formular(setze = vi.fn()) {
    return { setze, v: Formular({ klasse: "karte formular", titel: "Bewegung", titelId: "b-titel", zeilen, werte, setze, absenden: () => undefined, children: null }) };
  }

  it("changes only the field typed into and keeps the others", () => {
    const { v, setze } = formular();
    const eingaben = elemente(v, "input");
    eingaben[1].props.onInput({ target: { value: "150,00" } });
    expect(setze).toHaveBeenLastCalledWith({ ...werte, betrag: "150,00" });
    elemente(v, "select")[0].props.onChange({ target: { value: "entnahme" } });
    expect(setze).toHaveBeenLastCalledWith({ ...werte, art: "entnahme" });
    eingaben[2].props.onInput({ target: { value: "Wechselgeld" } });
    expect(setze).toHaveBeenLastCalledWith({ ...werte, text: "Wechselgeld" });
  });

  it("gives each kind its input and lays several fields of a row side by side", () => {
    const { v } = formular();
    const [datum, betrag, freitext] = elemente(v, "input").map((e) => e.props);
    expect([datum.type, datum.required, datum.value]).toEqual(["date", true, "2026-03-05"]);
    expect([betrag.inputMode, betrag.class, betrag.required]).toEqual(["decimal", "zahl", undefined]);
    expect([freitext.type, freitext.inputMode]).toEqual([undefined, undefined]);
    expect(elemente(v, "div").filter((d) => d.props.class === "zeile")).toHaveLength(1);
    expect(elemente(v, "label").map(text)).toEqual(["Datum", "ArtEinlageEntnahme", "Betrag", "Text"]);
    expect(v.props["aria-labelledby"]).toBe("b-titel");
  });

  it("sends without leaving the page", () => {
    const absenden = vi.fn();
    const v: any = Formular({ klasse: "formular", zeilen, werte, setze: () => undefined, absenden, children: null });
    const e = { preventDefault: vi.fn() };
    v.props.onSubmit(e);
    expect(e.preventDefault).toHaveBeenCalled();
    expect(absenden).toHaveBeenCalledOnce();
    expect(v.props["aria-labelledby"]).toBeUndefined();
  });
});

describe("table", () => {
  it("marks figure columns and hides the action column's name", () => {
    const v = Tabelle({ klasse: "kassenbuch", titel: "Kassenbuch", spalten: ["Datum", { titel: "Betrag", zahl: true }, { titel: "Aktion", versteckt: true }], children: null });
    expect(elemente(v, "table")[0].props.class).toBe("tabelle kassenbuch");
    const koepfe = elemente(v, "th");
    expect(koepfe.map((k) => k.props.class)).toEqual([undefined, "zahl", undefined]);
    expect(elemente(koepfe[2], "span")[0].props.class).toBe("versteckt");
    expect(elemente(v, "caption").map(text)).toEqual(["Kassenbuch"]);
    expect(elemente(Tabelle({ spalten: ["A"], children: null }), "caption")).toHaveLength(0);
  });

  it("leaves an amount cell empty where there is no amount", () => {
    expect(text(BetragZelle({ cents: null }))).toBe("");
    expect(text(BetragZelle({ cents: 0 }))).not.toBe("");
  });
});
