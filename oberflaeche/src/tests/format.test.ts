import { describe, expect, it, beforeEach } from "vitest";
import { fuellen, pluralIndex, setzeKatalog, t, tn, geld, datum, zeitpunkt, nachName, zeitraumName } from "../sprache";
import { zugangText } from "../seiten/postfach";
import { landName } from "../seiten/einrichtung";
import { ziel } from "../seiten/anmelden";
import { normalisiere, zielFuer } from "../router";
import { abfrage, satzAus } from "../api";

describe("translations", () => {
  beforeEach(() => setzeKatalog({}, "de"));

  it("fills named placeholders and keeps unknown ones visible", () => {
    expect(fuellen("%(n)s von %(m)s, 5 %%", { n: 2, m: 3 })).toBe("2 von 3, 5 %");
    expect(fuellen("%(x)s", {})).toBe("%(x)s");
  });

  it("German needs no catalogue; plural by count", () => {
    expect(t("Hochladen")).toBe("Hochladen");
    expect(tn("%(n)s Beleg", "%(n)s Belege", 1)).toBe("1 Beleg");
    expect(tn("%(n)s Beleg", "%(n)s Belege", 0)).toBe("0 Belege");
  });

  it("takes Polish forms from the catalogue by the Polish rule", () => {
    setzeKatalog({ texte: { Hochladen: "Prześlij" }, mehrzahl: { "%(n)s Beleg": ["%(n)s dokument", "%(n)s dokumenty", "%(n)s dokumentów"] } }, "pl");
    expect(t("Hochladen")).toBe("Prześlij");
    expect([1, 2, 5, 12, 22, 25].map((n) => tn("%(n)s Beleg", "%(n)s Belege", n))).toEqual([
      "1 dokument", "2 dokumenty", "5 dokumentów", "12 dokumentów", "22 dokumenty", "25 dokumentów",
    ]);
    expect(t("Fehlt im Katalog")).toBe("Fehlt im Katalog");
  });

  it("plural index for the other languages", () => {
    expect([0, 1, 2].map((n) => pluralIndex("en", n))).toEqual([1, 0, 1]);
    expect([0, 1, 2].map((n) => pluralIndex("fr", n))).toEqual([0, 0, 1]);
    expect([1, 3, 11, 21].map((n) => pluralIndex("ru", n))).toEqual([0, 1, 2, 0]);
    // Past the catalogue tool's table the same rules go on.
    expect([1, 2, 5, 12, 22, 122, 125, 1001].map((n) => pluralIndex("pl", n))).toEqual([0, 1, 2, 2, 1, 1, 2, 2]);
  });
});

describe("formats", () => {
  it("money and dates in the language's format", () => {
    setzeKatalog({}, "de");
    expect(geld(123456).replace(/\s/g, " ")).toBe("1.234,56 €");
    expect(geld(null)).toBe("");
    expect(datum("2026-03-05")).toBe("05.03.2026");
    setzeKatalog({}, "en");
    expect(geld(-500)).toContain("5.00");
    expect(datum("2026-03-05")).toBe("03/05/2026");
    expect(datum("kein Datum")).toBe("kein Datum");
  });

  it("no minus before nothing, moments in the user's format, names in the user's order", () => {
    setzeKatalog({}, "de");
    expect(geld(-0).replace(/\s/g, " ")).toBe("0,00 €");
    expect(geld(-1).replace(/\s/g, " ")).toBe("-0,01 €");
    expect(zeitpunkt("2026-12-19 10:04:53")).toBe("19.12.2026, 10:04");
    expect(zeitpunkt("2026-12-19T10:04:53")).toBe("19.12.2026, 10:04");
    expect(zeitpunkt("2026-12-19")).toBe("19.12.2026");
    expect(nachName(["Zypern", "Ägypten", "Deutschland", "Österreich"], (x) => x)).toEqual(["Ägypten", "Deutschland", "Österreich", "Zypern"]);
  });
});

