// The accounts page: accounts by kind with the periods their statements
// cover, the statement upload with the column map for an unknown CSV, the
// bank documents waiting to be read and the stack of doubtful ones. Every
// write answers with the whole page state.
import { useState } from "preact/hooks";
import { ApiFehler, holen, satzAus } from "../api";
import { useDaten } from "../daten";
import { Betrag, useSchreiben } from "../finanz";
import { datum, t, tn, zahl } from "../sprache";
import { aktionsspalte, Auswahl, Formular, Tabelle, type Feld } from "../finanzteile";
import { Geladen, Meldung } from "../teile";

interface Auszug {
  id: number;
  von: string;
  bis: string;
  profil: string;
  geprueft: boolean;
  buchungen: number;
  belege: number;
  hinweis: string;
  beleg: number | null;
}

interface Konto {
  id: number;
  bezeichnung: string;
  art: string;
  bank: string;
  iban: string;
  waehrung: string;
  inhaber: string;
  buchungen: number;
  auszuege: number;
  auszug_liste: Auszug[];
  ungeprueft: number;
  von: string;
  bis: string;
  warnung: string;
  saldo_cents: number | null;
  saldo_am: string;
  bezeichnung_auto: boolean;
  gehoert_zu: Eigentuemer | null;
  zuordnung_vorschlag: Eigentuemer | null;
  person_id: number | null;
}

// The owner of an account: a company (its sender profile's key) or a person.
interface Eigentuemer {
  typ: "unternehmen" | "person";
  ref: string | number;
  name: string;
}

interface Bericht {
  gelesen: number;
  buchungen: number;
  wartend: number;
  eingelesen: { beleg: number; datei: string; neu: number; profil: string }[];
  ohne_konto: { iban: string; bank: string; inhaber: string; beleg: number; belege: { beleg: number; datei: string }[] }[];
  unbekannt: { beleg: number; datei: string }[];
  fehler: { beleg: number; datei: string; grund: string }[];
  doppelt: { beleg: number; satz: string }[];
}

interface Spaltenvorschlag {
  konto_id: number;
  kopf: string[];
  felder: string[];
  text: string;
}

interface NeuZugeordnet {
  buchung_id: number;
  beleg: number;
  gebucht: string;
  gegenpartei: string;
  betrag_cents: number;
  waehrung: string;
  datei: string;
  partei: string;
  grund: string;
}

// Payments the matching assigned on its own: the person looks them over,
// releases a wrong one, or all of them, or marks the report as seen.
function VonSelbst({ liste, los }: { liste: NeuZugeordnet[]; los: (pfad: string, body?: unknown) => Promise<unknown> }) {
  const [vorschau, setVorschau] = useState<{ anzahl: number; uebersprungen: { document_id: number; datei: string; grund: string }[] } | null>(null);
  if (!liste.length) return null;
  return (
    <section class="karte" aria-labelledby="selbst-titel">
      <h2 id="selbst-titel">{t("Von selbst zugeordnet")}</h2>
      <ul class="liste-einfach">
        {liste.map((z) => (
          <li key={`${z.buchung_id}-${z.beleg}`}>
            {datum(z.gebucht)} · <Betrag cents={z.betrag_cents} waehrung={z.waehrung} /> · {z.gegenpartei || "–"} →{" "}
            <a href={`/dokumente/${z.beleg}`}>{z.partei || z.datei}</a> <span class="gedimmt klein">{z.grund}</span>{" "}
            <button type="button" class="knopf leise klein" onClick={() => los("/konten/neu-zugeordnet/loesen", { buchung_id: z.buchung_id, beleg: z.beleg })}>
              {t("Lösen")}
            </button>
          </li>
        ))}
      </ul>
      <div class="knopfreihe">
        <button type="button" class="knopf" onClick={() => los("/konten/neu-zugeordnet/ausblenden")}>
          {t("Gesehen")}
        </button>
        <button
          type="button"
          class="knopf leise"
          onClick={async () => {
            try {
              setVorschau(await holen("/konten/neu-zugeordnet/aufheben"));
            } catch {
              setVorschau(null);
            }
          }}
        >
          {t("Alle aufheben …")}
        </button>
      </div>
      {vorschau && (
        <div class="meldung hinweis">
          <p>{tn("%(n)s Zuordnung wird aufgehoben.", "%(n)s Zuordnungen werden aufgehoben.", vorschau.anzahl)}</p>
          {vorschau.uebersprungen.length > 0 && (
            <ul class="klein">
              {vorschau.uebersprungen.map((u) => (
                <li key={u.document_id}>
                  {u.datei}: {u.grund}
                </li>
              ))}
            </ul>
          )}
          <button
            type="button"
            class="knopf gefahr"
            onClick={async () => {
              await los("/konten/neu-zugeordnet/aufheben");
              setVorschau(null);
            }}
          >
            {t("Aufheben")}
          </button>
        </div>
      )}
    </section>
  );
}

