// The store as views of the same documents: by filing state, by account, by
// accounting period, by hand-over and by customer. Every document lies once
// at its place; nothing on this page moves a file. Hand-over packages for the
// accountant are prepared, made and tested here.
import { useState } from "preact/hooks";
import { holen, senden, ApiFehler, satzAus } from "../api";
import { useDaten } from "../daten";
import { monatName, t, tn, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Zeile {
  id: number;
  datei: string;
  kategorie: string | null;
  dokumentart: string | null;
  zuordnung: string;
  gruende: string[];
  zielordner: string | null;
  periode: string | null;
  konto: string | null;
  partei: string | null;
}

type Ansicht = "eingang" | "zuordnung_pruefen" | "nicht_zugeordnet" | "alle" | "banken" | "perioden" | "uebergaben" | "kunden";

function ansichtName(a: Ansicht): string {
  switch (a) {
    case "eingang":
      return t("Eingang");
    case "zuordnung_pruefen":
      return t("Zuordnung prüfen");
    case "nicht_zugeordnet":
      return t("Nicht zugeordnet");
    case "alle":
      return t("Alle");
    case "banken":
      return t("Banken");
    case "perioden":
      return t("Zeiträume");
    case "uebergaben":
      return t("Übergaben");
    case "kunden":
      return t("Kunden");
  }
}

// Why a document waits for its filing, as a sentence.
export function grundSatz(code: string): string {
  switch (code) {
    case "datum_fehlt":
      return t("Datum fehlt");
    case "richtung_offen":
      return t("Eingang oder Ausgang noch offen");
    case "konto_unbekannt":
      return t("Konto unbekannt");
    case "nicht_lesbar":
      return t("nicht lesbar");
    case "einordnung_unklar":
      return t("unklar, ob Dokument oder Foto: bitte einordnen");
    case "kategorie_gewechselt":
      return t("von Hand zum Beleg gemacht: Angaben prüfen");
    case "widerspruch_modell_text":
      return t("Modell sieht keinen Beleg, der Text nennt Betrag und Belegwort");
    case "moeglicher_beleg_unlesbar":
      return t("möglicher Beleg, aber kaum lesbar");
    default:
      return t("Angaben prüfen");
  }
}

// The kind of a document or of a key of the kind counts: its type's label,
// else its category.
function artVon(schluessel: string | null, typen: Record<string, string>): string {
  if (!schluessel || schluessel === "OHNE") return t("noch ohne Art");
  if (typen[schluessel]) return typen[schluessel];
  if (schluessel === "UNTERLAGE") return t("Unterlage");
  if (schluessel === "SONSTIGE") return t("Sonstiges");
  if (schluessel === "BELEG") return t("Beleg");
  return t("Eigener Typ");
}

function artName(z: { dokumentart: string | null; kategorie: string | null }, typen: Record<string, string>): string {
  return artVon(z.dokumentart ?? z.kategorie, typen);
}

function Liste({ zeilen, typen }: { zeilen: Zeile[]; typen: Record<string, string> }) {
  if (!zeilen.length) return <p class="gedimmt">{t("Hier liegt nichts.")}</p>;
  return (
    <div class="tabelle-huelle">
      <table class="tabelle ablage">
        <thead>
          <tr>
            <th>{t("Beleg")}</th>
            <th>{t("Art")}</th>
            <th class="breit-nur">{t("Zeitraum")}</th>
            <th>{t("Stand")}</th>
          </tr>
        </thead>
        <tbody>
          {zeilen.map((z) => (
            <tr key={z.id}>
              <td class="umbruch">
                <a href={`/dokumente/${z.id}`}>{z.partei || z.datei}</a>
              </td>
              <td>{artName(z, typen)}</td>
              <td class="breit-nur">{z.periode ? monatName(z.periode) : "–"}</td>
              <td class="umbruch">
                {z.gruende.length > 0 ? z.gruende.map(grundSatz).join(", ") : z.zielordner ? <span class="mono klein">{z.zielordner}</span> : "–"}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

interface Vorschau {
  periode: string;
  dokumente: { id: number; original: string }[];
  nicht_dabei: { id: number; datei: string; grund: string }[];
}

interface Uebergabe {
  kennung: string | null;
  periode: string;
  erstellt_am: string;
  pfad: string | null;
  dokumente: number | null;
  art: string;
}

function Uebergaben({ liste, neu }: { liste: Uebergabe[]; neu: () => void }) {
  const [periode, setPeriode] = useState("");
  const [vorschau, setVorschau] = useState<Vorschau | null>(null);
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  const [pruefung, setPruefung] = useState<Record<string, { ok: boolean; abweichungen: string[] }>>({});
  async function vorbereiten(ev: Event) {
    ev.preventDefault();
    setFehler("");
    setMeldung("");
    try {
      setVorschau(await holen<Vorschau>(`/ablage/ansicht/uebergabe_vorbereiten?periode=${encodeURIComponent(periode)}`));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function anlegen() {
    setFehler("");
    try {
      const d = await senden<{ kennung: string; pfad: string; dokumente: number }>("/ablage/uebergaben", { periode, notiz: "" });
      setMeldung(tn("Übergabe mit %(n)s Beleg angelegt in %(pfad)s.", "Übergabe mit %(n)s Belegen angelegt in %(pfad)s.", d.dokumente, { n: zahl(d.dokumente), pfad: d.pfad }));
      setVorschau(null);
      neu();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function pruefen(kennung: string) {
    try {
      const d = await holen<{ ok: boolean; abweichungen: string[] }>(`/ablage/uebergaben/${encodeURIComponent(kennung)}/pruefen`);
      setPruefung({ ...pruefung, [kennung]: d });
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <>
      <form class="karte formular" onSubmit={vorbereiten} aria-labelledby="uebergabe-neu">
        <h3 id="uebergabe-neu">{t("Übergabe an die Buchhaltung vorbereiten")}</h3>
        <div class="feld">
          <label for="uebergabe-monat">{t("Monat")}</label>
          <input id="uebergabe-monat" type="month" value={periode} onInput={(e) => { setPeriode((e.target as HTMLInputElement).value); setVorschau(null); }} />
        </div>
        <button type="submit" class="knopf" disabled={!periode}>{t("Zeigen, was hineinkäme")}</button>
        {vorschau && (
          <div class="uebergabe-vorschau">
            <p>{tn("%(n)s Beleg käme hinein.", "%(n)s Belege kämen hinein.", vorschau.dokumente.length, { n: zahl(vorschau.dokumente.length) })}</p>
            {vorschau.nicht_dabei.length > 0 && (
              <ul class="liste-einfach klein">
                {vorschau.nicht_dabei.map((n) => (
                  <li key={n.id}><a href={`/dokumente/${n.id}`}>{n.datei}</a>: {n.grund}</li>
                ))}
              </ul>
            )}
            {vorschau.dokumente.length > 0 && <button type="button" class="knopf haupt" onClick={anlegen}>{t("Übergabe anlegen")}</button>}
          </div>
        )}
        <Meldung art="gut" text={meldung} />
        <Meldung art="fehler" text={fehler} />
      </form>
      {liste.length === 0 ? (
        <p class="gedimmt">{t("Noch nichts übergeben.")}</p>
      ) : (
        <ul class="liste-einfach uebergaben">
          {liste.map((u, i) => (
            <li key={u.kennung ?? `${u.periode}-${i}`}>
              <strong>{monatName(u.periode)}</strong> · {zeitpunkt(u.erstellt_am)}
              {u.art === "paket" && u.dokumente !== null && <> · {tn("%(n)s Beleg", "%(n)s Belege", u.dokumente, { n: zahl(u.dokumente) })}</>}
              {u.art !== "paket" && <span class="gedimmt"> · {t("per E-Mail")}</span>}
              {u.pfad && <div class="mono klein umbruch">{u.pfad}</div>}
              {u.kennung && (
                <div class="knopfreihe">
                  <button type="button" class="knopf leise" onClick={() => pruefen(u.kennung!)}>{t("Paket prüfen")}</button>
                  {pruefung[u.kennung] && (
                    pruefung[u.kennung].ok ? (
                      <span>{t("Alle Dateien unverändert.")}</span>
                    ) : (
                      <span class="meldung fehler">{pruefung[u.kennung].abweichungen.join(", ")}</span>
                    )
                  )}
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function Inhalt({ ansicht, typen }: { ansicht: Ansicht; typen: Record<string, string> }) {
  const [art, setArt] = useState("");
  const pfad = `/ablage/ansicht/${ansicht}${ansicht === "alle" && art ? `?art=${encodeURIComponent(art)}` : ""}`;
  const { daten, fehler, laedt, neu } = useDaten<any>(pfad);
  return (
    <Geladen laedt={laedt && !daten} fehler={fehler}>
      {daten && ansicht === "alle" && (
        <div class="filterleiste">
          <label>
            {t("Art")}
            <select value={art} onChange={(e) => setArt((e.target as HTMLSelectElement).value)}>
              <option value="">{t("alle Arten")}</option>
              {Object.entries(daten.arten ?? {}).map(([k, n]) => (
                <option key={k} value={k}>
                  {artVon(k, typen)} ({zahl(n as number)})
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
      {daten && Array.isArray(daten.dokumente) && <Liste zeilen={daten.dokumente} typen={typen} />}
      {daten && ansicht === "banken" && (
        <>
          {(daten.konten ?? []).map((k: { id: number; bezeichnung: string; iban: string; dokumente: Zeile[] }) => (
            <section key={k.id} class="karte" aria-label={k.bezeichnung}>
              <h3>{k.bezeichnung} <span class="mono gedimmt klein">{k.iban}</span></h3>
              <Liste zeilen={k.dokumente} typen={typen} />
            </section>
          ))}
          {(daten.ohne_konto ?? []).length > 0 && (
            <section class="karte" aria-labelledby="ohne-konto">
              <h3 id="ohne-konto">{t("Ohne bekanntes Konto")}</h3>
              <Liste zeilen={daten.ohne_konto} typen={typen} />
            </section>
          )}
          {(daten.konten ?? []).length === 0 && (daten.ohne_konto ?? []).length === 0 && <p class="gedimmt">{t("Hier liegt nichts.")}</p>}
        </>
      )}
      {daten && ansicht === "perioden" && (
        (daten.perioden ?? []).length === 0 ? <p class="gedimmt">{t("Hier liegt nichts.")}</p> :
          (daten.perioden as { periode: string; anzahl: number; dokumente: Zeile[] }[]).map((p) => (
            <details key={p.periode} class="karte">
              <summary>{monatName(p.periode)} · {tn("%(n)s Beleg", "%(n)s Belege", p.anzahl, { n: zahl(p.anzahl) })}</summary>
              <Liste zeilen={p.dokumente} typen={typen} />
            </details>
          ))
      )}
      {daten && ansicht === "kunden" && (
        (daten.kunden ?? []).length === 0 ? <p class="gedimmt">{t("Hier liegt nichts.")}</p> :
          (daten.kunden as { kunde: string | null; anzahl: number; dokumente: Zeile[] }[]).map((k) => (
            <details key={k.kunde ?? ""} class="karte">
              <summary>{k.kunde || t("ohne Namen")} · {tn("%(n)s Rechnung", "%(n)s Rechnungen", k.anzahl, { n: zahl(k.anzahl) })}</summary>
              <Liste zeilen={k.dokumente} typen={typen} />
            </details>
          ))
      )}
      {daten && ansicht === "uebergaben" && <Uebergaben liste={daten.uebergaben ?? []} neu={neu} />}
    </Geladen>
  );
}

interface Umzug {
  dokumente: number;
  bewegungen: number;
  eintraege: { id: number; alt: string; neu: string | null; hinweise: string[] }[];
  konflikte: unknown[];
}

// An older store seen in this layout, read only: where each document would go.
function Umzugsvorschau() {
  const [umzug, setUmzug] = useState<Umzug | null>(null);
  const [fehler, setFehler] = useState("");
  return (
    <section class="karte" aria-labelledby="umzug-titel">
      <h2 id="umzug-titel">{t("Ablage im älteren Aufbau")}</h2>
      <p class="gedimmt">{t("Die Ablage liegt noch im älteren Aufbau. Die Vorschau zeigt, wohin jeder Beleg in diesem Aufbau käme; verschoben wird dabei nichts.")}</p>
      {!umzug ? (
        <button type="button" class="knopf" onClick={() => holen<Umzug>("/ablage/umzug/vorschau").then(setUmzug).catch((e) => setFehler((e as Error).message))}>
          {t("Vorschau zeigen")}
        </button>
      ) : (
        <>
          <p>{tn("%(n)s von %(m)s Beleg käme an einen anderen Ort.", "%(n)s von %(m)s Belegen kämen an einen anderen Ort.", umzug.dokumente, { n: zahl(umzug.bewegungen), m: zahl(umzug.dokumente) })}</p>
          <div class="tabelle-huelle">
            <table class="tabelle umzug">
              <thead>
                <tr>
                  <th>{t("Bisher")}</th>
                  <th>{t("Neu")}</th>
                </tr>
              </thead>
              <tbody>
                {umzug.eintraege.filter((e) => e.neu !== e.alt).map((e) => (
                  <tr key={e.id}>
                    <td class="mono umbruch">{e.alt}</td>
                    <td class="umbruch"><span class="mono">{e.neu ?? "–"}</span>{e.hinweise.length > 0 && <div class="klein gedimmt">{e.hinweise.join(", ")}</div>}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

interface Zustaende extends Zeile {
  periode_quelle: string | null;
  uebergaben: string[];
  zahlung: string;
}

function zuordnungName(z: string): string {
  switch (z) {
    case "eingang":
      return t("Eingang");
    case "zuordnung_pruefen":
      return t("Zuordnung prüfen");
    case "zugeordnet":
      return t("Zugeordnet");
    default:
      return t("Nicht zugeordnet");
  }
}

function zahlungName(z: string): string {
  switch (z) {
    case "bezahlt":
      return t("bezahlt");
    case "teilweise":
      return t("teilweise bezahlt");
    case "offen":
      return t("offen");
    default:
      return t("ohne Betrag");
  }
}

// The separate states of one document in the store, and its accounting
// period set by hand or given back to the document date.
export function AblageStand({ id }: { id: number }) {
  const { daten, setzen } = useDaten<Zustaende>(`/ablage/zustaende/${id}`);
  const [monat, setMonat] = useState("");
  const [fehler, setFehler] = useState("");
  if (!daten) return null;
  async function periode(wert: string | null) {
    setFehler("");
    const r = await fetch(`/api/ablage/periode/${id}`, {
      method: "PUT",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body: JSON.stringify({ periode: wert }),
    });
    const d = await r.json().catch(() => null);
    if (!r.ok) return setFehler(new ApiFehler(r.status, satzAus(d, r.status), d).message);
    if (d && d.id) setzen(d as Zustaende);
    setMonat("");
  }
  return (
    <section class="karte" aria-labelledby="ablagestand-titel">
      <h2 id="ablagestand-titel">{t("In der Ablage")}</h2>
      <p>
        {zuordnungName(daten.zuordnung)}
        {daten.gruende.length > 0 && <> · {daten.gruende.map(grundSatz).join(", ")}</>}
        {" · "}{zahlungName(daten.zahlung)}
        {daten.uebergaben.length > 0 && <> · {tn("in %(n)s Übergabe", "in %(n)s Übergaben", daten.uebergaben.length, { n: zahl(daten.uebergaben.length) })}</>}
      </p>
      {daten.periode && (
        <p>
          {daten.periode_quelle === "hand"
            ? t("Zeitraum %(monat)s, von Hand gesetzt.", { monat: monatName(daten.periode) })
            : t("Zeitraum %(monat)s, nach dem Belegdatum.", { monat: monatName(daten.periode) })}
        </p>
      )}
      {daten.zuordnung === "zugeordnet" && (
        <form class="knopfreihe" onSubmit={(e) => { e.preventDefault(); periode(monat); }}>
          <label>
            {t("Anderer Zeitraum")}
            <input type="month" value={monat} onInput={(e) => setMonat((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="knopf leise" disabled={!monat}>{t("Zeitraum setzen")}</button>
          {daten.periode_quelle === "hand" && (
            <button type="button" class="knopf leise" onClick={() => periode(null)}>{t("Wieder nach dem Belegdatum")}</button>
          )}
        </form>
      )}
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

const ANSICHTEN: Ansicht[] = ["eingang", "zuordnung_pruefen", "nicht_zugeordnet", "alle", "banken", "perioden", "uebergaben", "kunden"];

export function Ablage() {
  const { daten: stand } = useDaten<{ struktur: string; zaehler: Record<string, number> }>("/ablage/stand");
  const { daten: arten } = useDaten<{ typen: { kennung: string; name: string }[] }>("/belegtypen");
  const [ansicht, setAnsicht] = useState<Ansicht>("eingang");
  const typen = Object.fromEntries((arten?.typen ?? []).map((x) => [x.kennung, x.name]));
  return (
    <>
      <h1>{t("Unterlagen")}</h1>
      <p class="gedimmt">{t("Jeder Beleg liegt einmal an seinem Ort; diese Ansichten zeigen denselben Bestand nach Stand, Konto, Zeitraum, Übergabe und Kunde. Hier wird nichts verschoben.")}</p>
      <div class="knopfreihe ansichten" role="group" aria-label={t("Ansicht")}>
        {ANSICHTEN.map((a) => (
          <button key={a} type="button" class={a === ansicht ? "knopf haupt" : "knopf"} aria-pressed={a === ansicht} onClick={() => setAnsicht(a)}>
            {ansichtName(a)}
            {stand?.zaehler?.[a] !== undefined && <> ({zahl(stand.zaehler[a])})</>}
          </button>
        ))}
      </div>
      <Inhalt key={ansicht} ansicht={ansicht} typen={typen} />
      {stand?.struktur === "klassisch" && <Umzugsvorschau />}
    </>
  );
}
