// Upload by drag and drop or file choice, with progress.
import { useState } from "preact/hooks";
import { hochladen } from "../api";
import { t } from "../sprache";
import { Fortschritt, Meldung } from "../teile";
import { ZustimmungHinweis } from "../zustimmung";

interface Antwort {
  angenommen: string[];
  doppelt: string[];
  abgelehnt: string[];
  meldung: string;
  fehler: string;
}

export function Hochladen() {
  const [ueber, setUeber] = useState(false);
  const [anteil, setAnteil] = useState<number | null>(null);
  const [antwort, setAntwort] = useState<Antwort | null>(null);
  const [fehler, setFehler] = useState("");

  async function senden(liste: FileList | null) {
    const dateien = liste ? Array.from(liste) : [];
    if (dateien.length === 0) return;
    setAntwort(null);
    setFehler("");
    setAnteil(0);
    try {
      setAntwort(await hochladen<Antwort>("/hochladen", dateien, (a) => setAnteil(a * 100)));
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setAnteil(null);
    }
  }

  return (
    <>
      <h1>{t("Hochladen")}</h1>
      <ZustimmungHinweis />
      <div
        class={ueber ? "ablagezone ueber" : "ablagezone"}
        onDragOver={(e) => { e.preventDefault(); setUeber(true); }}
        onDragLeave={() => setUeber(false)}
        onDrop={(e) => { e.preventDefault(); setUeber(false); senden(e.dataTransfer?.files ?? null); }}
      >
        <p>{t("Belege hierher ziehen")}</p>
        <label class="knopf haupt">
          {t("Dateien wählen")}
          <input type="file" multiple class="versteckt" onChange={(e) => { const el = e.target as HTMLInputElement; senden(el.files); el.value = ""; }} />
        </label>
        <p class="gedimmt klein">{t("PDF, Fotos und E-Rechnungen, bis 40 MB je Datei.")}</p>
      </div>
      {anteil !== null && <Fortschritt anteil={anteil} beschriftung={t("Fortschritt des Hochladens")} />}
      <Meldung art="fehler" text={fehler} />
      {antwort && (
        <div aria-live="polite">
          <Meldung art="gut" text={antwort.meldung} />
          <Meldung art="fehler" text={antwort.fehler} />
          {antwort.angenommen.length > 0 && (
            <ul class="liste-einfach">
              {antwort.angenommen.map((n) => (
                <li key={n}>{n}</li>
              ))}
            </ul>
          )}
          <p>
            <a href="/dokumente">{t("Zu allen Belegen")}</a>
          </p>
        </div>
      )}
    </>
  );
}
