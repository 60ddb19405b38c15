// The source folders: the folders documents come in from, each with its
// state examined afresh (a missing or unreachable one with its sentence and
// since when), adding one after a preview of what it would bring, removing
// one, and the subfolders kept out of it.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiFehler, holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

export interface Ordnerlage {
  pfad: string;
  lage: string;
  ok: boolean;
  text: string;
  netz: boolean;
  dienst: string;
  seit?: string;
}

interface Unterordner {
  pfad: string;
  name: string;
  dateien: number;
  kandidaten: number;
  ausgeschlossen: boolean;
  art: string | null;
}

interface Vorschau {
  kennung: string;
  quelle: string;
  laeuft: boolean;
  vollstaendig: boolean;
  abgebrochen: boolean;
  fehler: string;
  bisher: number;
  dateien?: number;
  kandidaten_neu?: number;
  bekannt?: number;
  nicht_unterstuetzt?: number;
  unterordner_liste?: Unterordner[];
}

interface Ausschluss {
  id: number;
  anzeige: string;
  name: string;
  dateien: number | null;
  vorhanden: boolean;
}

interface Ausschluesse {
  quellen: { quelle: string; ausschluesse: Ausschluss[] }[];
  ohne_quelle: Ausschluss[];
}

// The sentence of a folder that cannot be read, with since when.
export function ordnerSatz(o: Ordnerlage): string {
  const text = t(o.text);
  return o.seit ? t("%(text)s Seit %(wann)s.", { text, wann: zeitpunkt(o.seit) }) : text;
}