export interface KontenStand {
  gruppen: { art: string; name: string; konten: Konto[] }[];
  anzahl: number;
  arten: { kennung: string; name: string }[];
  waehrungen: string[];
  vorschlaege: { iban: string; inhaber: string; belege: { id: number; datei: string }[] }[];
  warteschlange: { id: number; datei: string; datum: string | null; profil: string | null }[];
  warteschlange_gesamt: number;
  spaltenfelder: string[];
  stapeltypen: { kennung: string; name: string }[];
  neu_zugeordnet?: NeuZugeordnet[];
  zuordnung?: { unternehmen: { kennung: string; name: string }[]; personen: { id: number; name: string }[] };
  meldung?: string;
  bericht?: Bericht;
  ergebnis?: { satz: string; hinweise: string[]; neu: number; schon_da: number };
  fehler?: string;
  neues_konto?: { iban: string; inhaber: string; bank: string };
  spaltenvorschlag?: Spaltenvorschlag | null;
  doppelt?: { satz: string };
  entfernt?: { satz: string };
}

function feldName(f: string): string {
  switch (f) {
    case "buchungsdatum":
      return t("Buchungsdatum");
    case "valuta":
      return t("Wertstellung");
    case "gegenpartei":
      return t("Gegenpartei");
    case "gegen_iban":
      return t("IBAN der Gegenpartei");
    case "zweck":
      return t("Verwendungszweck");
    case "buchungstext":
      return t("Buchungstext");
    case "betrag":
      return t("Betrag");
    case "waehrung":
      return t("Währung");
    case "saldo":
      return t("Saldo");
    case "referenz":
      return t("Referenz");
    default:
      return f;
  }
}

function BerichtAnsicht({ b }: { b: Bericht }) {
  // A report of a batch that found nothing to read says nothing.
  if (!b.gelesen && !b.ohne_konto?.length && !b.fehler?.length && !b.doppelt?.length && !b.unbekannt?.length) return null;
  return (
    <div class="bericht" role="status">
      <p>
        {tn("%(n)s Auszug gelesen", "%(n)s Auszüge gelesen", b.gelesen)} ·{" "}
        {tn("%(n)s neue Buchung", "%(n)s neue Buchungen", b.buchungen)}
      </p>
      {b.ohne_konto?.length > 0 && (
        <ul>
          {b.ohne_konto.map((o) => (
            <li key={o.iban + o.beleg}>
              {t("Ohne Konto: %(iban)s", { iban: o.iban || "?" })} {o.inhaber && <span class="gedimmt">{o.inhaber}</span>}
            </li>
          ))}
        </ul>
      )}
      {b.unbekannt?.length > 0 && (
        <ul>
          {b.unbekannt.map((u) => (
            <li key={u.beleg}>
              <a href={`/dokumente/${u.beleg}`}>{u.datei}</a> <span class="marke-klein warnung">{t("Format unbekannt")}</span>
            </li>
          ))}
        </ul>
      )}
      {b.fehler?.map((f) => <Meldung key={f.beleg} art="fehler" text={`${f.datei}: ${f.grund}`} />)}
      {b.doppelt?.map((d) => <Meldung key={d.beleg} art="hinweis" text={d.satz} />)}
    </div>
  );
}

