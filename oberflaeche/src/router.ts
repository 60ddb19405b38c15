// Which page a path of the interface shows. Pure, so it is tested alone.

export type SeitenName =
  | "uebersicht"
  | "dokumente"
  | "beleg"
  | "pruefung"
  | "hochladen"
  | "einstellungen"
  | "einrichtung"
  | "ausstattung"
  | "anmelden"
  | "unterwegs"
  | "ablage"
  | "konten"
  | "kasse"
  | "finanzen"
  | "anlagen"
  | "finanzplan"
  | "kreditrechner"
  | "export"
  | "verbund_bericht"
  | "einsortieren"
  | "fehlerbericht"
  | "berichte"
  | "papierkorb"
  | "backups"
  | "handy"
  | "rechnungen"
  | "adressbuch"
  | "buchhaltung"
  | "postfach"
  | "quellordner"
  | "verbund"
  | "fragen"
  | "mehr"
  | "andere";

export interface Ziel {
  seite: SeitenName;
  pfad: string;
  id?: number;
}

// Old bookmarks from the time the interface lived below /neu.
export function normalisiere(pfad: string): string {
  let p = pfad || "/";
  if (p === "/neu" || p.startsWith("/neu/")) p = p.slice(4) || "/";
  if (p.length > 1 && p.endsWith("/")) p = p.slice(0, -1);
  return p;
}

export function zielFuer(roh: string): Ziel {
  const pfad = normalisiere(roh);
  const beleg = /^\/(?:dokumente|belege)\/(\d+)$/.exec(pfad);
  if (beleg) return { seite: "beleg", pfad, id: Number(beleg[1]) };
  const fest: Record<string, SeitenName> = {
    "/": "uebersicht",
    "/uebersicht": "uebersicht",
    "/dokumente": "dokumente",
    "/belege": "dokumente",
    "/unterlagen": "ablage",
    "/pruefung": "pruefung",
    "/hochladen": "hochladen",
    "/einstellungen": "einstellungen",
    "/einrichtung": "einrichtung",
    "/einrichtung/abhaengigkeiten": "ausstattung",
    "/anmelden": "anmelden",
    "/unterwegs": "unterwegs",
    "/verbinden": "handy",
    "/mehr": "mehr",
    "/konten": "konten",
    "/konten/stapel": "konten",
    "/kasse": "kasse",
    "/finanzen": "finanzen",
    "/anlagen": "anlagen",
    "/finanzplan": "finanzplan",
    "/kreditrechner": "kreditrechner",
    "/export": "export",
    "/einsortieren": "einsortieren",
    "/fehler": "fehlerbericht",
    "/ordner/einsortieren": "einsortieren",
    "/berichte": "berichte",
    "/berichte/euer": "berichte",
    "/berichte/euer/zeile": "berichte",
    "/papierkorb": "papierkorb",
    "/backups": "backups",
    "/handy": "handy",
    "/rechnungen": "rechnungen",
    "/rechnungen/entwuerfe": "rechnungen",
    "/rechnungen/angebote": "rechnungen",
    "/rechnungen/mahnungen": "rechnungen",
    "/kunden": "adressbuch",
    "/buchhaltung": "buchhaltung",
    "/email": "buchhaltung",
    "/postfach": "postfach",
    "/quellordner": "quellordner",
    "/verbund": "verbund",
    "/verbund/bericht": "verbund_bericht",
    "/chat": "fragen",
    "/fragen": "fragen",
  };
  return { seite: fest[pfad] ?? "andere", pfad };
}

// Pages shown without the sidebar.
export function ohneRahmen(seite: SeitenName): boolean {
  return seite === "einrichtung" || seite === "anmelden" || seite === "unterwegs";
}

// Pages a browser without a session may show: they ask nothing of the data.
export function ohneSitzung(seite: SeitenName): boolean {
  return seite === "anmelden" || seite === "unterwegs";
}
