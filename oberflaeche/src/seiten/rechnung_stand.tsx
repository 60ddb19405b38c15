// What the invoice pages share: the page state of /api/rechnungen (every
// write answers with it as well), the names of states and kinds, amounts
// as the server wrote them, and the query part that says which view shows.
import { useEffect, useState } from "preact/hooks";
import { ApiFehler } from "../api";
import { gehe } from "../daten";
import { aktuelleSprache, t } from "../sprache";
import type { Nummernkonflikt } from "./nummernkonflikte";

export interface Zeile {
  id: number;
  art: "rechnung" | "storno" | "angebot" | "mahnung";
  nummer: string;
  nummer_vorschlag: string;
  datum: string;
  kunde: string;
  brutto: string;
  offen: string;
  zinsen_berechnet: string;
  faellig: string;
  dokumentstatus: "entwurf" | "wird_gestellt" | "gestellt" | "storniert";
  zahlungsstatus: "" | "offen" | "teilweise" | "bezahlt" | "ueberzahlt";
  storno_von: number | null;
  document_id: number | null;
  hat_datei: boolean;
  pdf_name: string;
  storniert_durch: string;
  bezug: number | null;
  bezug_nummer: string;
  mahnstufe: number;
  grund: string;
  gueltig_bis: string;
  absender: string;
  absender_name: string;
  rechnungsart: string;
  korrektur: string;
  waehrung: string;
  xrechnung: boolean;
  aufbewahren_bis: string;
  gutgeschrieben: string;
  // the amount owed after issued corrections (empty without one) and what was paid beyond it
  nach_korrektur?: string;
  zu_viel?: string;
  angelegt: string;
  entwurf: Entwurf | null;
  basis: string;
  kennung: string;
}

export interface Position {
  bezeichnung: string;
  menge: string;
  einheit: string;
  einzelpreis: string;
  satz: string;
  rabatt: string;
}

export interface Nachlass {
  zuschlag: boolean;
  grund: string;
  satz: string;
  prozent: string;
  betrag: string;
}

export interface Empfaenger {
  name: string;
  ansprechpartner?: string;
  strasse: string;
  plz: string;
  ort: string;
  land: string;
  email: string;
  ust_id: string;
  leitweg_id?: string;
}

export interface Entwurf {
  absender: string;
  datum: string;
  leistungsdatum?: string;
  empfaenger: Empfaenger;
  positionen: Position[];
  nachlaesse?: Nachlass[];
  steuerfall?: string;
  zahlungsziel_tage?: string;
  skonto_prozent?: string;
  skonto_tage?: string;
  rechnungsart?: string;
  waehrung?: string;
  gueltig_bis?: string;
  text?: string;
  kleinbetrag?: boolean;
  // A final invoice: the ids of the interim invoices it deducts.
  abschlaege?: number[];
}

// An issued interim invoice no final invoice deducts yet.
export interface Abschlag {
  id: number;
  nummer: string;
  datum: string;
  kunde: string;
  absender: string;
  netto: string;
  steuer: string;
  brutto: string;
  waehrung: string;
}

export interface Profil {
  kennung: string;
  name: string;
  art: string;
  rechtsform: string;
  strasse: string;
  plz: string;
  ort: string;
  land: string;
  email: string;
  telefon: string;
  steuernummer: string;
  ust_id: string;
  kontoinhaber: string;
  iban: string;
  bic: string;
  bank: string;
  logo: string;
  zahlungsziel_tage: number;
  steuerstatus: string;
  fehlt: string[];
  standard: boolean;
  registernummer?: string;
  registergericht?: string;
  kleinunternehmer_id?: string;
  webseite?: string;
  akzent?: string;
  steuerstatus_bestaetigt?: boolean;
  vorlage_rechnung?: string;
  vorlage_angebot?: string;
  vorlage_storno?: string;
  schlusstext?: string;
  angebotstext?: string;
  angebot_gueltig_tage?: number;
}

export interface Kontakt {
  id: number;
  name: string;
  ansprechpartner: string;
  strasse: string;
  plz: string;
  ort: string;
  land: string;
  email: string;
  ust_id: string;
  notiz: string;
  leitweg_id: string;
}

export interface Seitenstand {
  rechnungen: Zeile[];
  zaehler: { entwuerfe: number; rechnungen: number; angebote: number; mahnungen: number };
  profile: Profil[];
  standard: string;
  doppelte_vorlagen: string[];
  sprache: string;
  sprachen: { code: string; name: string }[];
  vorschlaege: Record<string, { rechnung: string; angebot: string }>;
  steuerstatus: string;
  ausstellrecht: { eingerichtet: boolean; frei: boolean; grund: string; kreis: boolean; geraet: string; uebernehmen?: boolean; bestaetigung?: string };
  kontakte: Kontakt[];
  nummernkonflikte?: Nummernkonflikt[];
  nummernkonflikte_hinweis?: string;
  einheiten?: { code: string; name: string }[];
  steuerfaelle?: { code: string; name: string; satz: string }[];
  waehrungen?: string[];
  laender?: { code: string; name: string }[];
  abschlaege_frei?: Abschlag[];
}

// The answer of a draft conflict carries the current page state.
export function standAusKonflikt(e: unknown): Seitenstand | null {
  if (e instanceof ApiFehler && e.status === 409 && e.daten && typeof e.daten === "object" && "rechnungen" in (e.daten as object))
    return e.daten as Seitenstand;
  return null;
}

// Formatters are costly to make: a list of 2,000 rows reuses them.
const FORMATE = new Map<string, Intl.NumberFormat>();