// The column map for a CSV that no built-in format reads.
function Spaltenkarte({ v, felder, senden }: { v: Spaltenvorschlag; felder: string[]; senden: (karte: Record<string, string>) => void }) {
  const [karte, setKarte] = useState<Record<string, string>>({});
  return (
    <form
      class="karte formular"
      aria-labelledby="spalten-titel"
      onSubmit={(e) => {
        e.preventDefault();
        senden(karte);
      }}
    >
      <h2 id="spalten-titel">{t("Spalten zuordnen")}</h2>
      <p class="gedimmt">{t("Sagen Sie, welche Spalte was enthält. Datum und Betrag sind nötig; die Zuordnung gilt für alle späteren Auszüge dieses Kontos.")}</p>
      <div class="spaltenraster">
        {felder.map((f) => (
          <Auswahl
            key={f}
            titel={feldName(f)}
            wert={karte[f] ?? ""}
            optionen={[{ kennung: "", name: "–" }, ...v.kopf.map((k) => ({ kennung: k, name: k }))]}
            waehle={(wahl) => setKarte({ ...karte, [f]: wahl })}
          />
        ))}
      </div>
      <button type="submit" class="knopf haupt">
        {t("Zuordnen und einlesen")}
      </button>
    </form>
  );
}

function Hochladen({ stand, fertig }: { stand: KontenStand; fertig: (d: KontenStand) => void }) {
  const [konto, setKonto] = useState("0");
  const [datei, setDatei] = useState<File | null>(null);
  const [laeuft, setLaeuft] = useState(false);
  const [fehler, setFehler] = useState("");
  async function einlesen(e: Event) {
    e.preventDefault();
    if (!datei) return;
    setFehler("");
    setLaeuft(true);
    const form = new FormData();
    form.append("datei", datei, datei.name);
    form.append("konto", konto);
    try {
      const r = await fetch("/api/konten/datei", { method: "POST", body: form, credentials: "same-origin" });
      const d = await r.json().catch(() => null);
      if (!r.ok) throw new ApiFehler(r.status, satzAus(d, r.status), d);
      fertig(d as KontenStand);
    } catch (err) {
      setFehler((err as Error).message);
    } finally {
      setLaeuft(false);
    }
  }
  const alle = stand.gruppen.flatMap((g) => g.konten);
  return (
    <form class="karte formular" onSubmit={einlesen} aria-labelledby="hochladen-titel">
      <h2 id="hochladen-titel">{t("Kontoauszug einlesen")}</h2>
      <p class="gedimmt">{t("CSV, CAMT.053 (XML), MT940 oder PDF der Bank.")}</p>
      <div class="zeile">
        <label>
          {t("Auszugsdatei")}
          <input type="file" accept=".csv,.txt,.xml,.sta,.mt940,.pdf" onChange={(e) => setDatei((e.target as HTMLInputElement).files?.[0] ?? null)} />
        </label>
        <Auswahl
          titel={t("Konto")}
          wert={konto}
          optionen={[{ kennung: "0", name: t("anhand der IBAN finden") }, ...alle.map((k) => ({ kennung: String(k.id), name: k.bezeichnung }))]}
          waehle={setKonto}
        />
      </div>
      <button type="submit" class="knopf haupt" disabled={!datei || laeuft} aria-busy={laeuft}>
        {t("Einlesen")}
      </button>
      <Meldung art="fehler" text={fehler} />
    </form>
  );
}

// An owner in a choice's value: "" for none, "unternehmen:<key>" or "person:<id>".
function eigentuemerWert(e: Eigentuemer | null | undefined): string {
  return e ? `${e.typ}:${e.ref}` : "";
}

// The owner as the routes take it: kind and reference, or null to release.
export function gehoertZu(wert: string): { typ: string; ref: string } | null {
  const i = wert.indexOf(":");
  if (i < 0) return null;
  return { typ: wert.slice(0, i), ref: wert.slice(i + 1) };
}

function eigentuemerOptionen(stand: KontenStand): { kennung: string; name: string }[] {
  const z = stand.zuordnung ?? { unternehmen: [], personen: [] };
  return [
    { kennung: "", name: t("niemandem") },
    ...z.unternehmen.map((u) => ({ kennung: `unternehmen:${u.kennung}`, name: t("Unternehmen %(name)s", { name: u.name }) })),
    ...z.personen.map((p) => ({ kennung: `person:${p.id}`, name: t("Person %(name)s", { name: p.name }) })),
  ];
}

type Kontofeld = "bezeichnung" | "inhaber" | "art" | "waehrung" | "eigentuemer";

