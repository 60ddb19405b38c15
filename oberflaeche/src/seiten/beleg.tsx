// The page of one document: preview, the correction form with undo, the
// review reasons with their confirmation, category and use, tags,
// deadlines and file operations. Every write answers with the whole page
// state, so the page keeps nothing of its own.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { datum, geld, t, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { Finanzbloecke, type Finanzteil } from "./finanzblock";
import { Postenblock, type Postenteil } from "./postenblock";
import { AblageStand } from "./ablage";
import { BankwechselKarte, KontoauszugKarte, SichtungKarte, Textebene, Verknuepfungen, ZuschnittKnoepfe, type Bankwechsel, type Sichtung, type Zuschnitt } from "./belegaktionen";

interface Feld {
  name: string;
  beschriftung: string;
  art: string;
  wert: string;
  korrigiert: boolean;
  einheit: string;
}

interface Kennung {
  kennung: string;
  name: string;
}

export interface Seitenstand {
  id: number;
  datei: string;
  endung: string;
  bildbar: boolean;
  seiten: number;
  drehung: number;
  ordner: string;
  ablage: { pfad: string; ordner: string; name: string; vorhanden: boolean; nur_datenbank: boolean };
  papierkorb: string;
  typ_name: string;
  ausgewertet: boolean;
  steuerhinweis: string;
  richtung: null | { offen: boolean; vorschlag: string; vorschlag_name: string; gruende: string[] };
  pruefung: { stand: string; meldungen: { code: string; text: string; feld: string }[] };
  gruppen: { titel: string; zeilen: Feld[][] }[];
  korrekturen: { feld: string; beschriftung: string; neu: string; vorher: string }[];
  bearbeitung: { stand: string; staende: Kennung[]; hinweis: string | null };
  kategorie: {
    wert: string;
    name: string;
    von_hand: boolean;
    grund_text: string;
    aktionen: string[];
    verknuepfungen?: { id: number; name: string; rolle: string; im_papierkorb: boolean }[];
  };
  sichtung?: Sichtung;
  zuschnitt?: Zuschnitt;
  bankwechsel?: Bankwechsel | null;
  schlagworte: { id: number; name: string; color: string; source: string }[];
  fristen: { id: number; due_date: string; kind: string; note: string; dismissed_at: string | null }[];
  ordnerliste: { pfad: string; name: string; tiefe: number }[];
  auswahl: { typen: Kennung[]; zahlungsarten: Kennung[]; parteien: string[]; waehrungen: string[] };
  system: { status: string; status_name: string; gruende_liste: { code: string; text: string; art: string }[]; duplikat_von: number | null };
}

function kategorieAktion(a: string): string {
  switch (a) {
    case "bestaetigen":
      return t("Einordnung bestätigen");
    case "als_beleg":
      return t("Ist ein Finanzbeleg");
    case "als_unterlage":
      return t("Ist eine Unterlage");
    case "als_sonstige":
      return t("Ist eine sonstige Datei");
    default:
      return a;
  }
}

function fristArt(kind: string): string {
  switch (kind) {
    case "payment":
      return t("Zahlung");
    case "garantie":
      return t("Garantie");
    case "skonto":
      return t("Skonto");
    default:
      return t("Frist");
  }
}

function Eingabe({ f, wert, setze, auswahl }: { f: Feld; wert: string; setze: (v: string) => void; auswahl: Seitenstand["auswahl"] }) {
  const id = "feld-" + f.name;
  const bei = (e: Event) => setze((e.target as HTMLInputElement).value);
  if (f.art === "typ" || f.art === "zahlungsart") {
    const liste = (f.art === "typ" ? auswahl?.typen : auswahl?.zahlungsarten) ?? [];
    return (
      <select id={id} name={f.name} value={wert} onChange={bei}>
        <option value="">–</option>
        {liste.map((k) => (
          <option key={k.kennung} value={k.kennung}>{k.name}</option>
        ))}
      </select>
    );
  }
  if (f.art === "datum") return <input id={id} name={f.name} type="date" value={wert} onInput={bei} />;
  if (f.art === "geld") return <input id={id} name={f.name} inputMode="decimal" class="zahl" value={wert} onInput={bei} />;
  if (f.art === "partei") return <input id={id} name={f.name} list="parteien" value={wert} onInput={bei} />;
  return <input id={id} name={f.name} value={wert} onInput={bei} class={f.art === "mono" ? "mono" : undefined} />;
}

