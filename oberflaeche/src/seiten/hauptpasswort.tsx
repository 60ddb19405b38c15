// The master password of the encrypted credential file, for a session
// without the desktop's credential store: chosen once, asked again after
// each start (it is kept nowhere), changed, or forgotten together with the
// file and the passwords in it.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { t } from "../sprache";
import { Meldung } from "../teile";

export interface Hauptpasswortlage {
  datei: boolean;
  gesetzt: boolean;
  aus_umgebung: boolean;
  schluesselbund: boolean;
  schluesselbund_text: string;
  meldung?: string;
}

function Passwortfeld({ name, beschriftung, wert, setzen, neu }: { name: string; beschriftung: string; wert: string; setzen: (w: string) => void; neu?: boolean }) {
  return (
    <label class="feld">
      <span>{beschriftung}</span>
      <input type="password" name={name} value={wert} autoComplete={neu ? "new-password" : "current-password"} onInput={(ev) => setzen((ev.target as HTMLInputElement).value)} />
    </label>
  );
}

export function Hauptpasswort({ geaendert }: { geaendert?: () => void }) {
  const { daten, setzen } = useDaten<Hauptpasswortlage>("/hauptpasswort");
  const [pw, setPw] = useState("");
  const [wieder, setWieder] = useState("");
  const [alt, setAlt] = useState("");
  const [aendern, setAendern] = useState(false);
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  if (!daten || daten.aus_umgebung) return null;
  if (daten.schluesselbund) return <p class="gedimmt klein hauptpasswort">{t("Passwörter liegen im Schlüsselbund des Systems.")}</p>;

  async function schicken(pfad: string, body: Record<string, unknown>) {
    setFehler("");
    setMeldung("");
    try {
      const d = await senden<Hauptpasswortlage>(pfad, body);
      setPw("");
      setWieder("");
      setAlt("");
      setAendern(false);
      setzen(d);
      setMeldung(d.meldung ?? "");
      geaendert?.();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  function waehlen(ev: Event, pfad: string, body: Record<string, unknown>) {
    ev.preventDefault();
    if (wieder !== pw) {
      setFehler(t("Die beiden Eingaben stimmen nicht überein."));
      return;
    }
    schicken(pfad, body);
  }
  function vergessen() {
    if (!confirm(t("Hauptpasswort vergessen und zugangsdaten.zip löschen? Alle dort gespeicherten Passwörter und Google-Zugänge gehen verloren und müssen neu eingegeben werden."))) return;
    schicken("/hauptpasswort/vergessen", { bestaetigt: true });
  }
  const vergessenKnopf = daten.datei && (
    <button type="button" class="knopf klein gefahr" onClick={vergessen}>{t("Hauptpasswort vergessen")}</button>
  );

  return (
    <div class="hauptpasswort" aria-label={t("Hauptpasswort")} role="group">
      <Meldung art="gut" text={meldung} />
      {!daten.gesetzt && !daten.datei && (
        <form class="formular" aria-label={t("Hauptpasswort wählen")} onSubmit={(ev) => waehlen(ev, "/hauptpasswort", { passwort: pw })}>
          <p class="klein">
            {t("Auf diesem Rechner gibt es keinen Schlüsselbund des Systems. Die Passwörter kommen deshalb verschlüsselt in zugangsdaten.zip im Datenordner. Bitte dafür einmal ein Hauptpasswort wählen: fendrel speichert es nirgends und fragt nach jedem Start wieder danach.")}
          </p>
          <div class="zeile">
            <Passwortfeld name="hauptpasswort" beschriftung={t("Hauptpasswort")} wert={pw} setzen={setPw} neu />
            <Passwortfeld name="hauptpasswort2" beschriftung={t("Hauptpasswort wiederholen")} wert={wieder} setzen={setWieder} neu />
          </div>
          <button type="submit" class="knopf">{t("Hauptpasswort setzen")}</button>
        </form>
      )}
      {!daten.gesetzt && daten.datei && (
        <form class="formular" aria-label={t("Hauptpasswort eingeben")} onSubmit={(ev) => { ev.preventDefault(); schicken("/hauptpasswort", { passwort: pw }); }}>
          <p class="klein">
            {t("Die Passwörter liegen verschlüsselt in zugangsdaten.zip. Das Hauptpasswort wird nirgends gespeichert; nach einem Neustart von fendrel bitte einmal eingeben, sonst können Postfächer weder abgerufen noch eingetragen werden.")}
          </p>
          <div class="zeile">
            <Passwortfeld name="hauptpasswort" beschriftung={t("Hauptpasswort")} wert={pw} setzen={(w) => { setPw(w); setWieder(w); }} />
          </div>
          <div class="knopfleiste">
            <button type="submit" class="knopf">{t("Entsperren")}</button>
            {vergessenKnopf}
          </div>
        </form>
      )}
      {daten.gesetzt && !aendern && (
        <div class="knopfleiste">
          {/* the server's sentence just above says the same once it was set here */}
          {!meldung && <p class="klein">{t("Hauptpasswort gesetzt; es gilt, bis fendrel beendet wird.")}</p>}
          {daten.datei && <button type="button" class="knopf klein" onClick={() => setAendern(true)}>{t("Hauptpasswort ändern")}</button>}
          {vergessenKnopf}
        </div>
      )}
      {daten.gesetzt && aendern && (
        <form class="formular" aria-label={t("Hauptpasswort ändern")} onSubmit={(ev) => waehlen(ev, "/hauptpasswort/aendern", { alt, neu: pw })}>
          <div class="zeile">
            <Passwortfeld name="alt" beschriftung={t("Bisheriges Hauptpasswort")} wert={alt} setzen={setAlt} />
            <Passwortfeld name="neu" beschriftung={t("Neues Hauptpasswort")} wert={pw} setzen={setPw} neu />
            <Passwortfeld name="neu2" beschriftung={t("Hauptpasswort wiederholen")} wert={wieder} setzen={setWieder} neu />
          </div>
          <div class="knopfleiste">
            <button type="submit" class="knopf">{t("Speichern")}</button>
            <button type="button" class="knopf" onClick={() => setAendern(false)}>{t("Abbrechen")}</button>
          </div>
        </form>
      )}
      <Meldung art="fehler" text={fehler} />
    </div>
  );
}

// After each start the encrypted credential file is locked: the passwords in
// it are stored, but nothing can read them until the master password is
// entered once. Shown at the top of the pages that depend on them.
export function HauptpasswortSperre({ entsperrt }: { entsperrt: (meldung: string) => void }) {
  const [pw, setPw] = useState("");
  const [fehler, setFehler] = useState("");
  async function schicken(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      const d = await senden<Hauptpasswortlage>("/hauptpasswort", { passwort: pw });
      setPw("");
      entsperrt(d.meldung ?? "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <form class="karte formular hauptpasswort-sperre" aria-label={t("Hauptpasswort eingeben")} onSubmit={schicken}>
      <p>
        <strong>{t("Nach dem Start von fendrel bitte einmal das Hauptpasswort eingeben.")}</strong>
      </p>
      <p class="klein">
        {t("Die Passwörter der Postfächer sind gespeichert, aber gesperrt: Sie liegen verschlüsselt in zugangsdaten.zip, und das Hauptpasswort wird nirgends aufbewahrt. Bis zur Eingabe wird kein Postfach abgerufen.")}
      </p>
      <div class="zeile">
        <Passwortfeld name="hauptpasswort" beschriftung={t("Hauptpasswort")} wert={pw} setzen={setPw} />
      </div>
      <button type="submit" class="knopf haupt" disabled={!pw}>{t("Entsperren")}</button>
      <Meldung art="fehler" text={fehler} />
    </form>
  );
}

// The same notice where the page does not know the credential state itself
// (the overview): asked from the master-password state.
export function HauptpasswortSperreWennNoetig({ entsperrt }: { entsperrt?: () => void }) {
  const { daten, neu } = useDaten<Hauptpasswortlage>("/hauptpasswort");
  const [meldung, setMeldung] = useState("");
  if (meldung) return <Meldung art="gut" text={meldung} />;
  if (!daten || daten.aus_umgebung || daten.schluesselbund || !daten.datei || daten.gesetzt) return null;
  return <HauptpasswortSperre entsperrt={(m) => { setMeldung(m); neu(); entsperrt?.(); }} />;
}