// The rows a new account and a changed one share: name, holder, kind, currency, owner.
function kontofelder(stand: KontenStand, waehrungen: string[]): Feld<Kontofeld>[][] {
  return [
    [
      { name: "bezeichnung", titel: t("Bezeichnung") },
      { name: "inhaber", titel: t("Kontoinhaber") },
    ],
    [
      { name: "art", titel: t("Kontoart"), art: "wahl", optionen: stand.arten },
      { name: "waehrung", titel: t("Währung"), art: "wahl", optionen: waehrungen.map((c) => ({ kennung: c, name: c })) },
    ],
    [{ name: "eigentuemer", titel: t("Gehört zu"), art: "wahl", optionen: eigentuemerOptionen(stand) }],
  ];
}

// The body of a new or changed account: the owner as the route takes it.
function kontoKoerper(w: Record<Kontofeld, string> & Record<string, string>, auto: boolean): Record<string, unknown> {
  const { eigentuemer, ...rest } = w;
  return { ...rest, gehoert_zu: gehoertZu(eigentuemer), bezeichnung_auto: auto && eigentuemer !== "" };
}

// A name made of the kind and the owner, which follows the owner's renames.
function AutoName({ an, setze, eigentuemer }: { an: boolean; setze: (v: boolean) => void; eigentuemer: string }) {
  return (
    <label class="wahl">
      <input type="checkbox" checked={an && eigentuemer !== ""} disabled={eigentuemer === ""} onChange={(e) => setze((e.target as HTMLInputElement).checked)} />{" "}
      {t("Name nach Art und Eigentümer bilden")}
    </label>
  );
}

function NeuesKonto({ stand, vorgabe, los }: { stand: KontenStand; vorgabe: { iban: string; inhaber: string; bank?: string }; los: (body: unknown) => Promise<unknown> }) {
  const leer = { iban: vorgabe.iban, bank: vorgabe.bank ?? "", bezeichnung: "", art: "FIRMA", waehrung: "EUR", inhaber: vorgabe.inhaber, eigentuemer: "" };
  const [w, setW] = useState(leer);
  const [auto, setAuto] = useState(false);
  const waehrungen = stand.waehrungen.length ? stand.waehrungen : ["EUR"];
  return (
    <Formular
      klasse="karte formular"
      titel={t("Konto anlegen")}
      titelId="neu-titel"
      zeilen={[
        [
          { name: "iban", titel: t("IBAN"), klasse: "mono", autoComplete: "off" },
          { name: "bank", titel: t("Bank") },
        ],
        ...kontofelder(stand, waehrungen),
      ]}
      werte={w}
      setze={setW}
      absenden={async () => {
        if (await los(kontoKoerper(w, auto))) setW({ ...leer, iban: "", inhaber: "" });
      }}
    >
      <AutoName an={auto} setze={setAuto} eigentuemer={w.eigentuemer} />
      <button type="submit" class="knopf haupt">
        {t("Konto anlegen")}
      </button>
    </Formular>
  );
}

// Name, holder, kind and currency of an account, changed in place; the IBAN
// and the bank stay as the statements gave them.
function KontoAendern({ k, stand, los, fertig }: { k: Konto; stand: KontenStand; los: (pfad: string, body?: unknown) => Promise<unknown>; fertig: () => void }) {
  const [w, setW] = useState({ bezeichnung: k.bezeichnung, inhaber: k.inhaber ?? "", art: k.art, waehrung: k.waehrung, eigentuemer: eigentuemerWert(k.gehoert_zu) });
  const [auto, setAuto] = useState(k.bezeichnung_auto);
  const waehrungen = stand.waehrungen.length ? stand.waehrungen : [k.waehrung];
  return (
    <Formular
      klasse="formular konto-aendern"
      zeilen={kontofelder(stand, waehrungen)}
      werte={w}
      setze={setW}
      absenden={async () => {
        if (await los(`/konten/${k.id}/bearbeiten`, kontoKoerper(w, auto))) fertig();
      }}
    >
      <AutoName an={auto} setze={setAuto} eigentuemer={w.eigentuemer} />
      <div class="knopfreihe">
        <button type="submit" class="knopf haupt">{t("Speichern")}</button>
        <button type="button" class="knopf" onClick={fertig}>{t("Abbrechen")}</button>
      </div>
    </Formular>
  );
}

