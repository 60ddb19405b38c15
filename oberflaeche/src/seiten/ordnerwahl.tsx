// The folder picker: a browser over the server's folders, with quick
// targets, and the system's own dialog where the server can show one.
import { useEffect, useState } from "preact/hooks";
import { abfrage, holen, senden } from "../api";
import { t } from "../sprache";
import { Meldung } from "../teile";

interface Ort {
  name: string;
  pfad: string;
}

interface Blick {
  aktuell: string;
  eltern: string | null;
  eintraege: Ort[];
  schnellziele: Ort[];
  systemdialog: { moeglich: boolean; grund?: string };
}

export function Ordnerwahl({ waehlen, schliessen }: { waehlen: (pfad: string) => void; schliessen: () => void }) {
  const [pfad, setPfad] = useState("");
  const [blick, setBlick] = useState<Blick | null>(null);
  const [fehler, setFehler] = useState("");

  useEffect(() => {
    holen<Blick>("/ordner/durchsuchen" + abfrage({ pfad }))
      .then((b) => {
        setBlick(b);
        setFehler("");
      })
      .catch((e) => setFehler((e as Error).message));
  }, [pfad]);

  async function systemdialog() {
    try {
      const d = await senden<{ pfad: string; moeglich: boolean; grund?: string }>("/ordner/systemdialog", { start: blick?.aktuell ?? "" });
      if (d.pfad) waehlen(d.pfad);
      else if (!d.moeglich && d.grund) setFehler(d.grund);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <div class="ordnerwahl" role="dialog" aria-label={t("Ordner wählen")}>
      <Meldung art="fehler" text={fehler} />
      {blick && (
        <>
          <p class="mono">{blick.aktuell}</p>
          <div class="knopfreihe">
            {blick.schnellziele.map((z) => (
              <button type="button" class="knopf leise" key={z.pfad} onClick={() => setPfad(z.pfad)}>{z.name}</button>
            ))}
          </div>
          <ul class="ordnerliste">
            {blick.eltern && (
              <li>
                <button type="button" class="knopf leise" onClick={() => setPfad(blick.eltern ?? "")}>{t("Eine Ebene höher")}</button>
              </li>
            )}
            {blick.eintraege.map((e) => (
              <li key={e.pfad}>
                <button type="button" class="knopf leise" onClick={() => setPfad(e.pfad)}>{e.name}</button>
              </li>
            ))}
          </ul>
          <div class="knopfreihe">
            <button type="button" class="knopf haupt" onClick={() => waehlen(blick.aktuell)}>{t("Diesen Ordner nehmen")}</button>
            {blick.systemdialog?.moeglich && <button type="button" class="knopf" onClick={systemdialog}>{t("Systemdialog öffnen")}</button>}
            <button type="button" class="knopf leise" onClick={schliessen}>{t("Abbrechen")}</button>
          </div>
        </>
      )}
    </div>
  );
}

// A list of folders with the picker to add one.
export function Ordnerliste({ ordner, setze }: { ordner: string[]; setze: (o: string[]) => void }) {
  const [offen, setOffen] = useState(false);
  return (
    <div>
      <ul class="liste-einfach">
        {ordner.map((o) => (
          <li key={o}>
            <span class="mono">{o}</span>{" "}
            <button type="button" class="knopf leise" aria-label={t("Ordner %(pfad)s entfernen", { pfad: o })} onClick={() => setze(ordner.filter((x) => x !== o))}>×</button>
          </li>
        ))}
      </ul>
      {offen ? (
        <Ordnerwahl waehlen={(p) => { if (!ordner.includes(p)) setze([...ordner, p]); setOffen(false); }} schliessen={() => setOffen(false)} />
      ) : (
        <button type="button" class="knopf" onClick={() => setOffen(true)}>{t("Ordner hinzufügen")}</button>
      )}
    </div>
  );
}
