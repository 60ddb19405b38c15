// The login page, shown when an access password is set.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { t } from "../sprache";
import { Meldung } from "../teile";

export function Anmelden() {
  const [passwort, setPasswort] = useState("");
  const [fehler, setFehler] = useState("");
  async function anmelden(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      await senden("/anmelden", { passwort });
      const weiter = new URLSearchParams(location.search).get("weiter") ?? "/";
      location.href = weiter.startsWith("/") && !weiter.startsWith("//") ? weiter : "/";
    } catch (e) {
      setFehler((e as Error).message);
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
      <button type="submit" class="knopf haupt">{t("Anmelden")}</button>
    </form>
  );
}