// Whom the account belongs to, the suggestion from a sender profile with this
// IBAN (taken only by a click), and for a private account the person whose
// expenses it pays.
function Eigentum({ k, stand, los }: { k: Konto; stand: KontenStand; los: (pfad: string, body?: unknown) => Promise<unknown> }) {
  const [person, setPerson] = useState(k.person_id === null ? "" : String(k.person_id));
  const personen = stand.zuordnung?.personen ?? [];
  return (
    <div class="eigentum">
      {k.gehoert_zu ? (
        <p>
          <span>{t("Gehört zu %(name)s", { name: k.gehoert_zu.name })}</span>{" "}
          <button type="button" class="knopf leise klein" onClick={() => los(`/konten/${k.id}/zuordnung`, { gehoert_zu: null })}>
            {t("Zuordnung lösen")}
          </button>
        </p>
      ) : (
        k.zuordnung_vorschlag && (
          <p class="vorschlag">
            <span>{t("Vorschlag: gehört zu %(name)s (gleiche IBAN im Absenderprofil)", { name: k.zuordnung_vorschlag.name })}</span>{" "}
            <button type="button" class="knopf klein"
              onClick={() => los(`/konten/${k.id}/zuordnung`, { gehoert_zu: { typ: k.zuordnung_vorschlag!.typ, ref: k.zuordnung_vorschlag!.ref } })}>
              {t("Übernehmen")}
            </button>
          </p>
        )
      )}
      {k.art === "PRIVAT" && personen.length > 0 && (
        <form class="knopfreihe" onSubmit={(e) => { e.preventDefault(); los(`/konten/${k.id}/person`, { person_id: person === "" ? null : Number(person) }); }}>
          <label>
            {t("Person für Auslagen")}{" "}
            <select value={person} onChange={(e) => setPerson((e.target as HTMLSelectElement).value)}>
              <option value="">{t("keine")}</option>
              {personen.map((p) => (
                <option key={p.id} value={String(p.id)}>{p.name}</option>
              ))}
            </select>
          </label>
          <button type="submit" class="knopf klein">{t("Person zuordnen")}</button>
        </form>
      )}
    </div>
  );
}

function KontoKarte({ k, stand, los }: { k: Konto; stand: KontenStand; los: (pfad: string, body?: unknown) => Promise<unknown> }) {
  const [aendern, setAendern] = useState(false);
  return (
    <article class="karte konto" data-konto={k.id} aria-labelledby={`konto-${k.id}`}>
      <header class="zeilenkopf">
        <h3 id={`konto-${k.id}`}>{k.bezeichnung}</h3>
        <span class="mono gedimmt">{k.iban}</span>
      </header>
      <p class="gedimmt klein">
        {[k.bank, k.inhaber, k.waehrung].filter(Boolean).join(" · ")}
      </p>
      <Eigentum k={k} stand={stand} los={los} />
      <p>
        {k.von
          ? t("Auszüge von %(von)s bis %(bis)s", { von: datum(k.von), bis: datum(k.bis) })
          : t("Noch kein Auszug eingelesen.")}{" "}
        <span class="gedimmt">· {tn("%(n)s Buchung", "%(n)s Buchungen", k.buchungen, { n: zahl(k.buchungen) })}</span>
      </p>
      {k.saldo_cents !== null && k.saldo_cents !== undefined && (
        <p class="kontostand">
          {t("Kontostand am %(datum)s:", { datum: datum(k.saldo_am) })} <Betrag cents={k.saldo_cents} waehrung={k.waehrung} />
        </p>
      )}
      {k.warnung && <Meldung art="hinweis" text={k.warnung} />}
      {k.auszug_liste.length > 0 && (
        <Tabelle
          titel={t("Eingelesene Auszüge")}
          spalten={[t("Zeitraum"), t("Format"), t("Rechenprobe"), { titel: t("Buchungen"), zahl: true }, aktionsspalte()]}
        >
        {k.auszug_liste.map((a) => (
          <tr key={a.id}>
            <td>
              {datum(a.von)} – {datum(a.bis)}
              {a.beleg && (
                <>
                  {" "}
                  <a href={`/dokumente/${a.beleg}`}>{t("Beleg")}</a>
                </>
              )}
            </td>
            <td>{a.profil}</td>
            <td>{a.geprueft ? t("geprüft") : <span class="marke-klein warnung">{t("ungeprüft")}</span>}</td>
            <td class="zahl">{zahl(a.buchungen)}</td>
            <td>
              <button
                type="button"
                class="knopf leise klein"
                onClick={() => {
                  if (confirm(t("Diesen Auszug mit seinen Buchungen entfernen? Zugeordnete Belege gelten dann wieder als unbezahlt.")))
                    los(`/konten/auszuege/${a.id}/entfernen`);
                }}
              >
                {t("Auszug entfernen")}
              </button>
            </td>
          </tr>
        ))}
        </Tabelle>
      )}
      {aendern && <KontoAendern k={k} stand={stand} los={los} fertig={() => setAendern(false)} />}
      <div class="knopfreihe">
        {!aendern && (
          <button type="button" class="knopf klein" aria-label={t("%(name)s ändern", { name: k.bezeichnung })} onClick={() => setAendern(true)}>
            {t("Ändern")}
          </button>
        )}
        <button
          type="button"
          class="knopf gefahr klein"
          onClick={() => {
            if (confirm(t("Konto %(name)s mit allen Auszügen und Buchungen entfernen?", { name: k.bezeichnung }))) los(`/konten/${k.id}/loeschen`);
          }}
        >
          {t("Konto entfernen")}
        </button>
      </div>
    </article>
  );
}

