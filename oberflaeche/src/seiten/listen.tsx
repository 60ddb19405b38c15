// The sections of the settings page that keep lists rather than fields:
// persons, own document types, the dated tax status, the base rate and the
// connect service. Every action answers the whole new list, which replaces
// what the card shows; the card keeps no state of its own.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { useDaten, type Geladen as GeladeneDaten } from "../daten";
import { useSchreiben, type Schreiben } from "../finanz";
import { datum, t, tn, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";

// One list card: its data from `pfad`, every action answering the new list.
type Liste<T> = GeladeneDaten<T> & { s: Schreiben<T> };

function useListe<T>(pfad: string): Liste<T> {
  const geladen = useDaten<T>(pfad);
  return { ...geladen, s: useSchreiben<T>(geladen.setzen) };
}

// The frame every list card shares: title, optional lead text, the loading
// state and the card's last message.
function Listenkarte<T>({
  id,
  titel,
  vorspann,
  liste,
  children,
}: {
  id: string;
  titel: string;
  vorspann?: string;
  liste: Liste<T>;
  children: (daten: T) => ComponentChildren;
}) {
  return (
    <section class="karte formular" id={`a-${id}`} aria-labelledby={`${id}-titel`}>
      <h2 id={`${id}-titel`}>{titel}</h2>
      {vorspann && <p class="gedimmt">{vorspann}</p>}
      <Geladen laedt={liste.laedt && !liste.daten} fehler={liste.fehler}>
        {liste.daten && children(liste.daten)}
      </Geladen>
      <Meldung art="gut" text={liste.s.meldung} />
      <Meldung art="fehler" text={liste.s.fehler} />
    </section>
  );
}

interface Person {
  id: number;
  name: string;
  varianten: string[];
  vorgabe: boolean;
  notiz: string;
  belege: number;
}
interface Personen {
  personen: Person[];
  ohne_zuordnung: number;
  fremde: { name: string; anzahl: number }[];
}

function Personenkarte() {
  const liste = useListe<Personen>("/personen");
  const { s } = liste;
  const [name, setName] = useState("");
  const [varianten, setVarianten] = useState("");
  const [vorgabe, setVorgabe] = useState(false);
  async function anlegen(ev: Event) {
    ev.preventDefault();
    if (await s.los("/personen/anlegen", { name, varianten, vorgabe, notiz: "" }, t("Angelegt."))) {
      setName("");
      setVarianten("");
      setVorgabe(false);
    }
  }
  return (
    <Listenkarte id="personen" titel={t("Personen")} vorspann={t("Belege, deren Empfänger zu einer Person passt, werden ihr zugeordnet; Belege ohne Empfänger der Vorgabe-Person.")} liste={liste}>
      {(daten) => (
          <>
            {daten.personen.length > 0 ? (
              <ul class="liste-einfach personen">
                {daten.personen.map((p) => (
                  <li key={p.id}>
                    <strong>{p.name}</strong>
                    {p.vorgabe && <span class="gedimmt"> · {t("Vorgabe")}</span>}
                    <span class="gedimmt"> · {tn("%(n)s Beleg", "%(n)s Belege", p.belege, { n: zahl(p.belege) })}</span>
                    {p.varianten.length > 0 && <span class="klein gedimmt"> ({p.varianten.join(", ")})</span>}
                    <div class="knopfreihe">
                      {!p.vorgabe && (
                        <button type="button" class="knopf leise" onClick={() => s.los("/personen/vorgabe", { id: p.id }, t("Gespeichert."))}>
                          {t("Zur Vorgabe machen")}
                        </button>
                      )}
                      <button type="button" class="knopf leise" aria-label={t("%(name)s entfernen", { name: p.name })}
                        onClick={() => confirm(t("%(name)s entfernen? Die Belege bleiben, nur ohne Person.", { name: p.name })) && s.los("/personen/loeschen", { id: p.id }, t("Entfernt."))}>
                        {t("Entfernen")}
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            ) : (
              <p>{t("Noch keine Person angelegt.")}</p>
            )}
            {daten.ohne_zuordnung > 0 && (
              <p>
                {tn("%(n)s Beleg gehört noch keiner Person.", "%(n)s Belege gehören noch keiner Person.", daten.ohne_zuordnung, { n: zahl(daten.ohne_zuordnung) })}{" "}
                {daten.personen.length > 0 && (
                  <button type="button" class="knopf leise" onClick={() => s.los("/personen/nachtragen", {}, t("Zugeordnet."))}>{t("Jetzt zuordnen")}</button>
                )}
              </p>
            )}
            {daten.fremde.length > 0 && (
              <p class="klein">
                {t("Als Empfänger gefunden:")}{" "}
                {daten.fremde.map((f) => (
                  <button key={f.name} type="button" class="knopf leise" onClick={() => setName(f.name)}>
                    {f.name} ({zahl(f.anzahl)})
                  </button>
                ))}
              </p>
            )}
            <form onSubmit={anlegen}>
              <div class="feld">
                <label for="person-name">{t("Name")}</label>
                <input id="person-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
              </div>
              <div class="feld">
                <label for="person-varianten">{t("Weitere Schreibweisen (eine je Zeile)")}</label>
                <textarea id="person-varianten" rows={2} value={varianten} onInput={(e) => setVarianten((e.target as HTMLTextAreaElement).value)} />
              </div>
              <label class="wahl">
                <input type="checkbox" checked={vorgabe} onChange={(e) => setVorgabe((e.target as HTMLInputElement).checked)} />
                <span>{t("Vorgabe für Belege ohne Empfänger")}</span>
              </label>
              <button type="submit" class="knopf" disabled={s.laeuft || !name.trim()}>{t("Person anlegen")}</button>
            </form>
          </>
        )}
    </Listenkarte>
  );
}

interface Belegtypen {
  typen: { kennung: string; name: string; richtung: string; fest: boolean; belege: number }[];
  richtungen: { kennung: string; name: string; erklaerung: string }[];
}

function Belegtypenkarte() {
  const liste = useListe<Belegtypen>("/belegtypen");
  const { daten, s } = liste;
  const [name, setName] = useState("");
  const [richtung, setRichtung] = useState("AUSGABE");
  const richtungName = (k: string) => daten?.richtungen.find((r) => r.kennung === k)?.name ?? k;
  async function anlegen(ev: Event) {
    ev.preventDefault();
    if (await s.los("/belegtypen/anlegen", { name, richtung }, t("Angelegt."))) setName("");
  }
  function umbenennen(kennung: string, alt: string) {
    const neu = prompt(t("Neuer Name für „%(name)s“", { name: alt }), alt);
    if (neu !== null && neu.trim() && neu !== alt) s.los("/belegtypen/umbenennen", { kennung, name: neu }, t("Gespeichert."));
  }
  return (
    <Listenkarte id="belegtypen" titel={t("Eigene Belegtypen")} liste={liste}>
      {(daten) => (
          <>
            <ul class="liste-einfach belegtypen">
              {daten.typen.map((typ) => (
                <li key={typ.kennung}>
                  <strong>{typ.name}</strong>
                  <span class="gedimmt"> · {tn("%(n)s Beleg", "%(n)s Belege", typ.belege, { n: zahl(typ.belege) })}</span>
                  {typ.fest ? (
                    <span class="gedimmt"> · {richtungName(typ.richtung)}</span>
                  ) : (
                    <div class="knopfreihe">
                      <select aria-label={t("Zählt als")} value={typ.richtung}
                        onChange={(e) => s.los("/belegtypen/richtung", { kennung: typ.kennung, richtung: (e.target as HTMLSelectElement).value }, t("Gespeichert."))}>
                        {daten.richtungen.map((r) => <option key={r.kennung} value={r.kennung}>{r.name}</option>)}
                      </select>
                      <button type="button" class="knopf leise" onClick={() => umbenennen(typ.kennung, typ.name)}>{t("Umbenennen")}</button>
                      <button type="button" class="knopf leise" aria-label={t("%(name)s entfernen", { name: typ.name })}
                        onClick={() => s.los("/belegtypen/loeschen", { kennung: typ.kennung }, t("Entfernt."))}>
                        {t("Entfernen")}
                      </button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
            <form onSubmit={anlegen}>
              <div class="feld">
                <label for="belegtyp-name">{t("Name des neuen Typs")}</label>
                <input id="belegtyp-name" value={name} maxLength={40} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
              </div>
              <div class="feld">
                <label for="belegtyp-richtung">{t("Zählt als")}</label>
                <select id="belegtyp-richtung" value={richtung} onChange={(e) => setRichtung((e.target as HTMLSelectElement).value)}>
                  {daten.richtungen.map((r) => <option key={r.kennung} value={r.kennung}>{r.name}</option>)}
                </select>
                {daten.richtungen.find((r) => r.kennung === richtung)?.erklaerung && (
                  <small class="hilfe gedimmt">{daten.richtungen.find((r) => r.kennung === richtung)?.erklaerung}</small>
                )}
              </div>
              <button type="submit" class="knopf" disabled={s.laeuft || !name.trim()}>{t("Typ anlegen")}</button>
            </form>
          </>
        )}
    </Listenkarte>
  );
}

interface Steuerstatus {
  steuerstatus: string;
  seit: string;
  grenzhinweise: boolean;
  gewinnermittlung: string;
  land: string;
  verlauf: { ab: string; status: string }[];
}

function statusName(s: string): string {
  if (s === "kleinunternehmer") return t("Kleinunternehmer (§ 19 UStG)");
  if (s === "regelbesteuerung") return t("Regelbesteuerung");
  return t("noch nicht gewählt");
}

function Steuerstatuskarte() {
  const liste = useListe<Steuerstatus>("/steuerstatus");
  const { daten, s } = liste;
  const [status, setStatus] = useState("");
  const [seit, setSeit] = useState("");
  async function wechseln(ev: Event) {
    ev.preventDefault();
    if (await s.los("/steuerstatus", { steuerstatus: status || daten?.steuerstatus, seit }, t("Gespeichert."))) setSeit("");
  }
  return (
    <Listenkarte id="steuerstatus" titel={t("Steuerstatus")} liste={liste}>
      {(daten) => (
          <>
            <p>
              {daten.seit
                ? t("%(status)s seit %(datum)s", { status: statusName(daten.steuerstatus), datum: datum(daten.seit) })
                : statusName(daten.steuerstatus)}
            </p>
            {daten.verlauf.length > 0 && (
              <div class="tabelle-huelle">
                <table class="tabelle steuerverlauf">
                  <caption>{t("Verlauf")}</caption>
                  <thead>
                    <tr>
                      <th>{t("Ab")}</th>
                      <th>{t("Status")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {daten.verlauf.map((v) => (
                      <tr key={v.ab}>
                        <td>{datum(v.ab)}</td>
                        <td>{statusName(v.status)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
            <form onSubmit={wechseln}>
              <div class="feld">
                <label for="steuerstatus-wahl">{t("Status")}</label>
                <select id="steuerstatus-wahl" value={status || daten.steuerstatus} onChange={(e) => setStatus((e.target as HTMLSelectElement).value)}>
                  {daten.steuerstatus === "unbestimmt" && <option value="unbestimmt">{statusName("unbestimmt")}</option>}
                  <option value="kleinunternehmer">{statusName("kleinunternehmer")}</option>
                  <option value="regelbesteuerung">{statusName("regelbesteuerung")}</option>
                </select>
              </div>
              <div class="feld">
                <label for="steuerstatus-seit">{t("Gilt ab")}</label>
                <input id="steuerstatus-seit" type="date" value={seit} onInput={(e) => setSeit((e.target as HTMLInputElement).value)} />
                <small class="hilfe gedimmt">{t("Ein Wechsel kommt als neuer Eintrag in den Verlauf; ohne Wechsel wird nur das Datum des letzten Eintrags berichtigt.")}</small>
              </div>
              <button type="submit" class="knopf" disabled={s.laeuft}>{t("Steuerstatus speichern")}</button>
            </form>
            <div class="feld">
              <label for="gewinnermittlung">{t("Gewinnermittlung")}</label>
              <select id="gewinnermittlung" value={daten.gewinnermittlung} onChange={(e) => s.los("/steuerstatus", { gewinnermittlung: (e.target as HTMLSelectElement).value }, t("Gespeichert."))}>
                <option value="">{t("noch nicht gewählt")}</option>
                <option value="euer">{t("Einnahmen-Überschuss-Rechnung (EÜR)")}</option>
                <option value="bilanz">{t("Bilanz")}</option>
              </select>
            </div>
            <label class="wahl">
              <input type="checkbox" checked={daten.grenzhinweise} onChange={(e) => s.los("/steuerstatus", { grenzhinweise: (e.target as HTMLInputElement).checked }, t("Gespeichert."))} />
              <span>{t("Hinweise zu Umsatzgrenzen zeigen")}</span>
            </label>
          </>
        )}
    </Listenkarte>
  );
}

interface Basiszins {
  saetze: { gueltig_ab: string; satz: string }[];
  lage: { juengster_ab: string | null; deckt_ab: string | null; veraltet: boolean; hinweis: string };
}

// A stored rate ("-0.88") as the user writes numbers.
function satzText(satz: string): string {
  const n = Number(satz);
  if (!Number.isFinite(n)) return satz;
  return new Intl.NumberFormat(document.documentElement.lang || "de", { minimumFractionDigits: 2, maximumFractionDigits: 4 }).format(n) + " %";
}

function Basiszinskarte() {
  const liste = useListe<Basiszins>("/basiszins");
  const { s } = liste;
  const [ab, setAb] = useState("");
  const [satz, setSatz] = useState("");
  async function setzenSatz(ev: Event) {
    ev.preventDefault();
    if (await s.los("/basiszins/setzen", { gueltig_ab: ab, satz }, t("Gespeichert."))) setSatz("");
  }
  return (
    <Listenkarte id="basiszins" titel={t("Basiszinssatz")} vorspann={t("Verzugszinsen rechnen mit dem Basiszinssatz nach § 247 BGB, den die Bundesbank zum 1. Januar und 1. Juli bekannt gibt.")} liste={liste}>
      {(daten) => (
          <>
            {daten.lage.hinweis && <Meldung art="hinweis" text={daten.lage.hinweis} />}
            {daten.saetze.length > 0 ? (
              <div class="tabelle-huelle">
                <table class="tabelle basiszins">
                  <thead>
                    <tr>
                      <th>{t("Gilt ab")}</th>
                      <th class="zahl">{t("Satz")}</th>
                      <th><span class="versteckt">{t("Aktion")}</span></th>
                    </tr>
                  </thead>
                  <tbody>
                    {[...daten.saetze].reverse().map((r) => (
                      <tr key={r.gueltig_ab}>
                        <td>{datum(r.gueltig_ab)}</td>
                        <td class="zahl">{satzText(r.satz)}</td>
                        <td>
                          <button type="button" class="knopf leise" aria-label={t("Satz ab %(datum)s entfernen", { datum: datum(r.gueltig_ab) })}
                            onClick={() => s.los("/basiszins/loeschen", { gueltig_ab: r.gueltig_ab }, t("Entfernt."))}>
                            {t("Entfernen")}
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            ) : (
              <p>{t("Noch kein Satz eingetragen: Verzugszinsen lassen sich erst mit einem Satz rechnen.")}</p>
            )}
            <form onSubmit={setzenSatz}>
              <div class="feld">
                <label for="basiszins-ab">{t("Gilt ab")}</label>
                <input id="basiszins-ab" type="date" value={ab} onInput={(e) => setAb((e.target as HTMLInputElement).value)} />
              </div>
              <div class="feld">
                <label for="basiszins-satz">{t("Satz in Prozent")}</label>
                <input id="basiszins-satz" inputMode="decimal" value={satz} placeholder="1,27" onInput={(e) => setSatz((e.target as HTMLInputElement).value)} />
              </div>
              <button type="submit" class="knopf" disabled={s.laeuft || !ab || !satz.trim()}>{t("Satz eintragen")}</button>
            </form>
          </>
        )}
    </Listenkarte>
  );
}

interface Connect {
  gekoppelt: boolean;
  kennung: string;
  adresse: string;
  gekoppelt_am: string;
  bezahlt_bis: string;
  versand: boolean;
  tunnel_host: string;
  dienst: string;
  postfach_aktiv: boolean;
}

function Connectkarte() {
  const liste = useListe<Connect>("/connect");
  const { s } = liste;
  const [code, setCode] = useState("");
  async function koppeln(ev: Event) {
    ev.preventDefault();
    if (await s.los("/connect/koppeln", { code }, t("Gekoppelt."))) setCode("");
  }
  return (
    <Listenkarte id="connectdienst" titel={t("Connect-Dienst")} liste={liste}>
      {(daten) =>
          (daten.gekoppelt ? (
            <>
              <p>
                {t("Gekoppelt am %(datum)s mit %(adresse)s.", { datum: datum(daten.gekoppelt_am), adresse: daten.adresse })}
                {daten.bezahlt_bis && <> {t("Bezahlt bis %(datum)s.", { datum: datum(daten.bezahlt_bis) })}</>}
              </p>
              <p class="gedimmt">
                {daten.postfach_aktiv ? t("Belege an diese Adresse holt fendrel mit dem Postfach „Connect“ ab.") : t("Das Postfach „Connect“ holt gerade nichts ab.")}
                {daten.versand && <> {t("Der Versand an die Buchhaltung läuft über den Dienst.")}</>}
              </p>
              <button type="button" class="knopf" disabled={s.laeuft}
                onClick={() => confirm(t("Vom Connect-Dienst trennen? Postfach, Regel und Zugangsdaten des Dienstes werden entfernt.")) && s.los("/connect/trennen", {}, t("Getrennt."))}>
                {t("Trennen")}
              </button>
            </>
          ) : (
            <form onSubmit={koppeln}>
              <p class="gedimmt">{t("Mit einem Kopplungscode des Dienstes richtet fendrel das Postfach und den Versand dafür selbst ein.")}</p>
              <div class="feld">
                <label for="connect-code">{t("Kopplungscode")}</label>
                <input id="connect-code" autoComplete="off" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
              </div>
              <button type="submit" class="knopf" disabled={s.laeuft || !code.trim()}>{t("Koppeln")}</button>
            </form>
          ))}
    </Listenkarte>
  );
}

// The jump-list entries of these cards, in the order they stand.
export function listenSprungziele(): { id: string; name: string }[] {
  return [
    { id: "a-personen", name: t("Personen") },
    { id: "a-belegtypen", name: t("Eigene Belegtypen") },
    { id: "a-steuerstatus", name: t("Steuerstatus") },
    { id: "a-basiszins", name: t("Basiszinssatz") },
    { id: "a-connectdienst", name: t("Connect-Dienst") },
  ];
}

export function Listen() {
  return (
    <>
      <Personenkarte />
      <Belegtypenkarte />
      <Steuerstatuskarte />
      <Basiszinskarte />
      <Connectkarte />
    </>
  );
}
