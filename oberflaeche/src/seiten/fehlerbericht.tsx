// Reporting a fault: what will be sent is shown first (the diagnosis and the
// end of the log), and only the button sends it, with a description, an
// optional reply address and up to five screenshots.
import { useState } from "preact/hooks";
import { ApiFehler, satzAus } from "../api";
import { useDaten } from "../daten";
import { t } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Vorschau {
  diagnose: string;
  protokoll: string;
  ziel: string;
  max_bilder: number;
}

interface Ergebnis {
  ok: boolean;
  fehler: string;
  datei: string;
}

export function Fehlerbericht() {
  const { daten, fehler: ladefehler, laedt } = useDaten<Vorschau>("/fehler");
  const [text, setText] = useState("");
  const [email, setEmail] = useState("");
  const [mitProtokoll, setMitProtokoll] = useState(false);
  const [bilder, setBilder] = useState<File[]>([]);
  const [laeuft, setLaeuft] = useState(false);
  const [ergebnis, setErgebnis] = useState<Ergebnis | null>(null);
  const [fehler, setFehler] = useState("");

  async function senden(ev: Event) {
    ev.preventDefault();
    setFehler("");
    setErgebnis(null);
    setLaeuft(true);
    const form = new FormData();
    form.append("text", text);
    form.append("email", email);
    form.append("mit_protokoll", mitProtokoll ? "true" : "false");
    for (const b of bilder) form.append("bilder", b, b.name);
    try {
      const r = await fetch("/api/fehler", { method: "POST", body: form, credentials: "same-origin" });
      const d = await r.json().catch(() => null);
      if (!r.ok) throw new ApiFehler(r.status, satzAus(d, r.status), d);
      setErgebnis(d as Ergebnis);
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setLaeuft(false);
    }
  }

  const max = daten?.max_bilder ?? 5;
  return (
    <>
      <h1>{t("Fehler melden")}</h1>
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <p>{t("Der Bericht geht an %(ziel)s. Gesendet wird nur, was unten steht, und erst mit dem Knopf.", { ziel: daten.ziel })}</p>
            <form class="karte formular fehlerbericht" onSubmit={senden}>
              <div class="feld ganz">
                <label for="fehler-text">{t("Was ist passiert?")}</label>
                <textarea id="fehler-text" rows={5} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
              </div>
              <div class="feld">
                <label for="fehler-email">{t("E-Mail für Rückfragen (freiwillig)")}</label>
                <input id="fehler-email" type="email" autoComplete="email" value={email} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
              </div>
              <div class="feld">
                <label for="fehler-bilder">{t("Bildschirmfotos (höchstens %(n)s)", { n: max })}</label>
                <input id="fehler-bilder" type="file" accept="image/*" multiple
                  onChange={(e) => setBilder(Array.from((e.target as HTMLInputElement).files ?? []).slice(0, max))} />
              </div>
              <label class="wahl">
                <input type="checkbox" checked={mitProtokoll} onChange={(e) => setMitProtokoll((e.target as HTMLInputElement).checked)} />
                <span>{t("Das Protokoll unten mitsenden")}</span>
              </label>
              <button type="submit" class="knopf haupt" disabled={laeuft}>{laeuft ? t("Wird gesendet …") : t("Bericht senden")}</button>
            </form>
            <Meldung art="fehler" text={fehler} />
            {ergebnis && (
              <div aria-live="polite">
                {ergebnis.ok ? <Meldung art="gut" text={t("Der Bericht ist angekommen. Danke!")} /> : <Meldung art="fehler" text={ergebnis.fehler} />}
                {ergebnis.datei && <p>{t("Der Bericht liegt als ZIP-Datei bereit: %(datei)s", { datei: ergebnis.datei })}</p>}
              </div>
            )}
            <details class="karte">
              <summary>{t("Diagnose, die mitgeht")}</summary>
              <pre class="text">{daten.diagnose}</pre>
            </details>
            <details class="karte">
              <summary>{t("Protokoll (letzte Zeilen)")}</summary>
              <pre class="text">{daten.protokoll || t("Kein Protokoll.")}</pre>
            </details>
          </>
        )}
      </Geladen>
    </>
  );
}
