// The editor of an invoice or offer draft: recipient, lines, allowances and
// charges, tax treatment and payment terms. The totals are the server's
// check of what stands in the form, asked anew while the user types; the
// page computes no amount. A draft saved meanwhile in another tab is shown
// as such, and the form keeps what was typed until the user decides.
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { senden } from "../api";
import { gehe } from "../daten";
import { datum, t } from "../sprache";
import { Meldung } from "../teile";
import {
  betrag,
  einheiten,
  einstellungsZiel,
  zahltext,
  heuteIso,
  neueKennung,
  standAusKonflikt,
  steuerfaelle,
  type Empfaenger,
  type Entwurf,
  type Nachlass,
  type Position,
  type Seitenstand,
  type Zeile,
} from "./rechnung_stand";

// The link under a refusal that asks for a setting.
function ZielVerweis({ satz }: { satz: string }) {
  const ziel = einstellungsZiel(satz);
  if (!ziel) return null;
  return (
    <p class="klein">
      <a href={ziel.href} class="einstellungsziel">{ziel.text}</a>
    </p>
  );
}

interface Pruefung {
  bereit: boolean;
  grund: string;
  vorschau: boolean;
  nummer_vorschlag?: string;
  netto?: string;
  basis?: string;
  steuer?: string;
  brutto?: string;
  zahlbetrag?: string;
  waehrung?: string;
  gruppen?: { satz: string; basis: string; steuer: string }[];
  summe_positionen?: string;
  nachlaesse?: { zuschlag: boolean; grund: string; prozent: string; satz: string; betrag: string }[];
  steuerhinweis?: string;
  format?: { e_rechnung: boolean; satz: string; fehlt: string };
  hinweise?: string[];
  grenze?: { titel: string; satz: string; befunde: string[]; kein_rat: string } | null;
  datumshinweise?: string[];
}

const SAETZE = ["19", "7", "0"];

function leerePosition(): Position {
  return { bezeichnung: "", menge: "1", einheit: "C62", einzelpreis: "", satz: "19", rabatt: "" };
}

function text(v: unknown): string {
  return v === null || v === undefined ? "" : String(v);
}

// A stored draft as the form holds it: every value a string, every list there.
export function alsFormular(e: Partial<Entwurf> | null, absender: string): Entwurf {
  const emp = (e?.empfaenger ?? {}) as Partial<Empfaenger>;
  return {
    ...(e ?? {}),
    absender: e?.absender || absender,
    datum: e?.datum || heuteIso(),
    empfaenger: {
      ...emp,
      name: text(emp.name),
      strasse: text(emp.strasse),
      plz: text(emp.plz),
      ort: text(emp.ort),
      land: text(emp.land) || "DE",
      email: text(emp.email),
      ust_id: text(emp.ust_id),
      leitweg_id: text(emp.leitweg_id),
    },
    positionen: (e?.positionen?.length ? e.positionen : [leerePosition()]).map((p) => ({
      bezeichnung: text(p.bezeichnung),
      menge: text(p.menge),
      einheit: text(p.einheit) || "C62",
      einzelpreis: text(p.einzelpreis),
      satz: p.satz === undefined ? "19" : text(p.satz),
      rabatt: text(p.rabatt),
    })),
    nachlaesse: (e?.nachlaesse ?? []).map((n) => ({
      zuschlag: !!n.zuschlag,
      grund: text(n.grund),
      satz: text(n.satz) || "19",
      prozent: text(n.prozent),
      betrag: text(n.betrag),
    })),
    steuerfall: e?.steuerfall || "inland",
    zahlungsziel_tage: text(e?.zahlungsziel_tage),
    skonto_prozent: text(e?.skonto_prozent),
    skonto_tage: text(e?.skonto_tage),
  };
}

function Feld({ titel, kind, klasse }: { titel: string; kind: preact.ComponentChildren; klasse?: string }) {
  return (
    <label class={"feld " + (klasse ?? "")}>
      <span>{titel}</span>
      {kind}
    </label>
  );
}

function wert(ev: Event): string {
  return (ev.target as HTMLInputElement).value;
}