// Bank documents whose statement is not read yet; on the stack each gets the
// person's decision whether it is a statement at all.
function Warteschlange({ stand, stapel, los }: { stand: KontenStand; stapel: boolean; los: (pfad: string, body?: unknown) => Promise<unknown> }) {
  const [typ, setTyp] = useState<Record<number, string>>({});
  const liste = stapel ? stand.warteschlange.filter((w) => !w.profil) : stand.warteschlange;
  if (!liste.length)
    return stapel ? <p class="gedimmt">{t("Auf dem Stapel liegt nichts.")}</p> : null;
  return (
    <section class="karte" aria-labelledby="schlange-titel">
      <h2 id="schlange-titel">{stapel ? t("Stapel: Ist das ein Kontoauszug?") : t("Auszüge warten auf das Einlesen")}</h2>
      {!stapel && (
        <p>
          {tn("%(n)s Bankbeleg wartet.", "%(n)s Bankbelege warten.", stand.warteschlange_gesamt)}{" "}
          <button type="button" class="knopf" onClick={() => los("/konten/alle-einlesen")}>
            {t("Alle einlesen")}
          </button>
        </p>
      )}
      <ul class="liste-einfach">
        {liste.map((w) => (
          <li key={w.id} data-beleg={w.id}>
            <a href={`/dokumente/${w.id}`}>{w.datei}</a> {w.datum && <span class="gedimmt">{datum(w.datum)}</span>}
            {!w.profil && !stapel && <span class="marke-klein warnung">{t("Format unbekannt")}</span>}
            <div class="knopfreihe">
              {stapel ? (
                <>
                  <button type="button" class="knopf" onClick={() => los(`/konten/stapel/${w.id}`, { antwort: "auszug" })}>
                    {t("Ist ein Kontoauszug")}
                  </button>
                  <select aria-label={t("Belegart")} value={typ[w.id] ?? ""} onChange={(e) => setTyp({ ...typ, [w.id]: (e.target as HTMLSelectElement).value })}>
                    <option value="">{t("anderer Beleg …")}</option>
                    {stand.stapeltypen.map((s) => (
                      <option key={s.kennung} value={s.kennung}>
                        {s.name}
                      </option>
                    ))}
                  </select>
                  <button type="button" class="knopf" disabled={!typ[w.id]} onClick={() => los(`/konten/stapel/${w.id}`, { antwort: "beleg", typ: typ[w.id] })}>
                    {t("Ist ein anderer Beleg")}
                  </button>
                  <button type="button" class="knopf leise" onClick={() => los(`/konten/stapel/${w.id}`, { antwort: "kein_beleg" })}>
                    {t("Kein Beleg")}
                  </button>
                </>
              ) : (
                <>
                  <button type="button" class="knopf" onClick={() => los("/konten/einlesen", { beleg: w.id })}>
                    {t("Einlesen")}
                  </button>
                  <button type="button" class="knopf" onClick={() => los("/konten/aus-auszug", { beleg: w.id })}>
                    {t("Konto daraus anlegen")}
                  </button>
                  <button type="button" class="knopf leise" onClick={() => los("/konten/warteschlange/entfernen", { beleg: w.id })}>
                    {t("In den Papierkorb")}
                  </button>
                </>
              )}
            </div>
          </li>
        ))}
      </ul>
      {stapel ? null : stand.warteschlange.some((w) => !w.profil) && <a href="/konten/stapel">{t("Zum Stapel")}</a>}
    </section>
  );
}

