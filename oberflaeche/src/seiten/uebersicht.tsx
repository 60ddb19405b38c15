// The start page: the processing run (start, pause, progress) and the
// counts of documents per state.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zahl } from "../sprache";
import { Fortschritt, Geladen, Meldung } from "../teile";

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
}

function LaufKarte() {
  const [lauf, setLauf] = useState<Lauf | null>(null);
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");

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
        if (!aus) setFehler((e as Error).message);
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

export function Uebersicht() {
  const { daten, fehler, laedt } = useDaten<any>("/uebersicht");
  const stand = daten?.zahlen?.stand;
  return (
    <>
      <h1>{t("Übersicht")}</h1>
      <LaufKarte />
      <Geladen laedt={laedt && !daten} fehler={fehler}>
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