export function Summen({ p }: { p: Pruefung | null }) {
  if (!p) return <p class="gedimmt" aria-busy="true">{t("Wird geprüft …")}</p>;
  const w = p.waehrung || "EUR";
  return (
    <div class="karte summenblock" aria-live="polite">
      <h2>{t("Summen")}</h2>
      {p.netto !== undefined ? (
        <dl class="summenliste">
          {(p.nachlaesse ?? []).length > 0 && (
            <>
              <dt>{t("Summe Positionen")}</dt>
              <dd class="zahl" data-summe="positionen">{betrag(p.summe_positionen, w)}</dd>
              {(p.nachlaesse ?? []).map((n, i) => {
                const grund = [n.grund || (n.zuschlag ? t("Zuschlag") : t("Rabatt")), n.prozent ? zahltext(n.prozent) + " %" : ""].filter(Boolean).join(" ");
                const saetze = new Set((p.gruppen ?? []).map((g) => g.satz)).size;
                return (
                  <Fragment key={i}>
                    <dt>{saetze > 1 ? t("%(grund)s, USt %(satz)s %%", { grund, satz: zahltext(n.satz) }) : grund}</dt>
                    <dd class="zahl" data-summe="nachlass">{(n.zuschlag ? "" : "- ") + betrag(n.betrag, w)}</dd>
                  </Fragment>
                );
              })}
            </>
          )}
          <dt>{t("Netto")}</dt>
          <dd class="zahl" data-summe="netto">{betrag(p.basis ?? p.netto, w)}</dd>
          {(p.gruppen ?? []).map((g) => (
            <Fragment key={g.satz}>
              <dt>{t("Umsatzsteuer %(satz)s %% auf %(basis)s", { satz: g.satz, basis: betrag(g.basis, w) })}</dt>
              <dd class="zahl">{betrag(g.steuer, w)}</dd>
            </Fragment>
          ))}
          <dt>{t("Brutto")}</dt>
          <dd class="zahl" data-summe="brutto">{betrag(p.brutto, w)}</dd>
          {p.zahlbetrag && p.zahlbetrag !== p.brutto && (
            <>
              <dt>{t("Zu zahlen")}</dt>
              <dd class="zahl" data-summe="zahlbetrag">{betrag(p.zahlbetrag, w)}</dd>
            </>
          )}
        </dl>
      ) : null}
      {p.steuerhinweis && <p class="klein">{p.steuerhinweis}</p>}
      {p.format?.satz && <p class="klein">{p.format.satz}</p>}
      {p.nummer_vorschlag && (
        <p class="klein">{t("Nummer beim Stellen: %(nummer)s", { nummer: p.nummer_vorschlag })}</p>
      )}
      {!p.bereit && p.grund && <Meldung art="hinweis" text={p.grund} />}
      {!p.bereit && <ZielVerweis satz={p.grund} />}
      {(p.datumshinweise ?? []).map((h) => (
        <p class="klein warnung" key={h}>{h}</p>
      ))}
      {(p.hinweise ?? []).map((h) => (
        <p class="klein warnung" key={h}>{h}</p>
      ))}
      {p.grenze && p.grenze.befunde.length > 0 && (
        <section class="grenzvorschau" aria-label={p.grenze.titel}>
          <h3>{p.grenze.titel}</h3>
          <p class="klein">{p.grenze.satz}</p>
          {p.grenze.befunde.map((b) => (
            <p class="klein warnung" key={b}>{b}</p>
          ))}
          {p.grenze.kein_rat && <p class="klein gedimmt">{p.grenze.kein_rat}</p>}
        </section>
      )}
    </div>
  );
}

