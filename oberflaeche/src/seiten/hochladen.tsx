// Upload by drag and drop or file choice, with progress.
import { useEffect, useState } from "preact/hooks";
import { holen, hochladen } from "../api";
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

// Each file of the upload with what became of it, in the order of the
// answer: taken, already there (by name, so the user knows which), refused
// with its reason.
export function dateistaende(a: Antwort): { name: string; stand: "neu" | "doppelt" | "abgelehnt"; text: string }[] {
  return [
    ...a.angenommen.map((name) => ({ name, stand: "neu" as const, text: t("übernommen, wird verarbeitet") })),
    ...a.doppelt.map((name) => ({ name, stand: "doppelt" as const, text: t("war schon da, nicht noch einmal abgelegt") })),
    ...a.abgelehnt.map((eintrag) => {
      const m = /^(.*) \(([^()]*)\)$/.exec(eintrag);
      return { name: m ? m[1] : eintrag, stand: "abgelehnt" as const, text: t("nicht angenommen: %(grund)s", { grund: m ? m[2] : "" }) };
    }),
  ];
}

function Dateiliste({ antwort }: { antwort: Antwort }) {
  const zeilen = dateistaende(antwort);
  if (zeilen.length === 0) return null;
  return (
    <ul class="liste-einfach hochgeladen">
      {zeilen.map((z, i) => (
        <li key={i} data-stand={z.stand} class={z.stand === "abgelehnt" ? "schwere-schlecht" : undefined}>
          <strong>{z.name}</strong> {z.text}
        </li>
      ))}
    </ul>
  );
}

export function Hochladen() {
  const [ueber, setUeber] = useState(false);
  const [anteil, setAnteil] = useState<number | null>(null);
  const [antwort, setAntwort] = useState<Antwort | null>(null);
  const [fehler, setFehler] = useState("");

  // Files shared to the program (the phone's share menu) arrive here with a
  // mark; what became of them is picked up once.
  useEffect(() => {
    const marke = new URLSearchParams(location.search).get("geteilt");
    if (!marke) return;
    history.replaceState(null, "", location.pathname);
    holen<Partial<Antwort>>(`/geteilt/${encodeURIComponent(marke)}`)
      .then((d) => {
        if (d && Object.keys(d).length) setAntwort({ angenommen: [], doppelt: [], abgelehnt: [], meldung: "", fehler: "", ...d });
      })
      .catch((e) => setFehler((e as Error).message));
  }, []);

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
          <Dateiliste antwort={antwort} />
          <p>
            <a href="/dokumente">{t("Zu allen Belegen")}</a>
          </p>
        </div>
      )}
    </>
  );
}
