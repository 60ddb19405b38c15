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

export function Anmelden() {
  const [passwort, setPasswort] = useState("");
  const [fehler, setFehler] = useState("");
  const [wartet, setWartet] = useState(0);
  useEffect(() => {
    holen<{ wartet: number }>("/anmelden").then((d) => setWartet(d.wartet ?? 0)).catch(() => undefined);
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
  return (
    <form class="karte schmal" onSubmit={anmelden}>
      <h1>{t("Anmelden")}</h1>
      <label>
        {t("Passwort")}
        <input type="password" autoComplete="current-password" value={passwort} autoFocus onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
      </label>
      <Meldung art="fehler" text={fehler} />
      {wartet > 0 && <Meldung art="hinweis" text={tn("Bitte warten Sie noch %(n)s Sekunde.", "Bitte warten Sie noch %(n)s Sekunden.", wartet)} />}
      <button type="submit" class="knopf haupt" disabled={wartet > 0}>{t("Anmelden")}</button>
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