export function Konten({ stapel = false }: { stapel?: boolean }) {
  const { daten, fehler, laedt, setzen } = useDaten<KontenStand>("/konten");
  const [antwort, setAntwort] = useState<KontenStand | null>(null);
  const [vorgabe, setVorgabe] = useState<{ iban: string; inhaber: string; bank?: string }>({ iban: "", inhaber: "" });
  const nehmen = (d: KontenStand) => {
    setzen(d);
    setAntwort(d);
    // A statement without its account: the form to create one takes its bank details.
    if (d.neues_konto) setVorgabe({ ...d.neues_konto });
  };
  const s = useSchreiben<KontenStand>(nehmen);
  const zeigen = (d: KontenStand) => {
    s.zuruecksetzen();
    nehmen(d);
  };
  const a = antwort;
  return (
    <>
      <h1>{stapel ? t("Stapel der Bankbelege") : t("Konten")}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <Meldung art="gut" text={s.meldung} />
            <Meldung art="fehler" text={s.fehler} />
            {a?.ergebnis && (
              <div class="meldung gut ergebnis" role="status">
                {a.ergebnis.satz}
                {a.ergebnis.hinweise?.map((h, i) => (
                  <p key={i} class="klein">
                    {h}
                  </p>
                ))}
              </div>
            )}
            {a?.fehler && <Meldung art="fehler" text={a.fehler} />}
            {a?.doppelt && <Meldung art="hinweis" text={a.doppelt.satz} />}
            {a?.entfernt && <Meldung art="gut" text={a.entfernt.satz} />}
            {a?.bericht && <BerichtAnsicht b={a.bericht} />}
            {a?.spaltenvorschlag && (
              <Spaltenkarte
                v={a.spaltenvorschlag}
                felder={daten.spaltenfelder}
                senden={(karte) => s.los("/konten/spalten", { konto: a.spaltenvorschlag!.konto_id, spalten: karte, text: a.spaltenvorschlag!.text })}
              />
            )}
            {stapel ? (
              <Warteschlange stand={daten} stapel los={s.los} />
            ) : (
              <>
                <Hochladen stand={daten} fertig={zeigen} />
                <VonSelbst liste={daten.neu_zugeordnet ?? []} los={s.los} />
                <Warteschlange stand={daten} stapel={false} los={s.los} />
                {daten.anzahl === 0 && <p class="gedimmt">{t("Noch kein Konto angelegt.")}</p>}
                {daten.gruppen.map((g) => (
                  <section key={g.art} aria-labelledby={`gruppe-${g.art}`}>
                    <h2 id={`gruppe-${g.art}`}>{g.name}</h2>
                    {g.konten.map((k) => (
                      <KontoKarte key={k.id} k={k} stand={daten} los={s.los} />
                    ))}
                  </section>
                ))}
                {daten.vorschlaege.length > 0 && (
                  <section class="karte" aria-labelledby="vorschlaege-titel">
                    <h2 id="vorschlaege-titel">{t("IBANs ohne Konto")}</h2>
                    <ul class="liste-einfach">
                      {daten.vorschlaege.map((v) => (
                        <li key={v.iban}>
                          <span class="mono">{v.iban}</span> {v.inhaber && <span class="gedimmt">{v.inhaber}</span>}{" "}
                          <button type="button" class="knopf klein" onClick={() => setVorgabe({ iban: v.iban, inhaber: v.inhaber })}>
                            {t("Als Konto anlegen")}
                          </button>
                        </li>
                      ))}
                    </ul>
                  </section>
                )}
                <NeuesKonto key={vorgabe.iban} stand={daten} vorgabe={vorgabe} los={(body) => s.los("/konten", body)} />
              </>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}
