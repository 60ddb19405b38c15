// The financial plan: starting balance, the monthly budget, special items
// and the recurring items found in the statements; the forecast of the
// balance is computed here, in the page, and printed as the server's PDF.
import { useEffect, useMemo, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { Betrag, ladeHerunter } from "../finanz";
import { centsAlsEingabe, centsAusText, rechnen, vervollstaendigen, type Art, type Plan } from "../finanzplan_rechnung";
import { monatName, t, tn, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Kandidat {
  schluessel: string;
  name: string;
  art: string;
  rhythmus: string;
  betrag: number;
  monatswert: number;
  anzahl: number;
  gruppe: string;
  vertrauen: string;
  entschieden: string | null;
}

interface Dauerposten {
  kandidaten: Kandidat[];
  kontostaende: { konto_id: number; bezeichnung: string; saldo: number; datum: string }[];
  konten: { id: number; bezeichnung: string }[];
}

function heute(): string {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// An amount field that keeps the typed text and reports whole cents.
function BetragFeld({ cents, setze, beschriftung }: { cents: number; setze: (c: number) => void; beschriftung: string }) {
  const [text, setText] = useState(centsAlsEingabe(cents));
  useEffect(() => {
    if (centsAusText(text) !== cents) setText(centsAlsEingabe(cents));
  }, [cents]);
  const falsch = centsAusText(text) === null;
  return (
    <input
      inputMode="decimal"
      class={falsch ? "zahl falsch" : "zahl"}
      aria-label={beschriftung}
      aria-invalid={falsch}
      value={text}
      onInput={(e) => {
        const v = (e.target as HTMLInputElement).value;
        setText(v);
        const c = centsAusText(v);
        if (c !== null) setze(Math.abs(c));
      }}
    />
  );
}

function ArtWahl({ art, setze }: { art: Art; setze: (a: Art) => void }) {
  return (
    <select aria-label={t("Art")} value={art} onChange={(e) => setze((e.target as HTMLSelectElement).value as Art)}>
      <option value="einnahme">{t("Einnahme")}</option>
      <option value="ausgabe">{t("Ausgabe")}</option>
    </select>
  );
}

function PdfKopf({ plan, rechnung }: { plan: Plan; rechnung: unknown }) {
  const [kopf, setKopf] = useState({ name: "", anschrift: "", empfaenger: "", zweck: "" });
  const [fehler, setFehler] = useState("");
  useEffect(() => {
    holen<{ kopf: typeof kopf }>("/finanzplan/pdf")
      .then((d) => setKopf(d.kopf))
      .catch(() => undefined);
  }, []);
  const feld = (k: keyof typeof kopf) => (e: Event) => setKopf({ ...kopf, [k]: (e.target as HTMLInputElement).value });
  return (
    <details class="karte">
      <summary>{t("Finanzübersicht als PDF")}</summary>
      <form
        class="formular"
        onSubmit={async (e) => {
          e.preventDefault();
          setFehler("");
          try {
            await ladeHerunter("/finanzplan/pdf", { plan, rechnung, kopf }, "finanzuebersicht.pdf");
          } catch (err) {
            setFehler((err as Error).message);
          }
        }}
      >
        <div class="zeile">
          <label>
            {t("Empfänger, etwa die Bank")}
            <input value={kopf.name} onInput={feld("name")} />
          </label>
          <label>
            {t("Anschrift")}
            <input value={kopf.anschrift} onInput={feld("anschrift")} />
          </label>
        </div>
        <div class="zeile">
          <label>
            {t("Zu Händen")}
            <input value={kopf.empfaenger} onInput={feld("empfaenger")} />
          </label>
          <label>
            {t("Zweck")}
            <input value={kopf.zweck} onInput={feld("zweck")} />
          </label>
        </div>
        <button type="submit" class="knopf">
          {t("PDF erstellen")}
        </button>
        <Meldung art="fehler" text={fehler} />
      </form>
    </details>
  );
}

export function Finanzplan() {
  const tag = heute();
  const { daten, fehler, laedt } = useDaten<{ plan: unknown }>("/finanzplan");
  const [plan, setPlan] = useState<Plan | null>(null);
  const [geaendert, setGeaendert] = useState(false);
  const [meldung, setMeldung] = useState("");
  const [schreibfehler, setSchreibfehler] = useState("");
  const [dauer, setDauer] = useState<Dauerposten | null>(null);

  // The stored plan is taken over only while the person has not changed it.
  useEffect(() => {
    if (daten && !geaendert) setPlan(vervollstaendigen(daten.plan, tag));
  }, [daten]);
  const kontenText = (plan?.konten ?? []).join(",");
  useEffect(() => {
    if (!plan) return;
    holen<Dauerposten>(`/finanzplan/dauerposten?konten=${encodeURIComponent(kontenText)}`)
      .then(setDauer)
      .catch(() => setDauer(null));
  }, [kontenText, !!plan]);

  const rechnung = useMemo(() => (plan ? rechnen(plan) : null), [plan]);

  function aendern(neu: Plan) {
    setPlan(neu);
    setGeaendert(true);
    setMeldung("");
  }
  async function speichern() {
    if (!plan) return;
    setSchreibfehler("");
    try {
      const d = await senden<{ plan: unknown; meldung: string }>("/finanzplan", { plan });
      setPlan(vervollstaendigen(d.plan, tag));
      setGeaendert(false);
      setMeldung(d.meldung);
    } catch (e) {
      setSchreibfehler((e as Error).message);
    }
  }
  function uebernehmen(k: Kandidat) {
    if (!plan) return;
    aendern({
      ...plan,
      budget: [
        ...plan.budget,
        { text: k.name, gruppe: k.gruppe, art: k.art === "einnahme" ? "einnahme" : "ausgabe", betrag: Math.abs(k.monatswert), aktiv: true, dauerposten: k.schluessel },
      ],
      dauerposten: { ...plan.dauerposten, [k.schluessel]: "uebernommen" },
    });
  }
  function verwerfen(k: Kandidat) {
    if (!plan) return;
    aendern({ ...plan, dauerposten: { ...plan.dauerposten, [k.schluessel]: "verworfen" } });
  }

  return (
    <>
      <h1>{t("Finanzplan")}</h1>
      <Geladen laedt={laedt && !plan} fehler={fehler}>
        {plan && rechnung && (
          <>
            <Meldung art="gut" text={meldung} />
            <Meldung art="fehler" text={schreibfehler} />
            <section class="karte formular" aria-labelledby="rahmen-titel">
              <h2 id="rahmen-titel">{t("Ausgangslage")}</h2>
              <div class="zeile">
                <label>
                  {t("Kontostand zu Beginn")}
                  <BetragFeld cents={plan.anfang} setze={(c) => aendern({ ...plan, anfang: c })} beschriftung={t("Kontostand zu Beginn")} />
                </label>
                <label>
                  {t("Erster Monat")}
                  <input type="month" value={plan.start} onInput={(e) => /^\d{4}-\d{2}$/.test((e.target as HTMLInputElement).value) && aendern({ ...plan, start: (e.target as HTMLInputElement).value })} />
                </label>
                <label>
                  {t("Monate")}
                  <input
                    type="number"
                    min={1}
                    max={1200}
                    value={plan.monate}
                    onInput={(e) => {
                      const n = Number((e.target as HTMLInputElement).value);
                      if (Number.isInteger(n) && n >= 1 && n <= 1200) aendern({ ...plan, monate: n });
                    }}
                  />
                </label>
              </div>
              {dauer && dauer.kontostaende.length > 0 && (
                <p class="klein">
                  {t("Letzte Kontostände:")}{" "}
                  {dauer.kontostaende.map((k) => (
                    <span key={k.konto_id} class="chip">
                      {k.bezeichnung} <Betrag cents={k.saldo} />{" "}
                      <button type="button" class="knopf leise klein" onClick={() => aendern({ ...plan, anfang: k.saldo })}>
                        {t("übernehmen")}
                      </button>
                    </span>
                  ))}
                </p>
              )}
            </section>

            <section class="karte" aria-labelledby="budget-titel">
              <h2 id="budget-titel">{t("Monatliches Budget")}</h2>
              <div class="tabelle-huelle">
                <table class="tabelle eingaben">
                  <thead>
                    <tr>
                      <th>{t("Posten")}</th>
                      <th>{t("Gruppe")}</th>
                      <th>{t("Art")}</th>
                      <th class="zahl">{t("je Monat")}</th>
                      <th>{t("Aktiv")}</th>
                      <th>
                        <span class="versteckt">{t("Aktion")}</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {plan.budget.map((b, i) => {
                      const setze = (neu: Partial<typeof b>) => aendern({ ...plan, budget: plan.budget.map((x, j) => (j === i ? { ...x, ...neu } : x)) });
                      return (
                        <tr key={i}>
                          <td>
                            <input aria-label={t("Posten")} value={b.text} onInput={(e) => setze({ text: (e.target as HTMLInputElement).value })} />
                          </td>
                          <td>
                            <input aria-label={t("Gruppe")} value={b.gruppe} onInput={(e) => setze({ gruppe: (e.target as HTMLInputElement).value })} />
                          </td>
                          <td>
                            <ArtWahl art={b.art} setze={(art) => setze({ art })} />
                          </td>
                          <td class="zahl">
                            <BetragFeld cents={b.betrag} setze={(betrag) => setze({ betrag })} beschriftung={t("Betrag je Monat")} />
                          </td>
                          <td>
                            <input type="checkbox" aria-label={t("Aktiv")} checked={b.aktiv} onChange={(e) => setze({ aktiv: (e.target as HTMLInputElement).checked })} />
                          </td>
                          <td>
                            <button type="button" class="knopf leise klein" onClick={() => aendern({ ...plan, budget: plan.budget.filter((_, j) => j !== i) })}>
                              {t("Entfernen")}
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
              <button type="button" class="knopf" onClick={() => aendern({ ...plan, budget: [...plan.budget, { text: "", gruppe: "", art: "ausgabe", betrag: 0, aktiv: true }] })}>
                {t("Budgetposten hinzufügen")}
              </button>
              <dl class="zahlenreihe">
                <div>
                  <dt>{t("Einnahmen je Monat")}</dt>
                  <dd>
                    <Betrag cents={rechnung.einnahmen} />
                  </dd>
                </div>
                <div>
                  <dt>{t("Ausgaben je Monat")}</dt>
                  <dd>
                    <Betrag cents={rechnung.ausgaben} />
                  </dd>
                </div>
                <div>
                  <dt>{t("Überschuss je Monat")}</dt>
                  <dd data-feld="ueberschuss">
                    <Betrag cents={rechnung.ueberschuss} />
                  </dd>
                </div>
              </dl>
            </section>

            {dauer && dauer.kandidaten.length > 0 && (
              <section class="karte" aria-labelledby="dauer-titel">
                <h2 id="dauer-titel">{t("Wiederkehrende Posten aus den Auszügen")}</h2>
                <ul class="liste-einfach">
                  {dauer.kandidaten.map((k) => {
                    const entschieden = plan.dauerposten[k.schluessel] ?? k.entschieden;
                    return (
                      <li key={k.schluessel}>
                        {k.name} · <Betrag cents={k.monatswert} /> {t("je Monat")}{" "}
                        <span class="gedimmt klein">
                          {k.gruppe} · {tn("%(n)s Buchung", "%(n)s Buchungen", k.anzahl, { n: zahl(k.anzahl) })}
                        </span>{" "}
                        {entschieden ? (
                          <span class="marke-klein">{entschieden === "uebernommen" ? t("übernommen") : t("verworfen")}</span>
                        ) : (
                          <>
                            <button type="button" class="knopf klein" onClick={() => uebernehmen(k)}>
                              {t("Ins Budget")}
                            </button>{" "}
                            <button type="button" class="knopf leise klein" onClick={() => verwerfen(k)}>
                              {t("Verwerfen")}
                            </button>
                          </>
                        )}
                      </li>
                    );
                  })}
                </ul>
              </section>
            )}

            <section class="karte" aria-labelledby="sonder-titel">
              <h2 id="sonder-titel">{t("Sonderposten")}</h2>
              <div class="tabelle-huelle">
                <table class="tabelle eingaben">
                  <thead>
                    <tr>
                      <th>{t("Posten")}</th>
                      <th>{t("Monat")}</th>
                      <th>{t("Art")}</th>
                      <th>{t("Stand")}</th>
                      <th class="zahl">{t("Betrag")}</th>
                      <th>
                        <span class="versteckt">{t("Aktion")}</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {plan.sonderposten.map((s, i) => {
                      const setze = (neu: Partial<typeof s>) => aendern({ ...plan, sonderposten: plan.sonderposten.map((x, j) => (j === i ? { ...x, ...neu } : x)) });
                      return (
                        <tr key={i}>
                          <td>
                            <input aria-label={t("Posten")} value={s.text} onInput={(e) => setze({ text: (e.target as HTMLInputElement).value })} />
                          </td>
                          <td>
                            <input type="month" aria-label={t("Monat")} value={s.monat} onInput={(e) => /^\d{4}-\d{2}$/.test((e.target as HTMLInputElement).value) && setze({ monat: (e.target as HTMLInputElement).value })} />
                          </td>
                          <td>
                            <ArtWahl art={s.art} setze={(art) => setze({ art })} />
                          </td>
                          <td>
                            <select aria-label={t("Stand")} value={s.stand} onChange={(e) => setze({ stand: (e.target as HTMLSelectElement).value as typeof s.stand })}>
                              <option value="fix">{t("fest")}</option>
                              <option value="geplant">{t("geplant")}</option>
                              <option value="unsicher">{t("unsicher")}</option>
                            </select>
                          </td>
                          <td class="zahl">
                            <BetragFeld cents={s.betrag} setze={(betrag) => setze({ betrag })} beschriftung={t("Betrag")} />
                          </td>
                          <td>
                            <button type="button" class="knopf leise klein" onClick={() => aendern({ ...plan, sonderposten: plan.sonderposten.filter((_, j) => j !== i) })}>
                              {t("Entfernen")}
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
              <button
                type="button"
                class="knopf"
                onClick={() => aendern({ ...plan, sonderposten: [...plan.sonderposten, { text: "", monat: plan.start, art: "ausgabe", betrag: 0, stand: "geplant", aktiv: true }] })}
              >
                {t("Sonderposten hinzufügen")}
              </button>
            </section>

            <section class="karte" aria-labelledby="prognose-titel">
              <h2 id="prognose-titel">{t("Prognose des Kontostands")}</h2>
              <p>
                {t("Tiefster Stand:")} <Betrag cents={rechnung.tiefstand} />
                {"monat" in rechnung.tiefmonat && <> · {monatName(rechnung.tiefmonat.monat)}</>}
                {rechnung.minusmonate > 0 && <span class="marke-klein warnung">{t("Monate im Minus: %(n)s", { n: zahl(rechnung.minusmonate) })}</span>}
              </p>
              <div class="tabelle-huelle">
                <table class="tabelle prognose">
                  <thead>
                    <tr>
                      <th>{t("Monat")}</th>
                      <th class="zahl">{t("Einnahmen")}</th>
                      <th class="zahl">{t("Ausgaben")}</th>
                      <th class="zahl">{t("Saldo")}</th>
                      <th class="zahl">{t("Kontostand")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {rechnung.monate.map((m) => (
                      <tr key={m.monat} class={m.bestand < 0 ? "minus" : undefined}>
                        <td>{monatName(m.monat)}</td>
                        <td class="zahl">
                          <Betrag cents={m.einGesamt} />
                        </td>
                        <td class="zahl">
                          <Betrag cents={-m.ausGesamt} />
                        </td>
                        <td class="zahl">
                          <Betrag cents={m.saldo} />
                        </td>
                        <td class="zahl">
                          <Betrag cents={m.bestand} />
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </section>

            <div class="knopfreihe">
              <button type="button" class="knopf haupt" onClick={speichern} disabled={!geaendert}>
                {t("Plan sichern")}
              </button>
            </div>
            <PdfKopf plan={plan} rechnung={rechnung} />
          </>
        )}
      </Geladen>
    </>
  );
}
