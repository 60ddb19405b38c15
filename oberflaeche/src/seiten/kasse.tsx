// The cash book: one month with its opening balance, every line with the
// running balance, the closing balance, the warning when the cash ran below
// zero, and closing or reopening the month. Cash expenses come from the
// documents, so the form offers only what has no document.
import { useState } from "preact/hooks";
import { abfrage } from "../api";
import { gehe, useDaten } from "../daten";
import { Betrag, useSchreiben } from "../finanz";
import { datum, monatName, t } from "../sprache";
import { aktionsspalte, Auswahl, BetragZelle, Formular, Tabelle, Zahlenreihe } from "../finanzteile";
import { Geladen, Meldung } from "../teile";

interface Zeile {
  datum: string;
  art: string;
  art_name: string;
  text: string;
  einnahme: number | null;
  ausgabe: number | null;
  bestand: number;
  beleg: number | null;
  belegname: string;
  bewegung: number | null;
}

export interface KassenMonat {
  monat: string;
  monate: string[];
  heute: string;
  abgeschlossen: boolean;
  abschliessbar: boolean;
  oeffnen_moeglich: boolean;
  aufhebungen: { abgeschlossen_am: string; bestand_cents: number; aufgehoben_am: string; grund: string }[];
  anfang: number;
  ende: number;
  einnahmen: number;
  ausgaben: number;
  unterdeckung: null | { seit: string; text: string; tiefster: number; tiefster_am: string; bis: string | null };
  arten: { kennung: string; name: string }[];
  eintragbar: { kennung: string; name: string }[];
  nachzuegler: { datum: string; text: string; betrag: number; beleg: number | null; belegname: string }[];
  zeilen: Zeile[];
  meldung?: string;
}

function Eintragen({ m, los }: { m: KassenMonat; los: (body: unknown) => Promise<unknown> }) {
  const leer = { datum: m.heute, betrag: "", art: m.eintragbar[0]?.kennung ?? "einlage", text: "" };
  const [w, setW] = useState(leer);
  return (
    <Formular
      klasse="karte formular"
      titel={t("Bewegung eintragen")}
      titelId="eintragen-titel"
      hinweis={t("Barausgaben kommen aus den Belegen; hier nur, was keinen Beleg hat.")}
      zeilen={[
        [
          { name: "datum", titel: t("Datum"), art: "datum", pflicht: true },
          { name: "art", titel: t("Art"), art: "wahl", optionen: m.eintragbar },
          { name: "betrag", titel: t("Betrag"), art: "betrag", pflicht: true },
        ],
        [{ name: "text", titel: t("Text") }],
      ]}
      werte={w}
      setze={setW}
      absenden={async () => {
        if (await los({ ...w, monat: m.monat })) setW({ ...leer, datum: w.datum, art: w.art });
      }}
    >
      <button type="submit" class="knopf haupt">
        {t("Eintragen")}
      </button>
    </Formular>
  );
}

