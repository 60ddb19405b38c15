// Questions about the documents and commands in plain words. The history of
// this window's conversation; each answer with its source documents as
// links, follow-up readings as buttons and the CSV of its documents. A
// command is only previewed first: the documents it would change are
// listed, and nothing happens before the person confirms.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiFehler, holen, senden } from "../api";
import { datum, geld, t, tn, zahl } from "../sprache";
import { Meldung } from "../teile";

interface Quelle {
  id: number;
  name: string;
  kategorie: string;
  kategorie_name: string;
}

// An entry of the stored history.
interface Eintrag {
  id: number;
  zeit: string;
  art: "frage" | "befehl";
  frage: string;
  html: string;
  quellen: Quelle[];
}

interface Verlauf {
  gespraech: string;
  verlauf: Eintrag[];
  frueher: Eintrag[];
  beispiel_fragen: string[];
  beispiel_befehle: string[];
}

interface VorschlagDokument {
  id: number;
  datei: string;
  datum: string | null;
  partei: string;
  brutto: number | null;
  waehrung: string;
}

export type Antwort =
  | {
      art: "antwort";
      id?: number;
      frage: string;
      text: string;
      html: string;
      quellen: Quelle[];
      vorschlaege: string[];
      weg?: string;
      fehler?: string;
      modell_fehlt?: boolean;
    }
  | {
      art: "vorschlag";
      frage: string;
      ausfuehrbar: boolean;
      rueckfrage?: string;
      aktion?: string;
      wert?: string;
      beschreibung?: string;
      hinweise?: string[];
      ids?: number[];
      dokumente?: VorschlagDokument[];
      weitere?: number;
    };

interface Ergebnis {
  meldung: string;
  fehler: string[];
  leer: boolean;
}

// One item shown in the conversation: a stored entry, an answer of this
// visit (with its follow-ups), or a command preview and what became of it.
interface Punkt {
  schluessel: string;
  frage: string;
  eintrag?: Eintrag;
  antwort?: Antwort;
  wartet?: boolean;
  fehler?: string;
  ausgang?: { art: "ausgefuehrt"; ergebnis: Ergebnis } | { art: "abgebrochen" };
}

const SPEICHER = "fendrel-gespraech";

// The conversation belongs to this window: kept across reloads, not shared
// with another window.
function gemerktesGespraech(): string {
  try {
    return sessionStorage.getItem(SPEICHER) ?? "";
  } catch {
    return "";
  }
}

function gespraechMerken(id: string): void {
  try {
    sessionStorage.setItem(SPEICHER, id);
  } catch {
    /* a private window without storage starts anew on reload */
  }
}

// The file name the server gave the CSV (Content-Disposition), else a plain one.
export function dateinameAus(kopf: string | null, ersatz: string): string {
  const m = /filename="([^"]+)"/.exec(kopf ?? "");
  return m ? m[1] : ersatz;
}