// An amount as the server wrote it ("119.00"), shown in the user's format.
// Only shown: the page never adds or multiplies money.
// A quantity or rate as the server wrote it ("4.5"), in the page's notation ("4,5").
export function zahltext(wert: string | null | undefined): string {
  if (wert === null || wert === undefined || wert === "") return "";
  const n = Number(wert);
  if (!Number.isFinite(n)) return wert;
  const sprache = aktuelleSprache() === "de" ? "de-DE" : aktuelleSprache();
  try {
    return new Intl.NumberFormat(sprache, { maximumFractionDigits: 4 }).format(n);
  } catch {
    return wert;
  }
}

export function betrag(wert: string | null | undefined, waehrung = "EUR"): string {
  if (wert === null || wert === undefined || wert === "") return "";
  const n = Number(wert);
  if (!Number.isFinite(n)) return wert;
  const sprache = aktuelleSprache() === "de" ? "de-DE" : aktuelleSprache();
  const schluessel = sprache + "|" + (waehrung || "EUR");
  try {
    let f = FORMATE.get(schluessel);
    if (!f) {
      f = new Intl.NumberFormat(sprache, { style: "currency", currency: waehrung || "EUR" });
      FORMATE.set(schluessel, f);
    }
    return f.format(n === 0 ? 0 : n);
  } catch {
    return `${wert} ${waehrung}`;
  }
}

export function artName(art: string): string {
  switch (art) {
    case "rechnung":
      return t("Rechnung");
    case "storno":
      return t("Storno oder Korrektur");
    case "angebot":
      return t("Angebot");
    case "mahnung":
      return t("Mahnung");
    default:
      return art;
  }
}

export function dokumentstatusName(s: string): string {
  switch (s) {
    case "entwurf":
      return t("Entwurf");
    case "wird_gestellt":
      return t("Wird gestellt");
    case "gestellt":
      return t("Gestellt");
    case "storniert":
      return t("Storniert");
    default:
      return s;
  }
}

export function zahlungsstatusName(s: string): string {
  switch (s) {
    case "offen":
      return t("Offen");
    case "teilweise":
      return t("Teilweise bezahlt");
    case "bezahlt":
      return t("Bezahlt");
    case "ueberzahlt":
      return t("Überzahlt");
    default:
      return "";
  }
}

// The payment mark of an invoice row: an overpaid invoice names by how much.
export function zahlungsmarke(z: Pick<Zeile, "zahlungsstatus" | "zu_viel" | "waehrung">): string {
  const name = zahlungsstatusName(z.zahlungsstatus);
  return z.zahlungsstatus === "ueberzahlt" && z.zu_viel ? `${name} ${betrag(z.zu_viel, z.waehrung)}` : name;
}

// The units and tax treatments the editor offers when the page state does
// not list its own.
export function einheiten(stand: Seitenstand): { code: string; name: string }[] {
  if (stand.einheiten?.length) return stand.einheiten;
  return [
    { code: "C62", name: t("Stück") },
    { code: "HUR", name: t("Std.") },
    { code: "DAY", name: t("Tag") },
    { code: "MON", name: t("Monat") },
    { code: "LS", name: t("pauschal") },
  ];
}

export function steuerfaelle(stand: Seitenstand): { code: string; name: string; satz: string }[] {
  if (stand.steuerfaelle?.length) return stand.steuerfaelle;
  return [
    { code: "inland", name: t("Umsatzsteuer nach Satz"), satz: t("Die Regel: Umsatzsteuer je Position, Kleinunternehmer ohne Steuer.") },
    {
      code: "reverse_charge",
      name: t("Reverse Charge, Steuerschuldnerschaft des Leistungsempfängers"),
      satz: t("Leistung an ein Unternehmen in einem anderen EU-Land oder ein Fall des § 13b UStG. Keine Umsatzsteuer, der Empfänger schuldet sie; braucht seine USt-IdNr."),
    },
    {
      code: "ig_lieferung",
      name: t("Innergemeinschaftliche Lieferung"),
      satz: t("Warenlieferung an ein Unternehmen in einem anderen EU-Land. Steuerfrei; braucht die USt-IdNr beider Seiten."),
    },
    { code: "nicht_steuerbar", name: t("Nicht steuerbar, Leistungsort außerhalb der EU"), satz: t("Keine Umsatzsteuer. Im E-Rechnungsteil steht keine USt-IdNr.") },
  ];
}

// A client-chosen key that names a new row, so a second click makes no second one.
export function neueKennung(): string {
  if (typeof crypto !== "undefined" && "randomUUID" in crypto) return crypto.randomUUID();
  return `k-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// The query part of the address: which invoice, new draft or sub-view.
// The shell keeps the page while only the query changes, so the page
// follows the address itself.
export function useSuche(): URLSearchParams {
  const [suche, setSuche] = useState(location.search);
  useEffect(() => {
    const weiter = () => setSuche(location.search);
    addEventListener("popstate", weiter);
    return () => removeEventListener("popstate", weiter);
  }, []);
  return new URLSearchParams(suche);
}


export function heuteIso(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// Refusals that ask for a setting lead to where it is set: the sentence as
// the catalogue gives it in the page's language, and the card it names.
export function einstellungsZiel(satz: string): { href: string; text: string } | null {
  if (!satz) return null;
  if (satz === t("Bitte wählen Sie zuerst Ihren Steuerstatus in den Einstellungen."))
    return { href: "/einstellungen#a-steuerstatus", text: t("Steuerstatus in den Einstellungen wählen") };
  if (satz === t("Bestätigen Sie zuerst den Steuerstatus des Absenders in den Einstellungen."))
    return { href: "/rechnungen?absender=1", text: t("Steuerstatus des Absenders bestätigen") };
  return null;
}
