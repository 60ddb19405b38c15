// Upload by drag and drop or file choice, with progress; each new file is
// then followed until its processing ends.
import { useEffect, useState } from "preact/hooks";
import { holen, hochladen } from "../api";
import { t, tn } from "../sprache";
import { Fortschritt, Meldung } from "../teile";
import { ZustimmungHinweis } from "../zustimmung";

interface Antwort {
  angenommen: string[];
  doppelt: string[];
  abgelehnt: string[];
  meldung: string;
  fehler: string;
  // the document of each new file, to follow it (absent in older answers)
  belege?: { datei: string; id: number }[];
}

// Where a followed document stands, as /hochladen/stand answers.
export interface Belegstand {
  id: number;
  datei: string;
  status: "PENDING" | "PROCESSED" | "NEEDS_REVIEW" | "FAILED";
  grund: string;
}

// How often the page asks while something is still being processed.
const NACHFRAGE_MS = 1500;

function standText(b: Belegstand | undefined): string {
  switch (b?.status) {
    case "PROCESSED":
      return t("übernommen und verarbeitet");
    case "NEEDS_REVIEW":
      return b.grund ? t("zur Prüfung: %(grund)s", { grund: b.grund }) : t("zur Prüfung");
    case "FAILED":
      return b.grund ? t("Verarbeitung fehlgeschlagen: %(grund)s", { grund: b.grund }) : t("Verarbeitung fehlgeschlagen");
    default:
      return t("übernommen, wird verarbeitet");
  }
}

// The message once every new file has ended: how many were processed, are
// in review or failed, and what was already there.
export function endmeldung(a: Antwort, staende: Belegstand[]): string {
  const zahl = (s: Belegstand["status"]) => staende.filter((b) => b.status === s).length;
  const saetze: string[] = [];
  const fertig = zahl("PROCESSED"), pruefen = zahl("NEEDS_REVIEW"), fehl = zahl("FAILED");
  if (fertig) saetze.push(tn("%(n)s Beleg verarbeitet.", "%(n)s Belege verarbeitet.", fertig));
  if (pruefen) saetze.push(tn("%(n)s Beleg wartet auf Ihre Prüfung.", "%(n)s Belege warten auf Ihre Prüfung.", pruefen));
  if (fehl) saetze.push(tn("%(n)s Beleg ließ sich nicht verarbeiten.", "%(n)s Belege ließen sich nicht verarbeiten.", fehl));
  if (a.doppelt.length) saetze.push(tn("%(n)s war schon da.", "%(n)s waren schon da.", a.doppelt.length));
  return saetze.join(" ");
}

// Each file of the upload with what became of it, in the order of the
// answer: taken, already there (by name, so the user knows which), refused
// with its reason.
// A new file with a followed document shows where that stands.
export function dateistaende(
  a: Antwort,
  staende: Belegstand[] = [],
): { name: string; stand: "neu" | "doppelt" | "abgelehnt"; text: string; beleg?: Belegstand }[] {
  const belege = a.belege ?? [];
  return [
    ...a.angenommen.map((name, i) => {
      const id = belege[i]?.datei === name ? belege[i].id : undefined;
      const beleg = staende.find((b) => b.id === id);
      return { name, stand: "neu" as const, text: standText(beleg), beleg };
    }),
    ...a.doppelt.map((name) => ({ name, stand: "doppelt" as const, text: t("war schon da, nicht noch einmal abgelegt") })),
    ...a.abgelehnt.map((eintrag) => {
      const m = /^(.*) \(([^()]*)\)$/.exec(eintrag);
      return { name: m ? m[1] : eintrag, stand: "abgelehnt" as const, text: t("nicht angenommen: %(grund)s", { grund: m ? m[2] : "" }) };
    }),
  ];
}

function Dateiliste({ antwort, staende }: { antwort: Antwort; staende: Belegstand[] }) {
  const zeilen = dateistaende(antwort, staende);
  if (zeilen.length === 0) return null;
  return (
    <ul class="liste-einfach hochgeladen">
      {zeilen.map((z, i) => (
        <li
          key={i}
          data-stand={z.stand}
          data-verarbeitung={z.beleg?.status}
          class={z.stand === "abgelehnt" || z.beleg?.status === "FAILED" ? "schwere-schlecht umbruch" : "umbruch"}
        >
          {z.beleg && z.beleg.status !== "PENDING" ? <a href={`/dokumente/${z.beleg.id}`}><strong>{z.name}</strong></a> : <strong>{z.name}</strong>} {z.text}
        </li>
      ))}
    </ul>
  );
}

// Asks where the documents of an upload stand until none is pending; stops
// when the page is left or another upload begins.
function useBelegstaende(antwort: Antwort | null): { staende: Belegstand[]; fertig: boolean } {
  const [staende, setStaende] = useState<Belegstand[]>([]);
  const [fertig, setFertig] = useState(false);
  useEffect(() => {
    setStaende([]);
    setFertig(false);
    const ids = (antwort?.belege ?? []).map((b) => b.id);
    if (ids.length === 0) return;
    let aus = false;
    let uhr: number | undefined;
    const fragen = () => {
      holen<{ belege: Belegstand[]; offen: number }>(`/hochladen/stand?ids=${ids.join(",")}`)
        .then((d) => {
          if (aus) return;
          setStaende(d.belege);
          if (d.offen === 0) setFertig(true);
          else uhr = window.setTimeout(fragen, NACHFRAGE_MS);
        })
        .catch(() => {
          if (!aus) uhr = window.setTimeout(fragen, NACHFRAGE_MS * 2);
        });
    };
    fragen();
    return () => {
      aus = true;
      if (uhr !== undefined) window.clearTimeout(uhr);
    };
  }, [antwort]);
  return { staende, fertig };
}

export function Hochladen() {
  const [ueber, setUeber] = useState(false);
  const [anteil, setAnteil] = useState<number | null>(null);
  const [antwort, setAntwort] = useState<Antwort | null>(null);
  const [fehler, setFehler] = useState("");
  const { staende, fertig } = useBelegstaende(antwort);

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
          <Meldung
            art={fertig && staende.some((b) => b.status !== "PROCESSED") ? "hinweis" : "gut"}
            text={fertig ? endmeldung(antwort, staende) : antwort.meldung}
          />
          <Meldung art="fehler" text={antwort.fehler} />
          <Dateiliste antwort={antwort} staende={staende} />
          <p>
            <a href="/dokumente">{t("Zu allen Belegen")}</a>
          </p>
        </div>
      )}
    </>
  );
}
