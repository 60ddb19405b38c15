// The start page: the processing run (start, pause, progress) and the
// counts of documents per state.
import { useEffect, useState } from "preact/hooks";
import { ApiFehler, holen, senden } from "../api";
import { useDaten } from "../daten";
import { datum, t, tn, zahl } from "../sprache";
import { Betrag } from "../finanz";
import { Geldfluss, type Saeule } from "../diagramm";
import { Fortschritt, Geladen, Meldung } from "../teile";
import { LaufFehler } from "../lauffehler";
import { ZustimmungHinweis } from "../zustimmung";
import { ordnerSatz, type Ordnerlage } from "./quellordner";
import { HauptpasswortSperreWennNoetig } from "./hauptpasswort";

export interface Lauf {
  laeuft: boolean;
  phase: string;
  geprueft: number;
  neu: number;
  pausiert: boolean;
  fertig: number;
  gesamt: number;
  anteil: number;
  unbestimmt: boolean;
  datei: string;
  restzeit: string;
  offen: number;
  ursache: string;
  fehlende_modelle: string[];
  grund?: string;
  modell_adresse?: string;
}

function LaufKarte() {
  const [lauf, setLauf] = useState<Lauf | null>(null);
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const [fehlt, setFehlt] = useState(false);

  useEffect(() => {
    let zeit: number | undefined;
    let aus = false;
    const fragen = async () => {
      let aktiv = false;
      try {
        const d = await holen<{ lauf: Lauf }>("/uebersicht/lauf?knapp=1");
        if (aus) return;
        setLauf(d.lauf);
        aktiv = !!d.lauf?.laeuft;
      } catch (e) {
        // A server without the run-state route shows no run card content, and no error about it.
        if (aus) return;
        if ((e as ApiFehler).status === 404) {
          setFehlt(true);
          return;
        }
        setFehler((e as Error).message);
      }
      if (!aus) zeit = window.setTimeout(fragen, aktiv ? 2000 : 15000);
    };
    fragen();
    return () => {
      aus = true;
      window.clearTimeout(zeit);
    };
  }, []);

  async function starten() {
    setFehler("");
    try {
      const d = await senden<{ lauf: Lauf; meldung?: string }>("/uebersicht/verarbeiten", { fortsetzen: true });
      setLauf(d.lauf);
      setMeldung(d.meldung ?? "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function pause(an: boolean) {
    setFehler("");
    try {
      const d = await senden<{ lauf: Lauf }>("/uebersicht/pause", { an });
      setLauf(d.lauf);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  if (fehlt) return null;
  return (
    <section class="karte" aria-labelledby="lauf-titel">
      <h2 id="lauf-titel">{t("Verarbeitung")}</h2>
      {lauf?.laeuft ? (
        <>
          <p>
            {lauf.phase === "aufnehmen"
              ? tn("%(n)s neue Datei gefunden", "%(n)s neue Dateien gefunden", lauf.neu)
              : t("%(fertig)s von %(gesamt)s Belegen gelesen", { fertig: zahl(lauf.fertig), gesamt: zahl(lauf.gesamt) })}
          </p>
          <Fortschritt anteil={lauf.unbestimmt ? null : lauf.anteil} beschriftung={t("Fortschritt der Verarbeitung")} />
          {lauf.datei && <p class="gedimmt klein">{lauf.datei}</p>}
          {lauf.restzeit && <p class="gedimmt klein">{lauf.restzeit}</p>}
        </>
      ) : (
        lauf && (
          <p>
            {lauf.offen > 0
              ? tn("%(n)s Beleg wartet auf die Verarbeitung.", "%(n)s Belege warten auf die Verarbeitung.", lauf.offen)
              : t("Alle Belege sind verarbeitet.")}
          </p>
        )
      )}
      {!lauf?.laeuft && <LaufFehler lauf={lauf} />}
      {lauf?.pausiert && <Meldung art="hinweis" text={t("Die Verarbeitung ist angehalten.")} />}
      <div class="knopfreihe">
        <button type="button" class="knopf haupt" onClick={starten} disabled={!!lauf?.laeuft && !lauf?.pausiert}>
          {t("Verarbeitung starten")}
        </button>
        {lauf && (
          <button type="button" class="knopf" onClick={() => pause(!lauf.pausiert)}>
            {lauf.pausiert ? t("Fortsetzen") : t("Anhalten")}
          </button>
        )}
      </div>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      <p class="klein">
        <a href="/einrichtung/abhaengigkeiten">{t("Texterkennung und Sprachmodell prüfen")}</a>
      </p>
    </section>
  );
}

interface Frist {
  id: number;
  beleg: number;
  datei: string;
  faellig: string;
  tage: number;
  ueberfaellig: boolean;
  art: string;
  label: string;
  notiz: string;
  partei: string;
  nummer: string;
  brutto: number | null;
  waehrung: string;
}

interface Seite {
  quellordner_fehlen?: Ordnerlage[];
  zahlen: any;
  fristen: Frist[];
  monate: Saeule[];
  kontostaende: { konto_id: number; bezeichnung: string; iban: string; saldo: number; datum: string }[];
  pruefliste: { id: number; datei: string; typ: string; partei: string; brutto: number | null; waehrung: string; gruende: string }[];
  kleinunternehmer: null | { jahr: number; umsatz: number; grenze: number };
  steuergrenzen?: { befunde: { schluessel: string; stufe: string; text: string }[]; satz: string };
  zahlungen?: {
    ruhesatz: string;
    forderungen: { anzahl: number; offen: number; satz: string; waehrungen: Record<string, number> };
    verbindlichkeiten: { anzahl: number; offen: number; satz: string; waehrungen: Record<string, number> };
    meldungen: { id: number; art_name: string; text: string; beleg: number | null; schwere: string; angelegt: string }[];
    meldungssatz: string;
  };
}

function Fristen({ fristen, erledigt }: { fristen: Frist[]; erledigt: (id: number) => void }) {
  return (
    <section class="karte" aria-labelledby="fristen-titel">
      <h2 id="fristen-titel">{t("Fällig")}</h2>
      {fristen.length === 0 ? (
        <p class="gedimmt">{t("In den nächsten 30 Tagen ist nichts fällig.")}</p>
      ) : (
        <ul class="liste-einfach fristen">
          {fristen.map((f) => (
            <li key={f.id} class={f.ueberfaellig ? "ueberfaellig" : undefined}>
              <span class={f.ueberfaellig ? "marke-klein warnung" : "marke-klein"}>{datum(f.faellig)}</span>{" "}
              <a href={`/dokumente/${f.beleg}`}>{f.label || f.datei}</a>
              {f.brutto !== null && (
                <>
                  {" "}
                  · <Betrag cents={f.brutto} waehrung={f.waehrung} />
                </>
              )}
              {f.art === "forderung" && <span> · {t("Forderung an %(partei)s", { partei: f.partei })} {f.nummer}</span>}
              {f.notiz && <span class="gedimmt"> · {f.notiz}</span>}{" "}
              {f.id > 0 && (
                <button type="button" class="knopf leise klein" onClick={() => erledigt(f.id)}>
                  {t("Erledigt")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Zahlen({ z }: { z: any }) {
  const fremd = (z.waehrungen ?? []).filter((w: any) => w.waehrung !== "EUR");
  return (
    <section class="karte" aria-labelledby="zahlen-titel">
      <h2 id="zahlen-titel">{t("Zahlen")}</h2>
      <dl class="zahlenreihe">
        <div>
          <dt>{t("Einnahmen")}</dt>
          <dd data-feld="einnahmen">
            <Betrag cents={z.einnahmen} />
          </dd>
        </div>
        <div>
          <dt>{t("Ausgaben")}</dt>
          <dd data-feld="ausgaben">
            <Betrag cents={z.ausgaben} />
          </dd>
        </div>
        {z.ust_aus !== undefined && (
          <div>
            <dt>{t("Umsatzsteuer")}</dt>
            <dd>
              <Betrag cents={z.ust_aus} />
            </dd>
          </div>
        )}
        {z.ust_ein !== undefined && (
          <div>
            <dt>{t("Vorsteuer")}</dt>
            <dd>
              <Betrag cents={z.ust_ein} />
            </dd>
          </div>
        )}
        <div>
          <dt>{t("Offene Rechnungen")}</dt>
          <dd data-feld="offene_rechnungen">{zahl(z.offene_rechnungen ?? 0)}</dd>
        </div>
        <div>
          <dt>{t("Noch offen")}</dt>
          <dd data-feld="offene_summe">
            <Betrag cents={z.offene_summe ?? 0} />
          </dd>
        </div>
      </dl>
      {fremd.length > 0 && (
        <ul class="klein gedimmt">
          {fremd.map((w: any) => (
            <li key={w.waehrung}>
              {w.waehrung}: {t("Einnahmen")} <Betrag cents={w.einnahmen} waehrung={w.waehrung} /> · {t("Ausgaben")}{" "}
              <Betrag cents={w.ausgaben} waehrung={w.waehrung} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Zahlungen({ z, gesehen }: { z: NonNullable<Seite["zahlungen"]>; gesehen: (id?: number) => void }) {
  return (
    <section class="karte" aria-labelledby="zahlungen-titel">
      <h2 id="zahlungen-titel">{t("Zahlungen")}</h2>
      <dl class="zahlenreihe">
        <div>
          <dt>{z.forderungen.satz}</dt>
          <dd data-feld="forderungen">
            <Betrag cents={z.forderungen.offen} />
          </dd>
        </div>
        <div>
          <dt>{z.verbindlichkeiten.satz}</dt>
          <dd data-feld="verbindlichkeiten">
            <Betrag cents={z.verbindlichkeiten.offen} />
          </dd>
        </div>
      </dl>
      {z.ruhesatz && <p class="gedimmt klein">{z.ruhesatz}</p>}
      {z.meldungen.length > 0 && (
        <>
          <h3>
            {z.meldungssatz}{" "}
            <button type="button" class="knopf leise klein" onClick={() => gesehen()}>
              {t("Alle gesehen")}
            </button>
          </h3>
          <ul class="liste-einfach meldungen">
            {z.meldungen.map((m) => (
              <li key={m.id} class={"schwere-" + m.schwere}>
                <strong>{m.art_name}</strong> {m.beleg ? <a href={`/dokumente/${m.beleg}`}>{m.text}</a> : m.text}{" "}
                <button type="button" class="knopf leise klein" onClick={() => gesehen(m.id)}>
                  {t("Gesehen")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

// The tax thresholds the turnover comes near or passes; each notice can be
// put away, or all of them for good (the settings bring them back).
function Steuergrenzen({ g, quittieren }: { g: NonNullable<Seite["steuergrenzen"]>; quittieren: (schluessel: string[], nieWieder: boolean) => void }) {
  if (!g.befunde.length) return null;
  return (
    <section class="karte warnung" aria-labelledby="grenzen-titel">
      <h2 id="grenzen-titel">{t("Umsatzgrenzen")}</h2>
      <ul class="liste-einfach">
        {g.befunde.map((b) => (
          <li key={b.schluessel}>
            {b.text}{" "}
            <button type="button" class="knopf leise" onClick={() => quittieren([b.schluessel], false)}>{t("Gelesen")}</button>
          </li>
        ))}
      </ul>
      {g.satz && <p class="gedimmt klein">{g.satz}</p>}
      <button type="button" class="knopf leise" onClick={() => quittieren(g.befunde.map((b) => b.schluessel), true)}>{t("Keine Grenzhinweise mehr zeigen")}</button>
    </section>
  );
}

export function Uebersicht() {
  const { daten, fehler, laedt, setzen, neu } = useDaten<Seite>("/uebersicht");
  const [aktionsfehler, setAktionsfehler] = useState("");
  const stand = daten?.zahlen?.stand;
  async function erledigt(id: number) {
    try {
      const d = await senden<{ fristen: Frist[] }>(`/uebersicht/frist/${id}/erledigt`);
      if (daten) setzen({ ...daten, fristen: d.fristen });
    } catch (e) {
      setAktionsfehler((e as Error).message);
    }
  }
  async function quittieren(schluessel: string[], nie_wieder: boolean) {
    try {
      await senden("/steuergrenzen/quittieren", { schluessel, nie_wieder });
      neu();
    } catch (e) {
      setAktionsfehler((e as Error).message);
    }
  }
  async function gesehen(id?: number) {
    try {
      const d = await senden<{ zahlungen: Seite["zahlungen"] }>("/uebersicht/zahlungen/gesehen", id ? { ereignis_id: String(id) } : {});
      if (daten) setzen({ ...daten, zahlungen: d.zahlungen });
    } catch (e) {
      setAktionsfehler((e as Error).message);
    }
  }
  return (
    <>
      <h1>{t("Übersicht")}</h1>
      <ZustimmungHinweis />
      <HauptpasswortSperreWennNoetig entsperrt={neu} />
      <LaufKarte />
      <Meldung art="fehler" text={aktionsfehler} />
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (daten.quellordner_fehlen ?? []).length > 0 && (
          <section class="karte warnung" aria-labelledby="quellen-titel">
            <h2 id="quellen-titel">
              <a href="/quellordner">{t("Quellordner nicht lesbar")}</a>
            </h2>
            <ul class="liste-einfach">
              {(daten.quellordner_fehlen ?? []).map((o) => (
                <li key={o.pfad} data-quellordner={o.pfad}>
                  <strong class="umbruch">{o.pfad}</strong> {ordnerSatz(o)}
                </li>
              ))}
            </ul>
          </section>
        )}
        {daten?.steuergrenzen && <Steuergrenzen g={daten.steuergrenzen} quittieren={quittieren} />}
        {daten && <Fristen fristen={daten.fristen ?? []} erledigt={erledigt} />}
        {daten?.zahlungen && <Zahlungen z={daten.zahlungen} gesehen={gesehen} />}
        {daten?.zahlen && <Zahlen z={daten.zahlen} />}
        {daten && (daten.monate ?? []).length > 0 && (
          <section class="karte" aria-labelledby="verlauf-titel">
            <h2 id="verlauf-titel">{t("Geldfluss der letzten zwölf Monate")}</h2>
            <Geldfluss saeulen={daten.monate} titel={t("Einnahmen und Ausgaben je Monat")} />
          </section>
        )}
        {daten && (daten.kontostaende ?? []).length > 0 && (
          <section class="karte" aria-labelledby="salden-titel">
            <h2 id="salden-titel">{t("Kontostände")}</h2>
            <ul class="liste-einfach">
              {daten.kontostaende.map((k) => (
                <li key={k.konto_id}>
                  {k.bezeichnung} · <Betrag cents={k.saldo} /> <span class="gedimmt klein">{t("am %(datum)s", { datum: datum(k.datum) })}</span>
                </li>
              ))}
            </ul>
          </section>
        )}
        {daten?.kleinunternehmer && (
          <section class="karte" aria-labelledby="klein-titel">
            <h2 id="klein-titel">{t("Kleinunternehmergrenze %(jahr)s", { jahr: daten.kleinunternehmer.jahr })}</h2>
            <p>
              <Betrag cents={daten.kleinunternehmer.umsatz} /> / <Betrag cents={daten.kleinunternehmer.grenze} />
            </p>
          </section>
        )}
        {daten && (daten.pruefliste ?? []).length > 0 && (
          <section class="karte" aria-labelledby="pruefliste-titel">
            <h2 id="pruefliste-titel">
              <a href="/pruefung">{t("Zur Prüfung")}</a>
            </h2>
            <ul class="liste-einfach">
              {daten.pruefliste.map((p) => (
                <li key={p.id}>
                  <a href={`/dokumente/${p.id}`}>{p.partei || p.datei}</a> {!p.gruende.startsWith("[") && <span class="gedimmt klein">{p.gruende}</span>}
                </li>
              ))}
            </ul>
          </section>
        )}
        {stand && (
          <section class="karte" aria-labelledby="stand-titel">
            <h2 id="stand-titel">{t("Belege")}</h2>
            <dl class="zahlenreihe">
              <div>
                <dt>{t("Verarbeitet")}</dt>
                <dd>{zahl(stand.PROCESSED ?? 0)}</dd>
              </div>
              <div>
                <dt>
                  <a href="/pruefung">{t("Zur Prüfung")}</a>
                </dt>
                <dd>{zahl(stand.NEEDS_REVIEW ?? 0)}</dd>
              </div>
              <div>
                <dt>{t("Offen")}</dt>
                <dd>{zahl(stand.PENDING ?? 0)}</dd>
              </div>
              <div>
                <dt>{t("Fehlgeschlagen")}</dt>
                <dd>{zahl(stand.FAILED ?? 0)}</dd>
              </div>
            </dl>
          </section>
        )}
      </Geladen>
    </>
  );
}