// A change of kind that moves money already paid to the other side of the
// EÜR: the user learns it, since reports made earlier change with it.
type Seitenwechsel = { von: string; nach: string; cents: number };
function seitenName(seite: string): string {
  return seite === "EINNAHME" ? t("Einnahme") : seite === "AUSGABE" ? t("Ausgabe") : t("Ohne Finanzwirkung");
}
function seitenwechselText(w: Seitenwechsel): string {
  return t("Bereits gezahlte %(betrag)s zählen in der EÜR jetzt als „%(nach)s“ statt als „%(von)s“, auch in früher erstellten Berichten.", {
    betrag: geld(w.cents),
    von: seitenName(w.von),
    nach: seitenName(w.nach),
  });
}

// A field's value as the reader knows it: the name of a type or payment
// kind, a date in the user's format, everything else as it stands.
export function anzeigewert(f: Pick<Feld, "art" | "wert">, auswahl: Seitenstand["auswahl"] | undefined): string {
  if (f.art === "typ" || f.art === "zahlungsart") {
    const liste = (f.art === "typ" ? auswahl?.typen : auswahl?.zahlungsarten) ?? [];
    return liste.find((k) => k.kennung === f.wert)?.name ?? f.wert;
  }
  if (f.art === "datum") return datum(f.wert);
  return f.wert;
}

