// The login page, shown when an access password is set.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { t, tn } from "../sprache";
import { Meldung } from "../teile";

// Where to go after the login: the address's "weiter", else the page the
// server turned away (it leaves it in a cookie of this page), else the overview.
export function ziel(suche: string, kekse: string): string {
  let weiter = new URLSearchParams(suche).get("weiter");
  if (!weiter) {
    const m = /(?:^|;\s*)fendrel_weiter=([^;]*)/.exec(kekse);
    try {
      weiter = m ? decodeURIComponent(m[1]) : null;
    } catch {
      weiter = null;
    }
  }
  return weiter && weiter.startsWith("/") && !weiter.startsWith("//") && !weiter.startsWith("/anmelden") ? weiter : "/";
}

// A forgotten password is reset by whoever sits at the computer: the
// program writes a one-time code into a private file of its data folder and
// the page asks for it with the new password. Offered only on that computer.
function Wiederherstellen({ fertig }: { fertig: (satz: string) => void }) {
  const [pfad, setPfad] = useState("");
  const [code, setCode] = useState("");
  const [passwort, setPasswort] = useState("");
  const [wiederholung, setWiederholung] = useState("");
  const [fehler, setFehler] = useState("");
  const [gezeigt, setGezeigt] = useState(false);
  useEffect(() => {
    senden<{ pfad: string }>("/anmelden/wiederherstellung", { aktion: "starten" })
      .then((d) => setPfad(d.pfad))
      .catch((e) => setFehler((e as Error).message));
  }, []);
  async function setzen(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      await senden("/anmelden/wiederherstellung", { aktion: "setzen", code, passwort, wiederholung });
      fertig(t("Das neue Passwort gilt. Bitte melden Sie sich damit an."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function zeigen() {
    setFehler("");
    try {
      await senden("/anmelden/wiederherstellung", { aktion: "zeigen" });
      setGezeigt(true);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <form class="karte schmal formular" onSubmit={setzen}>
      <h1>{t("Passwort vergessen")}</h1>
      {pfad && (
        <>
          <p>{t("fendrel hat einen Code in diese Datei geschrieben; er gilt 15 Minuten:")}</p>
          <p class="umbruch"><code>{pfad}</code></p>
          <button type="button" class="knopf leise" onClick={zeigen}>{t("Ordner öffnen")}</button>
          {gezeigt && <p class="gedimmt">{t("Der Ordner wird im Dateimanager geöffnet.")}</p>}
          <label>
            {t("Code aus der Datei")}
            <input autoComplete="one-time-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("Neues Passwort")}
            <input type="password" autoComplete="new-password" value={passwort} onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            {t("Neues Passwort wiederholen")}
            <input type="password" autoComplete="new-password" value={wiederholung} onInput={(e) => setWiederholung((e.target as HTMLInputElement).value)} />
          </label>
        </>
      )}
      <Meldung art="fehler" text={fehler} />
      <div class="knopfreihe">
        {pfad && <button type="submit" class="knopf haupt" disabled={!code.trim() || !passwort}>{t("Passwort setzen")}</button>}
        <button type="button" class="knopf" onClick={() => fertig("")}>{t("Zurück zur Anmeldung")}</button>
      </div>
    </form>
  );
}

export function Anmelden() {
  const [passwort, setPasswort] = useState("");
  const [fehler, setFehler] = useState("");
  const [wartet, setWartet] = useState(0);
  const [lokal, setLokal] = useState(false);
  const [retten, setRetten] = useState(false);
  const [meldung, setMeldung] = useState("");
  useEffect(() => {
    holen<{ wartet: number; lokal: boolean }>("/anmelden").then((d) => { setWartet(d.wartet ?? 0); setLokal(!!d.lokal); }).catch(() => undefined);
  }, []);
  // The lockout counts down by itself.
  useEffect(() => {
    if (wartet <= 0) return;
    const z = window.setTimeout(() => setWartet(wartet - 1), 1000);
    return () => window.clearTimeout(z);
  }, [wartet]);
  async function anmelden(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      await senden("/anmelden", { passwort });
      const weiter = ziel(location.search, document.cookie);
      document.cookie = "fendrel_weiter=; Path=/anmelden; Max-Age=0; SameSite=Strict";
      location.href = weiter;
    } catch (e) {
      setFehler((e as Error).message);
      holen<{ wartet: number }>("/anmelden").then((d) => setWartet(d.wartet ?? 0)).catch(() => undefined);
    }
  }
  if (retten) return <Wiederherstellen fertig={(satz) => { setRetten(false); setMeldung(satz); }} />;
  return (
    <form class="karte schmal" onSubmit={anmelden}>
      <h1>{t("Anmelden")}</h1>
      <label>
        {t("Passwort")}
        <input type="password" autoComplete="current-password" value={passwort} autoFocus onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
      </label>
      <Meldung art="fehler" text={fehler} />
      {wartet > 0 && <Meldung art="hinweis" text={tn("Bitte warten Sie noch %(n)s Sekunde.", "Bitte warten Sie noch %(n)s Sekunden.", wartet)} />}
      <Meldung art="gut" text={meldung} />
      <button type="submit" class="knopf haupt" disabled={wartet > 0}>{t("Anmelden")}</button>
      {lokal && <p><button type="button" class="knopf leise" onClick={() => { setFehler(""); setMeldung(""); setRetten(true); }}>{t("Passwort vergessen?")}</button></p>}
    </form>
  );
}

// Reaching the program away from home: it stands in the home network only,
// so the way in is a VPN into that network, never an open port.
export function Unterwegs() {
  return (
    <section class="karte schmal">
      <h1>{t("Von unterwegs")}</h1>
      <p>{t("fendrel läuft auf Ihrem Rechner und ist nur im Heimnetz erreichbar. Von unterwegs verbinden Sie das Handy zuerst über ein VPN mit dem Heimnetz, etwa mit WireGuard oder dem VPN Ihres Routers, und öffnen dann die gewohnte Adresse.")}</p>
      <p>{t("Bitte keine Portweiterleitung im Router einrichten: Sie stellt fendrel ins offene Internet.")}</p>
      <p class="knopfreihe">
        <a class="knopf haupt" href="/anmelden">{t("Zur Anmeldung")}</a>
        <a class="knopf" href="/">{t("Zur Übersicht")}</a>
      </p>
    </section>
  );
}