async function csvLaden(id: number): Promise<void> {
  let r: Response;
  try {
    r = await fetch(`/api/chat/${id}/csv`, { credentials: "same-origin" });
  } catch {
    throw new ApiFehler(0, t("Keine Verbindung zum Programm."), null);
  }
  if (!r.ok) {
    let satz = `HTTP ${r.status}`;
    try {
      const d = await r.json();
      if (typeof d?.detail === "string") satz = d.detail;
    } catch {
      /* no sentence in the answer */
    }
    throw new ApiFehler(r.status, satz, null);
  }
  const blob = await r.blob();
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = dateinameAus(r.headers.get("content-disposition"), `fendrel-antwort-${id}.csv`);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// Sources drawn at first. An answer over the whole stock names every
// document, and a history of a few such answers drew hundreds of thousands
// of links and froze the page; the rest comes a block at a time on request,
// the whole list is in the CSV.
export const QUELLEN_SEITE = 50;

function Quellen({ quellen }: { quellen: Quelle[] }) {
  const [anzahl, setAnzahl] = useState(QUELLEN_SEITE);
  if (!quellen.length) return null;
  const naechste = Math.min(QUELLEN_SEITE, quellen.length - anzahl);
  return (
    <div class="chat-quellen">
      <h3 class="klein gedimmt">{tn("%(n)s Beleg dazu", "%(n)s Belege dazu", quellen.length)}</h3>
      <ul class="liste-nav">
        {quellen.slice(0, anzahl).map((q) => (
          <li key={q.id}>
            <a href={`/dokumente/${q.id}`} class="umbruch">
              #{q.id} {q.name}
            </a>
            {q.kategorie_name && <span class="marke-klein">{q.kategorie_name}</span>}
          </li>
        ))}
      </ul>
      {naechste > 0 && (
        <div class="knopfleiste">
          <button type="button" class="knopf klein" onClick={() => setAnzahl(anzahl + QUELLEN_SEITE)}>
            {tn("Weitere %(n)s zeigen", "Weitere %(n)s zeigen", naechste, { n: zahl(naechste) })}
          </button>
        </div>
      )}
    </div>
  );
}

function CsvKnopf({ id }: { id: number }) {
  const [fehler, setFehler] = useState("");
  const [laedt, setLaedt] = useState(false);
  return (
    <>
      <button
        type="button"
        class="knopf klein"
        disabled={laedt}
        onClick={async () => {
          setFehler("");
          setLaedt(true);
          try {
            await csvLaden(id);
          } catch (e) {
            setFehler((e as Error).message);
          } finally {
            setLaedt(false);
          }
        }}
      >
        {t("Als CSV herunterladen")}
      </button>
      <Meldung art="fehler" text={fehler} />
    </>
  );
}

// The answer body: the server's rendering (escaped there, with links to the
// documents), the sources and the CSV of a stored answer.
function Antworttext({ html, quellen, id }: { html: string; quellen: Quelle[]; id?: number }) {
  return (
    <>
      <div class="chat-text" dangerouslySetInnerHTML={{ __html: html }} />
      <Quellen quellen={quellen} />
      {id !== undefined && quellen.length > 0 && (
        <div class="knopfreihe">
          <CsvKnopf id={id} />
        </div>
      )}
    </>
  );
}

// An answer that only says why the model could not help: its call failed,
// no answer model is installed, or the question needed the model and it
// did not answer.
export function ohneModell(a: Extract<Antwort, { art: "antwort" }>): boolean {
  return Boolean(a.fehler || a.modell_fehlt || a.weg === "fehler");
}

// Why the model could not answer, and where that is set right.
function Modellfehler({ a }: { a: Extract<Antwort, { art: "antwort" }> }) {
  return (
    <div class="meldung fehler" role="alert" data-fehler={a.fehler ?? (a.modell_fehlt ? "modell_fehlt" : "fehler")}>
      <p>{a.text}</p>
      <a href="/einstellungen#a-modelle">{t("Zu den Modellen")}</a>{" · "}
      <a href="/einrichtung/abhaengigkeiten">{t("Zur Ausstattung")}</a>
    </div>
  );
}

function Vorschau({
  v,
  punkt,
  bestaetigen,
  abbrechen,
  arbeitet,
}: {
  v: Extract<Antwort, { art: "vorschlag" }>;
  punkt: Punkt;
  bestaetigen: () => void;
  abbrechen: () => void;
  arbeitet: boolean;
}) {
  if (!v.ausfuehrbar) return <p class="chat-rueckfrage">{v.rueckfrage}</p>;
  const dokumente = v.dokumente ?? [];
  const offen = !punkt.ausgang;
  return (
    <div class="chat-vorschau" aria-label={t("Vorschau des Auftrags")}>
      <p>
        <strong>{v.beschreibung}</strong>
      </p>
      {(v.hinweise ?? []).map((h, i) => (
        <p key={i} class="klein gedimmt">
          {h}
        </p>
      ))}
      {dokumente.length > 0 && (
        <>
          <p class="klein">{offen ? t("Diese Belege würden geändert:") : t("Betroffene Belege:")}</p>
          <ul class="chat-dokumente">
            {dokumente.map((d) => (
              <li key={d.id} data-id={d.id}>
                <a href={`/dokumente/${d.id}`} class="umbruch">
                  #{d.id} {d.datei}
                </a>
                <span class="gedimmt klein">
                  {[datum(d.datum), d.partei, geld(d.brutto, d.waehrung)].filter(Boolean).join(" · ")}
                </span>
              </li>
            ))}
          </ul>
          {(v.weitere ?? 0) > 0 && <p class="klein gedimmt">{tn("und %(n)s weiterer Beleg", "und %(n)s weitere Belege", v.weitere ?? 0)}</p>}
        </>
      )}
      {offen ? (
        <div class="knopfreihe">
          <button type="button" class="knopf haupt" disabled={arbeitet} onClick={bestaetigen}>
            {t("Ausführen")}
          </button>
          <button type="button" class="knopf" disabled={arbeitet} onClick={abbrechen}>
            {t("Abbrechen")}
          </button>
        </div>
      ) : punkt.ausgang?.art === "abgebrochen" ? (
        <p class="meldung hinweis" role="status">
          {t("Abgebrochen. Nichts wurde geändert.")}
        </p>
      ) : (
        <>
          <Meldung art="gut" text={punkt.ausgang?.ergebnis.meldung ?? ""} />
          {(punkt.ausgang?.ergebnis.fehler ?? []).map((f, i) => (
            <Meldung key={i} art="fehler" text={f} />
          ))}
          {punkt.ausgang?.ergebnis.leer && <Meldung art="hinweis" text={t("Der Auftrag hat nichts geändert.")} />}
        </>
      )}
    </div>
  );
}

function Beitrag({
  p,
  letzter,
  fragen,
  bestaetigen,
  abbrechen,
  arbeitet,
}: {
  p: Punkt;
  letzter: boolean;
  fragen: (text: string) => void;
  bestaetigen: (p: Punkt) => void;
  abbrechen: (p: Punkt) => void;
  arbeitet: boolean;
}) {
  const a = p.antwort;
  let inhalt;
  if (p.wartet) inhalt = <p class="gedimmt" aria-busy="true">{t("Wird beantwortet …")}</p>;
  else if (p.fehler) inhalt = <Meldung art="fehler" text={p.fehler} />;
  else if (p.eintrag) inhalt = <Antworttext html={p.eintrag.html} quellen={p.eintrag.quellen} id={p.eintrag.art === "frage" ? p.eintrag.id : undefined} />;
  else if (a?.art === "antwort")
    inhalt = ohneModell(a) ? <Modellfehler a={a} /> : <Antworttext html={a.html} quellen={a.quellen} id={a.id} />;
  else if (a?.art === "vorschlag")
    inhalt = <Vorschau v={a} punkt={p} bestaetigen={() => bestaetigen(p)} abbrechen={() => abbrechen(p)} arbeitet={arbeitet} />;
  // A question back offers its readings as buttons; other answers their
  // follow-up questions. Only the newest answer offers them.
  const weiter = letzter && a?.art === "antwort" && !ohneModell(a) ? a.vorschlaege : [];
  return (
    <li class="chat-beitrag" data-schluessel={p.schluessel}>
      <p class="chat-frage">
        <span class="versteckt">{t("Ihre Frage:")} </span>
        {p.frage}
        {p.eintrag?.zeit && <span class="gedimmt klein"> · {p.eintrag.zeit}</span>}
      </p>
      <div class="chat-antwort">{inhalt}</div>
      {weiter.length > 0 && (
        <div class="knopfreihe chat-weiter" role="group" aria-label={a?.art === "antwort" && a.weg === "rueckfrage" ? t("Was meinen Sie?") : t("Weiterfragen")}>
          {weiter.map((w) => (
            <button key={w} type="button" class="knopf klein" disabled={arbeitet} onClick={() => fragen(w)}>
              {w}
            </button>
          ))}
        </div>
      )}
    </li>
  );
}

function ausEintrag(e: Eintrag): Punkt {
  return { schluessel: `e${e.id}`, frage: e.frage, eintrag: e };
}

export function Fragen() {
  const [gespraech, setGespraech] = useState(gemerktesGespraech());
  const [stand, setStand] = useState<Verlauf | null>(null);
  const [punkte, setPunkte] = useState<Punkt[]>([]);
  const [ladefehler, setLadefehler] = useState("");
  const [frage, setFrage] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  const [meldung, setMeldung] = useState("");
  const zaehler = useRef(0);
  const feld = useRef<HTMLTextAreaElement>(null);

  function uebernehmen(v: Verlauf) {
    setStand(v);
    setGespraech(v.gespraech);
    gespraechMerken(v.gespraech);
    setPunkte(v.verlauf.map(ausEintrag));
  }

  useEffect(() => {
    holen<Verlauf>(`/chat?gespraech=${encodeURIComponent(gespraech)}`)
      .then((v) => {
        uebernehmen(v);
        setLadefehler("");
      })
      .catch((e) => setLadefehler((e as Error).message));
  }, []);

  function ersetzen(schluessel: string, neu: Partial<Punkt>) {
    setPunkte((liste) => liste.map((p) => (p.schluessel === schluessel ? { ...p, ...neu } : p)));
  }

  async function fragen(text: string) {
    const f = text.trim();
    // The conversation id comes with the history: no question before it.
    if (!f || arbeitet || !stand) return;
    setMeldung("");
    setArbeitet(true);
    const schluessel = `n${++zaehler.current}`;
    setPunkte((liste) => [...liste, { schluessel, frage: f, wartet: true }]);
    setFrage("");
    try {
      const a = await senden<Antwort>("/chat/fragen", { frage: f, gespraech });
      ersetzen(schluessel, { wartet: false, antwort: a });
    } catch (e) {
      ersetzen(schluessel, { wartet: false, fehler: (e as Error).message });
      // The question stays to be sent again.
      setFrage(f);
    } finally {
      setArbeitet(false);
      feld.current?.focus();
    }
  }

  async function bestaetigen(p: Punkt) {
    const v = p.antwort;
    if (v?.art !== "vorschlag" || !v.ausfuehrbar) return;
    setArbeitet(true);
    try {
      const ergebnis = await senden<Ergebnis>("/chat/ausfuehren", {
        aktion: v.aktion, wert: v.wert ?? "", ids: v.ids ?? [], frage: v.frage, gespraech,
      });
      ersetzen(p.schluessel, { ausgang: { art: "ausgefuehrt", ergebnis } });
    } catch (e) {
      setMeldung((e as Error).message);
    } finally {
      setArbeitet(false);
    }
  }

  async function leeren() {
    if (!confirm(t("Den Verlauf dieses Gesprächs leeren? Die Belege bleiben unverändert."))) return;
    setArbeitet(true);
    setMeldung("");
    try {
      uebernehmen(await senden<Verlauf>("/chat/leeren", { gespraech }));
    } catch (e) {
      setMeldung((e as Error).message);
    } finally {
      setArbeitet(false);
    }
  }

  const frueher = stand?.frueher ?? [];
  const leer = punkte.length === 0 && frueher.length === 0;

  return (
    <>
      <h1>{t("Fragen")}</h1>
      <p class="gedimmt">
        {t("Fragen Sie nach Ihren Belegen, oder geben Sie einen Auftrag in einfachen Worten. Beträge und die betroffenen Belege kommen immer aus Ihrem Bestand; ein Auftrag wird erst ausgeführt, wenn Sie ihn bestätigen.")}
      </p>
      <Meldung art="fehler" text={ladefehler} />
      <Meldung art="fehler" text={meldung} />

      {frueher.length > 0 && (
        <details class="karte chat-frueher">
          <summary>{tn("%(n)s frühere Frage ohne Gespräch", "%(n)s frühere Fragen ohne Gespräch", frueher.length)}</summary>
          <ol class="chat-verlauf">
            {frueher.map((e) => (
              <Beitrag key={e.id} p={ausEintrag(e)} letzter={false} fragen={fragen} bestaetigen={bestaetigen} abbrechen={() => undefined} arbeitet={arbeitet} />
            ))}
          </ol>
        </details>
      )}

      {punkte.length > 0 && (
        <ol class="chat-verlauf" aria-label={t("Verlauf")} aria-live="polite">
          {punkte.map((p, i) => (
            <Beitrag
              key={p.schluessel}
              p={p}
              letzter={i === punkte.length - 1}
              fragen={fragen}
              bestaetigen={bestaetigen}
              abbrechen={(x) => ersetzen(x.schluessel, { ausgang: { art: "abgebrochen" } })}
              arbeitet={arbeitet}
            />
          ))}
        </ol>
      )}

      <form
        class="karte chat-eingabe"
        onSubmit={(e) => {
          e.preventDefault();
          fragen(frage);
        }}
      >
        <label>
          {t("Ihre Frage oder Ihr Auftrag")}
          <textarea
            ref={feld}
            rows={2}
            value={frage}
            onInput={(e) => setFrage((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              // Enter sends, Shift+Enter starts a new line.
              if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                fragen(frage);
              }
            }}
          />
        </label>
        <div class="knopfreihe">
          <button type="submit" class="knopf haupt" disabled={arbeitet || !stand || !frage.trim()}>
            {t("Fragen")}
          </button>
          {(punkte.length > 0 || frueher.length > 0) && (
            <button type="button" class="knopf leise" disabled={arbeitet} onClick={leeren}>
              {t("Verlauf leeren")}
            </button>
          )}
        </div>
      </form>

      {leer && stand && (
        <section class="karte" aria-labelledby="beispiele-titel">
          <h2 id="beispiele-titel">{t("Zum Beispiel")}</h2>
          <div class="knopfreihe chat-beispiele">
            {[...stand.beispiel_fragen, ...stand.beispiel_befehle].map((b) => (
              <button key={b} type="button" class="knopf klein" onClick={() => { setFrage(b); feld.current?.focus(); }}>
                {b}
              </button>
            ))}
          </div>
        </section>
      )}
    </>
  );
}
