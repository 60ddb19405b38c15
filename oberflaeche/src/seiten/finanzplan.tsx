// The financial plan: starting balance, the monthly budget, special items
// and the recurring items found in the statements; the forecast of the
// balance is computed here, in the page, and printed as the server's PDF.
import { useEffect, useMemo, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { Betrag, ladeHerunter } from "../finanz";
import { centsAlsEingabe, centsAusText, rechnen, vervollstaendigen, type Art, type Plan } from "../finanzplan_rechnung";
import { datum, monatName, t, tn, zahl } from "../sprache";
import { aktionsspalte, BetragZelle, Formular, Tabelle, Zahlenreihe } from "../finanzteile";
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

// A text field of a plan row, named for screen readers by its column.
function TextZelle({ titel, wert, setze }: { titel: string; wert: string; setze: (v: string) => void }) {
  return (
    <td>
      <input aria-label={titel} value={wert} onInput={(e) => setze((e.target as HTMLInputElement).value)} />
    </td>
  );
}

function EntfernenZelle({ entfernen }: { entfernen: () => void }) {
  return (
    <td>
      <button type="button" class="knopf leise klein" onClick={entfernen}>
        {t("Entfernen")}
      </button>
    </td>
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
  return (
    <details class="karte">
      <summary>{t("Finanzübersicht als PDF")}</summary>
      <Formular
        klasse="formular"
        zeilen={[
          [
            { name: "name", titel: t("Empfänger, etwa die Bank") },
            { name: "anschrift", titel: t("Anschrift") },
          ],
          [
            { name: "empfaenger", titel: t("Zu Händen") },
            { name: "zweck", titel: t("Zweck") },
          ],
        ]}
        werte={kopf}
        setze={setKopf}
        absenden={async () => {
          setFehler("");
          try {
            await ladeHerunter("/finanzplan/pdf", { plan, rechnung, kopf }, "finanzuebersicht.pdf");
          } catch (err) {
            setFehler((err as Error).message);
          }
        }}
      >
        <button type="submit" class="knopf">
          {t("PDF erstellen")}
        </button>
        <Meldung art="fehler" text={fehler} />
      </Formular>
    </details>
  );
}

// How many of the last months a card looks back on.
function Monatswahl({ monate, setze }: { monate: number; setze: (n: number) => void }) {
  return (
    <label>
      {t("Monate")}{" "}
      <select value={String(monate)} onChange={(e) => setze(Number((e.target as HTMLSelectElement).value))}>
        {[3, 6, 12].map((n) => (
          <option key={n} value={String(n)}>{zahl(n)}</option>
        ))}
      </select>
    </label>
  );
}

interface Durchschnitte {
  zeitraum: { von: string; bis: string; monate: string[]; unvollstaendig: string[] };
  partner: { schluessel: string; name: string; schnitt: number; vorlaeufig: boolean; aktive_monate: number }[];
}

// What each business partner cost per month over the last complete months,
// from the statements and the documents not yet matched to a payment; an
// average can be taken into the budget as it stands.
function Durchschnittsteil({ konten, uebernehmen }: { konten: string; uebernehmen: (name: string, cents: number) => void }) {
  const [monate, setMonate] = useState(3);
  const { daten, fehler } = useDaten<Durchschnitte>(`/finanzplan/durchschnitte?konten=${encodeURIComponent(konten)}&monate=${monate}`);
  return (
    <section class="karte" aria-labelledby="schnitt-titel">
      <h2 id="schnitt-titel">{t("Ausgaben im Durchschnitt")}</h2>
      <Monatswahl monate={monate} setze={setMonate} />
      {fehler && <Meldung art="fehler" text={fehler.message} />}
      {daten && (
        <>
          <p class="gedimmt klein">{t("%(von)s bis %(bis)s", { von: datum(daten.zeitraum.von), bis: datum(daten.zeitraum.bis) })}</p>
          {daten.partner.length === 0 ? (
            <p class="gedimmt">{t("Keine Ausgaben in diesem Zeitraum.")}</p>
          ) : (
            <ul class="liste-einfach durchschnitte">
              {daten.partner.map((p) => (
                <li key={p.schluessel} data-partner={p.name}>
                  <span class="umbruch">{p.name}</span> · <Betrag cents={p.schnitt} /> {t("je Monat")}
                  {p.vorlaeufig && <span class="gedimmt klein"> · {t("vorläufig: ein Teil ist vielleicht schon bezahlt")}</span>}{" "}
                  <button type="button" class="knopf klein" onClick={() => uebernehmen(p.name, p.schnitt)}>
                    {t("Ins Budget")}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

interface Verlauf {
  von: string;
  bis: string;
  anfang?: number;
  buchungen: { datum: string; betrag: number; art: string; gruppe: string; text: string }[];
  verfuegbar: number;
}

// The bookings of the last months with the balance after each, counted from
// the balance before the first of them; without any booking that carries a
// balance there is nothing to count from, and only the bookings are shown.
function Verlaufsteil({ konten }: { konten: string }) {
  const [monate, setMonate] = useState(3);
  const { daten } = useDaten<Verlauf>(`/finanzplan/verlauf?konten=${encodeURIComponent(konten)}&monate=${monate}`);
  if (!daten || daten.verfuegbar === 0) return null;
  const anfang = daten.anfang ?? null;
  let stand = anfang ?? 0;
  const zeilen = daten.buchungen.map((b) => {
    stand += b.betrag;
    return { ...b, stand };
  });
  return (
    <section class="karte" aria-labelledby="verlauf-titel">
      <h2 id="verlauf-titel">{t("Kontostand")}</h2>
      <Monatswahl monate={monate} setze={setMonate} />
      <p class="klein">
        {anfang !== null && (
          <>
            {t("Kontostand zu Beginn")}: <Betrag cents={anfang} /> ·{" "}
          </>
        )}
        {t("%(von)s bis %(bis)s", { von: datum(daten.von), bis: datum(daten.bis) })}
      </p>
      {zeilen.length === 0 && <p class="gedimmt">{t("Keine Buchungen in diesem Zeitraum.")}</p>}
      {zeilen.length > 0 && (
        <Tabelle klasse="verlauf" titel={t("Kontostand")} spalten={[t("Datum"), t("Gegenpartei"), { titel: t("Betrag"), zahl: true }, ...(anfang === null ? [] : [{ titel: t("Kontostand"), zahl: true }])]}>
          {zeilen.map((z, i) => (
            <tr key={i}>
              <td>{datum(z.datum)}</td>
              <td class="umbruch">
                {z.text} <span class="gedimmt klein">{z.art === "umbuchung" ? t("Umbuchung") : z.gruppe}</span>
              </td>
              <BetragZelle cents={z.betrag} />
              {anfang !== null && <BetragZelle cents={z.stand} />}
            </tr>
          ))}
        </Tabelle>
      )}
    </section>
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
  // Changes or removes row i of one of the plan's lists.
  function zeile<L extends "budget" | "sonderposten">(p: Plan, liste: L, i: number) {
    const zeilen = p[liste] as Plan[L][number][];
    return {
      setze: (neu: Partial<Plan[L][number]>) => aendern({ ...p, [liste]: zeilen.map((x, j) => (j === i ? { ...x, ...neu } : x)) }),
      entfernen: () => aendern({ ...p, [liste]: zeilen.filter((_, j) => j !== i) }),
    };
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
              <Tabelle
                klasse="eingaben"
                spalten={[t("Posten"), t("Gruppe"), t("Art"), { titel: t("je Monat"), zahl: true }, t("Aktiv"), aktionsspalte()]}
              >
                {plan.budget.map((b, i) => {
                  const { setze, entfernen } = zeile(plan, "budget", i);
                  return (
                    <tr key={i}>
                      <TextZelle titel={t("Posten")} wert={b.text} setze={(text) => setze({ text })} />
                      <TextZelle titel={t("Gruppe")} wert={b.gruppe} setze={(gruppe) => setze({ gruppe })} />
                      <td>
                        <ArtWahl art={b.art} setze={(art) => setze({ art })} />
                      </td>
                      <td class="zahl">
                        <BetragFeld cents={b.betrag} setze={(betrag) => setze({ betrag })} beschriftung={t("Betrag je Monat")} />
                      </td>
                      <td>
                        <input type="checkbox" aria-label={t("Aktiv")} checked={b.aktiv} onChange={(e) => setze({ aktiv: (e.target as HTMLInputElement).checked })} />
                      </td>
                      <EntfernenZelle entfernen={entfernen} />
                    </tr>
                  );
                })}
              </Tabelle>
              <button type="button" class="knopf" onClick={() => aendern({ ...plan, budget: [...plan.budget, { text: "", gruppe: "", art: "ausgabe", betrag: 0, aktiv: true }] })}>
                {t("Budgetposten hinzufügen")}
              </button>
              <Zahlenreihe
                werte={[
                  { titel: t("Einnahmen je Monat"), cents: rechnung.einnahmen },
                  { titel: t("Ausgaben je Monat"), cents: rechnung.ausgaben },
                  { titel: t("Überschuss je Monat"), cents: rechnung.ueberschuss, feld: "ueberschuss" },
                ]}
              />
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

            <Verlaufsteil konten={kontenText} />

            <Durchschnittsteil
              konten={kontenText}
              uebernehmen={(text, betrag) => aendern({ ...plan, budget: [...plan.budget, { text, gruppe: "", art: "ausgabe", betrag, aktiv: true }] })}
            />

            <section class="karte" aria-labelledby="sonder-titel">
              <h2 id="sonder-titel">{t("Sonderposten")}</h2>
              <Tabelle
                klasse="eingaben"
                spalten={[t("Posten"), t("Monat"), t("Art"), t("Stand"), { titel: t("Betrag"), zahl: true }, aktionsspalte()]}
              >
                {plan.sonderposten.map((s, i) => {
                  const { setze, entfernen } = zeile(plan, "sonderposten", i);
                  return (
                    <tr key={i}>
                      <TextZelle titel={t("Posten")} wert={s.text} setze={(text) => setze({ text })} />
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
                      <EntfernenZelle entfernen={entfernen} />
                    </tr>
                  );
                })}
              </Tabelle>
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
              <Tabelle
                klasse="prognose"
                spalten={[
                  t("Monat"),
                  { titel: t("Einnahmen"), zahl: true },
                  { titel: t("Ausgaben"), zahl: true },
                  { titel: t("Saldo"), zahl: true },
                  { titel: t("Kontostand"), zahl: true },
                ]}
              >
                {rechnung.monate.map((m) => (
                  <tr key={m.monat} class={m.bestand < 0 ? "minus" : undefined}>
                    <td>{monatName(m.monat)}</td>
                    <BetragZelle cents={m.einGesamt} />
                    <BetragZelle cents={-m.ausGesamt} />
                    <BetragZelle cents={m.saldo} />
                    <BetragZelle cents={m.bestand} />
                  </tr>
                ))}
              </Tabelle>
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
