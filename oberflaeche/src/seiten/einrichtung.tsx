// The set-up wizard: language, use, source folders with model and
// equipment, and the closing step with the consent to processing.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { aktuelleSprache, nachName, t } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { Zustimmungstext } from "../zustimmung";
import { Ordnerliste } from "./ordnerwahl";

interface Kennung {
  kennung: string;
  name: string;
  beschreibung?: string;
}

interface Wizard {
  eingerichtet: boolean;
  datenordner: string;
  ablageordner: string;
  sprachen: Kennung[];
  arten: Kennung[];
  laender: Kennung[];
  vor: Record<string, any>;
  modell?: { empfohlen: string; groesse: string; arbeitsspeicher_gb: number };
}

// The two tax statuses a business chooses between (none is no choice).
const STEUERSTATUS = ["kleinunternehmer", "regelbesteuerung"];

const MERKER = "fendrel_einrichtung";

// A country by its code in the page's language; the server's German name in German.
export function landName(l: Kennung): string {
  const sprache = aktuelleSprache();
  if (sprache === "de") return l.name;
  try {
    return new Intl.DisplayNames([sprache], { type: "region" }).of(l.kennung) ?? l.name;
  } catch {
    return l.name;
  }
}

export function Einrichtung() {
  const { daten, fehler: ladefehler, laedt } = useDaten<Wizard>("/einrichtung");
  const [schritt, setSchritt] = useState(0);
  const [werte, setWerte] = useState<Record<string, any>>({});
  const [zustimmung, setZustimmung] = useState(false);
  const [fehler, setFehler] = useState("");
  const [ausstattung, setAusstattung] = useState<any>(null);

  useEffect(() => {
    if (!daten?.vor) return;
    // Entries made before a change of language come back after the reload.
    const gemerkt = sessionStorage.getItem(MERKER);
    sessionStorage.removeItem(MERKER);
    const vorher = gemerkt ? (JSON.parse(gemerkt) as Record<string, any>) : null;
    setWerte((w) => (Object.keys(w).length ? w : { ...daten.vor, inbox: daten.vor.inbox ?? [], ...(vorher ?? {}), sprache: daten.vor.sprache }));
  }, [daten]);

  // The page's texts come with the page, so another language loads it anew.
  function spracheWaehlen(kennung: string) {
    sessionStorage.setItem(MERKER, JSON.stringify({ ...werte, sprache: kennung }));
    document.cookie = `fendrel_sprache=${encodeURIComponent(kennung)}; path=/; SameSite=Strict`;
    location.reload();
  }
  useEffect(() => {
    if (schritt === 3) holen("/ausstattung").then(setAusstattung).catch(() => setAusstattung(null));
  }, [schritt]);

  const setze = (k: string, v: unknown) => setWerte({ ...werte, [k]: v });
  const schritte = [t("Willkommen"), t("Nutzung"), t("Belege"), t("Sprachmodell"), t("Abschluss")];

  // Finishing asks for the consent, or for the clear choice to give it later
  // (the overview then says so and leads to it).
  async function fertig(ev: Event, spaeter = false) {
    ev.preventDefault();
    setFehler("");
    if (!zustimmung && !spaeter) {
      setFehler(t("Bitte stimmen Sie zu, oder wählen Sie „Später zustimmen“."));
      return;
    }
    try {
      await senden("/einrichtung", { ...werte, zustimmung: zustimmung && !spaeter });
      location.href = "/";
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  // The use decides the defaults of everything after it, so the step is
  // left only with a choice made.
  function weiter() {
    setFehler("");
    if (schritt === 1 && !werte.art) {
      setFehler(t("Bitte wählen Sie, wofür Sie fendrel nutzen."));
      return;
    }
    // Business use: the first invoice needs the tax status, so it is asked here.
    if (schritt === 1 && werte.art === "geschaeftlich" && !STEUERSTATUS.includes(werte.steuerstatus)) {
      setFehler(t("Bitte wählen Sie Ihren Steuerstatus."));
      return;
    }
    setSchritt(schritt + 1);
  }

  if (daten?.eingerichtet)
    return (
      <section class="karte schmal">
        <h1>{t("fendrel ist eingerichtet.")}</h1>
        <a class="knopf haupt" href="/">{t("Zur Übersicht")}</a>
      </section>
    );

  return (
    <Geladen laedt={laedt && !daten} fehler={ladefehler}>
      {daten && (
        <form class="karte assistent" onSubmit={fertig}>
          <ol class="schritte" aria-label={t("Schritte")}>
            {schritte.map((s, i) => (
              <li key={s} aria-current={i === schritt ? "step" : undefined} class={i === schritt ? "aktiv" : ""}>{s}</li>
            ))}
          </ol>

          {schritt === 0 && (
            <fieldset>
              <legend><h1>{t("Willkommen bei fendrel")}</h1></legend>
              <p>{t("fendrel liest Ihre Belege auf diesem Computer und ordnet sie. Nichts verlässt das Gerät.")}</p>
              <label>
                {t("Sprache")}
                <select value={werte.sprache ?? "de"} onChange={(e) => spracheWaehlen((e.target as HTMLSelectElement).value)}>
                  {daten.sprachen.map((s) => (
                    <option key={s.kennung} value={s.kennung}>{s.name}</option>
                  ))}
                </select>
              </label>
            </fieldset>
          )}

          {schritt === 1 && (
            <fieldset>
              <legend><h1>{t("Wofür nutzen Sie fendrel?")}</h1></legend>
              {daten.arten.map((a) => (
                <label key={a.kennung} class="wahl">
                  <input type="radio" name="art" value={a.kennung} checked={werte.art === a.kennung} onChange={() => setze("art", a.kennung)} />
                  <span>
                    <strong>{a.name}</strong>
                    {a.beschreibung && <span class="gedimmt"> {a.beschreibung}</span>}
                  </span>
                </label>
              ))}
              {werte.art === "geschaeftlich" && (
                <label>
                  {t("Firma")}
                  <input value={werte.company ?? ""} onInput={(e) => setze("company", (e.target as HTMLInputElement).value)} />
                </label>
              )}
              {werte.art === "geschaeftlich" && (
                <fieldset class="steuerstatus-wahl">
                  <legend>{t("Steuerstatus")}</legend>
                  {STEUERSTATUS.map((k) => (
                    <label key={k} class="wahl">
                      <input type="radio" name="steuerstatus" value={k} checked={werte.steuerstatus === k} onChange={() => { setFehler(""); setze("steuerstatus", k); }} />
                      <span>{k === "kleinunternehmer" ? t("Kleinunternehmer (§ 19 UStG)") : t("Regelbesteuerung")}</span>
                    </label>
                  ))}
                  <p class="gedimmt klein">
                    {t("Er entscheidet, ob Ihre Rechnungen Umsatzsteuer ausweisen. Ein späterer Wechsel wird in den Einstellungen eingetragen.")}
                  </p>
                </fieldset>
              )}
              <label>
                {t("Land")}
                <select value={werte.land ?? "DE"} onChange={(e) => setze("land", (e.target as HTMLSelectElement).value)}>
                  {nachName(daten.laender.map((l) => ({ ...l, name: landName(l) })), (l) => l.name).map((l) => (
                    <option key={l.kennung} value={l.kennung}>{l.name}</option>
                  ))}
                </select>
              </label>
            </fieldset>
          )}

          {schritt === 2 && (
            <fieldset>
              <legend><h1>{t("Wo liegen Ihre Belege?")}</h1></legend>
              <p>{t("fendrel schaut in diese Ordner und nimmt neue Dateien auf. Sie können auch später Dateien hochladen.")}</p>
              <Ordnerliste ordner={werte.inbox ?? []} setze={(o) => setze("inbox", o)} />
              <p class="gedimmt klein">{t("Ablage: %(pfad)s", { pfad: daten.ablageordner })}</p>
              <label class="wahl">
                <input type="checkbox" checked={werte.scheduler_enabled !== false} onChange={(e) => setze("scheduler_enabled", (e.target as HTMLInputElement).checked)} />
                <span>{t("Im Hintergrund regelmäßig nach neuen Belegen sehen")}</span>
              </label>
            </fieldset>
          )}

          {schritt === 3 && (
            <fieldset>
              <legend><h1>{t("Sprachmodell")}</h1></legend>
              <p>{t("fendrel liest Belege mit einem Sprachmodell, das auf diesem Computer läuft (Ollama).")}</p>
              <div class="ausstattung" data-stand={ausstattung?.dienst?.stand ?? ""}>
                <p>{t("Texterkennung: %(stand)s", { stand: ausstattung?.texterkennung?.stand ?? "…" })}</p>
                <p>{t("Sprachmodell: %(stand)s", { stand: ausstattung?.dienst?.stand ?? "…" })}</p>
              </div>
              {daten.modell && (
                <p class="empfehlung">
                  {t("Erkannter Arbeitsspeicher: %(gb)s GB, empfohlenes Modell: %(modell)s (Download etwa %(groesse)s).", {
                    gb: daten.modell.arbeitsspeicher_gb, modell: daten.modell.empfohlen, groesse: daten.modell.groesse,
                  })}
                </p>
              )}
              <label>
                {t("Sprachmodell")}
                <input value={werte.model ?? ""} onInput={(e) => setze("model", (e.target as HTMLInputElement).value)} />
              </label>
              <p class="gedimmt klein">
                {t("Fehlt der Modelldienst noch, zeigt die Seite Ausstattung nach der Einrichtung, was zu tun ist.")}
              </p>
            </fieldset>
          )}

          {schritt === 4 && (
            <fieldset>
              <legend><h1>{t("Ihre Zustimmung")}</h1></legend>
              <Zustimmungstext />
              <label class="wahl">
                <input type="checkbox" name="zustimmung" checked={zustimmung} onChange={(e) => setZustimmung((e.target as HTMLInputElement).checked)} />
                <span>{t("Ich bin einverstanden, dass fendrel meine Belege so verarbeitet.")}</span>
              </label>
              <p class="gedimmt klein">{t("Datenordner: %(pfad)s", { pfad: daten.datenordner })}</p>
            </fieldset>
          )}

          <Meldung art="fehler" text={fehler} />
          <div class="knopfreihe">
            {schritt > 0 && <button type="button" class="knopf" onClick={() => setSchritt(schritt - 1)}>{t("Zurück")}</button>}
            {schritt < schritte.length - 1 ? (
              <button key="weiter" type="button" class="knopf haupt" onClick={weiter}>{t("Weiter")}</button>
            ) : (
              // A button of its own: reusing the "Weiter" element would turn the
              // click that reaches this step into a submit without consent.
              <>
                <button key="spaeter" type="button" class="knopf" onClick={(e) => fertig(e, true)}>{t("Später zustimmen")}</button>
                <button key="abschliessen" type="submit" class="knopf haupt">{t("Einrichtung abschließen")}</button>
              </>
            )}
          </div>
        </form>
      )}
    </Geladen>
  );
}
