// The invoice pages: the list of invoices, drafts, offers or dunning
// letters (one list, four views), and by the query part of the address an
// invoice's own page, the editor of a draft, the sender profiles.
import { useLayoutEffect, useMemo, useState } from "preact/hooks";
import { useDaten } from "../daten";
import { datum, t, tn, zahl } from "../sprache";
import { Geladen } from "../teile";
import { artName, betrag, dokumentstatusName, useSuche, zahlungsmarke, type Seitenstand, type Zeile } from "./rechnung_stand";
import { RechnungEditor } from "./rechnung_editor";
import { RechnungDokument } from "./rechnung_dokument";
import { RechnungAbsender } from "./rechnung_absender";
import { Nummernkonflikte } from "./nummernkonflikte";

export type Ansicht = "rechnungen" | "entwuerfe" | "angebote" | "mahnungen";

export const ANSICHT_PFAD: Record<Ansicht, string> = {
  rechnungen: "/rechnungen",
  entwuerfe: "/rechnungen/entwuerfe",
  angebote: "/rechnungen/angebote",
  mahnungen: "/rechnungen/mahnungen",
};

export function ansichtFuer(pfad: string): Ansicht {
  for (const [a, p] of Object.entries(ANSICHT_PFAD)) if (p === pfad) return a as Ansicht;
  return "rechnungen";
}

// Which rows a view shows: issued invoices with their cancellations and
// corrections, drafts of every kind, issued offers, dunning letters.
export function gehoertZu(z: Zeile, ansicht: Ansicht): boolean {
  const entwurf = z.dokumentstatus === "entwurf";
  switch (ansicht) {
    case "entwuerfe":
      return entwurf;
    case "angebote":
      return !entwurf && z.art === "angebot";
    case "mahnungen":
      return z.art === "mahnung";
    default:
      return !entwurf && (z.art === "rechnung" || z.art === "storno");
  }
}

function titel(ansicht: Ansicht): string {
  switch (ansicht) {
    case "entwuerfe":
      return t("Entwürfe");
    case "angebote":
      return t("Angebote");
    case "mahnungen":
      return t("Mahnungen");
    default:
      return t("Rechnungen");
  }
}

function leer(ansicht: Ansicht): string {
  switch (ansicht) {
    case "entwuerfe":
      return t("Kein Entwurf offen.");
    case "angebote":
      return t("Noch kein Angebot gestellt.");
    case "mahnungen":
      return t("Noch keine Mahnung geschrieben.");
    default:
      return t("Noch keine Rechnung gestellt.");
  }
}

function Status({ z }: { z: Zeile }) {
  const zahlung = zahlungsmarke(z);
  return (
    <span class={"status d-" + z.dokumentstatus}>
      {dokumentstatusName(z.dokumentstatus)}
      {zahlung && <span class={"marke-klein z-" + z.zahlungsstatus}>{zahlung}</span>}
    </span>
  );
}

function ZeileAnzeige({ z, basis }: { z: Zeile; basis: string }) {
  const name = z.nummer || (z.dokumentstatus === "entwurf" ? t("Entwurf") : "—");
  return (
    <tr data-id={z.id}>
      <td class="zahl breit-nur">{datum(z.datum)}</td>
      <td>
        <a href={`${basis}?id=${z.id}`}>{name}</a>
        {z.art !== "rechnung" && <span class="marke-klein">{artName(z.art)}</span>}
        <span class="schmal-nur gedimmt klein">{datum(z.datum)}</span>
      </td>
      <td class="kunde">{z.kunde}</td>
      <td class="zahl">{betrag(z.brutto, z.waehrung)}</td>
      <td class="zahl breit-nur">{z.zahlungsstatus && z.zahlungsstatus !== "bezahlt" ? betrag(z.offen, z.waehrung) : ""}</td>
      <td class="breit-nur">{datum(z.faellig)}</td>
      <td>
        <Status z={z} />
      </td>
    </tr>
  );
}

// Rows drawn at first; a long register draws more on request, so the page
// stands at once even with thousands of invoices.
export const SEITE = 100;