// An e-invoice (XML) read as a page: the fields it gave and its lines, in
// place of the picture a PDF or photo would show.
function ERechnung({ b }: { b: Seitenstand }) {
  const felder = (b.gruppen ?? []).flatMap((g) => g.zeilen.flat()).filter((f) => f.wert);
  const positionen = (b as unknown as { positionen?: { position: number; beschreibung: string; netto: string; brutto: string; satz: string }[] }).positionen ?? [];
  return (
    <div class="erechnung">
      <h2>{t("E-Rechnung")}</h2>
      <dl class="angaben">
        {felder.map((f) => (
          <div key={f.name}>
            <dt>{f.beschriftung}</dt>
            <dd data-feld={f.name}>{anzeigewert(f, b.auswahl)}{f.einheit && ` ${f.einheit}`}</dd>
          </div>
        ))}
      </dl>
      {positionen.length > 0 && (
        <table class="tabelle positionen">
          <caption>{t("Positionen")}</caption>
          <thead>
            <tr>
              <th>{t("Beschreibung")}</th>
              <th class="zahl">{t("Netto")}</th>
              <th class="zahl">{t("USt-Satz")}</th>
              <th class="zahl">{t("Brutto")}</th>
            </tr>
          </thead>
          <tbody>
            {positionen.map((p) => (
              <tr key={p.position}>
                <td>{p.beschreibung}</td>
                <td class="zahl">{p.netto}</td>
                <td class="zahl">{p.satz && `${p.satz} %`}</td>
                <td class="zahl">{p.brutto}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

// The text fendrel read from the document (text layer, recognition or the
// fields of an e-invoice), fetched when opened.
function ErkannterText({ id }: { id: number }) {
  const [text, setText] = useState<string | null>(null);
  return (
    <details class="erkannter-text" onToggle={(e) => { if ((e.target as HTMLDetailsElement).open && text === null) holen<{ text: string }>(`/belege/${id}/text`).then((d) => setText(d.text)).catch(() => setText("")); }}>
      <summary>{t("Erkannter Text")}</summary>
      {text === null ? <p class="gedimmt">{t("Wird geladen …")}</p> : text ? <pre class="text">{text}</pre> : <p class="gedimmt">{t("Kein Text erkannt.")}</p>}
    </details>
  );
}

function Protokoll({ id }: { id: number }) {
  const [zeilen, setZeilen] = useState<any[] | null>(null);
  return (
    <details onToggle={(e) => { if ((e.target as HTMLDetailsElement).open && !zeilen) holen(`/belege/${id}/protokoll`).then((d) => setZeilen(d.zeilen)).catch(() => setZeilen([])); }}>
      <summary>{t("Änderungen")}</summary>
      {zeilen && zeilen.length === 0 && <p class="gedimmt">{t("Keine Änderungen.")}</p>}
      {zeilen && zeilen.length > 0 && (
        <ul class="protokoll">
          {zeilen.map((z, i) => (
            <li key={i}>
              <strong>{z.feld_name}</strong>: {z.vorher_bekannt ? `${z.vorher || "–"} → ` : ""}{z.nachher || "–"} <span class="gedimmt">{zeitpunkt(z.zeit)}</span>
            </li>
          ))}
        </ul>
      )}
    </details>
  );
}

// Only photographed receipts have a crop; a PDF's page is shown as it is.
const FOTOENDUNGEN = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "heic", "heif"]);

function typKennung(b: Seitenstand): string {
  for (const g of b.gruppen ?? []) for (const z of g.zeilen) for (const f of z) if (f.art === "typ") return f.wert;
  return "";
}

export function Beleg({ id }: { id: number }) {
  const { daten: b, fehler: ladefehler, laedt, setzen } = useDaten<Seitenstand>(`/belege/${id}`);
  const [werte, setWerte] = useState<Record<string, string>>({});
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState<string[]>([]);
  const [seite, setSeite] = useState(1);
  const [tag, setTag] = useState("");
  const [frist, setFrist] = useState({ faellig: "", notiz: "" });
  const [datei, setDatei] = useState({ ordner: "", name: "" });
  const [nutzungVorher, setNutzungVorher] = useState("");

  // The form follows the stored values whenever the page state changes.
  useEffect(() => {
    if (!b) return;
    const w: Record<string, string> = {};
    for (const g of b.gruppen ?? []) for (const z of g.zeilen) for (const f of z) w[f.name] = f.wert;
    setWerte(w);
    setDatei({ ordner: b.ablage?.ordner ?? b.ordner ?? "", name: b.ablage?.name ?? b.datei });
  }, [b]);

  async function schreiben(pfad: string, body: unknown, ok?: string): Promise<any> {
    setMeldung("");
    setFehler([]);
    try {
      const d = await senden<any>(`/belege/${id}/${pfad}`, body);
      if (d?.beleg) setzen(d.beleg);
      else if (d?.id) setzen(d);
      if (ok) setMeldung(ok);
      else if (typeof d?.meldung === "string" && d.meldung) setMeldung(d.meldung);
      return d;
    } catch (e) {
      setFehler([(e as Error).message]);
      return null;
    }
  }

  // Out of the trash: the trash answers with its own list, the page reads itself anew.
  async function wiederherstellen() {
    setMeldung("");
    setFehler([]);
    try {
      const d = await senden<{ meldung?: string }>(`/papierkorb/${id}/wiederherstellen`);
      setzen(await holen(`/belege/${id}`));
      setMeldung(d.meldung ?? "");
    } catch (e) {
      setFehler([(e as Error).message]);
    }
  }

  async function speichern(ev: Event) {
    ev.preventDefault();
    const d = await schreiben("korrektur", werte);
    if (!d) return;
    setFehler(d.fehler ?? []);
    const gespeichert = d.geaendert > 0 ? t("Gespeichert.") : t("Nichts geändert.");
    const w: Seitenwechsel | null = d.wirkung?.seitenwechsel ?? null;
    setMeldung(w ? `${gespeichert} ${seitenwechselText(w)}` : gespeichert);
  }

  async function kategorie(a: string) {
    const ziel = a === "als_beleg" ? "BELEG" : a === "als_unterlage" ? "UNTERLAGE" : a === "als_sonstige" ? "SONSTIGE" : b?.kategorie.wert;
    const d = await schreiben("kategorie", { kategorie: ziel });
    if (d?.bestaetigen && confirm(d.bestaetigen)) await schreiben("kategorie", { kategorie: ziel, bestaetigt: true });
  }

  async function nutzung(wert: string) {
    const d = await schreiben("nutzung", { wert }, wert === "privat" ? t("Als privat markiert.") : t("Als betrieblich markiert."));
    if (d) setNutzungVorher(d.vorher ?? "");
  }

  const endung = (b?.endung ?? "").toLowerCase().replace(/^\./, "");
  return (
    <Geladen laedt={laedt && !b} fehler={ladefehler}>
      {b && (
        <article class="beleg">
          <header class="beleg-kopf">
            <h1>{b.datei}</h1>
            <p>
              <span class={"status s-" + (b.system?.status ?? "").toLowerCase()}>{b.system?.status_name}</span> {b.typ_name}
              {b.papierkorb && <span class="marke-klein warnung">{t("Im Papierkorb seit %(zeit)s", { zeit: datum(b.papierkorb) })}</span>}
              {b.papierkorb && (
                <button type="button" class="knopf klein" onClick={wiederherstellen}>{t("Wiederherstellen")}</button>
              )}
            </p>
          </header>

          <Meldung art="gut" text={meldung} />
          {fehler.map((f, i) => (
            <Meldung key={i} art="fehler" text={f} />
          ))}

          <div class="beleg-raster">
            <section class="vorschau" aria-label={t("Vorschau")}>
              {b.bildbar ? (
                <div class="vorschau-bild">
                  {/* the revision makes the browser fetch the picture anew after a crop */}
                  <img src={`/vorschau/${b.id}?seite=${seite}&z=${b.zuschnitt?.revision ?? 0}`} alt={t("Seite %(n)s von %(datei)s", { n: seite, datei: b.datei })} style={{ transform: `rotate(${b.drehung}deg)` }} />
                  {endung === "pdf" && b.drehung === 0 && <Textebene id={b.id} seite={seite} />}
                </div>
              ) : endung === "xml" ? (
                <ERechnung b={b} />
              ) : (
                <p class="gedimmt">{t("Für diese Datei gibt es keine Vorschau.")}</p>
              )}
              <div class="knopfreihe">
                {b.seiten > 1 && (
                  <>
                    <button type="button" class="knopf" disabled={seite <= 1} onClick={() => setSeite(seite - 1)}>{t("Vorige Seite")}</button>
                    <span>{t("Seite %(n)s von %(m)s", { n: seite, m: b.seiten })}</span>
                    <button type="button" class="knopf" disabled={seite >= b.seiten} onClick={() => setSeite(seite + 1)}>{t("Nächste Seite")}</button>
                  </>
                )}
                {b.bildbar && <button type="button" class="knopf" onClick={() => schreiben("drehen", { grad: 90 })}>{t("Drehen")}</button>}
                {FOTOENDUNGEN.has(endung) && <ZuschnittKnoepfe z={b.zuschnitt} schreiben={schreiben} />}
                <a class="knopf" href={`/dateien/${b.id}`} target="_blank" rel="noopener">{t("Original öffnen")}</a>
              </div>
            </section>

            <div class="beleg-daten">
              {(b.system?.gruende_liste ?? []).length > 0 && (
                <section class="karte pruefen" aria-labelledby="gruende-titel">
                  <h2 id="gruende-titel">{t("Bitte prüfen")}</h2>
                  <ul class="gruende">
                    {b.system.gruende_liste.map((g) => (
                      <li key={g.code} data-grund={g.code}>
                        <span>{g.text}</span>
                        <button type="button" class="knopf" onClick={() => (g.code === "iban_geaendert" ? schreiben("bankverbindung-geprueft", {}, t("Bestätigt.")) : schreiben("geprueft", { grund: g.code }, t("Bestätigt.")))}>
                          {t("Passt so")}
                        </button>
                      </li>
                    ))}
                  </ul>
                  {b.richtung?.offen && (
                    <div class="knopfreihe">
                      <button type="button" class="knopf" onClick={() => schreiben("geprueft", { richtung: "eingang" })}>{t("Eingangsrechnung")}</button>
                      <button type="button" class="knopf" onClick={() => schreiben("geprueft", { richtung: "ausgang" })}>{t("Ausgangsrechnung")}</button>
                    </div>
                  )}
                </section>
              )}
              {b.richtung && !b.richtung.offen && (
                // A decided direction can be wrong too: which side issued the
                // invoice decides whether it counts as income or expense.
                <section class="karte" aria-labelledby="richtung-titel">
                  <h2 id="richtung-titel">{t("Richtung")}</h2>
                  <p>{t("Geführt unter: %(typ)s", { typ: b.typ_name })}</p>
                  <div class="knopfreihe">
                    <button type="button" class="knopf leise" onClick={() => schreiben("richtung", { wahl: "eingang" }, t("Richtung gespeichert."))}>{t("Ist eine Eingangsrechnung")}</button>
                    <button type="button" class="knopf leise" onClick={() => schreiben("richtung", { wahl: "ausgang" }, t("Richtung gespeichert."))}>{t("Ist eine Ausgangsrechnung")}</button>
                    <button type="button" class="knopf leise" onClick={() => schreiben("richtung", { wahl: "tauschen" }, t("Aussteller und Empfänger getauscht."))}>{t("Aussteller und Empfänger tauschen")}</button>
                  </div>
                </section>
              )}
              <BankwechselKarte w={b.bankwechsel} schreiben={schreiben} />
              {!b.papierkorb && <AblageStand id={id} />}
              {typKennung(b) === "BANK_DOCUMENT" && !b.papierkorb && <KontoauszugKarte id={b.id} />}
              {b.steuerhinweis && <Meldung art="hinweis" text={b.steuerhinweis} />}
              <Finanzbloecke b={b as unknown as Finanzteil} schreiben={(pfad, body) => schreiben(pfad, body)} />
              <Postenblock p={(b as unknown as { posten?: Postenteil | null }).posten} schreiben={schreiben} />

              <form class="karte formular" onSubmit={speichern} aria-label={t("Erkannte Angaben")}>
                <datalist id="parteien">
                  {(b.auswahl?.parteien ?? []).map((p) => (
                    <option key={p} value={p} />
                  ))}
                </datalist>
                {(b.gruppen ?? []).map((g) => (
                  <fieldset key={g.titel}>
                    <legend>{g.titel}</legend>
                    {g.zeilen.map((z, i) => (
                      <div class="zeile" key={i}>
                        {z.map((f) => (
                          <div class={f.korrigiert ? "feld korrigiert" : "feld"} key={f.name}>
                            <label for={"feld-" + f.name}>
                              {f.beschriftung}
                              {f.einheit && <span class="gedimmt"> ({f.einheit})</span>}
                            </label>
                            <Eingabe f={f} wert={werte[f.name] ?? ""} setze={(v) => setWerte({ ...werte, [f.name]: v })} auswahl={b.auswahl} />
                            {f.korrigiert && (
                              <button type="button" class="knopf leise klein" onClick={() => schreiben("korrektur/zuruecknehmen", { feld: f.name }, t("Korrektur zurückgenommen."))}>
                                {t("Zurücknehmen: %(feld)s", { feld: f.beschriftung })}
                              </button>
                            )}
                          </div>
                        ))}
                      </div>
                    ))}
                  </fieldset>
                ))}
                <button type="submit" class="knopf haupt">{t("Speichern")}</button>
              </form>

              <section class="karte" aria-labelledby="einordnung-titel">
                <h2 id="einordnung-titel">{t("Einordnung")}</h2>
                <p>
                  {b.kategorie?.name}
                  {b.kategorie?.grund_text && <span class="gedimmt"> · {b.kategorie.grund_text}</span>}
                </p>
                <div class="knopfreihe">
                  {(b.kategorie?.aktionen ?? []).filter((a) => a !== "verknuepfen").map((a) => (
                    <button type="button" class="knopf" key={a} onClick={() => kategorie(a)}>{kategorieAktion(a)}</button>
                  ))}
                </div>
                <div class="knopfreihe">
                  <button type="button" class="knopf" onClick={() => nutzung("betrieblich")}>{t("Betrieblich")}</button>
                  <button type="button" class="knopf" onClick={() => nutzung("privat")}>{t("Privat")}</button>
                  {nutzungVorher && (
                    <button type="button" class="knopf leise" onClick={() => { nutzung(nutzungVorher); setNutzungVorher(""); }}>{t("Rückgängig")}</button>
                  )}
                </div>
                <label>
                  {t("Bearbeitung")}
                  <select value={b.bearbeitung?.stand} onChange={(e) => schreiben("bearbeitung", { wert: (e.target as HTMLSelectElement).value })}>
                    {(b.bearbeitung?.staende ?? []).map((s) => (
                      <option key={s.kennung} value={s.kennung}>{s.name}</option>
                    ))}
                  </select>
                </label>
                {b.bearbeitung?.hinweis && <p class="gedimmt klein">{b.bearbeitung.hinweis}</p>}
              </section>

              {/* an attached file is no document by its category; the category card decides that */}
              {b.kategorie?.wert !== "UNTERLAGE" && b.kategorie?.wert !== "SONSTIGE" && <SichtungKarte s={b.sichtung} schreiben={schreiben} />}
              <Verknuepfungen id={b.id} partner={b.kategorie?.verknuepfungen ?? []} verknuepfbar={(b.kategorie?.aktionen ?? []).includes("verknuepfen")} schreiben={schreiben} />

              <section class="karte" aria-labelledby="schlagworte-titel">
                <h2 id="schlagworte-titel">{t("Schlagworte")}</h2>
                <ul class="chips">
                  {(b.schlagworte ?? []).map((s) => (
                    <li key={s.id} class="chip">
                      {s.name}
                      <button type="button" class="knopf leise" aria-label={t("Schlagwort %(name)s entfernen", { name: s.name })}
                        onClick={() => schreiben("schlagwort/loeschen", { tag_id: s.id })}>×</button>
                    </li>
                  ))}
                </ul>
                <form class="inline" onSubmit={async (e) => { e.preventDefault(); if (await schreiben("schlagwort", { name: tag.trim() })) setTag(""); }}>
                  <input value={tag} aria-label={t("Neues Schlagwort")} onInput={(e) => setTag((e.target as HTMLInputElement).value)} />
                  <button type="submit" class="knopf">{t("Hinzufügen")}</button>
                </form>
              </section>

              <section class="karte" aria-labelledby="fristen-titel">
                <h2 id="fristen-titel">{t("Fristen")}</h2>
                {(b.fristen ?? []).length === 0 && <p class="gedimmt">{t("Keine Fristen.")}</p>}
                <ul>
                  {(b.fristen ?? []).map((f) => (
                    <li key={f.id}>
                      {datum(f.due_date)} · {fristArt(f.kind)}
                      {f.note && <span class="gedimmt"> · {f.note}</span>}
                    </li>
                  ))}
                </ul>
                <form class="inline" onSubmit={async (e) => { e.preventDefault(); if (await schreiben("frist", frist)) setFrist({ faellig: "", notiz: "" }); }}>
                  <input type="date" value={frist.faellig} aria-label={t("Fällig am")} onInput={(e) => setFrist({ ...frist, faellig: (e.target as HTMLInputElement).value })} />
                  <input value={frist.notiz} aria-label={t("Notiz")} placeholder={t("Notiz")} onInput={(e) => setFrist({ ...frist, notiz: (e.target as HTMLInputElement).value })} />
                  <button type="submit" class="knopf">{t("Frist setzen")}</button>
                </form>
              </section>

              <section class="karte" aria-labelledby="datei-titel">
                <h2 id="datei-titel">{t("Datei")}</h2>
                {b.ablage?.pfad && <p class="mono klein">{b.ablage.pfad}</p>}
                <form class="formular" onSubmit={(e) => { e.preventDefault(); schreiben("datei", datei, t("Datei verschoben.")); }}>
                  <label>
                    {t("Ordner")}
                    <select value={datei.ordner} onChange={(e) => setDatei({ ...datei, ordner: (e.target as HTMLSelectElement).value })}>
                      {(b.ordnerliste ?? []).map((o) => (
                        <option key={o.pfad} value={o.pfad} data-technisch>{"\u00a0\u00a0".repeat(o.tiefe) + o.name}</option>
                      ))}
                    </select>
                  </label>
                  <label>
                    {t("Dateiname")}
                    <input value={datei.name} onInput={(e) => setDatei({ ...datei, name: (e.target as HTMLInputElement).value })} />
                  </label>
                  <div class="knopfreihe">
                    <button type="submit" class="knopf">{t("Verschieben")}</button>
                    {!b.papierkorb && (
                      <button type="button" class="knopf gefahr" onClick={() => { if (confirm(t("Diesen Beleg in den Papierkorb legen?"))) schreiben("loeschen", {}, t("In den Papierkorb gelegt.")); }}>
                        {t("In den Papierkorb")}
                      </button>
                    )}
                  </div>
                </form>
                <ErkannterText id={b.id} />
                <Protokoll id={b.id} />
              </section>
            </div>
          </div>
        </article>
      )}
    </Geladen>
  );
}