// The interim invoices a final invoice deducts: those of the chosen sender
// that no other final invoice deducts yet, with their amounts as issued.
function Abschlaege({ stand, e, aendern }: { stand: Seitenstand; e: Entwurf; aendern: (neu: Partial<Entwurf>) => void }) {
  const gewaehlt = e.abschlaege ?? [];
  const frei = (stand.abschlaege_frei ?? []).filter((a) => (a.absender || stand.standard) === e.absender || gewaehlt.includes(a.id));
  return (
    <fieldset class="abschlaege">
      <legend>{t("Abzuziehende Abschlagsrechnungen")}</legend>
      {frei.length === 0 ? (
        <p class="gedimmt">{t("Keine gestellte Abschlagsrechnung dieses Absenders ist noch offen für eine Schlussrechnung.")}</p>
      ) : (
        <ul class="liste-einfach">
          {frei.map((a) => (
            <li key={a.id} data-abschlag={a.id}>
              <label class="wahl">
                <input
                  type="checkbox"
                  checked={gewaehlt.includes(a.id)}
                  onChange={(ev) => {
                    const an = (ev.target as HTMLInputElement).checked;
                    aendern({ abschlaege: an ? [...gewaehlt, a.id] : gewaehlt.filter((x) => x !== a.id) });
                  }}
                />
                {t("%(nummer)s vom %(datum)s an %(kunde)s: %(brutto)s", { nummer: a.nummer, datum: datum(a.datum), kunde: a.kunde, brutto: betrag(a.brutto, a.waehrung) })}
              </label>
            </li>
          ))}
        </ul>
      )}
      <p class="klein gedimmt">{t("Die Schlussrechnung nennt die ganze Leistung; was die gewählten Abschlagsrechnungen schon berechnet haben, zieht sie mit ihrer Steuer ab.")}</p>
    </fieldset>
  );
}

