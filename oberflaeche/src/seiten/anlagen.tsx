// The asset register: every fixed asset with its depreciation in the chosen
// year, the sums of the year, changing and removing an asset, and the
// useful-life table as a reference.
import { useState } from "preact/hooks";
import { abfrage } from "../api";
import { useDaten } from "../daten";
import { Betrag, useSchreiben } from "../finanz";
import { centsAlsEingabe, centsAusText } from "../finanzplan_rechnung";
import { datum, geld, t, zahl } from "../sprache";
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
  const feld = (k: keyof typeof w) => (e: Event) => setW({ ...w, [k]: (e.target as HTMLInputElement).value });
  return (
    <form
      class="formular"
      onSubmit={async (e) => {
        e.preventDefault();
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
      <div class="zeile">
        <label>
          {t("Bezeichnung")}
          <input value={w.bezeichnung} onInput={feld("bezeichnung")} />
        </label>
        <label>
          {t("Angeschafft am")}
          <input type="date" value={w.anschaffung} onInput={feld("anschaffung")} />
        </label>
      </div>
      <div class="zeile">
        <label>
          {t("Anschaffungskosten")}
          <input inputMode="decimal" class="zahl" value={w.kosten} onInput={feld("kosten")} />
        </label>
        <label>
          {t("Nutzungsjahre")}
          <input inputMode="numeric" class="zahl" value={w.nutzungsjahre} onInput={feld("nutzungsjahre")} />
        </label>
      </div>
      <label>
        {t("Notiz")}
        <input value={w.notiz} onInput={feld("notiz")} />
      </label>
      <div class="knopfreihe">
        <button type="submit" class="knopf haupt">
          {t("Speichern")}
        </button>
        <button type="button" class="knopf leise" onClick={fertig}>
          {t("Abbrechen")}
        </button>
      </div>
    </form>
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
              <label>
                {t("Jahr")}
                <select
                  value={String(r.jahr)}
                  onChange={(e) => {
                    const j = (e.target as HTMLSelectElement).value;
                    setJahr(j);
                    history.replaceState(null, "", "/anlagen" + abfrage({ jahr: j }));
                  }}
                >
                  {r.jahre.map((j) => (
                    <option key={j} value={String(j)}>
                      {j}
                    </option>
                  ))}
                </select>
              </label>
            </div>
            <Meldung art="gut" text={s.meldung} />
            <Meldung art="fehler" text={s.fehler} />
            <dl class="zahlenreihe">
              <div>
                <dt>{t("Anlagegüter")}</dt>
                <dd>{zahl(r.anzahl)}</dd>
              </div>
              <div>
                <dt>{t("Anschaffungskosten")}</dt>
                <dd>
                  <Betrag cents={r.kosten_cents} />
                </dd>
              </div>
              <div>
                <dt>{t("Abschreibung %(jahr)s", { jahr: r.jahr })}</dt>
                <dd>
                  <Betrag cents={r.abschreibung_cents} />
                </dd>
              </div>
              <div>
                <dt>{t("Restwert Ende %(jahr)s", { jahr: r.jahr })}</dt>
                <dd>
                  <Betrag cents={r.restwert_cents} />
                </dd>
              </div>
            </dl>
            {r.gueter.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Anlagegut. Ein Beleg wird zum Anlagegut, wenn Sie ihm auf seiner Seite den Posten Anlagevermögen geben.")}</p>
            ) : (
              <div class="tabelle-huelle">
                <table class="tabelle">
                  <caption class="versteckt">{t("Abschreibungen %(jahr)s", { jahr: r.jahr })}</caption>
                  <thead>
                    <tr>
                      <th>{t("Anlagegut")}</th>
                      <th>{t("Angeschafft")}</th>
                      <th class="zahl">{t("Kosten")}</th>
                      <th class="zahl">{t("Jahre")}</th>
                      <th class="zahl">{t("Abschreibung")}</th>
                      <th class="zahl">{t("Monate")}</th>
                      <th class="zahl">{t("Restwert")}</th>
                      <th>
                        <span class="versteckt">{t("Aktion")}</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {r.gueter.map((g) => (
                      <>
                        <tr key={g.id} data-anlage={g.id}>
                          <td>
                            {g.document_id ? <a href={`/dokumente/${g.document_id}`}>{g.bezeichnung}</a> : g.bezeichnung}
                            {g.notiz && <div class="gedimmt klein">{g.notiz}</div>}
                          </td>
                          <td>{datum(g.anschaffung)}</td>
                          <td class="zahl">
                            <Betrag cents={g.kosten_cents} />
                          </td>
                          <td class="zahl">{zahl(g.nutzungsjahre)}</td>
                          <td class="zahl">
                            <Betrag cents={g.jahreswert_cents} />
                          </td>
                          <td class="zahl">{zahl(g.monate)}</td>
                          <td class="zahl">
                            <Betrag cents={g.restwert_cents} />
                          </td>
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
                  </tbody>
                </table>
              </div>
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
