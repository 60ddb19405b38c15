// The document page's smaller cards: whether the file is a document at all,
// its links to attached files, the crop of a photographed receipt, a changed
// bank connection, a bank statement read into an account, and the text layer
// laid over the preview so the text can be selected and found.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { datum, geld, t, tn } from "../sprache";
import { Meldung } from "../teile";

type Schreiben = (pfad: string, body: unknown, ok?: string) => Promise<any>;

export interface Sichtung {
  lage: string;
  name: string;
  erklaerung: string;
  von_hand: boolean;
}

// The server names the sighting in German; the page says it in its own language.
function sichtungText(lage: string): [string, string] {
  switch (lage) {
    case "einsortierbar":
      return [t("Einsortierbar"), ""];
    case "noch_nicht_gelesen":
      return [t("Noch nicht gelesen"), t("Die Verarbeitung ist noch nicht gelaufen. Das ist kein Befund, sondern eine Warteschlange.")];
    case "nicht_lesbar":
      return [t("Nicht lesbar"), t("Die Texterkennung (Tesseract) hat nichts gefunden. Ob das eine abfotografierte Quittung ist oder ein Urlaubsbild, kann fendrel nicht sehen.")];
    case "kein_beleg":
      return [t("Kein Beleg"), t("Gelesen, aber ohne Betrag und als Sonstiges eingestuft. Sieht nicht nach einer Rechnung aus.")];
    case "unklar":
      return [t("Unklar, Angabe fehlt"), t("Sieht nach einem Beleg aus, aber das Belegdatum fehlt, und ohne Datum gibt es keine Buchungsperiode.")];
    default:
      return ["", ""];
  }
}

// A file that fendrel took for a document may be none (a leaflet, a
// letter), and the other way round; the decision moves it to its place.
export function SichtungKarte({ s, schreiben }: { s: Sichtung | undefined; schreiben: Schreiben }) {
  if (!s) return null;
  const [name, erklaerung] = sichtungText(s.lage);
  return (
    <section class="karte sichtung" aria-labelledby="sichtung-titel">
      <h2 id="sichtung-titel">{t("Ist das ein Beleg?")}</h2>
      <p data-lage={s.lage}>
        <strong>{name || s.name}</strong>
        {(erklaerung || s.erklaerung) && <span class="gedimmt"> · {erklaerung || s.erklaerung}</span>}
      </p>
      <div class="knopfreihe">
        {s.lage !== "einsortierbar" && (
          <button type="button" class="knopf" onClick={() => schreiben("sichtung", { art: "BELEG" }, t("Gespeichert."))}>{t("Ist ein Finanzbeleg")}</button>
        )}
        {s.lage !== "kein_beleg" && (
          <button type="button" class="knopf" onClick={() => schreiben("sichtung", { art: "KEIN_BELEG" }, t("Gespeichert."))}>{t("Kein Beleg")}</button>
        )}
        {s.von_hand && (
          <button type="button" class="knopf leise" onClick={() => schreiben("sichtung", { art: "" }, t("Gespeichert."))}>{t("Rückgängig")}</button>
        )}
      </div>
    </section>
  );
}

interface Partner {
  id: number;
  name: string;
  rolle: string;
  im_papierkorb: boolean;
}

interface Kandidat {
  id: number;
  file_name: string;
  supplier: string | null;
  document_date: string | null;
  gross_amount_cents: number | null;
  currency: string | null;
}

