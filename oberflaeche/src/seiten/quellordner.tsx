// The source folders: the folders documents come in from, each with its
// state examined afresh (a missing or unreachable one with its sentence and
// since when), adding one after a preview of what it would bring, removing
// one, the subfolders kept out of it, and what an exclusion does to the
// documents its subfolder already brought in (held back, put in the trash,
// each step undoable).
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiFehler, holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zeitpunkt } from "../sprache";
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
  unterordner?: number;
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

interface Entscheidung {
  id: number;
  ausschluss_id: number | null;
  pfad: string;
  anzahl: number;
  angelegt: string;
  aufgehoben: string | null;
  art: string;
  noch: number;
}

interface Ausschluesse {
  quellen: { quelle: string; ausschluesse: Ausschluss[] }[];
  ohne_quelle: Ausschluss[];
  entscheidungen: Entscheidung[];
}

// The documents of one exclusion's subfolder, as the queue view classifies them.
interface Warteschlange {
  nehmbar_anzahl: number;
  nehmbar_ids: number[];
  aussortierbar_anzahl: number;
  aussortierbar_ids: number[];
  geschuetzt_anzahl: number;
  zurueckgestellt_anzahl: number;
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
  const [offen, setOffen] = useState<Record<string, Unterordner[]>>({});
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

