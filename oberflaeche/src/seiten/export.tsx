// The document package for the accountant: one month or everything as a ZIP,
// optionally AES-encrypted and with neutral names, and the packages already
// built in the data folder with their download.
import { useState } from "preact/hooks";
import { ApiFehler, senden } from "../api";
import { useDaten } from "../daten";
import { datum, monatName, t, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Archiv {
  name: string;
  kb: number;
  art: "monatspaket" | "belege";
  monat: string;
  erstellt: string;
  uebergeben: { am: string; an: string } | null;
}

interface Ergebnis {
  datei: string;
  belege: number;
  kb: number;
  verschluesselt: boolean;
  neutrale_namen: boolean;
  anleitung: string;
  fehlende: { beleg: number; datei: string; grund: string }[];
  verlorene: string[];
  satz: string;
  warnung: string;
  fehlend_satz: string;
}

interface Exportseite {
  monate: string[];
  archive: Archiv[];
  nummernkonflikte: string;
  ergebnis?: Ergebnis;
}

function herunterladen(name: string): string {
  return `/export/${encodeURIComponent(name)}`;
}

export function Export() {
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<Exportseite>("/export");
  const [monat, setMonat] = useState<string | null>(null);
  const [passwort, setPasswort] = useState("");
  const [neutral, setNeutral] = useState(false);
  const [laeuft, setLaeuft] = useState(false);
  const [fehler, setFehler] = useState("");
  const [ergebnis, setErgebnis] = useState<Ergebnis | null>(null);

  // The newest month with documents is what an accountant usually asks for.
  const gewaehlt = monat ?? (daten?.monate.length ? daten.monate[daten.monate.length - 1] : "");

  async function bauen(ev: Event) {
    ev.preventDefault();
    setFehler("");
    setErgebnis(null);
    setLaeuft(true);
    try {
      const d = await senden<Exportseite>("/export", { monat: gewaehlt, passwort, neutrale_namen: neutral });
      setzen(d);
      setErgebnis(d.ergebnis ?? null);
      setPasswort("");
    } catch (e) {
      setFehler(e instanceof ApiFehler ? e.message : String(e));
    } finally {
      setLaeuft(false);
    }
  }

  return (
    <>
      <h1>{t("Belegpaket")}</h1>
      <p class="gedimmt">{t("Die Belege eines Monats oder alle als ZIP-Datei für die Steuerberatung. Jedes Archiv wird nach dem Schreiben wieder geöffnet und geprüft.")}</p>
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <Meldung art="hinweis" text={daten.nummernkonflikte} />
            <form class="karte formular belegpaket" onSubmit={bauen}>
              <div class="zeile">
                <div class="feld">
                  <label for="export-monat">{t("Zeitraum")}</label>
                  <select id="export-monat" value={gewaehlt} onChange={(e) => setMonat((e.target as HTMLSelectElement).value)}>
                    {[...daten.monate].reverse().map((m) => (
                      <option key={m} value={m}>{monatName(m)}</option>
                    ))}
                    <option value="">{t("Alle Belege")}</option>
                  </select>
                </div>
                <div class="feld">
                  <label for="export-passwort">{t("Passwort (freiwillig)")}</label>
                  <input id="export-passwort" type="password" autoComplete="new-password" value={passwort}
                    onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
                  <small class="hilfe gedimmt">{t("Mit Passwort wird das Archiv mit AES-256 verschlüsselt.")}</small>
                </div>
              </div>
              <label class="wahl">
                <input type="checkbox" checked={neutral} onChange={(e) => setNeutral((e.target as HTMLInputElement).checked)} />
                <span>{t("Neutrale Dateinamen (001.pdf, 002.pdf …)")}</span>
              </label>
              <button type="submit" class="knopf haupt" disabled={laeuft}>{laeuft ? t("Wird erstellt …") : t("Belegpaket erstellen")}</button>
            </form>
            <Meldung art="fehler" text={fehler} />
            {ergebnis && (
              <div class="karte export-ergebnis" aria-live="polite">
                <Meldung art="gut" text={ergebnis.satz} />
                <p>
                  <a class="knopf" href={herunterladen(ergebnis.datei)} download>{t("%(datei)s herunterladen", { datei: ergebnis.datei })}</a>
                  {ergebnis.anleitung && (
                    <>
                      {" "}
                      <a href={herunterladen(ergebnis.anleitung)} download>{t("Anleitung zum Entpacken")}</a>
                    </>
                  )}
                </p>
                <Meldung art="hinweis" text={ergebnis.warnung} />
                {ergebnis.fehlend_satz && (
                  <>
                    <p>{ergebnis.fehlend_satz}</p>
                    <ul class="liste-einfach">
                      {ergebnis.fehlende.map((f) => (
                        <li key={f.beleg}>
                          <a href={`/dokumente/${f.beleg}`}>{f.datei}</a> <span class="gedimmt">{f.grund}</span>
                        </li>
                      ))}
                    </ul>
                  </>
                )}
                {ergebnis.verlorene.length > 0 && (
                  <p>{t("Ohne Datei am gespeicherten Ort: %(namen)s", { namen: ergebnis.verlorene.join(", ") })}</p>
                )}
              </div>
            )}
            <h2>{t("Erstellte Pakete")}</h2>
            {daten.archive.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Paket erstellt.")}</p>
            ) : (
              <div class="tabelle-huelle">
                <table class="tabelle archive">
                  <thead>
                    <tr>
                      <th>{t("Datei")}</th>
                      <th class="breit-nur">{t("Monat")}</th>
                      <th class="zahl">{t("Größe")}</th>
                      <th class="breit-nur">{t("Erstellt")}</th>
                      <th class="breit-nur">{t("Übergeben")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {daten.archive.map((a) => (
                      <tr key={a.name}>
                        <td class="umbruch" data-technisch><a href={herunterladen(a.name)} download>{a.name}</a></td>
                        <td class="breit-nur">{a.monat ? monatName(a.monat) : t("Belege")}</td>
                        <td class="zahl">{t("%(kb)s KB", { kb: zahl(a.kb) })}</td>
                        <td class="breit-nur">{datum(a.erstellt)}</td>
                        <td class="breit-nur">{a.uebergeben ? t("%(am)s an %(an)s", { am: datum(a.uebergeben.am), an: a.uebergeben.an }) : ""}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}
