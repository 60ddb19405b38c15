import { describe, expect, it } from "vitest";
import { zielFuer } from "../router";
import { ansichtFuer, gehoertZu, type Ansicht } from "../seiten/rechnungen";
import { alsFormular } from "../seiten/rechnung_editor";
import { zahlungsmarke } from "../seiten/rechnung_stand";
import type { Zeile } from "../seiten/rechnung_stand";

describe("invoice views", () => {
  const z = (art: Zeile["art"], dokumentstatus: Zeile["dokumentstatus"]) => ({ art, dokumentstatus }) as Zeile;
  // Each row belongs to exactly the views marked.
  it.each([
    [z("rechnung", "gestellt"), ["rechnungen"]],
    [z("rechnung", "storniert"), ["rechnungen"]],
    [z("storno", "gestellt"), ["rechnungen"]],
    [z("rechnung", "entwurf"), ["entwuerfe"]],
    [z("angebot", "entwurf"), ["entwuerfe"]],
    [z("angebot", "gestellt"), ["angebote"]],
    [z("mahnung", "gestellt"), ["mahnungen"]],
  ])("%o shows in %o", (zeile, ansichten) => {
    const alle: Ansicht[] = ["rechnungen", "entwuerfe", "angebote", "mahnungen"];
    expect(alle.filter((a) => gehoertZu(zeile, a))).toEqual(ansichten);
  });

  it("are pages of the router, the address book under /kunden", () => {
    for (const p of ["/rechnungen", "/rechnungen/entwuerfe", "/rechnungen/angebote", "/rechnungen/mahnungen"]) expect(zielFuer(p).seite).toBe("rechnungen");
    expect(zielFuer("/kunden").seite).toBe("adressbuch");
    expect(ansichtFuer("/rechnungen/angebote")).toBe("angebote");
    expect(ansichtFuer("/rechnungen")).toBe("rechnungen");
  });
});

describe("a stored draft in the editor", () => {
  it("keeps every value as text and fills what the form needs", () => {
    const f = alsFormular(
      { datum: "2026-03-01", absender: "", empfaenger: { name: "Kontor" } as never, positionen: [{ bezeichnung: "A", menge: 2 as never, einzelpreis: "10", einheit: "", satz: 7 as never, rabatt: "" }] },
      "standard",
    );
    expect(f.absender).toBe("standard");
    expect(f.empfaenger.land).toBe("DE");
    expect(f.positionen[0]).toEqual({ bezeichnung: "A", menge: "2", einheit: "C62", einzelpreis: "10", satz: "7", rabatt: "" });
    expect(f.nachlaesse).toEqual([]);
    expect(f.steuerfall).toBe("inland");
  });

  it("starts a new draft with one empty line at 19 %", () => {
    const f = alsFormular(null, "standard");
    expect(f.positionen).toHaveLength(1);
    expect(f.positionen[0].satz).toBe("19");
    expect(f.datum).toMatch(/^\d{4}-\d{2}-\d{2}$/);
  });
});

describe("payment mark of an invoice row", () => {
  const zeile = (zahlungsstatus: Zeile["zahlungsstatus"], zu_viel = "") => ({ zahlungsstatus, zu_viel, waehrung: "EUR" }) as Zeile;
  // an overpaid invoice says by how much (500,00 paid on 476,00: 24,00), the others their state alone
  it.each([
    [zeile("ueberzahlt", "24.00"), /^Überzahlt 24,00\s€$/],
    [zeile("teilweise"), /^Teilweise bezahlt$/],
    [zeile("bezahlt"), /^Bezahlt$/],
    [zeile(""), /^$/],
  ])("%o reads %s", (z, muster) => {
    expect(zahlungsmarke(z)).toMatch(muster);
  });
});
