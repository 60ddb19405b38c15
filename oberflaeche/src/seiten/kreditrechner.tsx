// The loan calculator: amount, annual interest and either the term or the
// monthly payment give the monthly payment, the term, all interest and the
// repayment plan month by month. Nothing is stored; it is a plain sum.
import { useState } from "preact/hooks";
import { rechneAusEingaben, type Ergebnis } from "../kreditrechnung";
import { geld, t, tn, zahl } from "../sprache";
import { Meldung } from "../teile";

function euro(cents: bigint): string {
  return geld(Number(cents));
}

export function Kreditrechner() {
  const [betrag, setBetrag] = useState("");
  const [zins, setZins] = useState("");
  const [art, setArt] = useState<"laufzeit" | "rate">("laufzeit");
  const [vorgabe, setVorgabe] = useState("");
  const [ergebnis, setErgebnis] = useState<Ergebnis | null>(null);

  function rechnen(ev: Event) {
    ev.preventDefault();
    setErgebnis(rechneAusEingaben(betrag, zins, { art, text: vorgabe }));
  }

  const wert = (setzen: (s: string) => void) => (e: Event) => setzen((e.target as HTMLInputElement).value);
  const plan = ergebnis && "plan" in ergebnis ? ergebnis.plan : null;

  return (
    <>
      <h1>{t("Kreditrechner")}</h1>
      <p class="gedimmt">{t("Ein Annuitätendarlehen mit gleichen Monatsraten; die letzte Rate gleicht die Rundung aus. Es wird nichts gespeichert.")}</p>
      <form class="karte formular kreditrechner" onSubmit={rechnen}>
        <div class="zeile">
          <div class="feld">
            <label for="kredit-betrag">{t("Kreditbetrag (€)")}</label>
            <input id="kredit-betrag" inputMode="decimal" value={betrag} placeholder="10.000,00" onInput={wert(setBetrag)} />
          </div>
          <div class="feld">
            <label for="kredit-zins">{t("Sollzins pro Jahr (%)")}</label>
            <input id="kredit-zins" inputMode="decimal" value={zins} placeholder="4,5" onInput={wert(setZins)} />
          </div>
        </div>
        <fieldset class="zeile">
          <legend>{t("Vorgegeben ist")}</legend>
          <label class="wahl">
            <input type="radio" name="kredit-art" checked={art === "laufzeit"} onChange={() => setArt("laufzeit")} />
            <span>{t("die Laufzeit")}</span>
          </label>
          <label class="wahl">
            <input type="radio" name="kredit-art" checked={art === "rate"} onChange={() => setArt("rate")} />
            <span>{t("die Monatsrate")}</span>
          </label>
        </fieldset>
        <div class="zeile">
          <div class="feld">
            <label for="kredit-vorgabe">{art === "laufzeit" ? t("Laufzeit (Monate)") : t("Monatsrate (€)")}</label>
            <input id="kredit-vorgabe" inputMode={art === "laufzeit" ? "numeric" : "decimal"} value={vorgabe}
              placeholder={art === "laufzeit" ? "60" : "250,00"} onInput={wert(setVorgabe)} />
          </div>
        </div>
        <button type="submit" class="knopf haupt">{t("Berechnen")}</button>
      </form>
      {ergebnis && "fehler" in ergebnis && <Meldung art="fehler" text={ergebnis.fehler} />}
      {plan && (
        <>
          <dl class="karte summenliste kredit-ergebnis">
            <dt>{t("Monatliche Rate")}</dt>
            <dd>{euro(plan.rate)}</dd>
            {plan.letzte !== plan.rate && (
              <>
                <dt>{t("Letzte Rate")}</dt>
                <dd>{euro(plan.letzte)}</dd>
              </>
            )}
            <dt>{t("Laufzeit")}</dt>
            <dd>{tn("%(n)s Monat", "%(n)s Monate", plan.monate, { n: zahl(plan.monate) })}</dd>
            <dt>{t("Zinsen insgesamt")}</dt>
            <dd>{euro(plan.zinsen)}</dd>
            <dt>{t("Zurückgezahlt insgesamt")}</dt>
            <dd>{euro(plan.gesamt)}</dd>
          </dl>
          <h2>{t("Tilgungsplan")}</h2>
          <div class="tabelle-huelle">
            <table class="tabelle tilgungsplan">
              <thead>
                <tr>
                  <th class="zahl">{t("Monat")}</th>
                  <th class="zahl">{t("Rate")}</th>
                  <th class="zahl">{t("Zinsen")}</th>
                  <th class="zahl">{t("Tilgung")}</th>
                  <th class="zahl">{t("Restschuld")}</th>
                </tr>
              </thead>
              <tbody>
                {plan.plan.map((z) => (
                  <tr key={z.monat}>
                    <td class="zahl">{zahl(z.monat)}</td>
                    <td class="zahl">{euro(z.rate)}</td>
                    <td class="zahl">{euro(z.zinsen)}</td>
                    <td class="zahl">{euro(z.tilgung)}</td>
                    <td class="zahl">{euro(z.rest)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </>
  );
}
