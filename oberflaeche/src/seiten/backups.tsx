// The backups of the data folder: made by hand or each night, and one of
// them brought back (the current state is kept as a backup of its own).
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { t, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Sicherung {
  name: string;
  belege: number | null;
  version: string;
}

// "fendrel-backup-20261219-031500" as the moment it stands for.
export function backupZeit(name: string): string {
  const m = /(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})(\d{2})$/.exec(name);
  return m ? zeitpunkt(`${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6]}`) : name;
}

export function Backups() {
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<{ backups: Sicherung[] }>("/backups");
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const [laeuft, setLaeuft] = useState(false);

  async function erstellen() {
    setMeldung("");
    setFehler("");
    setLaeuft(true);
    try {
      const d = await senden<{ backups: Sicherung[]; meldung: string }>("/backups");
      setzen({ backups: d.backups });
      setMeldung(d.meldung);
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setLaeuft(false);
    }
  }

  async function einspielen(b: Sicherung) {
    setMeldung("");
    setFehler("");
    if (!confirm(t("Das Backup vom %(zeit)s einspielen? Der jetzige Stand wird vorher als eigenes Backup gesichert.", { zeit: backupZeit(b.name) }))) return;
    try {
      const d = await senden<{ meldung: string }>(`/backups/${encodeURIComponent(b.name)}/einspielen`);
      setMeldung(d.meldung);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <>
      <h1>{t("Backups")}</h1>
      <p>
        <button type="button" class="knopf haupt" onClick={erstellen} disabled={laeuft}>{t("Backup erstellen")}</button>
      </p>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && daten.backups.length === 0 && <p class="gedimmt">{t("Noch kein Backup.")}</p>}
        {daten && daten.backups.length > 0 && (
          <div class="tabelle-huelle">
            <table class="tabelle backups">
              <thead>
                <tr>
                  <th>{t("Erstellt")}</th>
                  <th class="zahl">{t("Belege")}</th>
                  <th class="breit-nur">{t("Version")}</th>
                  <th>{t("Aktionen")}</th>
                </tr>
              </thead>
              <tbody>
                {daten.backups.map((b) => (
                  <tr key={b.name} data-name={b.name}>
                    <td>{backupZeit(b.name)}</td>
                    <td class="zahl">{b.belege === null ? "" : zahl(b.belege)}</td>
                    <td class="breit-nur">{b.version}</td>
                    <td>
                      <button type="button" class="knopf klein" onClick={() => einspielen(b)}>{t("Einspielen")}</button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Geladen>
    </>
  );
}