function VorschauKarte({ pfad, fertig, abbrechen }: { pfad: string; fertig: (satz: string) => void; abbrechen: () => void }) {
  const [v, setV] = useState<Vorschau | null>(null);
  const [auswahl, setAuswahl] = useState<string[]>([]);
  const [fehler, setFehler] = useState("");
  const zeit = useRef<number | undefined>(undefined);
  useEffect(() => {
    let aus = false;
    const fragen = async (kennung?: string) => {
      try {
        const d = kennung
          ? await senden<Vorschau>(`/quellumfang/pruefen/${encodeURIComponent(kennung)}/stand`, {})
          : await senden<Vorschau>("/quellumfang/pruefen", { pfad });
        if (aus) return;
        setV(d);
        if (d.laeuft) zeit.current = window.setTimeout(() => fragen(d.kennung), 500);
        else setAuswahl((d.unterordner_liste ?? []).filter((u) => u.ausgeschlossen).map((u) => u.pfad));
      } catch (e) {
        if (!aus) setFehler((e as Error).message);
      }
    };
    fragen();
    return () => {
      aus = true;
      clearTimeout(zeit.current);
    };
  }, [pfad]);

  async function uebernehmen() {
    if (!v) return;
    try {
      await senden("/quellumfang/uebernehmen", { kennung: v.kennung, auswahl, starten: true });
      fertig(t("Quellordner %(pfad)s eingetragen; neue Dateien darin werden jetzt eingelesen.", { pfad: v.quelle }));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <section class="karte vorschau" aria-label={t("Vorschau von %(pfad)s", { pfad })}>
      <h3>{t("Vorschau von %(pfad)s", { pfad })}</h3>
      {v?.laeuft && <p aria-busy="true">{t("%(n)s Dateien gezählt …", { n: v.bisher })}</p>}
      {v && !v.laeuft && v.fehler && <Meldung art="fehler" text={t(v.fehler)} />}
      {v && !v.laeuft && v.vollstaendig && !v.fehler && (
        <>
          <p>
            {t("%(neu)s neue Dateien zum Einlesen, %(bekannt)s bereits bekannt, %(fremd)s nicht unterstützt.", {
              neu: v.kandidaten_neu ?? 0,
              bekannt: v.bekannt ?? 0,
              fremd: v.nicht_unterstuetzt ?? 0,
            })}
          </p>
          {(v.unterordner_liste ?? []).length > 0 && (
            <fieldset>
              <legend>{t("Unterordner auslassen")}</legend>
              {(v.unterordner_liste ?? []).map((u) => (
                <label class="wahl" key={u.pfad}>
                  <input
                    type="checkbox"
                    checked={auswahl.includes(u.pfad)}
                    onChange={(ev) => {
                      const an = (ev.target as HTMLInputElement).checked;
                      setAuswahl(an ? [...auswahl, u.pfad] : auswahl.filter((p) => p !== u.pfad));
                    }}
                  />
                  {t("%(name)s (%(n)s Dateien)", { name: u.name, n: u.dateien })}
                </label>
              ))}
            </fieldset>
          )}
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" onClick={uebernehmen}>{t("Übernehmen und einlesen")}</button>
            <button type="button" class="knopf" onClick={abbrechen}>{t("Abbrechen")}</button>
          </div>
        </>
      )}
      {v && !v.laeuft && (!v.vollstaendig || v.fehler) && (
        <button type="button" class="knopf" onClick={abbrechen}>{t("Schließen")}</button>
      )}
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

function AusschlussListe({ liste, aufheben }: { liste: Ausschluss[]; aufheben: (a: Ausschluss) => void }) {
  if (liste.length === 0) return null;
  return (
    <ul class="liste-einfach ausschluesse">
      {liste.map((a) => (
        <li key={a.id}>
          {t("Ausgelassen: %(pfad)s", { pfad: a.anzeige })}
          {!a.vorhanden && <span class="gedimmt"> · {t("Ordner nicht mehr vorhanden")}</span>}{" "}
          <button type="button" class="knopf klein" onClick={() => aufheben(a)}>{t("Wieder einlesen")}</button>
        </li>
      ))}
    </ul>
  );
}

export function Quellordner() {
  const { daten, fehler, laedt, setzen } = useDaten<{ ordner: Ordnerlage[] }>("/quellordner");
  const ausschluesse = useDaten<Ausschluesse>("/quellumfang/ausschluesse");
  const [pfad, setPfad] = useState("");
  const [vorschau, setVorschau] = useState<string | null>(null);
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [nachfrage, setNachfrage] = useState(false);

  async function tun(aktion: string, body: Record<string, unknown>, satz: string) {
    setMeldung("");
    setFehlerSatz("");
    setNachfrage(false);
    try {
      setzen(await senden<{ ordner: Ordnerlage[] }>(`/quellordner/${aktion}`, body));
      setMeldung(satz);
      return true;
    } catch (e) {
      setFehlerSatz((e as Error).message);
      if (e instanceof ApiFehler && (e.daten as { nachfrage?: boolean } | null)?.nachfrage) setNachfrage(true);
      return false;
    }
  }
  async function eintragen(trotzdem: boolean) {
    if (await tun("hinzufuegen", { pfad, trotzdem }, t("Gespeichert."))) setPfad("");
  }
  async function aufheben(a: Ausschluss) {
    try {
      await senden(`/quellumfang/ausschluesse/${a.id}/aufheben`);
      ausschluesse.neu();
      setMeldung(t("%(pfad)s wird wieder eingelesen.", { pfad: a.anzeige }));
    } catch (e) {
      setFehlerSatz((e as Error).message);
    }
  }
  const zuQuelle = (q: string) => ausschluesse.daten?.quellen.find((g) => g.quelle === q)?.ausschluesse ?? [];

  return (
    <section class="quellordner">
      <h1>{t("Quellordner")}</h1>
      <p class="gedimmt">{t("Aus diesen Ordnern liest fendrel neue Belege ein. Die Dateien bleiben, wo sie sind.")}</p>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehlerSatz} />
      {nachfrage && (
        <button type="button" class="knopf" onClick={() => eintragen(true)}>{t("Trotzdem eintragen")}</button>
      )}
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <div class="karte">
            {daten.ordner.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Quellordner eingetragen.")}</p>
            ) : (
              <ul class="liste-einfach ordnerliste">
                {daten.ordner.map((o) => (
                  <li key={o.pfad} data-quellordner={o.pfad} class={o.ok ? "" : "warnung"}>
                    <strong class="umbruch">{o.pfad}</strong>
                    <p class={o.ok ? "gedimmt klein" : "meldung fehler"}>{o.ok ? t(o.text) : ordnerSatz(o)}</p>
                    <AusschlussListe liste={zuQuelle(o.pfad)} aufheben={aufheben} />
                    <div class="knopfleiste">
                      {!o.ok && (
                        <button type="button" class="knopf klein" onClick={() => tun("zugriff", { pfad: o.pfad }, "")}>{t("Nochmal prüfen")}</button>
                      )}
                      <button
                        type="button"
                        class="knopf klein gefahr"
                        onClick={() => {
                          if (confirm(t("%(pfad)s nicht mehr einlesen? Der Ordner und seine Dateien bleiben unberührt.", { pfad: o.pfad })))
                            tun("entfernen", { pfad: o.pfad }, t("Entfernt. Der Ordner selbst bleibt unberührt."));
                        }}
                      >
                        {t("Entfernen")}
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
      </Geladen>
      {ausschluesse.daten && <AusschlussListe liste={ausschluesse.daten.ohne_quelle} aufheben={aufheben} />}
      {vorschau ? (
        <VorschauKarte
          pfad={vorschau}
          abbrechen={() => setVorschau(null)}
          fertig={(satz) => {
            setVorschau(null);
            setPfad("");
            setMeldung(satz);
            holen<{ ordner: Ordnerlage[] }>("/quellordner").then(setzen, () => undefined);
            ausschluesse.neu();
          }}
        />
      ) : (
        <form
          class="karte formular"
          aria-label={t("Quellordner hinzufügen")}
          onSubmit={(ev) => {
            ev.preventDefault();
            if (pfad.trim()) setVorschau(pfad.trim());
          }}
        >
          <label class="feld">
            <span>{t("Ordner")}</span>
            <input value={pfad} placeholder="~/Belege" onInput={(ev) => setPfad((ev.target as HTMLInputElement).value)} />
          </label>
          <div class="knopfleiste">
            <button type="submit" class="knopf haupt">{t("Vorschau")}</button>
            <button type="button" class="knopf" onClick={() => eintragen(false)}>{t("Ohne Vorschau eintragen")}</button>
          </div>
        </form>
      )}
    </section>
  );
}
