// An issued document's own page: its figures and files, the documents that
// follow it, and what can follow: cancel whole or by line, credit, dun, or
// an offer turned into an invoice draft. Each follow-up asks first and carries a request
// key, so a second click returns the same document.
import { useEffect, useRef, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { gehe } from "../daten";
import { datum, t } from "../sprache";
import { Meldung } from "../teile";
import { artName, betrag, dokumentstatusName, heuteIso, neueKennung, zahlungsstatusName, zahltext, type Seitenstand, type Zeile } from "./rechnung_stand";

type Aktion = "" | "stornieren" | "teil" | "gutschrift" | "mahnen";

// What a partial cancellation can still take back, line by line.
interface Korrekturrahmen {
  nummer: string;
  rest: string;
  waehrung: string;
  positionen: { index: number; bezeichnung: string; menge: string; offen: string; einheit: string; einzelpreis: string; satz: string; netto: string }[];
}

// What the next dunning letter would say, before it is written.
interface Mahnvorschau {
  bezug_nummer: string;
  brutto: string;
  gezahlt: string | null;
  mahnkosten: string | null;
  zinsen: string | null;
  offen: string | null;
  mahnstufe: number;
  faellig: string;
  text_vorschlag: string;
  hinweis_vorschlag: string;
}

function stufenName(stufe: number): string {
  if (stufe === 1) return t("Zahlungserinnerung");
  if (stufe === 2) return t("1. Mahnung");
  return t("2. und letzte Mahnung");
}

// An amount of the preview that is zero or absent is not shown.
function nichtNull(v: string | null): boolean {
  return v !== null && v !== "" && Number(v) !== 0;
}

interface Gutschriftzeile {
  bezeichnung: string;
  menge: string;
  einzelpreis: string;
  satz: string;
}

function Angabe({ name, wert }: { name: string; wert: preact.ComponentChildren }) {
  if (wert === "" || wert === null || wert === undefined) return null;
  return (
    <>
      <dt>{name}</dt>
      <dd>{wert}</dd>
    </>
  );
}

function pfadFuer(z: Zeile): string {
  if (z.dokumentstatus === "entwurf") return `/rechnungen/entwuerfe?id=${z.id}`;
  if (z.art === "angebot") return `/rechnungen/angebote?id=${z.id}`;
  if (z.art === "mahnung") return `/rechnungen/mahnungen?id=${z.id}`;
  return `/rechnungen?id=${z.id}`;
}

export function RechnungDokument({
  stand,
  setzen,
  zeile: z,
  basisPfad,
}: {
  stand: Seitenstand;
  setzen: (s: Seitenstand) => void;
  zeile: Zeile;
  basisPfad: string;
}) {
  const [aktion, setAktion] = useState<Aktion>("");
  const [grund, setGrund] = useState("");
  const [mahntext, setMahntext] = useState("");
  const [zeilen, setZeilen] = useState<Gutschriftzeile[]>([{ bezeichnung: "", menge: "1", einzelpreis: "", satz: "19" }]);
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  const [rahmen, setRahmen] = useState<Korrekturrahmen | null>(null);
  const [vorschau, setVorschau] = useState<Mahnvorschau | null>(null);
  const [teilmengen, setTeilmengen] = useState<Record<number, string>>({});
  // One request key per follow-up shown: repeating it returns the same document.
  const kennung = useRef("");
  // An issued file changed on disk after issuing: the check's sentence.
  const [veraendert, setVeraendert] = useState("");
  useEffect(() => {
    setVeraendert("");
    if (z.dokumentstatus !== "gestellt" && z.dokumentstatus !== "storniert") return;
    holen<{ satz: string | null }>(`/rechnungen/${z.id}/dateipruefung`).then(
      (d) => setVeraendert(d.satz ?? ""),
      () => undefined,
    );
  }, [z.id, z.dokumentstatus]);

  const w = z.waehrung || "EUR";
  const istRechnung = z.art === "rechnung";
  const stornierbar = istRechnung && z.dokumentstatus === "gestellt" && !z.storniert_durch;
  const offen = stornierbar && (z.zahlungsstatus === "offen" || z.zahlungsstatus === "teilweise");
  // Until the end of its due date the customer pays in time: a reminder is offered from the day after.
  const mahnbar = offen && !!z.faellig && z.faellig < heuteIso();
  const folgen = stand.rechnungen.filter((r) => r.id !== z.id && (r.bezug === z.id || r.storno_von === z.id));
  const bezug = z.bezug ? stand.rechnungen.find((r) => r.id === z.bezug) : undefined;

  function oeffnen(a: Aktion) {
    kennung.current = neueKennung();
    setFehler("");
    setMeldung("");
    setAktion(a);
    if (a === "teil") {
      setRahmen(null);
      setTeilmengen({});
      holen<Korrekturrahmen>(`/rechnungen/${z.id}/korrektur`).then(setRahmen, (e) => setFehler((e as Error).message));
    }
    if (a === "mahnen") {
      setVorschau(null);
      holen<Mahnvorschau>(`/rechnungen/${z.id}/mahnung`).then(setVorschau, (e) => setFehler((e as Error).message));
    }
  }

  async function ausfuehren(pfad: string, body: Record<string, unknown>, fertig: (r: Seitenstand & { nummer?: string; id?: number }) => void) {
    setArbeitet(true);
    setFehler("");
    try {
      const r = await senden<Seitenstand & { nummer?: string; id?: number }>(pfad, body);
      setzen(r);
      setAktion("");
      fertig(r);
    } catch (err) {
      setFehler((err as Error).message);
    } finally {
      setArbeitet(false);
    }
  }

  const stornieren = () =>
    ausfuehren(`/rechnungen/${z.id}/stornieren`, { kennung: kennung.current, grund }, (r) =>
      setMeldung(t("Storno %(nummer)s gestellt.", { nummer: r.nummer ?? "" })),
    );
  const teilstornieren = () =>
    ausfuehren(
      `/rechnungen/${z.id}/korrigieren`,
      {
        kennung: kennung.current,
        art: "teil",
        grund,
        positionen: Object.entries(teilmengen)
          .filter(([, m]) => m.trim() !== "")
          .map(([i, m]) => ({ index: Number(i), menge: m.trim() })),
      },
      (r) => setMeldung(t("Teilstorno %(nummer)s gestellt.", { nummer: r.nummer ?? "" })),
    );
  const gutschreiben = () =>
    ausfuehren(
      `/rechnungen/${z.id}/korrigieren`,
      { kennung: kennung.current, art: "gutschrift", grund, positionen: zeilen.map((p) => ({ ...p, einheit: "C62" })) },
      (r) => setMeldung(t("Gutschrift %(nummer)s gestellt.", { nummer: r.nummer ?? "" })),
    );
  const mahnen = () =>
    ausfuehren(`/rechnungen/${z.id}/mahnen`, { kennung: kennung.current, text: mahntext }, (r) => {
      if (r.id) gehe(`/rechnungen/mahnungen?id=${r.id}`);
    });
  const alsRechnung = () =>
    ausfuehren(`/rechnungen/${z.id}/als-rechnung`, {}, (r) => {
      if (r.id) gehe(`/rechnungen/entwuerfe?id=${r.id}`);
    });

  function gutschriftzeile(i: number, neu: Partial<Gutschriftzeile>) {
    setZeilen((alt) => alt.map((p, j) => (j === i ? { ...p, ...neu } : p)));
  }

  return (
    <section class="rechnung-dokument">
      <p>
        <a href={basisPfad}>{t("Zurück zur Liste")}</a>
      </p>
      <h2>{[artName(z.art), z.nummer].filter(Boolean).join(" ")}</h2>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      <Meldung art="fehler" text={veraendert} />
      {z.hat_datei && <ErsteSeite id={z.id} />}
      <dl class="angaben">
        <Angabe name={t("Status")} wert={dokumentstatusName(z.dokumentstatus)} />
        <Angabe name={t("Zahlung")} wert={zahlungsstatusName(z.zahlungsstatus)} />
        <Angabe name={t("Datum")} wert={datum(z.datum)} />
        <Angabe name={t("Kunde")} wert={z.kunde} />
        <Angabe name={t("Absender")} wert={z.absender_name} />
        <Angabe name={t("Rechnungsbetrag")} wert={betrag(z.brutto, w)} />
        <Angabe name={t("Gutgeschrieben")} wert={z.gutgeschrieben && Number(z.gutgeschrieben) !== 0 ? betrag(z.gutgeschrieben, w) : ""} />
        <Angabe name={t("Nach Korrektur")} wert={z.nach_korrektur ? betrag(z.nach_korrektur, w) : ""} />
        {z.zu_viel ? (
          <Angabe name={t("Zu viel")} wert={betrag(z.zu_viel, w)} />
        ) : (
          <Angabe name={t("Offen")} wert={z.zahlungsstatus && z.zahlungsstatus !== "bezahlt" ? betrag(z.offen, w) : ""} />
        )}
        <Angabe name={t("Verzugszinsen berechnet, nicht freigegeben")} wert={z.zinsen_berechnet ? betrag(z.zinsen_berechnet, w) : ""} />
        <Angabe name={t("Fällig")} wert={z.art === "angebot" ? "" : datum(z.faellig)} />
        <Angabe name={t("Gültig bis")} wert={datum(z.gueltig_bis)} />
        <Angabe name={t("Mahnstufe")} wert={z.mahnstufe ? String(z.mahnstufe) : ""} />
        <Angabe name={t("Grund")} wert={z.grund} />
        <Angabe name={t("Bezieht sich auf")} wert={z.bezug_nummer ? (bezug ? <a href={pfadFuer(bezug)}>{z.bezug_nummer}</a> : z.bezug_nummer) : ""} />
        <Angabe name={t("Storniert durch")} wert={z.storniert_durch} />
        <Angabe name={t("Aufbewahren bis")} wert={datum(z.aufbewahren_bis)} />
      </dl>
      <div class="knopfleiste">
        {z.hat_datei && (
          <a class="knopf" href={`/api/rechnungen/${z.id}/pdf`} download={z.pdf_name || undefined}>
            {t("PDF herunterladen")}
          </a>
        )}
        {z.hat_datei && (
          <a class="knopf leise" href={`/api/rechnungen/${z.id}/pdf`} target="_blank" rel="noopener">
            {t("PDF ansehen")}
          </a>
        )}
        {z.xrechnung && (
          <a class="knopf" href={`/api/rechnungen/${z.id}/xml`} download>
            {t("XRechnung (XML) herunterladen")}
          </a>
        )}
      </div>

      {(stornierbar || (z.art === "angebot" && z.dokumentstatus === "gestellt")) && (
        <div class="knopfleiste folgeaktionen">
          {stornierbar && <button type="button" class="knopf" onClick={() => oeffnen("stornieren")}>{t("Stornieren …")}</button>}
          {stornierbar && <button type="button" class="knopf" onClick={() => oeffnen("teil")}>{t("Teilstorno …")}</button>}
          {stornierbar && <button type="button" class="knopf" onClick={() => oeffnen("gutschrift")}>{t("Gutschrift …")}</button>}
          {mahnbar && <button type="button" class="knopf" onClick={() => oeffnen("mahnen")}>{t("Mahnen …")}</button>}
          {offen && !mahnbar && z.faellig && (
            <p class="gedimmt klein">{t("Die Rechnung ist erst am %(datum)s fällig; vorher gibt es nichts zu mahnen.", { datum: datum(z.faellig) })}</p>
          )}
          {z.art === "angebot" && (
            <button type="button" class="knopf haupt" disabled={arbeitet} onClick={alsRechnung}>{t("In Rechnung umwandeln")}</button>
          )}
        </div>
      )}

      {aktion === "stornieren" && (
        <div class="karte formular bestaetigung" role="dialog" aria-labelledby="storno-titel">
          <h2 id="storno-titel">{t("Rechnung %(nummer)s stornieren?", { nummer: z.nummer })}</h2>
          <p class="klein">{t("Das Storno hebt die ganze Rechnung auf und bekommt eine eigene Nummer.")}</p>
          <label class="feld">
            <span>{t("Grund")}</span>
            <input value={grund} onInput={(ev) => setGrund((ev.target as HTMLInputElement).value)} />
          </label>
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" disabled={arbeitet} onClick={stornieren}>{t("Storno stellen")}</button>
            <button type="button" class="knopf" onClick={() => setAktion("")}>{t("Abbrechen")}</button>
          </div>
        </div>
      )}

      {aktion === "teil" && (
        <div class="karte formular bestaetigung" role="dialog" aria-labelledby="teil-titel">
          <h2 id="teil-titel">{t("Teilstorno zu %(nummer)s", { nummer: z.nummer })}</h2>
          <p class="klein">{t("Nehmen Sie einzelne Positionen ganz oder mit einem Teil ihrer Menge zurück; das Teilstorno bekommt eine eigene Nummer.")}</p>
          {!rahmen ? (
            !fehler && <p class="gedimmt" aria-busy="true">{t("Wird geladen …")}</p>
          ) : (
            <>
              <ul class="liste-einfach teilstorno">
                {rahmen.positionen.map((p) => (
                  <li key={p.index} class="position" data-teil={p.index}>
                    <span class="feld breit">
                      <strong>{p.bezeichnung}</strong>
                      <span class="gedimmt klein">
                        {t("%(menge)s zu %(preis)s netto, noch zurückzunehmen: %(offen)s", { menge: zahltext(p.menge), preis: betrag(p.einzelpreis, rahmen.waehrung), offen: zahltext(p.offen) })}
                      </span>
                    </span>
                    <label class="feld schmal">
                      <span>{t("Zurücknehmen")}</span>
                      <input
                        inputMode="decimal"
                        value={teilmengen[p.index] ?? ""}
                        disabled={Number(p.offen) <= 0}
                        placeholder="0"
                        onInput={(ev) => setTeilmengen({ ...teilmengen, [p.index]: (ev.target as HTMLInputElement).value })}
                      />
                    </label>
                    <button type="button" class="knopf klein leise" disabled={Number(p.offen) <= 0} onClick={() => setTeilmengen({ ...teilmengen, [p.index]: p.offen })}>
                      {t("Ganz")}
                    </button>
                  </li>
                ))}
              </ul>
              <p class="klein">{t("Noch nicht gutgeschrieben: %(rest)s", { rest: betrag(rahmen.rest, rahmen.waehrung) })}</p>
            </>
          )}
          <label class="feld">
            <span>{t("Grund")}</span>
            <input value={grund} onInput={(ev) => setGrund((ev.target as HTMLInputElement).value)} />
          </label>
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" disabled={arbeitet || !rahmen} onClick={teilstornieren}>{t("Teilstorno stellen")}</button>
            <button type="button" class="knopf" onClick={() => setAktion("")}>{t("Abbrechen")}</button>
          </div>
        </div>
      )}

      {aktion === "gutschrift" && (
        <div class="karte formular bestaetigung" role="dialog" aria-labelledby="gutschrift-titel">
          <h2 id="gutschrift-titel">{t("Gutschrift zu %(nummer)s", { nummer: z.nummer })}</h2>
          <p class="klein">{t("Die Gutschrift mindert, was der Kunde zahlt; Preise netto.")}</p>
          {zeilen.map((p, i) => (
            <div class="position" key={i}>
              <label class="feld breit">
                <span>{t("Bezeichnung")}</span>
                <input value={p.bezeichnung} onInput={(ev) => gutschriftzeile(i, { bezeichnung: (ev.target as HTMLInputElement).value })} />
              </label>
              <label class="feld schmal">
                <span>{t("Menge")}</span>
                <input inputMode="decimal" value={p.menge} onInput={(ev) => gutschriftzeile(i, { menge: (ev.target as HTMLInputElement).value })} />
              </label>
              <label class="feld schmal">
                <span>{t("Einzelpreis netto")}</span>
                <input inputMode="decimal" value={p.einzelpreis} onInput={(ev) => gutschriftzeile(i, { einzelpreis: (ev.target as HTMLInputElement).value })} />
              </label>
              <label class="feld schmal">
                <span>{t("USt %")}</span>
                <select value={p.satz} onChange={(ev) => gutschriftzeile(i, { satz: (ev.target as HTMLSelectElement).value })}>
                  {["19", "7", "0"].map((s) => (
                    <option key={s} value={s}>{s} %</option>
                  ))}
                </select>
              </label>
            </div>
          ))}
          <button type="button" class="knopf leise" onClick={() => setZeilen([...zeilen, { bezeichnung: "", menge: "1", einzelpreis: "", satz: "19" }])}>
            {t("Position hinzufügen")}
          </button>
          <label class="feld">
            <span>{t("Grund")}</span>
            <input value={grund} onInput={(ev) => setGrund((ev.target as HTMLInputElement).value)} />
          </label>
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" disabled={arbeitet} onClick={gutschreiben}>{t("Gutschrift stellen")}</button>
            <button type="button" class="knopf" onClick={() => setAktion("")}>{t("Abbrechen")}</button>
          </div>
        </div>
      )}

      {aktion === "mahnen" && (
        <div class="karte formular bestaetigung" role="dialog" aria-labelledby="mahnen-titel">
          <h2 id="mahnen-titel">{t("Zahlung zu %(nummer)s anmahnen?", { nummer: z.nummer })}</h2>
          <p class="klein">{t("fendrel schreibt das Schreiben der nächsten Stufe als PDF; verschickt wird nichts.")}</p>
          {!vorschau && !fehler && <p class="gedimmt" aria-busy="true">{t("Wird geladen …")}</p>}
          {vorschau && (
            <>
              <dl class="angaben mahnvorschau">
                <Angabe name={t("Stufe")} wert={stufenName(vorschau.mahnstufe)} />
                <Angabe name={t("Rechnungsbetrag")} wert={betrag(vorschau.brutto, w)} />
                <Angabe name={t("Bereits gezahlt")} wert={nichtNull(vorschau.gezahlt) ? betrag(vorschau.gezahlt!, w) : ""} />
                <Angabe name={t("Mahnkosten")} wert={nichtNull(vorschau.mahnkosten) ? betrag(vorschau.mahnkosten!, w) : ""} />
                <Angabe name={t("Verzugszinsen")} wert={nichtNull(vorschau.zinsen) ? betrag(vorschau.zinsen!, w) : ""} />
                <Angabe name={t("Offen")} wert={vorschau.offen !== null ? betrag(vorschau.offen, w) : ""} />
                <Angabe name={t("Neue Zahlungsfrist")} wert={datum(vorschau.faellig)} />
              </dl>
              <p class="mahntext-vorschlag">{vorschau.text_vorschlag}</p>
              {vorschau.hinweis_vorschlag && <p class="klein">{vorschau.hinweis_vorschlag}</p>}
            </>
          )}
          <label class="feld">
            <span>{t("Eigener Text (leer: der übliche Text)")}</span>
            <textarea rows={4} value={mahntext} onInput={(ev) => setMahntext((ev.target as HTMLTextAreaElement).value)} />
          </label>
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" disabled={arbeitet || !vorschau} onClick={mahnen}>{t("Mahnung schreiben")}</button>
            <button type="button" class="knopf" onClick={() => setAktion("")}>{t("Abbrechen")}</button>
          </div>
        </div>
      )}

      {folgen.length > 0 && (
        <>
          <h3>{t("Folgedokumente")}</h3>
          <ul class="liste-einfach folgedokumente">
            {folgen.map((f) => (
              <li key={f.id}>
                <a href={pfadFuer(f)}>
                  {[artName(f.art), f.nummer].filter(Boolean).join(" ")}
                </a>{" "}
                <span class={"status d-" + f.dokumentstatus}>{dokumentstatusName(f.dokumentstatus)}</span>{" "}
                <span class="gedimmt">
                  {datum(f.datum)} {betrag(f.brutto, f.waehrung)}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

// The first page of the issued document as a picture beside its figures;
// an answer without a picture (nothing to draw yet) leaves the place empty.
function ErsteSeite({ id }: { id: number }) {
  const [da, setDa] = useState(true);
  if (!da) return null;
  return (
    <a class="rechnung-bild" href={`/api/rechnungen/${id}/pdf`} target="_blank" rel="noopener">
      <img src={`/api/rechnungen/${id}/bild`} alt={t("Vorschau")} onError={() => setDa(false)} />
    </a>
  );
}