describe("login", () => {
  it("goes back to the page asked for, never elsewhere", () => {
    expect(ziel("?weiter=%2Fdokumente%3Fq%3Dx", "")).toBe("/dokumente?q=x");
    expect(ziel("", "a=1; fendrel_weiter=%2Fkasse%3Fmonat%3D2026-03")).toBe("/kasse?monat=2026-03");
    expect(ziel("", "")).toBe("/");
    for (const fremd of ["?weiter=https%3A%2F%2Fboese.example", "?weiter=%2F%2Fboese.example", "?weiter=%2Fanmelden"])
      expect(ziel(fremd, "")).toBe("/");
    expect(ziel("", "fendrel_weiter=%E0%A4%A")).toBe("/");
  });
});

describe("router", () => {
  it.each([
    ["/", "uebersicht"],
    ["/neu/uebersicht", "uebersicht"],
    ["/neu", "uebersicht"],
    ["/dokumente/", "dokumente"],
    ["/dokumente/42", "beleg"],
    ["/belege/7", "beleg"],
    ["/einrichtung", "einrichtung"],
    ["/einrichtung/abhaengigkeiten", "ausstattung"],
    ["/kasse", "kasse"],
    ["/konten/stapel", "konten"],
    ["/berichte/euer", "berichte"],
    ["/berichte/euer/zeile", "berichte"],
    ["/chat", "fragen"],
    ["/fragen/", "fragen"],
    ["/kreditrechner", "kreditrechner"],
  ])("%s shows %s", (pfad, seite) => {
    expect(zielFuer(pfad).seite).toBe(seite);
  });
  it("keeps the id of a document and drops /neu", () => {
    expect(zielFuer("/neu/dokumente/42").id).toBe(42);
    expect(normalisiere("/neu/kasse/")).toBe("/kasse");
  });
});

describe("api helpers", () => {
  it("builds queries of the non-empty values only", () => {
    expect(abfrage({ monat: "2026-03", q: "", typ: undefined, n: 0 })).toBe("?monat=2026-03&n=0");
    expect(abfrage({})).toBe("");
  });
  it("reads the sentence of an error answer", () => {
    expect(satzAus({ detail: "Diesen Beleg gibt es nicht." }, 404)).toBe("Diesen Beleg gibt es nicht.");
    expect(satzAus({ error: "Ungültige Herkunft" }, 403)).toBe("Ungültige Herkunft");
    expect(satzAus(null, 500)).toBe("HTTP 500");
  });
});

describe("periods and mailbox access as people read them", () => {
  it("names a month, a quarter and a year in words, in the page's language", () => {
    setzeKatalog({}, "de");
    expect(zeitraumName("2026-11")).toBe("November 2026");
    expect(zeitraumName("2026-Q3")).toBe("3. Quartal 2026");
    expect(zeitraumName("2026")).toBe("2026");
    setzeKatalog({ texte: { "%(n)s. Quartal %(jahr)s": "Q%(n)s %(jahr)s" } }, "en");
    expect(zeitraumName("2026-11")).toBe("November 2026");
    expect(zeitraumName("2026-Q3")).toBe("Q3 2026");
    setzeKatalog({}, "de");
  });

  it("names a country in the page's language, in German as the server does", () => {
    const at = { kennung: "AT", name: "Österreich" };
    for (const [sprache, name] of [["de", "Österreich"], ["fr", "Autriche"], ["en", "Austria"]]) {
      setzeKatalog({}, sprache);
      expect(landName(at), sprache).toBe(name);
    }
    setzeKatalog({}, "de");
  });

  it("does not put a second @ after a user that is an address", () => {
    for (const [benutzer, erwartet] of [
      ["jana@beispiel.example", "jana@beispiel.example · 127.0.0.1:1"],
      ["jana", "jana@127.0.0.1:1"],
    ])
      expect(zugangText({ benutzer, host: "127.0.0.1", port: 1 }), benutzer).toBe(erwartet);
  });
});