export function Liste({ stand, ansicht }: { stand: Seitenstand; ansicht: Ansicht }) {
  const [suche, setSuche] = useState("");
  const [anzahl, setAnzahl] = useState(SEITE);
  const zeilen = useMemo(() => {
    const s = suche.trim().toLocaleLowerCase();
    return stand.rechnungen.filter(
      (z) => gehoertZu(z, ansicht) && (!s || z.kunde.toLocaleLowerCase().includes(s) || z.nummer.toLocaleLowerCase().includes(s)),
    );
  }, [stand, ansicht, suche]);
  const basis = ANSICHT_PFAD[ansicht];
  return (
    <>
      <div class="filterleiste">
        <label>
          {t("Suchen")}
          <input type="search" value={suche} onInput={(e) => { setSuche((e.target as HTMLInputElement).value); setAnzahl(SEITE); }} placeholder={t("Kunde oder Nummer")} />
        </label>
      </div>
      {zeilen.length === 0 ? (
        <p class="gedimmt">{suche ? t("Nichts gefunden.") : leer(ansicht)}</p>
      ) : (
        <>
          <p class="summen">{tn("%(n)s Dokument", "%(n)s Dokumente", zeilen.length, { n: zahl(zeilen.length) })}</p>
          <div class="tabelle-huelle">
            <table class="tabelle rechnungsliste">
              <thead>
                <tr>
                  <th class="breit-nur">{t("Datum")}</th>
                  <th>{t("Nummer")}</th>
                  <th>{t("Kunde")}</th>
                  <th class="zahl">{t("Betrag")}</th>
                  <th class="zahl breit-nur">{t("Offen")}</th>
                  <th class="breit-nur">{t("Fällig")}</th>
                  <th>{t("Status")}</th>
                </tr>
              </thead>
              <tbody>
                {zeilen.slice(0, anzahl).map((z) => (
                  <ZeileAnzeige key={z.id} z={z} basis={basis} />
                ))}
              </tbody>
            </table>
          </div>
          {zeilen.length > anzahl && (
            <div class="knopfleiste">
              <button type="button" class="knopf" onClick={() => setAnzahl(anzahl + SEITE)}>
                {tn("Weitere %(n)s zeigen", "Weitere %(n)s zeigen", Math.min(SEITE, zeilen.length - anzahl), { n: zahl(Math.min(SEITE, zeilen.length - anzahl)) })}
              </button>
              <button type="button" class="knopf leise" onClick={() => setAnzahl(zeilen.length)}>
                {t("Alle %(n)s zeigen", { n: zahl(zeilen.length) })}
              </button>
            </div>
          )}
        </>
      )}
    </>
  );
}

export function Rechnungen({ pfad }: { pfad: string }) {
  const ansicht = ansichtFuer(pfad);
  const suche = useSuche();
  const { daten, fehler, laedt, setzen } = useDaten<Seitenstand>("/rechnungen", "rechnungen");
  // The benchmark's measure: from the answer's arrival to the frame after
  // the rows stand in the page.
  useLayoutEffect(() => {
    if (!daten || performance.getEntriesByName("rechnungen-daten", "mark").length === 0) return;
    performance.measure("rechnungsliste-dom", "rechnungen-daten");
    requestAnimationFrame(() =>
      setTimeout(() => {
        // A second answer in the same frame found the mark too; the first one measured it.
        if (performance.getEntriesByName("rechnungen-daten", "mark").length === 0) return;
        performance.measure("rechnungsliste", "rechnungen-daten");
        performance.clearMarks("rechnungen-daten");
      }, 0),
    );
  }, [daten]);

  const id = Number(suche.get("id") || 0);
  const neu = suche.get("neu");
  const basis = ANSICHT_PFAD[ansicht];
  let inhalt = null;
  if (daten) {
    if (suche.has("absender")) inhalt = <RechnungAbsender stand={daten} setzen={setzen} />;
    else if (neu === "rechnung" || neu === "angebot") inhalt = <RechnungEditor key={"neu-" + neu} stand={daten} setzen={setzen} art={neu} zeile={null} basisPfad={basis} />;
    else if (id) {
      const z = daten.rechnungen.find((r) => r.id === id);
      if (!z) inhalt = <p class="gedimmt">{t("Dieses Dokument gibt es nicht mehr.")}</p>;
      else if (z.dokumentstatus === "entwurf")
        inhalt = <RechnungEditor key={"e-" + z.id} stand={daten} setzen={setzen} art={z.art === "angebot" ? "angebot" : "rechnung"} zeile={z} basisPfad={basis} />;
      else inhalt = <RechnungDokument key={"d-" + z.id} stand={daten} setzen={setzen} zeile={z} basisPfad={basis} />;
    } else
      inhalt = (
        <>
          <div class="knopfleiste">
            <a class="knopf haupt" href={`${ANSICHT_PFAD.entwuerfe}?neu=rechnung`}>{t("Neue Rechnung")}</a>
            <a class="knopf" href={`${ANSICHT_PFAD.entwuerfe}?neu=angebot`}>{t("Neues Angebot")}</a>
            <a class="knopf leise" href={`${ANSICHT_PFAD.rechnungen}?absender=1`}>{t("Absender und Nummern")}</a>
          </div>
          {!daten.ausstellrecht.frei && daten.ausstellrecht.grund && <p class="meldung hinweis">{daten.ausstellrecht.grund}</p>}
          <Nummernkonflikte liste={daten.nummernkonflikte} hinweis={daten.nummernkonflikte_hinweis} />
          <Liste stand={daten} ansicht={ansicht} />
        </>
      );
  }
  return (
    <>
      <h1>{titel(ansicht)}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {inhalt}
      </Geladen>
    </>
  );
}