export function Kasse() {
  const gewuenscht = new URLSearchParams(location.search).get("monat") ?? "";
  const [monat, setMonat] = useState(gewuenscht);
  const { daten: m, fehler, laedt, setzen } = useDaten<KassenMonat>("/kasse" + abfrage({ monat }));
  const s = useSchreiben<KassenMonat>((d) => {
    setzen(d);
    if (d.monat !== monat) {
      setMonat(d.monat);
      history.replaceState(null, "", "/kasse" + abfrage({ monat: d.monat }));
    }
  });
  const [grund, setGrund] = useState("");
  function waehlen(neu: string) {
    setMonat(neu);
    s.zuruecksetzen();
    gehe("/kasse" + abfrage({ monat: neu }));
  }
  return (
    <>
      <h1>{t("Kasse")}</h1>
      <Geladen laedt={laedt && !m} fehler={fehler}>
        {m && (
          <>
            <div class="filterleiste">
              <Auswahl titel={t("Monat")} wert={m.monat} optionen={m.monate.map((x) => ({ kennung: x, name: monatName(x) }))} waehle={waehlen} />
              {m.abgeschlossen && <span class="marke-klein">{t("abgeschlossen")}</span>}
              <a class="knopf" href={`/kasse/csv?monat=${encodeURIComponent(m.monat)}`} download>
                {t("Als CSV herunterladen")}
              </a>
            </div>
            <Meldung art="gut" text={s.meldung} />
            <Meldung art="fehler" text={s.fehler} />
            {m.unterdeckung && (
              <Meldung
                art="fehler"
                text={
                  m.unterdeckung.bis
                    ? t("Die Kasse stand vom %(seit)s bis %(bis)s unter null, am tiefsten am %(am)s. Meist fehlt eine Einlage.", {
                        seit: datum(m.unterdeckung.seit),
                        bis: datum(m.unterdeckung.bis),
                        am: datum(m.unterdeckung.tiefster_am),
                      })
                    : t("Die Kasse steht seit %(seit)s unter null, am tiefsten am %(am)s. Meist fehlt eine Einlage.", {
                        seit: datum(m.unterdeckung.seit),
                        am: datum(m.unterdeckung.tiefster_am),
                      })
                }
              />
            )}
            <Zahlenreihe
              beschriftung={t("Kassenstand")}
              werte={[
                { titel: t("Anfangsbestand"), cents: m.anfang },
                { titel: t("Einnahmen"), cents: m.einnahmen },
                { titel: t("Ausgaben"), cents: m.ausgaben },
                { titel: t("Endbestand"), cents: m.ende, feld: "ende" },
              ]}
            />
            <Tabelle
              klasse="kassenbuch"
              titel={t("Kassenbuch %(monat)s", { monat: monatName(m.monat) })}
              spalten={[
                t("Datum"),
                t("Art"),
                t("Text"),
                { titel: t("Einnahme"), zahl: true },
                { titel: t("Ausgabe"), zahl: true },
                { titel: t("Bestand"), zahl: true },
                aktionsspalte(),
              ]}
            >
              {m.zeilen.length === 0 && (
                <tr>
                  <td colSpan={7} class="gedimmt">
                    {t("Keine Bewegungen in diesem Monat.")}
                  </td>
                </tr>
              )}
              {m.zeilen.map((z, i) => (
                <tr key={i}>
                  <td>{datum(z.datum)}</td>
                  <td>{z.art_name}</td>
                  <td>{z.beleg ? <a href={`/dokumente/${z.beleg}`}>{z.text || z.belegname}</a> : z.text}</td>
                  <BetragZelle cents={z.einnahme} />
                  <BetragZelle cents={z.ausgabe} />
                  <BetragZelle cents={z.bestand} />
                  <td>
                    {z.bewegung !== null && !m.abgeschlossen && (
                      <button
                        type="button"
                        class="knopf leise klein"
                        onClick={() => {
                          if (confirm(t("Diese Bewegung löschen?"))) s.los("/kasse/loeschen", { bewegung: z.bewegung, monat: m.monat });
                        }}
                      >
                        {t("Löschen")}
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </Tabelle>
            {!m.abgeschlossen && <Eintragen m={m} los={(body) => s.los("/kasse/eintragen", body)} />}
            <section class="karte" aria-labelledby="abschluss-titel">
              <h2 id="abschluss-titel">{t("Monatsabschluss")}</h2>
              {m.abgeschlossen ? (
                <>
                  <p>{t("Dieser Monat ist abgeschlossen. Eine Korrektur ist eine neue Bewegung im laufenden Monat.")}</p>
                  {m.oeffnen_moeglich && (
                    <form
                      class="inline"
                      onSubmit={async (e) => {
                        e.preventDefault();
                        if (await s.los("/kasse/oeffnen", { monat: m.monat, grund })) setGrund("");
                      }}
                    >
                      <input value={grund} aria-label={t("Grund für das Öffnen")} placeholder={t("Grund")} onInput={(e) => setGrund((e.target as HTMLInputElement).value)} />
                      <button type="submit" class="knopf">
                        {t("Wieder öffnen")}
                      </button>
                    </form>
                  )}
                </>
              ) : m.abschliessbar ? (
                <button
                  type="button"
                  class="knopf haupt"
                  onClick={() => {
                    if (confirm(t("%(monat)s abschließen? Danach nimmt der Monat keine Bewegung mehr an.", { monat: monatName(m.monat) })))
                      s.los("/kasse/abschliessen", { monat: m.monat });
                  }}
                >
                  {t("Monat abschließen")}
                </button>
              ) : (
                <p class="gedimmt">{t("Ein Monat lässt sich abschließen, wenn er vorbei ist.")}</p>
              )}
              {m.aufhebungen.length > 0 && (
                <ul class="klein">
                  {m.aufhebungen.map((a, i) => (
                    <li key={i}>
                      {t("Abschluss vom %(am)s am %(auf)s zurückgenommen: %(grund)s", {
                        am: datum(a.abgeschlossen_am),
                        auf: datum(a.aufgehoben_am),
                        grund: a.grund,
                      })}
                    </li>
                  ))}
                </ul>
              )}
            </section>
            {m.nachzuegler.length > 0 && (
              <section class="karte" aria-labelledby="nachzuegler-titel">
                <h2 id="nachzuegler-titel">{t("Barbelege nach dem Abschluss")}</h2>
                <p class="gedimmt klein">{t("Diese Barbelege kamen, nachdem ihr Monat abgeschlossen war, und stehen in keinem Kassenbuch.")}</p>
                <ul class="liste-einfach">
                  {m.nachzuegler.map((n, i) => (
                    <li key={i}>
                      {datum(n.datum)} · {n.beleg ? <a href={`/dokumente/${n.beleg}`}>{n.text || n.belegname}</a> : n.text} · <Betrag cents={n.betrag} />
                    </li>
                  ))}
                </ul>
              </section>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}
