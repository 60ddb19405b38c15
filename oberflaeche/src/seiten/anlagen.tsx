// The asset register: every fixed asset with its depreciation in the chosen
// year, the sums of the year, changing and removing an asset, and the
// useful-life table as a reference.
import { useState } from "preact/hooks";
import { abfrage } from "../api";
import { useDaten } from "../daten";
import { useSchreiben } from "../finanz";
import { centsAlsEingabe, centsAusText } from "../finanzplan_rechnung";
import { datum, geld, t, zahl } from "../sprache";
import { aktionsspalte, Auswahl, BetragZelle, Formular, Tabelle, Zahlenreihe } from "../finanzteile";
import { Geladen, Meldung } from "../teile";

interface Gut {
  id: number;
  document_id: number | null;
  bezeichnung: string;
  anschaffung: string;
  kosten_cents: number;
  nutzungsjahre: number;
  notiz: string;
  jahreswert_cents: number;
  monate: number;
  gesamtmonate: number;
  restwert_cents: number;
  letztes_jahr: number;
}

interface Register {
  jahr: number;
  jahre: number[];
  gueter: Gut[];
  anzahl: number;
  kosten_cents: number;
  abschreibung_cents: number;
  restwert_cents: number;
  gwg_grenze_cents: number;
  nutzungsdauer: { name: string; jahre: number; hinweis: string }[];
}

function Bearbeiten({ g, jahr, los, fertig }: { g: Gut; jahr: number; los: (pfad: string, body: unknown) => Promise<unknown>; fertig: () => void }) {
  const [w, setW] = useState({ bezeichnung: g.bezeichnung, anschaffung: g.anschaffung, kosten: centsAlsEingabe(g.kosten_cents), nutzungsjahre: String(g.nutzungsjahre), notiz: g.notiz });
  return (
    <Formular
      klasse="formular"
      zeilen={[
        [
          { name: "bezeichnung", titel: t("Bezeichnung") },
          { name: "anschaffung", titel: t("Angeschafft am"), art: "datum" },
        ],
        [
          { name: "kosten", titel: t("Anschaffungskosten"), art: "betrag" },
          { name: "nutzungsjahre", titel: t("Nutzungsjahre"), art: "anzahl" },
        ],
        [{ name: "notiz", titel: t("Notiz") }],
      ]}
      werte={w}
      setze={setW}
      absenden={async () => {
        const ok = await los(`/anlagen/${g.id}/aendern`, {
          bezeichnung: w.bezeichnung,
          anschaffung: w.anschaffung,
          kosten_cents: centsAusText(w.kosten) ?? w.kosten,
          nutzungsjahre: /^\d+$/.test(w.nutzungsjahre.trim()) ? Number(w.nutzungsjahre.trim()) : w.nutzungsjahre,
          notiz: w.notiz,
          jahr: String(jahr),
        });
        if (ok) fertig();
      }}
    >
      <div class="knopfreihe">
        <button type="submit" class="knopf haupt">
          {t("Speichern")}
        </button>
        <button type="button" class="knopf leise" onClick={fertig}>
          {t("Abbrechen")}
        </button>
      </div>
    </Formular>
  );
}

export function Anlagen() {
  const [jahr, setJahr] = useState(new URLSearchParams(location.search).get("jahr") ?? "");
  const { daten: r, fehler, laedt, setzen } = useDaten<Register>("/anlagen" + abfrage({ jahr }));
  const s = useSchreiben<Register>(setzen);
  const [offen, setOffen] = useState<number | null>(null);
  return (
    <>
      <h1>{t("Anlagen")}</h1>
      <Geladen laedt={laedt && !r} fehler={fehler}>
        {r && (
          <>
            <div class="filterleiste">
              <Auswahl
                titel={t("Jahr")}
                wert={String(r.jahr)}
                optionen={r.jahre.map((j) => ({ kennung: String(j), name: String(j) }))}
                waehle={(j) => {
                  setJahr(j);
                  history.replaceState(null, "", "/anlagen" + abfrage({ jahr: j }));
                }}
              />
            </div>
            <Meldung art="gut" text={s.meldung} />
            <Meldung art="fehler" text={s.fehler} />
            <Zahlenreihe
              werte={[
                { titel: t("Anlagegüter"), wert: zahl(r.anzahl) },
                { titel: t("Anschaffungskosten"), cents: r.kosten_cents },
                { titel: t("Abschreibung %(jahr)s", { jahr: r.jahr }), cents: r.abschreibung_cents },
                { titel: t("Restwert Ende %(jahr)s", { jahr: r.jahr }), cents: r.restwert_cents },
              ]}
            />
            {r.gueter.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Anlagegut. Ein Beleg wird zum Anlagegut, wenn Sie ihm auf seiner Seite den Posten Anlagevermögen geben.")}</p>
            ) : (
              <Tabelle
                titel={t("Abschreibungen %(jahr)s", { jahr: r.jahr })}
                spalten={[
                  t("Anlagegut"),
                  t("Angeschafft"),
                  { titel: t("Kosten"), zahl: true },
                  { titel: t("Jahre"), zahl: true },
                  { titel: t("Abschreibung"), zahl: true },
                  { titel: t("Monate"), zahl: true },
                  { titel: t("Restwert"), zahl: true },
                  aktionsspalte(),
                ]}
              >
                {r.gueter.map((g) => (
                  <>
                    <tr key={g.id} data-anlage={g.id}>
                      <td>
                        {g.document_id ? <a href={`/dokumente/${g.document_id}`}>{g.bezeichnung}</a> : g.bezeichnung}
                        {g.notiz && <div class="gedimmt klein">{g.notiz}</div>}
                      </td>
                      <td>{datum(g.anschaffung)}</td>
                      <BetragZelle cents={g.kosten_cents} />
                      <td class="zahl">{zahl(g.nutzungsjahre)}</td>
                      <BetragZelle cents={g.jahreswert_cents} />
                      <td class="zahl">{zahl(g.monate)}</td>
                      <BetragZelle cents={g.restwert_cents} />
                      <td>
                        <div class="knopfreihe">
                          <button type="button" class="knopf klein" onClick={() => setOffen(offen === g.id ? null : g.id)} aria-expanded={offen === g.id}>
                            {t("Ändern")}
                          </button>
                          <button
                            type="button"
                            class="knopf leise klein"
                            onClick={() => {
                              if (confirm(t("Anlagegut %(name)s entfernen?", { name: g.bezeichnung }))) s.los(`/anlagen/${g.id}/loeschen`, { jahr: String(r.jahr) });
                            }}
                          >
                            {t("Entfernen")}
                          </button>
                        </div>
                      </td>
                    </tr>
                    {offen === g.id && (
                      <tr key={`${g.id}-form`}>
                        <td colSpan={8}>
                          <Bearbeiten g={g} jahr={r.jahr} los={s.los} fertig={() => setOffen(null)} />
                        </td>
                      </tr>
                    )}
                  </>
                ))}
              </Tabelle>
            )}
            <details class="karte">
              <summary>{t("Nutzungsdauern")}</summary>
              <p class="klein gedimmt">
                {t("Bis %(grenze)s netto ist ein Kauf ein geringwertiges Wirtschaftsgut.", { grenze: geld(r.gwg_grenze_cents) })}
              </p>
              <table class="tabelle">
                <tbody>
                  {r.nutzungsdauer.map((n, i) => (
                    <tr key={i}>
                      <td>{n.name}</td>
                      <td class="zahl">{zahl(n.jahre)}</td>
                      <td class="gedimmt klein">{n.hinweis}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </details>
          </>
        )}
      </Geladen>
    </>
  );
}