// A delivery note or a contract belongs to its invoice: linked, each
// page names the other.
export function Verknuepfungen({ id, partner, verknuepfbar, schreiben }: { id: number; partner: Partner[]; verknuepfbar: boolean; schreiben: Schreiben }) {
  const [q, setQ] = useState("");
  const [kandidaten, setKandidaten] = useState<Kandidat[] | null>(null);
  const [gesucht, setGesucht] = useState(false);
  const [fehler, setFehler] = useState("");

  useEffect(() => {
    if (!verknuepfbar || kandidaten === null) return;
    const ab = new AbortController();
    const w = setTimeout(() => {
      holen<{ dateien: Kandidat[] }>(`/belege/${id}/verknuepfbar?q=${encodeURIComponent(q)}`, ab.signal)
        .then((d) => { setKandidaten(d.dateien); setGesucht(true); })
        .catch((e) => { if (!ab.signal.aborted) setFehler((e as Error).message); });
    }, 200);
    return () => { clearTimeout(w); ab.abort(); };
  }, [q, id, verknuepfbar, kandidaten === null]);

  if (!verknuepfbar && partner.length === 0) return null;
  const vorhanden = new Set(partner.map((p) => p.id));
  return (
    <section class="karte verknuepfungen" aria-labelledby="verknuepft-titel">
      <h2 id="verknuepft-titel">{t("Verknüpfen")}</h2>
      {partner.length > 0 && (
        <ul class="liste-einfach umbruch">
          {partner.map((p) => (
            <li key={p.id} data-partner={p.id}>
              <a href={`/dokumente/${p.id}`}>{p.name}</a>
              {p.im_papierkorb && <span class="marke-klein warnung">{t("Papierkorb")}</span>}{" "}
              <button type="button" class="knopf leise klein" onClick={async () => { await schreiben("verknuepfung", { mit: String(p.id), loesen: true }, t("Gespeichert.")); setKandidaten(null); }}>{t("Lösen")}</button>
            </li>
          ))}
        </ul>
      )}
      {verknuepfbar && kandidaten === null && (
        <button type="button" class="knopf" onClick={() => { setGesucht(false); setKandidaten([]); }}>{t("Suchen …")}</button>
      )}
      {verknuepfbar && kandidaten !== null && (
        <>
          <input type="search" value={q} aria-label={t("Suche")} placeholder={t("Suchen …")} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
          <Meldung art="fehler" text={fehler} />
          {gesucht && kandidaten.filter((k) => !vorhanden.has(k.id)).length === 0 && <p class="gedimmt">{t("Nichts gefunden.")}</p>}
          <ul class="liste-einfach kandidaten umbruch">
            {kandidaten.filter((k) => !vorhanden.has(k.id)).map((k) => (
              <li key={k.id} data-kandidat={k.id}>
                <span>{k.file_name}</span>
                <span class="gedimmt">
                  {[k.supplier, k.document_date ? datum(k.document_date) : "", k.gross_amount_cents !== null ? geld(k.gross_amount_cents, k.currency || "EUR") : ""].filter(Boolean).map((x) => " · " + x).join("")}
                </span>{" "}
                <button type="button" class="knopf klein" onClick={async () => { await schreiben("verknuepfung", { mit: String(k.id) }, t("Gespeichert.")); setKandidaten(null); }}>{t("Verknüpfen")}</button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export interface Zuschnitt {
  zustand: string;
  grund: string | null;
  revision: number;
}

// The crop only changes how a photo is shown; the original stays as it came.
export function ZuschnittKnoepfe({ z, schreiben }: { z: Zuschnitt | undefined; schreiben: Schreiben }) {
  return (
    <>
      <button type="button" class="knopf" onClick={() => schreiben("zuschnitt", { aktion: "neu" }, t("Gespeichert."))}>{t("Zuschneiden")}</button>
      {z?.zustand === "fund" && (
        <button type="button" class="knopf leise" onClick={() => schreiben("zuschnitt", { aktion: "aus" }, t("Gespeichert."))}>{t("Original zeigen")}</button>
      )}
      {z && z.revision > 0 && z.zustand !== "fund" && z.zustand !== "aus" && z.zustand !== "offen" && (
        <p class="gedimmt klein" data-zuschnitt={z.zustand}>{t("Kein sicherer Rand gefunden; die Vorschau zeigt das Original.")}</p>
      )}
    </>
  );
}

export interface Bankwechsel {
  neu: string;
  lieferant: string;
  bekannt: string[];
}

// A supplier's bank account that changed is the classic invoice fraud: the
// page asks to check with the supplier before the IBAN counts as known.
export function BankwechselKarte({ w, schreiben }: { w: Bankwechsel | null | undefined; schreiben: Schreiben }) {
  if (!w) return null;
  return (
    <section class="karte bankwechsel" aria-labelledby="bankwechsel-titel">
      <h2 id="bankwechsel-titel">{t("Bankverbindung")}</h2>
      <Meldung art="hinweis" text={t("neue Bankverbindung: vor der Zahlung beim Lieferanten nachfragen")} />
      <dl class="angaben">
        {w.lieferant && (
          <>
            <dt>{t("Lieferant")}</dt>
            <dd>{w.lieferant}</dd>
          </>
        )}
        <dt>{t("IBAN")}</dt>
        <dd class="mono umbruch" data-iban="neu">{w.neu}</dd>
        {w.bekannt.length > 0 && (
          <>
            <dt>{t("Bisher")}</dt>
            <dd class="mono umbruch">{w.bekannt.join(", ")}</dd>
          </>
        )}
      </dl>
      <button type="button" class="knopf" onClick={() => schreiben("bankverbindung-geprueft", {}, t("Bestätigt."))}>{t("Bestätigen")}</button>
    </section>
  );
}

interface Auszug {
  angaben: {
    lesbar: boolean;
    grund?: string;
    bank?: string;
    inhaber?: string;
    iban?: string;
    waehrung?: string;
    von?: string;
    bis?: string;
    buchungen?: number;
    saldo_start_cents?: number | null;
    saldo_ende_cents?: number | null;
    eingang_cents?: number;
    ausgang_cents?: number;
    gerechnet_cents?: number | null;
    geht_auf?: boolean;
    vorschlag?: number | null;
    vorschlag_hinweis?: string;
  };
  eingelesen: { konto_id: number; konto: string; von: string; bis: string; buchungen: number; geprueft: boolean }[];
}

interface Kontenstand {
  gruppen?: { konten: { id: number; bezeichnung?: string; bank?: string; iban?: string }[] }[];
  arten?: { kennung: string; name: string }[];
}

interface Einlesen extends Kontenstand {
  meldung?: string;
  fehler?: string | null;
  ergebnis?: { satz: string };
  auszug: Auszug;
}

function kontenAus(d: Kontenstand): { id: number; name: string; iban: string }[] {
  return (d.gruppen ?? []).flatMap((gr) => gr.konten).map((k) => ({ id: k.id, iban: k.iban ?? "", name: [k.bezeichnung || k.bank, k.iban].filter(Boolean).join(" · ") }));
}

// What the statement says, checked against its balances, and reading it
// into the account it belongs to without leaving the document.
export function KontoauszugKarte({ id }: { id: number }) {
  const [a, setA] = useState<Auszug | null>(null);
  const [konten, setKonten] = useState<{ id: number; name: string; iban: string }[]>([]);
  const [arten, setArten] = useState<{ kennung: string; name: string }[]>([]);
  const [neu, setNeu] = useState<{ bezeichnung: string; bank: string; art: string } | null>(null);
  const [konto, setKonto] = useState("");
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");

  useEffect(() => {
    holen<Auszug>(`/belege/${id}/kontoauszug`).then((d) => {
      setA(d);
      if (d.angaben.vorschlag) setKonto(String(d.angaben.vorschlag));
    }).catch((e) => setFehler((e as Error).message));
    holen<Kontenstand>("/konten")
      .then((d) => {
        setKonten(kontenAus(d));
        setArten(d.arten ?? []);
      })
      .catch(() => setKonten([]));
  }, [id]);

  async function einlesen(e: Event) {
    e.preventDefault();
    setMeldung("");
    setFehler("");
    try {
      // a new account is made from the statement's own IBAN, then read into
      const body = neu ? { neu: { iban: a?.angaben.iban ?? "", bank: neu.bank.trim(), bezeichnung: neu.bezeichnung.trim(), art: neu.art, inhaber: a?.angaben.inhaber ?? "" } } : { konto: Number(konto) };
      const d = await senden<Einlesen>(`/belege/${id}/kontoauszug/einlesen`, body);
      if (neu) setNeu(null);
      setA(d.auszug);
      if (d.gruppen) setKonten(kontenAus(d));
      const neuesKonto = kontenAus(d).find((k) => k.iban === a?.angaben.iban);
      if (!konto && neuesKonto) setKonto(String(neuesKonto.id));
      setMeldung([d.meldung, d.ergebnis?.satz].filter(Boolean).join(" "));
      if (d.fehler) setFehler(d.fehler);
    } catch (err) {
      setFehler((err as Error).message);
    }
  }

  if (!a) return fehler ? <Meldung art="fehler" text={fehler} /> : null;
  const g = a.angaben;
  const w = g.waehrung || "EUR";
  return (
    <section class="karte kontoauszug" aria-labelledby="auszug-titel">
      <h2 id="auszug-titel">{t("Kontoauszug einlesen")}</h2>
      {!g.lesbar ? (
        <Meldung art="hinweis" text={g.grund ?? ""} />
      ) : (
        <>
          <dl class="angaben">
            {g.bank && (<><dt>{t("Bank")}</dt><dd>{g.bank}</dd></>)}
            {g.iban && (<><dt>{t("IBAN")}</dt><dd class="mono umbruch">{g.iban}</dd></>)}
            {g.von && g.bis && (<><dt>{t("Zeitraum")}</dt><dd>{t("%(von)s bis %(bis)s", { von: datum(g.von), bis: datum(g.bis) })}</dd></>)}
            <dt>{t("Buchungen")}</dt>
            <dd data-wert="buchungen">{tn("%(n)s Buchung", "%(n)s Buchungen", g.buchungen ?? 0)}</dd>
            {g.saldo_start_cents != null && (<><dt>{t("Saldo")}</dt><dd class="zahl" data-wert="anfang">{geld(g.saldo_start_cents, w)} → <span data-wert="ende">{geld(g.saldo_ende_cents, w)}</span></dd></>)}
          </dl>
          <p data-wert="probe">{g.geht_auf
              ? t("Auszug vorhanden, Saldokette geht auf")
              : g.gerechnet_cents != null && g.saldo_ende_cents != null
                ? t("Differenz %(betrag)s, geht nicht auf.", { betrag: geld(g.saldo_ende_cents - g.gerechnet_cents, w) })
                : ""}</p>
          {g.vorschlag_hinweis && <p class="gedimmt klein">{g.vorschlag_hinweis}</p>}
        </>
      )}
      {a.eingelesen.length > 0 && (
        <ul class="liste-einfach eingelesen">
          {a.eingelesen.map((e, i) => (
            <li key={i}>
              <a href="/konten">{e.konto}</a> · {t("%(von)s bis %(bis)s", { von: datum(e.von), bis: datum(e.bis) })} · {tn("%(n)s Buchung", "%(n)s Buchungen", e.buchungen)}
            </li>
          ))}
        </ul>
      )}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      {g.lesbar && neu && (
        <form class="formular" onSubmit={einlesen} aria-label={t("Als Konto anlegen")}>
          <label>
            {t("Bezeichnung")}
            <input value={neu.bezeichnung} onInput={(e) => setNeu({ ...neu, bezeichnung: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            {t("Bank")}
            <input value={neu.bank} onInput={(e) => setNeu({ ...neu, bank: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            {t("Kontoart")}
            <select value={neu.art} onChange={(e) => setNeu({ ...neu, art: (e.target as HTMLSelectElement).value })}>
              {arten.map((k) => (
                <option key={k.kennung} value={k.kennung}>{k.name}</option>
              ))}
            </select>
          </label>
          <div class="knopfreihe">
            <button type="submit" class="knopf haupt">{t("Einlesen")}</button>
            <button type="button" class="knopf leise" onClick={() => setNeu(null)}>{t("Abbrechen")}</button>
          </div>
        </form>
      )}
      {g.lesbar && !neu && g.iban && !konten.some((k) => k.iban === g.iban) && (
        <button type="button" class="knopf" onClick={() => setNeu({ bezeichnung: g.bank ?? "", bank: g.bank ?? "", art: arten[0]?.kennung ?? "FIRMA" })}>{t("Als Konto anlegen")}</button>
      )}
      {g.lesbar && !neu && (
        <form class="inline" onSubmit={einlesen}>
          <select value={konto} aria-label={t("Konto")} onChange={(e) => setKonto((e.target as HTMLSelectElement).value)}>
            <option value="">{t("Konto")} …</option>
            {konten.map((k) => (
              <option key={k.id} value={String(k.id)}>{k.name}</option>
            ))}
          </select>
          <button type="submit" class="knopf" disabled={!konto}>{t("Einlesen")}</button>
        </form>
      )}
    </section>
  );
}

interface Stueck {
  text: string;
  x: number;
  y: number;
  b: number;
  h: number;
}

// The PDF's own text laid invisibly over the preview image at its place:
// it can be selected, copied and found with the browser's search. The layer
// is drawn in fractions of the page, so it fits the picture at any width.
export function Textebene({ id, seite }: { id: number; seite: number }) {
  const [stuecke, setStuecke] = useState<Stueck[]>([]);
  useEffect(() => {
    const ab = new AbortController();
    holen<{ quelle: string; drehung: number; stuecke: Stueck[] }>(`/belege/${id}/textebene?seite=${seite}`, ab.signal)
      .then((d) => setStuecke(d.quelle === "pdf" && d.drehung === 0 ? d.stuecke : []))
      .catch(() => setStuecke([]));
    return () => ab.abort();
  }, [id, seite]);
  if (stuecke.length === 0) return null;
  return (
    <svg class="textebene" viewBox="0 0 1000 1000" preserveAspectRatio="none" aria-hidden="true">
      {stuecke.map((s, i) => (
        <text key={i} x={s.x * 1000} y={(s.y + s.h * 0.8) * 1000} font-size={s.h * 1000} textLength={s.b * 1000} lengthAdjust="spacingAndGlyphs">
          {s.text + " "}
        </text>
      ))}
    </svg>
  );
}