  // The counts follow the ticked subfolders, so the person sees what
  // leaving one out would spare before confirming.
  async function waehlen(neu: string[]) {
    setAuswahl(neu);
    if (!v) return;
    try {
      setV(await senden<Vorschau>(`/quellumfang/pruefen/${encodeURIComponent(v.kennung)}/stand`, { auswahl: neu }));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function aufklappen(u: Unterordner) {
    if (!v) return;
    if (offen[u.pfad]) {
      const rest = { ...offen };
      delete rest[u.pfad];
      setOffen(rest);
      return;
    }
    try {
      const d = await senden<{ unterordner: Unterordner[] }>(`/quellumfang/pruefen/${encodeURIComponent(v.kennung)}/ordner`, {
        pfad: u.pfad,
        auswahl,
      });
      setOffen({ ...offen, [u.pfad]: d.unterordner });
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  // Cancelling drops the inventory on the server too; nothing was entered.
  function schliessen() {
    clearTimeout(zeit.current);
    if (v) senden(`/quellumfang/pruefen/${encodeURIComponent(v.kennung)}/abbrechen`, {}).catch(() => undefined);
    abbrechen();
  }
  async function uebernehmen() {
    if (!v) return;
    try {
      await senden("/quellumfang/uebernehmen", { kennung: v.kennung, auswahl, starten: true });
      fertig(t("Quellordner %(pfad)s eingetragen; neue Dateien darin werden jetzt eingelesen.", { pfad: v.quelle }));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  const wahlListe = (liste: Unterordner[]) => (
    <ul class="liste-einfach unterordner">
      {liste.map((u) => (
        <li key={u.pfad}>
          <label class="wahl">
            <input
              type="checkbox"
              checked={auswahl.includes(u.pfad)}
              onChange={(ev) => {
                const an = (ev.target as HTMLInputElement).checked;
                waehlen(an ? [...auswahl, u.pfad] : auswahl.filter((p) => p !== u.pfad));
              }}
            />
            <span class="umbruch">{t("%(name)s (%(n)s Dateien)", { name: u.name, n: u.dateien })}</span>
          </label>
          {(u.unterordner ?? 0) > 0 && (
            <button type="button" class="knopf klein" aria-expanded={!!offen[u.pfad]} onClick={() => aufklappen(u)}>
              {t("Unterordner zeigen")}
            </button>
          )}
          {offen[u.pfad] && wahlListe(offen[u.pfad])}
        </li>
      ))}
    </ul>
  );
  return (
    <section class="karte vorschau" aria-label={t("Vorschau von %(pfad)s", { pfad })}>
      <h3 class="umbruch">{t("Vorschau von %(pfad)s", { pfad })}</h3>
      {v?.laeuft && <p aria-busy="true">{t("%(n)s Dateien gezählt …", { n: v.bisher })}</p>}
      {v?.laeuft && (
        <button type="button" class="knopf" onClick={schliessen}>{t("Abbrechen")}</button>
      )}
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
              {wahlListe(v.unterordner_liste ?? [])}
            </fieldset>
          )}
          <div class="knopfleiste">
            <button type="button" class="knopf haupt" onClick={uebernehmen}>{t("Übernehmen und einlesen")}</button>
            <button type="button" class="knopf" onClick={schliessen}>{t("Abbrechen")}</button>
          </div>
        </>
      )}
      {v && !v.laeuft && (!v.vollstaendig || v.fehler) && (
        <button type="button" class="knopf" onClick={schliessen}>{t("Schließen")}</button>
      )}
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

interface Uebersprungen {
  id: number;
  pfad: string;
  name: string;
  grund: string;
  zeit: string;
  hier: boolean;
  vorhanden: boolean;
}

// Why intake left a picture out, in the words of the page.
function grundName(grund: string): string {
  if (grund === "bild_motiv") return t("Foto");
  if (grund === "bild_grafik") return t("Grafik");
  return "";
}

// Pictures intake took for plainly no document; one can still be taken in
// when it was one after all. A file decided on another device, or gone
// since, is named only.
function UebersprungeneDateien({ gemacht }: { gemacht: (satz: string) => void }) {
  const u = useDaten<{ dateien: Uebersprungen[] }>("/importregel/uebersprungen");
  const [fehler, setFehler] = useState("");
  async function einlesen(d: Uebersprungen) {
    setFehler("");
    try {
      const r = await senden<{ meldung: string }>(`/importregel/${d.id}/importieren`);
      u.neu();
      gemacht(r.meldung);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  const liste = u.daten?.dateien ?? [];
  if (liste.length === 0) return null;
  return (
    <section class="karte" aria-label={t("Übersprungene Dateien")}>
      <h2>{t("Übersprungene Dateien")}</h2>
      <p class="gedimmt">{t("Diese Bilder sahen eindeutig nicht nach Belegen aus und wurden nicht eingelesen.")}</p>
      <ul class="liste-einfach uebersprungen">
        {liste.map((d) => (
          <li key={d.id} data-uebersprungen={d.name}>
            <strong class="umbruch">{d.name}</strong>
            <span class="gedimmt">
              {grundName(d.grund) && <> · {grundName(d.grund)}</>} · {zeitpunkt(d.zeit)}
            </span>{" "}
            {d.vorhanden ? (
              <button type="button" class="knopf klein" onClick={() => einlesen(d)}>{t("Doch einlesen")}</button>
            ) : (
              <span class="gedimmt">· {d.hier ? t("Datei nicht mehr vorhanden") : t("Auf einem anderen Gerät übersprungen")}</span>
            )}
          </li>
        ))}
      </ul>
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

// What an exclusion's subfolder already brought in: waiting files can be
// held back, processed documents nobody worked on can go to the trash.
// Each action takes only the ids this view showed.
function WarteschlangeKarte({ a, gemacht }: { a: Ausschluss; gemacht: (satz: string) => void }) {
  const w = useDaten<Warteschlange>(`/quellumfang/warteschlange/${a.id}`);
  const [fehler, setFehler] = useState("");
  async function tun(was: "zurueckstellen" | "aussortieren", ids: number[]) {
    setFehler("");
    try {
      const r = await senden<{ anzahl: number; fehler?: string[] }>(`/quellumfang/warteschlange/${a.id}/${was}`, { ids });
      w.neu();
      gemacht(
        was === "zurueckstellen"
          ? tn("%(n)s Datei zurückgestellt.", "%(n)s Dateien zurückgestellt.", r.anzahl, { n: r.anzahl })
          : tn("%(n)s Beleg in den Papierkorb gelegt.", "%(n)s Belege in den Papierkorb gelegt.", r.anzahl, { n: r.anzahl }),
      );
      if (r.fehler?.length) setFehler(r.fehler.join(" "));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  const d = w.daten;
  return (
    <div class="warteschlange" aria-label={t("Schon eingelesene Belege aus %(pfad)s", { pfad: a.anzeige })} role="region">
      <Geladen laedt={w.laedt && !d} fehler={w.fehler}>
        {d && (
          <>
            {d.nehmbar_anzahl > 0 && (
              <p>
                {tn(
                  "%(n)s Datei aus diesem Ordner wartet noch auf die Verarbeitung.",
                  "%(n)s Dateien aus diesem Ordner warten noch auf die Verarbeitung.",
                  d.nehmbar_anzahl,
                  { n: d.nehmbar_anzahl },
                )}{" "}
                <button type="button" class="knopf klein" onClick={() => tun("zurueckstellen", d.nehmbar_ids)}>{t("Zurückstellen")}</button>
              </p>
            )}
            {d.aussortierbar_anzahl > 0 && (
              <p>
                {tn(
                  "%(n)s verarbeiteter Beleg aus diesem Ordner, an dem niemand gearbeitet hat.",
                  "%(n)s verarbeitete Belege aus diesem Ordner, an denen niemand gearbeitet hat.",
                  d.aussortierbar_anzahl,
                  { n: d.aussortierbar_anzahl },
                )}{" "}
                <button
                  type="button"
                  class="knopf klein gefahr"
                  onClick={() => {
                    const n = d.aussortierbar_anzahl;
                    if (
                      confirm(
                        tn(
                          "%(n)s Beleg in den Papierkorb legen? Die Datei im Quellordner bleibt unberührt.",
                          "%(n)s Belege in den Papierkorb legen? Die Dateien im Quellordner bleiben unberührt.",
                          n,
                          { n },
                        ),
                      )
                    )
                      tun("aussortieren", d.aussortierbar_ids);
                  }}
                >
                  {t("In den Papierkorb")}
                </button>
              </p>
            )}
            {d.geschuetzt_anzahl > 0 && (
              <p class="gedimmt">
                {tn(
                  "%(n)s Beleg bleibt, weil jemand daran gearbeitet hat.",
                  "%(n)s Belege bleiben, weil jemand daran gearbeitet hat.",
                  d.geschuetzt_anzahl,
                  { n: d.geschuetzt_anzahl },
                )}
              </p>
            )}
            {d.zurueckgestellt_anzahl > 0 && (
              <p class="gedimmt">
                {tn("%(n)s Datei ist zurückgestellt.", "%(n)s Dateien sind zurückgestellt.", d.zurueckgestellt_anzahl, {
                  n: d.zurueckgestellt_anzahl,
                })}
              </p>
            )}
            {d.nehmbar_anzahl + d.aussortierbar_anzahl + d.geschuetzt_anzahl + d.zurueckgestellt_anzahl === 0 && (
              <p class="gedimmt">{t("Aus diesem Ordner ist nichts eingelesen.")}</p>
            )}
          </>
        )}
      </Geladen>
      <Meldung art="fehler" text={fehler} />
    </div>
  );
}

function AusschlussListe({
  liste,
  aufheben,
  gemacht,
}: {
  liste: Ausschluss[];
  aufheben: (a: Ausschluss) => void;
  gemacht: (satz: string) => void;
}) {
  const [offen, setOffen] = useState<number | null>(null);
  if (liste.length === 0) return null;
  return (
    <ul class="liste-einfach ausschluesse">
      {liste.map((a) => (
        <li key={a.id} data-ausschluss={a.anzeige}>
          <span class="umbruch">{t("Ausgelassen: %(pfad)s", { pfad: a.anzeige })}</span>
          {!a.vorhanden && <span class="gedimmt"> · {t("Ordner nicht mehr vorhanden")}</span>}{" "}
          <button type="button" class="knopf klein" onClick={() => aufheben(a)}>{t("Wieder einlesen")}</button>{" "}
          <button type="button" class="knopf klein" aria-expanded={offen === a.id} onClick={() => setOffen(offen === a.id ? null : a.id)}>
            {t("Schon eingelesene Belege")}
          </button>
          {offen === a.id && <WarteschlangeKarte a={a} gemacht={gemacht} />}
        </li>
      ))}
    </ul>
  );
}

// The hold-backs and sort-outs that still keep documents out, each undoable.
function Entscheidungen({ liste, zuruecknehmen }: { liste: Entscheidung[]; zuruecknehmen: (e: Entscheidung) => void }) {
  const offen = liste.filter((e) => !e.aufgehoben && e.noch > 0);
  if (offen.length === 0) return null;
  return (
    <section class="karte" aria-label={t("Zurückgestellt und aussortiert")}>
      <h2>{t("Zurückgestellt und aussortiert")}</h2>
      <ul class="liste-einfach entscheidungen">
        {offen.map((e) => (
          <li key={e.id} data-entscheidung={e.id}>
            <span class="umbruch">
              {e.art === "papierkorb"
                ? tn("%(pfad)s: %(n)s Beleg im Papierkorb", "%(pfad)s: %(n)s Belege im Papierkorb", e.noch, { pfad: e.pfad, n: e.noch })
                : tn("%(pfad)s: %(n)s Datei zurückgestellt", "%(pfad)s: %(n)s Dateien zurückgestellt", e.noch, { pfad: e.pfad, n: e.noch })}
            </span>
            <span class="gedimmt"> · {zeitpunkt(e.angelegt)}</span>{" "}
            <button type="button" class="knopf klein" onClick={() => zuruecknehmen(e)}>{t("Zurücknehmen")}</button>
          </li>
        ))}
      </ul>
    </section>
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
  async function zuruecknehmen(e: Entscheidung) {
    setMeldung("");
    setFehlerSatz("");
    try {
      const r = await senden<{ zurueck: number }>(`/quellumfang/entscheidungen/${e.id}/aufheben`);
      ausschluesse.neu();
      setMeldung(tn("%(n)s Beleg zurückgeholt.", "%(n)s Belege zurückgeholt.", r.zurueck, { n: r.zurueck }));
    } catch (err) {
      setFehlerSatz((err as Error).message);
    }
  }
  async function einlesen() {
    setMeldung("");
    setFehlerSatz("");
    try {
      await senden("/quellumfang/starten");
      setMeldung(t("Verarbeitung läuft"));
    } catch (err) {
      setFehlerSatz((err as Error).message);
    }
  }
  const gemacht = (satz: string) => {
    setMeldung(satz);
    ausschluesse.neu();
  };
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
                    <strong class="umbruch" data-technisch>{o.pfad}</strong>
                    <p class={o.ok ? "gedimmt klein" : "meldung fehler"}>{o.ok ? t(o.text) : ordnerSatz(o)}</p>
                    <AusschlussListe liste={zuQuelle(o.pfad)} aufheben={aufheben} gemacht={gemacht} />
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
            {daten.ordner.some((o) => o.ok) && (
              <div class="knopfleiste">
                <button type="button" class="knopf" onClick={einlesen}>{t("Jetzt einlesen")}</button>
              </div>
            )}
          </div>
        )}
      </Geladen>
      {ausschluesse.daten && <AusschlussListe liste={ausschluesse.daten.ohne_quelle} aufheben={aufheben} gemacht={gemacht} />}
      {ausschluesse.daten && <Entscheidungen liste={ausschluesse.daten.entscheidungen} zuruecknehmen={zuruecknehmen} />}
      <UebersprungeneDateien gemacht={setMeldung} />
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
          onSubmit={async (ev) => {
            ev.preventDefault();
            if (!pfad.trim()) return;
            // A network address (smb://…, \\server\share) becomes the folder it is
            // mounted at; a folder that cannot be reached is named before any preview.
            setFehlerSatz("");
            try {
              setVorschau((await senden<{ pfad: string }>("/ordner/deuten", { eingabe: pfad })).pfad);
            } catch (e) {
              setFehlerSatz((e as Error).message);
            }
          }}
        >
          <label class="feld">
            <span>{t("Ordner")}</span>
            <input value={pfad} placeholder="~/Belege" data-technisch onInput={(ev) => setPfad((ev.target as HTMLInputElement).value)} />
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
