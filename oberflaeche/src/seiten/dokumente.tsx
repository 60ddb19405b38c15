// The document list: filter bar (kept in the address), sums, bulk actions
// and saved filters. The server filters, sorts and sums; the page asks for
// one page of rows at a time and the next one as the list is scrolled.
import { useContext, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { abfrage, ApiFehler, holen, senden } from "../api";
import { gehe, Stand } from "../daten";
import { datum, geld, monatName, t, tn, zahl } from "../sprache";
import { useAuswahl } from "../auswahl";
import { Geladen, Meldung } from "../teile";

// A row's side of the books, as the list's sums are kept.
type Seite = "ausgang" | "eingang" | "offen";

// The sides that have rows, outgoing first, each with its gross sum.
function seitenSummen(r: Record<Seite, { anzahl: number; brutto: number }>): [Seite, number][] {
  return (["ausgang", "eingang", "offen"] as Seite[]).filter((k) => r[k]?.anzahl > 0).map((k) => [k, r[k].brutto]);
}

function seitenText(seite: Seite, summe: string): string {
  if (seite === "ausgang") return t("Ausgang brutto %(summe)s", { summe });
  if (seite === "eingang") return t("Eingang brutto %(summe)s", { summe });
  return t("Richtung offen, brutto %(summe)s", { summe });
}

// The filter fields the list understands, in their order.
export const FILTERFELDER = [
  "status", "typ", "monat", "q", "bearbeitung", "schlagwort", "partei", "ordner", "position", "position_ab",
  "satz", "art", "aufgenommen", "person", "nutzung", "alle_zeiten", "ansicht",
] as const;
export type Filter = Partial<Record<(typeof FILTERFELDER)[number], string>>;

export function filterAusAdresse(suche: string): Filter {
  const p = new URLSearchParams(suche);
  const f: Filter = {};
  for (const k of FILTERFELDER) {
    const v = p.get(k);
    if (v) f[k] = v;
  }
  return f;
}

interface Zeile {
  id: number;
  datei: string;
  typ_name: string;
  datum: string;
  partei: string;
  nummer: string;
  brutto: number | null;
  waehrung: string;
  status: string;
  gruende: string;
  treffer: string;
  bearbeitung: string;
}

interface Kennung {
  kennung: string;
  name: string;
}

export interface Liste {
  belege: Zeile[];
  anzahl: number;
  offset?: number;
  erfassung_ab?: string | null;
  erfassung_verborgen?: number;
  erfassung_automatisch?: boolean;
  summen: {
    waehrungen: {
      waehrung: string;
      anzahl: number;
      netto: number;
      ust: number;
      brutto: number;
      // the same rows by side; incoming and outgoing are never one figure
      richtungen?: Record<"ausgang" | "eingang" | "offen", { anzahl: number; brutto: number }>;
    }[];
  };
  auswahl: {
    status: Kennung[];
    typen: Kennung[];
    bearbeitung: Kennung[];
    schlagworte: { id: number; name: string; n: number }[];
    parteien: string[];
    gemerkt: { id: number; name: string; werte: Filter }[];
    ordner?: { pfad: string; name: string; tiefe: number; anzahl: number }[];
  };
}

// Sorting by a column: the server's order (newest first) until a header is
// chosen; the server sorts texts in the user's collation, amounts and dates
// by value, rows without a value last.
export type Spalte = "datum" | "partei" | "typ" | "nummer" | "brutto" | "status";
export interface Sortierung {
  spalte: Spalte;
  ab: boolean;
}

// How many rows one request asks for, and the most the server gives at once.
export const SEITE = 100;
const HOECHSTENS = 1000;

// The order as the list route reads it: "" for its own, "-" before a descending column.
export function sortierText(s: Sortierung | null): string {
  return s ? (s.ab ? "-" : "") + s.spalte : "";
}

// A click on a header: dates and amounts begin descending, texts ascending;
// the second click turns the direction, the third goes back to the server's order.
export function naechsteSortierung(spalte: Spalte, s: Sortierung | null): Sortierung | null {
  const zuerstAb = spalte === "datum" || spalte === "brutto";
  if (s?.spalte !== spalte) return { spalte, ab: zuerstAb };
  return s.ab === zuerstAb ? { spalte, ab: !s.ab } : null;
}

// The next page after the rows shown, or null when the list changed in
// between (another total): then the rows shown are asked for again at once.
// A row already shown is not shown twice.
export function anfuegen(liste: Liste, naechste: Liste): Liste | null {
  if (naechste.anzahl !== liste.anzahl) return null;
  const da = new Set(liste.belege.map((b) => b.id));
  return { ...naechste, belege: [...liste.belege, ...naechste.belege.filter((b) => !da.has(b.id))] };
}

// A small picture of the first page, for files that have one.
function Miniatur({ b }: { b: Zeile }) {
  const [fehlt, setFehlt] = useState(false);
  if (fehlt || !/\.(pdf|png|jpe?g|webp|tiff?|heic|gif|bmp)$/i.test(b.datei)) return null;
  return <img src={`/vorschau/${b.id}?dpi=72`} alt="" loading="lazy" decoding="async" onError={() => setFehlt(true)} />;
}

function statusName(status: string, auswahl?: Liste["auswahl"]): string {
  return auswahl?.status.find((s) => s.kennung === status)?.name ?? status;
}

function Zeilen({ belege, auswahl, gewaehlt, waehlen }: {
  belege: Zeile[];
  auswahl: Liste["auswahl"];
  gewaehlt: Set<number>;
  waehlen: (id: number, an: boolean) => void;
}) {
  return (
    <tbody>
      {belege.map((b) => (
        <tr key={b.id} data-id={b.id}>
          <td>
            <input type="checkbox" checked={gewaehlt.has(b.id)} aria-label={t("Beleg %(id)s wählen", { id: b.id })}
              onChange={(e) => waehlen(b.id, (e.target as HTMLInputElement).checked)} />
          </td>
          <td class="bild breit-nur"><Miniatur b={b} /></td>
          <td class="zahl">{datum(b.datum)}</td>
          <td>
            <a href={`/dokumente/${b.id}`}>{b.partei || b.datei}</a>
            {b.treffer && <span class="marke-klein">{b.treffer}</span>}
            {/* Why a document waits for a person: said in the row, not only on hover. */}
            {b.gruende && (b.status === "NEEDS_REVIEW" || b.status === "FAILED") && <span class="gruende gedimmt klein">{b.gruende}</span>}
          </td>
          <td class="breit-nur">{b.typ_name}</td>
          <td class="breit-nur">{b.nummer}</td>
          <td class="zahl">{geld(b.brutto, b.waehrung)}</td>
          <td>
            <span class={"status s-" + b.status.toLowerCase()} title={b.gruende || undefined}>
              {statusName(b.status, auswahl)}
            </span>
          </td>
        </tr>
      ))}
    </tbody>
  );
}

// A column header that sorts (naechsteSortierung).
function Kopf({ spalte, titel, s, setze, klasse }: { spalte: Spalte; titel: string; s: Sortierung | null; setze: (s: Sortierung | null) => void; klasse?: string }) {
  const an = s?.spalte === spalte;
  const weiter = () => setze(naechsteSortierung(spalte, s));
  return (
    <th class={klasse} aria-sort={an ? (s!.ab ? "descending" : "ascending") : "none"}>
      <button type="button" class="sortieren" onClick={weiter}>
        {titel}
        {an && <span aria-hidden="true">{s!.ab ? " ▼" : " ▲"}</span>}
      </button>
    </th>
  );
}

export function Dokumente({ vorgabe, titel }: { vorgabe?: Filter; titel?: string }) {
  const [filter, setFilter] = useState<Filter>(() => ({ ...vorgabe, ...filterAusAdresse(location.search) }));
  const [suchtext, setSuchtext] = useState(filter.q ?? "");
  const { gewaehlt, waehlen, setzen: setGewaehlt } = useAuswahl();
  const [aktion, setAktion] = useState("");
  const [zielordner, setZielordner] = useState("");
  const [neuerOrdner, setNeuerOrdner] = useState("");
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const [name, setName] = useState("");
  const [sortierung, setSortierung] = useState<Sortierung | null>(null);
  const anfrage = "/belege" + abfrage(filter);
  const basis = "/belege" + abfrage({ ...filter, sortierung: sortierText(sortierung) });
  const seite = (offset: number, limit: number) => "/belege" + abfrage({ ...filter, sortierung: sortierText(sortierung), offset, limit });
  const [daten, setDaten] = useState<Liste | null>(null);
  const [ladefehler, setLadefehler] = useState<ApiFehler | null>(null);
  const [laedt, setLaedt] = useState(true);
  const [weitereLaedt, setWeitereLaedt] = useState(false);
  const [runde, setRunde] = useState(0);
  const neu = () => setRunde((r) => r + 1);
  // How many rows are wanted: one page for a new filter or order, all the
  // rows shown when the same list is asked for again (a change of the data).
  const umfang = useRef(SEITE);
  const letzteBasis = useRef(basis);
  const aktuelleBasis = useRef(basis);
  aktuelleBasis.current = basis;
  const ende = useRef<HTMLDivElement>(null);

  // The list is asked for again whenever the data folder changed (the
  // change stamp polled by the shell); the first stamp is no change.
  const stand = useContext(Stand);
  const vorherStand = useRef(stand);
  useEffect(() => {
    if (vorherStand.current !== "" && stand !== vorherStand.current) neu();
    vorherStand.current = stand;
  }, [stand]);

  useEffect(() => {
    if (letzteBasis.current !== basis) {
      umfang.current = SEITE;
      letzteBasis.current = basis;
    }
    const ab = new AbortController();
    setLaedt(true);
    // The rows shown before, again: in several requests when there are many.
    const bis = Math.max(SEITE, umfang.current);
    const laden = async () => {
      let d = await holen<Liste>(seite(0, Math.min(bis, HOECHSTENS)), ab.signal);
      while (d.belege.length < Math.min(bis, d.anzahl)) {
        const w = await holen<Liste>(seite(d.belege.length, Math.min(bis - d.belege.length, HOECHSTENS)), ab.signal);
        const z = anfuegen(d, w);
        if (!z || w.belege.length === 0) break;
        d = z;
      }
      return d;
    };
    laden()
      .then((d) => {
        performance.mark("liste-daten");
        setDaten(d);
        setLadefehler(null);
        setLaedt(false);
      })
      .catch((e) => {
        if (ab.signal.aborted) return;
        setLadefehler(e instanceof ApiFehler ? e : new ApiFehler(0, String(e), null));
        setLaedt(false);
      });
    return () => ab.abort();
  }, [basis, runde]);

  // The next page, when the end of the list comes into view or is asked for.
  async function weitere() {
    if (!daten || weitereLaedt || laedt || daten.belege.length >= daten.anzahl) return;
    const fuer = basis;
    setWeitereLaedt(true);
    try {
      const d = await holen<Liste>(seite(daten.belege.length, SEITE));
      if (aktuelleBasis.current !== fuer) return;
      const zusammen = anfuegen(daten, d);
      if (zusammen) {
        umfang.current = zusammen.belege.length;
        setDaten(zusammen);
      } else {
        umfang.current = daten.belege.length + SEITE;
        neu();
      }
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setWeitereLaedt(false);
    }
  }
  useEffect(() => {
    const el = ende.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const beobachter = new IntersectionObserver((e) => { if (e.some((x) => x.isIntersecting)) weitere(); }, { rootMargin: "600px" });
    beobachter.observe(el);
    return () => beobachter.disconnect();
  });

  // Every row of the filter, also those not loaded yet: their ids in one request.
  async function alleWaehlen() {
    try {
      const d = await holen<{ ids: number[] }>("/belege" + abfrage({ ...filter, nur_ids: "1" }));
      setGewaehlt(d.ids);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  // The filter stands in the address, so a list can be bookmarked and shared.
  useEffect(() => {
    const ohneVorgabe: Filter = { ...filter };
    for (const k of Object.keys(vorgabe ?? {})) if (ohneVorgabe[k as keyof Filter] === vorgabe?.[k as keyof Filter]) delete ohneVorgabe[k as keyof Filter];
    const ziel = location.pathname + abfrage(ohneVorgabe);
    if (ziel !== location.pathname + location.search) history.replaceState(null, "", ziel);
  }, [anfrage]);

  // Another search from the sidebar while the list stands: the address
  // changed under it, so the filter follows the address.
  useEffect(() => {
    const folgen = () => {
      const f = { ...vorgabe, ...filterAusAdresse(location.search) };
      setFilter(f);
      setSuchtext(f.q ?? "");
      setGewaehlt([]);
    };
    addEventListener("popstate", folgen);
    return () => removeEventListener("popstate", folgen);
  }, []);

  useEffect(() => {
    const z = window.setTimeout(() => setze("q", suchtext.trim()), 300);
    return () => window.clearTimeout(z);
  }, [suchtext]);

  // "/" anywhere outside a field goes to the search, as in most lists.
  const suchfeld = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const taste = (e: KeyboardEvent) => {
      if (e.key !== "/" || e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      const ziel = e.target as HTMLElement | null;
      if (ziel && (ziel.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(ziel.tagName))) return;
      e.preventDefault();
      suchfeld.current?.focus();
    };
    addEventListener("keydown", taste);
    return () => removeEventListener("keydown", taste);
  }, []);

  // How long the rows take to draw once their data is there: from the
  // answer to the frame after the rows stand in the page.
  useLayoutEffect(() => {
    if (!daten || performance.getEntriesByName("liste-daten", "mark").length === 0) return;
    performance.measure("liste-dom", "liste-daten");
    requestAnimationFrame(() =>
      setTimeout(() => {
        performance.measure("liste", "liste-daten");
        performance.clearMarks("liste-daten");
      }, 0),
    );
  }, [daten]);

  // Only a filter that really changes clears the ticks: the search box's
  // delayed echo of an unchanged text must not untick what was just chosen.
  function setze(k: keyof Filter, v: string) {
    if ((filter[k] ?? "") === v) return;
    setFilter((f) => {
      if ((f[k] ?? "") === v) return f;
      const n = { ...f };
      if (v) n[k] = v;
      else delete n[k];
      return n;
    });
    setGewaehlt([]);
  }

  async function ausfuehren(ev: Event) {
    ev.preventDefault();
    setMeldung("");
    setFehler("");
    if (!aktion || gewaehlt.size === 0) return;
    if (aktion === "loeschen" && !confirm(tn("%(n)s Beleg in den Papierkorb legen?", "%(n)s Belege in den Papierkorb legen?", gewaehlt.size))) return;
    try {
      // Moving names its folder; what could not move is named file by file.
      const d =
        aktion === "verschieben"
          ? await senden<{ meldung: string; fehler: string[] }>("/belege/verschieben", { ids: [...gewaehlt], ziel: zielordner, neuer_ordner: neuerOrdner.trim() })
          : aktion === "loesen"
          ? await senden<{ meldung: string; fehler?: string[] }>("/belege/loesen", { ids: [...gewaehlt] })
          : await senden<{ meldung: string; fehler?: string[] }>("/belege/sammelaktion", { aktion, ids: [...gewaehlt] });
      setMeldung(d.meldung);
      if (d.fehler?.length) setFehler(d.fehler.join(" "));
      setNeuerOrdner("");
      setGewaehlt([]);
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  async function merken(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      await senden("/belege/filter", { name: name.trim(), ...filter });
      setName("");
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  // Folders of the store: a new one goes below the folder the list is
  // filtered by; only the chosen folder can be removed, and only when empty.
  const [ordnerName, setOrdnerName] = useState("");
  async function ordnerAnlegen(ev: Event) {
    ev.preventDefault();
    setFehler("");
    setMeldung("");
    try {
      const d = await senden<{ ordner: string }>("/ordner/anlegen", { pfad: ordnerName, unter: filter.ordner ?? "" });
      setOrdnerName("");
      setMeldung(t("Gespeichert."));
      setze("ordner", d.ordner);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function ordnerLoeschen(pfad: string) {
    if (!confirm(t("Den leeren Ordner %(pfad)s löschen?", { pfad }))) return;
    setFehler("");
    setMeldung("");
    try {
      const d = await senden<{ meldung: string }>("/ordner/loeschen", { pfad });
      setMeldung(d.meldung);
      setze("ordner", "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  async function vergessen(id: number) {
    try {
      await senden(`/belege/filter/${id}/loeschen`);
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  const auswahl = daten?.auswahl;
  const alleGewaehlt = !!daten && daten.belege.length > 0 && daten.belege.every((b) => gewaehlt.has(b.id));
  const mehr = !!daten && daten.belege.length < daten.anzahl;

  return (
    <>
      <h1>{titel ?? t("Alle Belege")}</h1>
      <form class="filterleiste" role="search" onSubmit={(e) => e.preventDefault()}>
        <label>
          {t("Suche")}
          <input ref={suchfeld} type="search" value={suchtext} onInput={(e) => setSuchtext((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t("Monat")}
          <input type="month" value={filter.monat ?? ""} onChange={(e) => setze("monat", (e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t("Status")}
          <select value={filter.status ?? ""} onChange={(e) => setze("status", (e.target as HTMLSelectElement).value)}>
            <option value="">{t("alle")}</option>
            {auswahl?.status.map((s) => (
              <option key={s.kennung} value={s.kennung}>{s.name}</option>
            ))}
          </select>
        </label>
        <label>
          {t("Belegtyp")}
          <select value={filter.typ ?? ""} onChange={(e) => setze("typ", (e.target as HTMLSelectElement).value)}>
            <option value="">{t("alle")}</option>
            {auswahl?.typen.map((s) => (
              <option key={s.kennung} value={s.kennung}>{s.name}</option>
            ))}
          </select>
        </label>
        <label>
          {t("Bearbeitung")}
          <select value={filter.bearbeitung ?? ""} onChange={(e) => setze("bearbeitung", (e.target as HTMLSelectElement).value)}>
            <option value="">{t("alle")}</option>
            {auswahl?.bearbeitung.map((s) => (
              <option key={s.kennung} value={s.kennung}>{s.name}</option>
            ))}
          </select>
        </label>
        {auswahl && auswahl.schlagworte.length > 0 && (
          <label>
            {t("Schlagwort")}
            <select value={filter.schlagwort ?? ""} onChange={(e) => setze("schlagwort", (e.target as HTMLSelectElement).value)}>
              <option value="">{t("alle")}</option>
              {auswahl.schlagworte.map((s) => (
                <option key={s.id} value={s.name}>{s.name}</option>
              ))}
            </select>
          </label>
        )}
        {auswahl && auswahl.parteien.length > 0 && (
          <label>
            {t("Lieferant oder Kunde")}
            <select value={filter.partei ?? ""} onChange={(e) => setze("partei", (e.target as HTMLSelectElement).value)}>
              <option value="">{t("alle")}</option>
              {auswahl.parteien.map((p) => (
                <option key={p} value={p}>{p}</option>
              ))}
            </select>
          </label>
        )}
        {auswahl?.ordner && auswahl.ordner.length > 0 && (
          <label>
            {t("Ordner")}
            <select value={filter.ordner ?? ""} onChange={(e) => setze("ordner", (e.target as HTMLSelectElement).value)}>
              <option value="">{t("alle")}</option>
              {auswahl.ordner.map((o) => (
                <option key={o.pfad} value={o.pfad} data-technisch>{"\u00a0\u00a0".repeat(o.tiefe) + `${o.name} (${zahl(o.anzahl)})`}</option>
              ))}
            </select>
          </label>
        )}
      </form>

      {auswahl?.ordner && (
        <form class="inline ordner-anlegen" onSubmit={ordnerAnlegen}>
          <input value={ordnerName} onInput={(e) => setOrdnerName((e.target as HTMLInputElement).value)} aria-label={t("Name des neuen Ordners")} />
          <button class="knopf" type="submit" disabled={!ordnerName.trim()}>{t("Ordner anlegen")}</button>
          {filter.ordner && (
            <button type="button" class="knopf leise" onClick={() => ordnerLoeschen(filter.ordner ?? "")}>{t("Ordner löschen")}</button>
          )}
        </form>
      )}

      {auswahl && (
        <div class="gemerkt">
          {auswahl.gemerkt.map((g) => (
            <span key={g.id} class="chip">
              <button type="button" class="knopf leise" onClick={() => { setFilter({ ...vorgabe, ...g.werte }); setSuchtext(g.werte.q ?? ""); }}>
                {g.name}
              </button>
              <button type="button" class="knopf leise" aria-label={t("Filter %(name)s vergessen", { name: g.name })} onClick={() => vergessen(g.id)}>
                ×
              </button>
            </span>
          ))}
          <form class="inline" onSubmit={merken}>
            <input value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} aria-label={t("Name des Filters")} placeholder={t("Filter merken als …")} />
            <button class="knopf" type="submit" disabled={!name.trim()}>{t("Merken")}</button>
          </form>
        </div>
      )}

      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />

      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <div class="summen" aria-live="polite">
              <span>{tn("%(n)s Beleg", "%(n)s Belege", daten.anzahl, { n: zahl(daten.anzahl) })}</span>
              {filter.monat && <span>{monatName(filter.monat)}</span>}
              {daten.summen.waehrungen.map((w) =>
                w.richtungen ? (
                  seitenSummen(w.richtungen).map(([seite, brutto]) => (
                    <span key={`${w.waehrung}-${seite}`}>{seitenText(seite, geld(brutto, w.waehrung))}</span>
                  ))
                ) : (
                  <span key={w.waehrung}>{t("Brutto %(summe)s", { summe: geld(w.brutto, w.waehrung) })}</span>
                ),
              )}
            </div>
            <Ausgeblendet liste={daten} zeigen={() => setze("alle_zeiten", "1")} />
            {filter.alle_zeiten && (
              <p class="hinweis erfassung-aus">
                {t("Auch Belege vor der Erfassungsgrenze werden gezeigt.")}{" "}
                <button type="button" class="knopf leise" onClick={() => setze("alle_zeiten", "")}>{t("Wieder ausblenden")}</button>
              </p>
            )}
            {gewaehlt.size > 0 && (
              <form class="sammel" onSubmit={ausfuehren}>
                <span>{tn("%(n)s gewählt", "%(n)s gewählt", gewaehlt.size)}</span>
                {alleGewaehlt && mehr && gewaehlt.size < daten.anzahl && (
                  <button type="button" class="knopf leise" onClick={alleWaehlen}>
                    {t("Alle %(n)s Belege wählen", { n: zahl(daten.anzahl) })}
                  </button>
                )}
                <select value={aktion} onChange={(e) => setAktion((e.target as HTMLSelectElement).value)} aria-label={t("Aktion für die gewählten Belege")}>
                  <option value="">{t("Aktion wählen …")}</option>
                  {auswahl?.bearbeitung.map((s) => (
                    <option key={s.kennung} value={s.kennung}>{t("Als „%(name)s“ markieren", { name: s.name })}</option>
                  ))}
                  {(auswahl?.ordner ?? []).length > 0 && <option value="verschieben">{t("Verschieben")}</option>}
                  {(auswahl?.ordner ?? []).length > 0 && <option value="loesen">{t("Vom Ordner lösen")}</option>}
                  <option value="loeschen">{t("In den Papierkorb")}</option>
                </select>
                {aktion === "verschieben" && (
                  <select value={zielordner} onChange={(e) => setZielordner((e.target as HTMLSelectElement).value)} aria-label={t("Ordner")}>
                    {(auswahl?.ordner ?? []).map((o) => (
                      <option key={o.pfad} value={o.pfad}>{"\u00a0\u00a0".repeat(o.tiefe) + o.name}</option>
                    ))}
                  </select>
                )}
                {aktion === "verschieben" && (
                  // a folder named here is made inside the one chosen, and the documents go there
                  <input value={neuerOrdner} aria-label={t("Neuer Ordner")} placeholder={t("Neuer Ordner")} onInput={(e) => setNeuerOrdner((e.target as HTMLInputElement).value)} />
                )}
                <button type="submit" class="knopf" disabled={!aktion}>{t("Ausführen")}</button>
              </form>
            )}
            {daten.belege.length === 0 ? (
              <p class="gedimmt">{t("Keine Belege für diesen Filter.")}</p>
            ) : (
              <div class="tabelle-huelle">
                <table class="tabelle">
                  <thead>
                    <tr>
                      <th>
                        <input type="checkbox" checked={alleGewaehlt} aria-label={t("Alle wählen")}
                          onChange={(e) => setGewaehlt((e.target as HTMLInputElement).checked ? daten.belege.map((b) => b.id) : [])} />
                      </th>
                      <th class="breit-nur"><span class="versteckt">{t("Vorschau")}</span></th>
                      <Kopf spalte="datum" titel={t("Datum")} s={sortierung} setze={setSortierung} />
                      <Kopf spalte="partei" titel={t("Lieferant oder Kunde")} s={sortierung} setze={setSortierung} />
                      <Kopf spalte="typ" titel={t("Belegtyp")} s={sortierung} setze={setSortierung} klasse="breit-nur" />
                      <Kopf spalte="nummer" titel={t("Nummer")} s={sortierung} setze={setSortierung} klasse="breit-nur" />
                      <Kopf spalte="brutto" titel={t("Brutto")} s={sortierung} setze={setSortierung} klasse="zahl" />
                      <Kopf spalte="status" titel={t("Status")} s={sortierung} setze={setSortierung} />
                    </tr>
                  </thead>
                  {auswahl && <Zeilen belege={daten.belege} auswahl={auswahl} gewaehlt={gewaehlt} waehlen={waehlen} />}
                </table>
              </div>
            )}
            {mehr && (
              <div class="weitere" ref={ende}>
                <span class="gedimmt">{t("%(n)s von %(gesamt)s gezeigt", { n: zahl(daten.belege.length), gesamt: zahl(daten.anzahl) })}</span>{" "}
                <button type="button" class="knopf leise" disabled={weitereLaedt} onClick={weitere}>{t("Weitere Belege laden")}</button>
              </div>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}

// Documents dated before the capture boundary are left out of the list: it
// says how many, why, and offers to show them.
function Ausgeblendet({ liste, zeigen }: { liste: Liste; zeigen: () => void }) {
  const n = liste.erfassung_verborgen ?? 0;
  if (!liste.erfassung_ab || n === 0) return null;
  const ab = datum(liste.erfassung_ab);
  const grund = liste.erfassung_automatisch
    ? t("Die Erfassung beginnt automatisch mit dem frühesten geprüften Kontoauszug eines Geschäftskontos (%(datum)s).", { datum: ab })
    : t("Die Erfassung beginnt am %(datum)s, so steht es in den Einstellungen.", { datum: ab });
  return (
    <div class="hinweis erfassung" role="status" data-verborgen={n}>
      <p>
        {tn("%(n)s Beleg vor dem %(datum)s ist ausgeblendet.", "%(n)s Belege vor dem %(datum)s sind ausgeblendet.", n, { n: zahl(n), datum: ab })}{" "}
        {grund}
      </p>
      <p>
        <button type="button" class="knopf" onClick={zeigen}>{t("Auch diese zeigen")}</button>{" "}
        <a href="/einstellungen#a-erfassung">{t("Erfassungsgrenze ändern")}</a>
      </p>
    </div>
  );
}

// The quick search of the sidebar: up to eight hits while typing.
export function Schnellsuche() {
  const [q, setQ] = useState("");
  const [treffer, setTreffer] = useState<Zeile[]>([]);
  useEffect(() => {
    if (!q.trim()) {
      setTreffer([]);
      return;
    }
    const ab = new AbortController();
    const z = window.setTimeout(() => {
      fetch("/api/suche" + abfrage({ q: q.trim() }), { signal: ab.signal })
        .then((r) => (r.ok ? r.json() : { treffer: [] }))
        .then((d) => setTreffer(d.treffer ?? []))
        .catch(() => undefined);
    }, 200);
    return () => {
      window.clearTimeout(z);
      ab.abort();
    };
  }, [q]);
  return (
    <form class="schnellsuche" role="search" onSubmit={(e) => { e.preventDefault(); gehe("/dokumente" + abfrage({ q: q.trim() })); setQ(""); }}>
      <input type="search" value={q} aria-label={t("Schnellsuche")} placeholder={t("Suchen …")} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
      {treffer.length > 0 && (
        <ul class="treffer">
          {treffer.map((z) => (
            <li key={z.id}>
              <a href={`/dokumente/${z.id}`} onClick={() => setQ("")}>
                {z.partei || z.datei} <span class="gedimmt">{datum(z.datum)}</span>
              </a>
            </li>
          ))}
        </ul>
      )}
    </form>
  );
}