export function RechnungEditor({
  stand,
  setzen,
  art,
  zeile,
  basisPfad,
}: {
  stand: Seitenstand;
  setzen: (s: Seitenstand) => void;
  art: "rechnung" | "angebot";
  zeile: Zeile | null;
  basisPfad: string;
}) {
  const [e, setE] = useState<Entwurf>(() => alsFormular(zeile?.entwurf ?? null, stand.standard));
  const kennung = useRef(zeile?.kennung || neueKennung());
  const [id, setId] = useState<number | null>(zeile?.id ?? null);
  const [basis, setBasis] = useState<string | null>(zeile?.basis ?? null);
  const [gespeichert, setGespeichert] = useState(() => (zeile ? JSON.stringify(alsFormular(zeile.entwurf, stand.standard)) : ""));
  const [pruefung, setPruefung] = useState<Pruefung | null>(null);
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  const [konflikt, setKonflikt] = useState("");
  const [bestaetigen, setBestaetigen] = useState(false);
  const [arbeitet, setArbeitet] = useState(false);
  const [vorschau, setVorschau] = useState(0);
  const [imAdressbuch, setImAdressbuch] = useState(false);
  const runde = useRef(0);

  const jetzt = JSON.stringify(e);
  const geaendert = jetzt !== gespeichert;
  // Saved in another tab: the row's base is no longer the one this form started from.
  const aktuell = id ? stand.rechnungen.find((r) => r.id === id) : undefined;
  const veraltet = !!konflikt || (id !== null && basis !== null && (!aktuell || aktuell.basis !== basis));

  // The live check, a moment after the last key.
  useEffect(() => {
    const nr = ++runde.current;
    const zeit = window.setTimeout(async () => {
      try {
        const p = await senden<Pruefung>("/rechnungen/pruefen", { art, entwurf: e });
        if (nr === runde.current) setPruefung(p);
      } catch (err) {
        if (nr === runde.current) setPruefung({ bereit: false, grund: (err as Error).message, vorschau: false });
      }
    }, 250);
    return () => window.clearTimeout(zeit);
  }, [jetzt, art]);

  function aendern(neu: Partial<Entwurf>) {
    setE((alt) => ({ ...alt, ...neu }));
  }
  function empfaenger(neu: Partial<Empfaenger>) {
    setE((alt) => ({ ...alt, empfaenger: { ...alt.empfaenger, ...neu } }));
  }
  function position(i: number, neu: Partial<Position>) {
    setE((alt) => ({ ...alt, positionen: alt.positionen.map((p, j) => (j === i ? { ...p, ...neu } : p)) }));
  }
  function nachlass(i: number, neu: Partial<Nachlass>) {
    setE((alt) => ({ ...alt, nachlaesse: (alt.nachlaesse ?? []).map((n, j) => (j === i ? { ...n, ...neu } : n)) }));
  }
  function kontaktWaehlen(name: string) {
    const k = stand.kontakte.find((x) => x.name === name);
    if (!k) return empfaenger({ name });
    empfaenger({ name: k.name, strasse: k.strasse, plz: k.plz, ort: k.ort, land: k.land || "DE", email: k.email, ust_id: k.ust_id, leitweg_id: k.leitweg_id });
  }

  // Saves the form; `ueber` is the base to write over after a conflict.
  async function speichern(ueber?: string | null): Promise<{ id: number; basis: string } | null> {
    setFehler("");
    setMeldung("");
    try {
      const r = await senden<Seitenstand & { id: number; basis: string; kontakt: { lage: string } | null }>("/rechnungen/entwurf", {
        kennung: kennung.current,
        art,
        entwurf: e,
        basis: ueber !== undefined ? ueber : basis,
        im_adressbuch: imAdressbuch,
      });
      setId(r.id);
      setBasis(r.basis);
      setGespeichert(jetzt);
      setKonflikt("");
      setzen(r);
      if (!zeile && !id) history.replaceState(null, "", `${location.pathname}?id=${r.id}`);
      if (r.kontakt?.lage === "abweichend") setMeldung(t("Im Adressbuch steht dieser Kunde mit anderen Angaben; dort blieb alles, wie es war."));
      return { id: r.id, basis: r.basis };
    } catch (err) {
      const neuerStand = standAusKonflikt(err);
      if (neuerStand) {
        setKonflikt((err as Error).message);
        setzen(neuerStand);
      } else setFehler((err as Error).message);
      return null;
    }
  }

  async function sichern() {
    setArbeitet(true);
    const r = await speichern();
    setArbeitet(false);
    if (r) setMeldung(t("Entwurf gespeichert."));
  }

  async function zurVorschau() {
    setArbeitet(true);
    const r = geaendert || !id ? await speichern() : { id, basis };
    setArbeitet(false);
    if (r) setVorschau(Date.now());
  }

  // The question takes the focus when it opens and gives it back to its button when it closes.
  const frage = useRef<HTMLDivElement>(null);
  const stellenKnopf = useRef<HTMLButtonElement>(null);
  const warOffen = useRef(false);
  useEffect(() => {
    if (bestaetigen) frage.current?.focus();
    else if (warOffen.current) stellenKnopf.current?.focus();
    warOffen.current = bestaetigen;
  }, [bestaetigen]);

  async function zumStellen() {
    setArbeitet(true);
    const r = geaendert || !id ? await speichern() : { id, basis };
    setArbeitet(false);
    if (r) setBestaetigen(true);
  }

  async function stellen() {
    if (!id) return;
    setArbeitet(true);
    setFehler("");
    try {
      const r = await senden<Seitenstand & { nummer: string }>(`/rechnungen/${id}/stellen`, { basis });
      setzen(r);
      gehe(`${art === "angebot" ? "/rechnungen/angebote" : "/rechnungen"}?id=${id}`);
    } catch (err) {
      const neuerStand = standAusKonflikt(err);
      if (neuerStand) {
        setKonflikt((err as Error).message);
        setzen(neuerStand);
      } else setFehler((err as Error).message);
      setBestaetigen(false);
    } finally {
      setArbeitet(false);
    }
  }

  async function loeschen() {
    if (!id || !confirm(t("Diesen Entwurf löschen?"))) return;
    try {
      setzen(await senden<Seitenstand>(`/rechnungen/entwurf/${id}/loeschen`));
      gehe(basisPfad);
    } catch (err) {
      setFehler((err as Error).message);
    }
  }

  function fremdeFassungLaden() {
    if (!aktuell?.entwurf) return;
    if (geaendert && !confirm(t("Ihre Eingaben in diesem Formular werden durch die gespeicherte Fassung ersetzt. Weiter?"))) return;
    const f = alsFormular(aktuell.entwurf, stand.standard);
    setE(f);
    setBasis(aktuell.basis);
    setGespeichert(JSON.stringify(f));
    setKonflikt("");
  }

  const fall = steuerfaelle(stand).find((f) => f.code === e.steuerfall);
  const einh = einheiten(stand);
  const ueberschrift = id
    ? art === "angebot"
      ? t("Angebotsentwurf")
      : t("Rechnungsentwurf")
    : art === "angebot"
      ? t("Neues Angebot")
      : t("Neue Rechnung");

  return (
    <section class="rechnung-editor">
      <p>
        <a href={basisPfad}>{t("Zurück zur Liste")}</a>
      </p>
      <h2>{ueberschrift}</h2>
      {veraltet && (
        <div class="meldung fehler veraltet" role="alert">
          <p>
            {konflikt ||
              t("Dieser Entwurf wurde inzwischen an anderer Stelle gespeichert oder gelöscht. Ihre Eingaben hier bleiben erhalten.")}
          </p>
          <div class="knopfleiste">
            {aktuell && (
              <a class="knopf" href={`${location.pathname}?id=${aktuell.id}`} target="_blank" rel="noopener">
                {t("Gespeicherte Fassung in neuem Tab öffnen")}
              </a>
            )}
            {aktuell?.entwurf && (
              <button type="button" class="knopf" onClick={fremdeFassungLaden}>
                {t("Gespeicherte Fassung übernehmen")}
              </button>
            )}
            <button type="button" class="knopf haupt" disabled={arbeitet} onClick={() => speichern(aktuell ? aktuell.basis : null)}>
              {t("Meine Eingaben darüber speichern")}
            </button>
          </div>
        </div>
      )}
      <Meldung art="fehler" text={fehler} />
      <Meldung art="gut" text={meldung} />
      <div class="editor-raster">
        <form class="formular" onSubmit={(ev) => { ev.preventDefault(); sichern(); }}>
          <fieldset>
            <legend>{t("Absender und Datum")}</legend>
            <div class="zeile">
              {stand.profile.length > 1 && (
                <Feld titel={t("Absender")} kind={
                  <select value={e.absender} onChange={(ev) => aendern({ absender: wert(ev) })}>
                    {stand.profile.map((p) => (
                      <option value={p.kennung} key={p.kennung}>{p.name || p.kennung}</option>
                    ))}
                  </select>
                } />
              )}
              <Feld titel={art === "angebot" ? t("Angebotsdatum") : t("Rechnungsdatum")} kind={
                <input type="date" value={e.datum} onInput={(ev) => aendern({ datum: wert(ev) })} required />
              } />
              {art === "rechnung" && (
                <Feld titel={t("Leistungsdatum")} kind={
                  <input type="date" value={e.leistungsdatum ?? ""} onInput={(ev) => aendern({ leistungsdatum: wert(ev) })} />
                } />
              )}
              {art === "angebot" && (
                <Feld titel={t("Gültig bis")} kind={
                  <input type="date" value={e.gueltig_bis ?? ""} onInput={(ev) => aendern({ gueltig_bis: wert(ev) })} />
                } />
              )}
              {art === "rechnung" && (
                <Feld titel={t("Rechnungsart")} kind={
                  <select value={e.rechnungsart || "normal"} onChange={(ev) => aendern({ rechnungsart: wert(ev), abschlaege: wert(ev) === "schluss" ? e.abschlaege ?? [] : undefined })}>
                    <option value="normal">{t("Rechnung")}</option>
                    <option value="abschlag">{t("Abschlagsrechnung")}</option>
                    <option value="schluss">{t("Schlussrechnung")}</option>
                  </select>
                } />
              )}
              {stand.waehrungen && stand.waehrungen.length > 1 && (
                <Feld titel={t("Währung")} kind={
                  <select value={e.waehrung || "EUR"} onChange={(ev) => aendern({ waehrung: wert(ev) })}>
                    {stand.waehrungen.map((w) => (
                      <option key={w} value={w}>{w}</option>
                    ))}
                  </select>
                } />
              )}
            </div>
          </fieldset>

          {art === "rechnung" && e.rechnungsart === "schluss" && <Abschlaege stand={stand} e={e} aendern={aendern} />}

          <fieldset>
            <legend>{t("Empfänger")}</legend>
            <div class="zeile">
              <Feld titel={t("Name oder Firma")} kind={
                <input value={e.empfaenger.name} list="kontakte-liste" onInput={(ev) => kontaktWaehlen(wert(ev))} autocomplete="off" />
              } />
              <datalist id="kontakte-liste">
                {stand.kontakte.map((k) => (
                  <option key={k.id} value={k.name} />
                ))}
              </datalist>
              <Feld titel={t("Straße und Hausnummer")} kind={<input value={e.empfaenger.strasse} onInput={(ev) => empfaenger({ strasse: wert(ev) })} />} />
            </div>
            <div class="zeile">
              <Feld klasse="schmal" titel={t("PLZ")} kind={<input value={e.empfaenger.plz} onInput={(ev) => empfaenger({ plz: wert(ev) })} />} />
              <Feld titel={t("Ort")} kind={<input value={e.empfaenger.ort} onInput={(ev) => empfaenger({ ort: wert(ev) })} />} />
              <Feld klasse="schmal" titel={t("Land (Code)")} kind={<input value={e.empfaenger.land} maxLength={2} onInput={(ev) => empfaenger({ land: wert(ev).toUpperCase() })} />} />
            </div>
            <div class="zeile">
              <Feld titel={t("E-Mail")} kind={<input type="email" value={e.empfaenger.email} onInput={(ev) => empfaenger({ email: wert(ev) })} />} />
              <Feld titel={t("USt-IdNr.")} kind={<input value={e.empfaenger.ust_id} onInput={(ev) => empfaenger({ ust_id: wert(ev) })} />} />
              {art === "rechnung" && (
                <Feld titel={t("Leitweg-ID (für XRechnung)")} kind={<input value={e.empfaenger.leitweg_id ?? ""} onInput={(ev) => empfaenger({ leitweg_id: wert(ev) })} />} />
              )}
            </div>
            <label class="wahl">
              <input type="checkbox" checked={imAdressbuch} onChange={(ev) => setImAdressbuch((ev.target as HTMLInputElement).checked)} />
              {t("Beim Speichern ins Adressbuch übernehmen")}
            </label>
            {art === "rechnung" && (
              <label class="wahl">
                <input type="checkbox" checked={!!e.kleinbetrag} onChange={(ev) => aendern({ kleinbetrag: (ev.target as HTMLInputElement).checked })} />
                {t("Kleinbetragsrechnung (bis 250 € brutto, Empfänger nicht nötig)")}
              </label>
            )}
          </fieldset>

          <fieldset>
            <legend>{t("Positionen")}</legend>
            {e.positionen.map((p, i) => (
              <div class="position" key={i} data-position={i}>
                <Feld klasse="breit" titel={t("Bezeichnung")} kind={<input value={p.bezeichnung} onInput={(ev) => position(i, { bezeichnung: wert(ev) })} />} />
                <Feld klasse="schmal" titel={t("Menge")} kind={<input inputMode="decimal" value={p.menge} onInput={(ev) => position(i, { menge: wert(ev) })} />} />
                <Feld klasse="schmal" titel={t("Einheit")} kind={
                  <select value={p.einheit} onChange={(ev) => position(i, { einheit: wert(ev) })}>
                    {einh.map((x) => (
                      <option key={x.code} value={x.code}>{x.name}</option>
                    ))}
                    {!einh.some((x) => x.code === p.einheit) && <option value={p.einheit}>{p.einheit}</option>}
                  </select>
                } />
                <Feld klasse="schmal" titel={t("Einzelpreis netto")} kind={<input inputMode="decimal" value={p.einzelpreis} onInput={(ev) => position(i, { einzelpreis: wert(ev) })} />} />
                <Feld klasse="schmal" titel={t("USt %")} kind={
                  <select value={p.satz} onChange={(ev) => position(i, { satz: wert(ev) })}>
                    {SAETZE.map((s) => (
                      <option key={s} value={s}>{s} %</option>
                    ))}
                    {!SAETZE.includes(p.satz) && <option value={p.satz}>{p.satz} %</option>}
                  </select>
                } />
                <Feld klasse="schmal" titel={t("Rabatt %")} kind={<input inputMode="decimal" value={p.rabatt} onInput={(ev) => position(i, { rabatt: wert(ev) })} />} />
                {e.positionen.length > 1 && (
                  <button type="button" class="knopf leise" onClick={() => aendern({ positionen: e.positionen.filter((_, j) => j !== i) })}>
                    {t("Position entfernen")}
                  </button>
                )}
              </div>
            ))}
            <button type="button" class="knopf" onClick={() => aendern({ positionen: [...e.positionen, leerePosition()] })}>
              {t("Position hinzufügen")}
            </button>
          </fieldset>

          <fieldset>
            <legend>{t("Nachlässe und Zuschläge")}</legend>
            {(e.nachlaesse ?? []).map((n, i) => (
              <div class="position" key={i} data-nachlass={i}>
                <Feld klasse="schmal" titel={t("Art")} kind={
                  <select value={n.zuschlag ? "zuschlag" : "nachlass"} onChange={(ev) => nachlass(i, { zuschlag: wert(ev) === "zuschlag" })}>
                    <option value="nachlass">{t("Nachlass")}</option>
                    <option value="zuschlag">{t("Zuschlag")}</option>
                  </select>
                } />
                <Feld klasse="breit" titel={t("Grund")} kind={<input value={n.grund} onInput={(ev) => nachlass(i, { grund: wert(ev) })} />} />
                <Feld klasse="schmal" titel={t("Prozent")} kind={<input inputMode="decimal" value={n.prozent} onInput={(ev) => nachlass(i, { prozent: wert(ev), betrag: "" })} />} />
                <Feld klasse="schmal" titel={t("oder Betrag netto")} kind={<input inputMode="decimal" value={n.betrag} onInput={(ev) => nachlass(i, { betrag: wert(ev), prozent: "" })} />} />
                <Feld klasse="schmal" titel={t("USt %")} kind={
                  <select value={n.satz} onChange={(ev) => nachlass(i, { satz: wert(ev) })}>
                    {SAETZE.map((s) => (
                      <option key={s} value={s}>{s} %</option>
                    ))}
                  </select>
                } />
                <button type="button" class="knopf leise" onClick={() => aendern({ nachlaesse: (e.nachlaesse ?? []).filter((_, j) => j !== i) })}>
                  {t("Entfernen")}
                </button>
              </div>
            ))}
            <button type="button" class="knopf" onClick={() => aendern({ nachlaesse: [...(e.nachlaesse ?? []), { zuschlag: false, grund: "", satz: "19", prozent: "", betrag: "" }] })}>
              {t("Nachlass oder Zuschlag hinzufügen")}
            </button>
          </fieldset>

          <fieldset>
            <legend>{t("Steuer und Zahlung")}</legend>
            <div class="zeile">
              <Feld titel={t("Steuerliche Behandlung")} kind={
                <select value={e.steuerfall} onChange={(ev) => aendern({ steuerfall: wert(ev) })}>
                  {steuerfaelle(stand).map((f) => (
                    <option key={f.code} value={f.code}>{f.name}</option>
                  ))}
                </select>
              } />
            </div>
            {fall && <p class="klein gedimmt">{fall.satz}</p>}
            <div class="zeile">
              <Feld klasse="schmal" titel={t("Zahlungsziel (Tage)")} kind={<input inputMode="numeric" value={e.zahlungsziel_tage} placeholder={t("Vorgabe")} onInput={(ev) => aendern({ zahlungsziel_tage: wert(ev) })} />} />
              {art === "rechnung" && (
                <>
                  <Feld klasse="schmal" titel={t("Skonto %")} kind={<input inputMode="decimal" value={e.skonto_prozent} onInput={(ev) => aendern({ skonto_prozent: wert(ev) })} />} />
                  <Feld klasse="schmal" titel={t("Skonto binnen Tagen")} kind={<input inputMode="numeric" value={e.skonto_tage} onInput={(ev) => aendern({ skonto_tage: wert(ev) })} />} />
                </>
              )}
            </div>
            <Feld titel={t("Text unter den Positionen")} kind={
              <textarea rows={3} value={e.text ?? ""} placeholder={t("Leer lassen für den Text des Absenders")}
                onInput={(ev) => {
                  const v = wert(ev);
                  setE((alt) => {
                    const n = { ...alt };
                    if (v) n.text = v;
                    else delete n.text;
                    return n;
                  });
                }} />
            } />
          </fieldset>

          <div class="knopfleiste">
            <button type="submit" class="knopf" disabled={arbeitet || (!geaendert && !!id)}>{t("Entwurf speichern")}</button>
            <button type="button" class="knopf" disabled={arbeitet} onClick={zurVorschau}>{t("Vorschau als PDF")}</button>
            <button ref={stellenKnopf} type="button" class="knopf haupt" disabled={arbeitet || veraltet || !pruefung?.bereit} onClick={zumStellen}>
              {art === "angebot" ? t("Angebot stellen …") : t("Rechnung stellen …")}
            </button>
            {id && (
              <button type="button" class="knopf gefahr" onClick={loeschen}>{t("Entwurf löschen")}</button>
            )}
          </div>
          {geaendert && id && <p class="klein gedimmt">{t("Ungespeicherte Änderungen.")}</p>}
        </form>
        <aside class="editor-seite">
          <Summen p={pruefung} />
          {bestaetigen && id && (
            <div ref={frage} tabIndex={-1} class="karte bestaetigung" role="dialog" aria-labelledby="stellen-titel">
              <h2 id="stellen-titel">{art === "angebot" ? t("Angebot jetzt stellen?") : t("Rechnung jetzt stellen?")}</h2>
              <p>
                {t("%(kunde)s, %(betrag)s, Datum %(datum)s.", {
                  kunde: e.empfaenger.name || "—",
                  betrag: betrag(pruefung?.zahlbetrag, pruefung?.waehrung || "EUR"),
                  datum: datum(e.datum),
                })}
              </p>
              {pruefung?.nummer_vorschlag && <p>{t("Sie bekommt die Nummer %(nummer)s.", { nummer: pruefung.nummer_vorschlag })}</p>}
              {(pruefung?.datumshinweise ?? []).map((h) => (
                <Meldung key={h} art="hinweis" text={h} />
              ))}
              <p class="klein">{t("Danach lässt sich nichts mehr ändern; ein Fehler wird mit einem Storno berichtigt.")}</p>
              <div class="knopfleiste">
                <button type="button" class="knopf haupt" disabled={arbeitet} onClick={stellen}>{t("Verbindlich stellen")}</button>
                <button type="button" class="knopf" onClick={() => setBestaetigen(false)}>{t("Abbrechen")}</button>
              </div>
            </div>
          )}
          {vorschau > 0 && id && (
            <div class="karte">
              <h2>{t("Vorschau")}</h2>
              {/* A draft the server cannot render answers its refusal as JSON: the frame and the link
                  would show that text, so the sentence stands here instead. */}
              {!pruefung ? null : !pruefung.vorschau ? (
                <>
                  <Meldung art="hinweis" text={pruefung.grund || t("Die Rechnung ist unvollständig.")} />
                  <ZielVerweis satz={pruefung.grund} />
                </>
              ) : (
                <>
                  <p>
                    <a href={`/api/rechnungen/${id}/pdf?v=${vorschau}`} target="_blank" rel="noopener" class="vorschau-verweis">
                      {t("Vorschau als PDF öffnen")}
                    </a>
                  </p>
                  <iframe class="pdf-vorschau" title={t("Vorschau")} src={`/api/rechnungen/${id}/pdf?v=${vorschau}`} />
                </>
              )}
            </div>
          )}
        </aside>
      </div>
    </section>
  );
}
