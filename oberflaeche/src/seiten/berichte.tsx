// The reports: the list of report files and one report read (its Markdown
// rendered by the server, raw HTML left out), generating and rebuilding; and
// the EÜR of a year: its blocks with totals, hints and the reconciliation
// with the bank, charts per month and per expense line, the documents behind
// the figures, and the rows that still need a person (outflows without a
// document, to be classified or linked, and paid expenses without an item).
import { useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { Geldfluss, teilung } from "../diagramm";
import { Betrag } from "../finanz";
import { datum, geld, t, tn, zahl, zeitpunkt, zeitraumName } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface OhneBeleg {
  buchung_id: number;
  datum: string;
  gegenpartei: string;
  details: string;
  cents: number;
  teilweise: boolean;
  finanzamt?: boolean;
}

interface Zeilen {
  ohne_posten: { beleg: number; datum: string; partei: string; nummer: string; cents: number }[];
  ohne_beleg: OhneBeleg[];
  vom_finanzamt?: OhneBeleg[];
  ohne_beleg_je_posten: Record<string, number>;
  doppelquellen: { beleg: number; partei: string; buchung_id: number; datum: string; cents: number; einordnung: string }[];
  posten: { kennung: string; name: string }[];
}

interface Kandidat {
  beleg: number;
  datum: string;
  partei: string;
  nummer: string;
  cents: number;
  mit: number | null;
}

// An inflow (a refund from the tax office) is classified as VAT or as a transfer only.
function Abbuchung({ b, posten, fertig, eingang = false }: { b: OhneBeleg; posten: Zeilen["posten"]; fertig: (satz: string) => void; eingang?: boolean }) {
  const [wahl, setWahl] = useState("");
  const [fehler, setFehler] = useState("");
  const [kandidaten, setKandidaten] = useState<Kandidat[] | null>(null);
  async function einordnen() {
    setFehler("");
    try {
      // the choice stands; what the booking's own text says against it is told with it
      const r = await senden<{ hinweis?: string | null }>("/berichte/euer/einordnung", { buchung_id: b.buchung_id, einordnung: wahl });
      fertig(r?.hinweis ? `${t("Eingeordnet.")} ${r.hinweis}` : t("Eingeordnet."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function zuordnen(k: Kandidat) {
    setFehler("");
    try {
      await senden("/berichte/euer/zuordnen", { buchung_id: b.buchung_id, beleg: k.beleg, mit: k.mit ? [k.mit] : [] });
      fertig(t("Mit dem Beleg verknüpft."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <li data-buchung={b.buchung_id}>
      <div>
        {datum(b.datum)} · <strong>{b.gegenpartei}</strong> · <Betrag cents={b.cents} />
        {b.teilweise && <span class="marke-klein">{t("teilweise zugeordnet")}</span>}
        {b.details && <div class="gedimmt klein">{b.details}</div>}
      </div>
      <div class="knopfreihe">
        <select aria-label={t("Einordnung")} value={wahl} onChange={(e) => setWahl((e.target as HTMLSelectElement).value)}>
          <option value="">{t("Einordnen als …")}</option>
          {(b.finanzamt || eingang) && <option value="umsatzsteuer">{eingang ? t("Vom Finanzamt erstattete Umsatzsteuer") : t("An das Finanzamt gezahlte Umsatzsteuer")}</option>}
          {!eingang && <option value="kontogebuehr">{t("Kontogebühr")}</option>}
          {!eingang && <option value="privatentnahme">{t("Privatentnahme")}</option>}
          <option value="umbuchung">{t("Umbuchung zwischen eigenen Konten")}</option>
          {!b.finanzamt && !eingang && <option value="umsatzsteuer">{t("An das Finanzamt gezahlte Umsatzsteuer")}</option>}
          {!eingang && (
            <optgroup label={t("Ausgabeposten")}>
              {posten.map((p) => (
                <option key={p.kennung} value={"posten:" + p.kennung}>
                  {p.name}
                </option>
              ))}
            </optgroup>
          )}
        </select>
        <button type="button" class="knopf" disabled={!wahl} onClick={einordnen}>
          {t("Einordnen")}
        </button>
        <button
          type="button"
          class="knopf leise"
          onClick={async () => {
            try {
              setKandidaten((await holen<{ belege: Kandidat[] }>(`/berichte/euer/kandidaten?buchung_id=${b.buchung_id}`)).belege);
            } catch (e) {
              setFehler((e as Error).message);
            }
          }}
        >
          {t("Passenden Beleg suchen")}
        </button>
      </div>
      {kandidaten && kandidaten.length === 0 && <p class="gedimmt klein">{t("Kein freier Beleg passt.")}</p>}
      {kandidaten && kandidaten.length > 0 && (
        <ul class="liste-einfach">
          {kandidaten.map((k) => (
            <li key={k.beleg}>
              <a href={`/dokumente/${k.beleg}`}>{[k.partei, k.nummer].filter(Boolean).join(" · ") || `#${k.beleg}`}</a> · {datum(k.datum)} · <Betrag cents={k.cents} />{" "}
              <button type="button" class="knopf klein" onClick={() => zuordnen(k)}>
                {t("Verknüpfen")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <Meldung art="fehler" text={fehler} />
    </li>
  );
}

// The EÜR rows of the year a person still has to look at.
function OffeneZeilen({ jahr }: { jahr: string }) {
  const { daten: z, fehler, laedt, neu } = useDaten<Zeilen>(`/berichte/euer/zeilen?jahr=${encodeURIComponent(jahr)}${profilTeil()}`);
  const [meldung, setMeldung] = useState("");
  return (
    <>
      <h2>{t("EÜR: offene Zeilen")}</h2>
      <Meldung art="gut" text={meldung} />
      <Geladen laedt={laedt && !z} fehler={fehler?.status === 404 ? null : fehler}>
        {z && (
          <>
            <section class="karte" aria-labelledby="ohne-beleg-titel">
              <h3 id="ohne-beleg-titel">{t("Abbuchungen ohne Beleg")}</h3>
              {z.ohne_beleg.length === 0 ? (
                <p class="gedimmt">{t("Jede Abbuchung dieses Jahres ist erklärt.")}</p>
              ) : (
                <ul class="liste-einfach zeilen">
                  {z.ohne_beleg.map((b) => (
                    <Abbuchung
                      key={b.buchung_id}
                      b={b}
                      posten={z.posten}
                      fertig={(satz) => {
                        setMeldung(satz);
                        neu();
                      }}
                    />
                  ))}
                </ul>
              )}
            </section>
            {z.vom_finanzamt && z.vom_finanzamt.length > 0 && (
              <section class="karte" aria-labelledby="finanzamt-titel">
                <h3 id="finanzamt-titel">{t("Eingänge vom Finanzamt ohne Beleg")}</h3>
                <ul class="liste-einfach zeilen">
                  {z.vom_finanzamt.map((b) => (
                    <Abbuchung
                      key={b.buchung_id}
                      b={b}
                      posten={z.posten}
                      eingang
                      fertig={(satz) => {
                        setMeldung(satz);
                        neu();
                      }}
                    />
                  ))}
                </ul>
              </section>
            )}
            <section class="karte" aria-labelledby="ohne-posten-titel">
              <h3 id="ohne-posten-titel">{t("Bezahlte Ausgaben ohne EÜR-Posten")}</h3>
              {z.ohne_posten.length === 0 ? (
                <p class="gedimmt">{t("Jede bezahlte Ausgabe hat einen Posten.")}</p>
              ) : (
                <ul class="liste-einfach">
                  {z.ohne_posten.map((p) => (
                    <li key={p.beleg}>
                      {datum(p.datum)} · <a href={`/dokumente/${p.beleg}`}>{[p.partei, p.nummer].filter(Boolean).join(" · ")}</a> · <Betrag cents={p.cents} />
                    </li>
                  ))}
                </ul>
              )}
            </section>
            {z.doppelquellen.length > 0 && (
              <section class="karte" aria-labelledby="doppel-titel">
                <h3 id="doppel-titel">{t("Womöglich doppelt gezählt")}</h3>
                <ul class="liste-einfach">
                  {z.doppelquellen.map((d) => (
                    <li key={`${d.beleg}-${d.buchung_id}`}>
                      <a href={`/dokumente/${d.beleg}`}>{d.partei}</a> · {datum(d.datum)} · <Betrag cents={d.cents} /> · {d.einordnung}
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

// --- the report list and one report ----------------------------------------------------

interface Berichtseintrag {
  name: string;
  titel: string;
  beschreibung?: string;
  zeitraum?: string | null;
  erzeugt: string | null;
}

interface Berichtsliste {
  standard: Berichtseintrag[];
  monate: Berichtseintrag[];
  zeitraeume: Berichtseintrag[];
  weitere: Berichtseintrag[];
  schnell: { name: string; zeitraum: string }[];
  etwas_da: boolean;
  meldung?: string;
}

interface Berichtsinhalt {
  name: string;
  titel: string;
  zeitraum_text: string;
  erzeugt: string | null;
  html: string;
}

function Berichtsverweis({ b, oeffnen }: { b: Berichtseintrag; oeffnen: (name: string) => void }) {
  return (
    <li>
      <button type="button" class="verweis" onClick={() => oeffnen(b.name)}>
        {b.titel}
      </button>
      <span class="gedimmt klein"> · {b.erzeugt ? t("erzeugt %(wann)s", { wann: zeitpunkt(b.erzeugt) }) : t("noch nicht erzeugt")}</span>
      {b.beschreibung && <div class="gedimmt klein">{b.beschreibung}</div>}
    </li>
  );
}

interface UstZahlen {
  ust_rechnen: boolean;
  abrechnung?: {
    ausgang: number;
    rc_steuer: number;
    skonto_gewaehrt: number;
    vorsteuer: number;
    rc_vorsteuer: number;
    skonto_gezogen: number;
    zahllast: number;
  };
  umsatz_19?: { jahr: number; cents: number };
  profil?: Euer["profil"];
}

// The choice of the sender profile whose figures a page counts; nothing with one business.
function AbsenderWahl({ profil, waehlen }: { profil: Euer["profil"]; waehlen: (kennung: string) => void }) {
  if (!profil) return null;
  return (
    <label>
      {t("Absender")}
      <select value={profil.gewaehlt} onChange={(ev) => waehlen((ev.target as HTMLSelectElement).value)}>
        {profil.profile.map((p) => (
          <option key={p.kennung} value={p.kennung}>
            {p.name}
          </option>
        ))}
        {profil.zusammen_moeglich && <option value="alle">{t("Alle Absender zusammen")}</option>}
      </select>
    </label>
  );
}

// The VAT return's figures of one sender profile: each business files its own,
// under its own tax status, so the report's combined text is not enough.
function UstZahlenFeld() {
  const [profil, setProfil] = useState(new URLSearchParams(location.search).get("profil") ?? "");
  const { daten: d, fehler, laedt } = useDaten<UstZahlen>(
    `/berichte/daten?name=umsatzsteuer.md${profil ? `&profil=${encodeURIComponent(profil)}` : ""}`,
  );
  return (
    <section class="karte ust-zahlen" aria-label={t("Umsatzsteuer-Zahlen")}>
      <Geladen laedt={laedt && !d} fehler={fehler}>
        {d && (
          <>
            <div class="filterleiste">
              <AbsenderWahl
                profil={d.profil}
                waehlen={(w) => {
                  setProfil(w);
                  history.replaceState(null, "", `/berichte?name=umsatzsteuer.md&profil=${encodeURIComponent(w)}`);
                }}
              />
            </div>
            {!d.ust_rechnen && (
              <p>{t("Als Kleinunternehmer nach § 19 UStG weisen Sie keine Umsatzsteuer aus und ziehen keine Vorsteuer, eine Zahllast gibt es deshalb nicht. Die Umsatzsteuer auf Eingangsrechnungen steckt in den Ausgaben.")}</p>
            )}
            {!d.ust_rechnen && d.umsatz_19 && (
              <p>
                {t("Umsatz %(jahr)s für die Grenzen nach § 19 UStG (netto, nach Zahlungseingang):", {
                  jahr: String(d.umsatz_19.jahr),
                })}{" "}
                <Betrag cents={d.umsatz_19.cents} />
              </p>
            )}
            {d.ust_rechnen && d.abrechnung && (
              <dl class="zahlenreihe">
                {/* the lines of the return with the sign they enter by, adding up to the Zahllast */}
                {(
                  [
                    ["", t("Umsatzsteuer"), d.abrechnung.ausgang, true],
                    ["+ ", t("Umsatzsteuer nach § 13b UStG"), d.abrechnung.rc_steuer, false],
                    ["− ", t("Berichtigung § 17 UStG: gewährtes Skonto"), d.abrechnung.skonto_gewaehrt, false],
                    ["− ", t("Vorsteuer"), d.abrechnung.vorsteuer, true],
                    ["− ", t("Vorsteuer nach § 13b UStG"), d.abrechnung.rc_vorsteuer, false],
                    ["+ ", t("Berichtigung § 17 UStG: gezogenes Skonto"), d.abrechnung.skonto_gezogen, false],
                    ["= ", t("Zahllast"), d.abrechnung.zahllast, true],
                  ] as const
                )
                  .filter(([, , cents, immer]) => immer || cents !== 0)
                  .map(([zeichen, name, cents]) => (
                  <div key={name}>
                    <dt>
                      {zeichen}
                      {name}
                    </dt>
                    <dd>
                      <Betrag cents={cents} />
                    </dd>
                  </div>
                ))}
              </dl>
            )}
          </>
        )}
      </Geladen>
    </section>
  );
}

function Berichtsansicht({ name, fertig }: { name: string; fertig: (satz: string) => void }) {
  const { daten: b, fehler, laedt, neu } = useDaten<Berichtsinhalt>(`/berichte/inhalt?name=${encodeURIComponent(name)}`);
  const [fehlerSatz, setFehlerSatz] = useState("");
  async function bauen() {
    setFehlerSatz("");
    try {
      await senden("/berichte/neu-bauen", { name });
      neu();
      fertig(t("Bericht neu gebaut."));
    } catch (e) {
      setFehlerSatz((e as Error).message);
    }
  }
  // A standing report not written yet: built on request.
  if (fehler?.status === 404)
    return (
      <section class="karte" aria-labelledby="bericht-titel">
        <p id="bericht-titel">{t("Dieser Bericht ist noch nicht erzeugt.")}</p>
        <button type="button" class="knopf haupt" onClick={bauen}>
          {t("Jetzt erzeugen")}
        </button>
        <Meldung art="fehler" text={fehlerSatz} />
      </section>
    );
  return (
    <section class="karte" aria-labelledby="bericht-titel">
      <Geladen laedt={laedt && !b} fehler={fehler}>
        {b && (
          <>
            <div class="zeilenkopf">
              <h2 id="bericht-titel">{b.titel}</h2>
              <button type="button" class="knopf leise" onClick={bauen}>
                {t("Neu bauen")}
              </button>
            </div>
            <p class="gedimmt klein">
              {[b.zeitraum_text, b.erzeugt ? t("erzeugt %(wann)s", { wann: zeitpunkt(b.erzeugt) }) : ""].filter(Boolean).join(" · ")}
            </p>
            <Meldung art="fehler" text={fehlerSatz} />
            {/* The server renders the Markdown without raw HTML and without unsafe links. */}
            <div class="bericht" dangerouslySetInnerHTML={{ __html: b.html }} />
          </>
        )}
      </Geladen>
    </section>
  );
}

function Berichtsseite() {
  const { daten, fehler, laedt, setzen } = useDaten<Berichtsliste>("/berichte");
  const [name, setName] = useState(new URLSearchParams(location.search).get("name") ?? "");
  const [zeitraum, setZeitraum] = useState("");
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  function oeffnen(n: string) {
    setName(n);
    history.replaceState(null, "", `/berichte?name=${encodeURIComponent(n)}`);
  }
  const liste = (titel: string, eintraege: Berichtseintrag[]) =>
    eintraege.length > 0 && (
      <>
        <h3>{titel}</h3>
        <ul class="liste-einfach berichte">
          {eintraege.map((b) => (
            <Berichtsverweis key={b.name} b={b} oeffnen={oeffnen} />
          ))}
        </ul>
      </>
    );
  return (
    <>
      <h1>{t("Berichte")}</h1>
      <p>
        <a href="/berichte/euer">{t("Zur Einnahmenüberschussrechnung (EÜR)")}</a>
      </p>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehlerSatz} />
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <form
              class="filterleiste"
              onSubmit={async (e) => {
                e.preventDefault();
                setArbeitet(true);
                setMeldung("");
                setFehlerSatz("");
                try {
                  const d = await senden<Berichtsliste>("/berichte/erzeugen", { zeitraum: zeitraum || daten.schnell[0]?.zeitraum || "" });
                  setzen(d);
                  setMeldung(d.meldung ?? "");
                } catch (x) {
                  setFehlerSatz((x as Error).message);
                } finally {
                  setArbeitet(false);
                }
              }}
            >
              <label>
                {t("Zeitraum")}
                <select value={zeitraum || daten.schnell[0]?.zeitraum} onChange={(e) => setZeitraum((e.target as HTMLSelectElement).value)}>
                  {daten.schnell.map((z) => (
                    <option key={z.zeitraum} value={z.zeitraum}>
                      {z.name} ({zeitraumName(z.zeitraum)})
                    </option>
                  ))}
                </select>
              </label>
              <button type="submit" class="knopf haupt" disabled={arbeitet}>
                {t("Bericht erzeugen")}
              </button>
            </form>
            {name && <Berichtsansicht key={name} name={name} fertig={setMeldung} />}
            {name === "umsatzsteuer.md" && <UstZahlenFeld />}
            <section class="karte" aria-labelledby="berichte-titel">
              <h2 id="berichte-titel">{t("Alle Berichte")}</h2>
              {!daten.etwas_da && <p class="gedimmt">{t("Noch kein Bericht erzeugt.")}</p>}
              {liste(t("Ständige Berichte"), daten.standard)}
              {liste(t("Monate"), daten.monate)}
              {liste(t("Zeiträume"), daten.zeitraeume)}
              {liste(t("Weitere"), daten.weitere)}
            </section>
          </>
        )}
      </Geladen>
    </>
  );
}

// --- the EÜR of a year ------------------------------------------------------------------

interface EuerZeile {
  schluessel: string;
  name: string;
  cents: number;
  anzahl: number;
  ust_cents: number | null;
}

export interface Euer {
  jahr: number;
  jahre: number[];
  leer: boolean;
  einnahmen: EuerZeile[];
  ausgaben: EuerZeile[];
  ohne_beleg: EuerZeile[];
  privat_und_auslagen: EuerZeile[];
  auslagen_als_ausgabe: boolean;
  einnahmen_cents: number;
  ausgaben_cents: number;
  ueberschuss_cents: number;
  ust_einnahmen_cents: number | null;
  ust_ausgaben_cents: number | null;
  offene_belege: number;
  offene_cents: number;
  hinweise: string[];
  elster_hinweis: string[];
  // the months of payment, as the lines count them
  monate?: { monat: string; ein: number; aus: number }[];
  // the sender profiles to choose from; null with one business
  profil?: { profile: { kennung: string; name: string; kleinunternehmer: boolean }[]; gewaehlt: string; zusammen_moeglich: boolean } | null;
}

interface Abgleich {
  rechnungen: number;
  mit_zahlung: number;
  ohne_zahlung: number;
  ohne_zahlung_cents: number;
  abbuchungen_ohne_beleg: number;
  abbuchungen_cents: number;
}

interface BelegZeile {
  id: number;
  datei: string;
  datum: string | null;
  nummer: string;
  partei: string;
  brutto: number | null;
  bezahlt: string | null;
}

// The documents behind a block: the invoices of the year the reports count.
function BelegeDahinter({ bericht, jahr }: { bericht: string; jahr: number }) {
  const [belege, setBelege] = useState<BelegZeile[] | null>(null);
  const [fehler, setFehler] = useState("");
  return (
    <details
      class="dahinter"
      onToggle={async (e) => {
        if (!(e.target as HTMLDetailsElement).open || belege) return;
        try {
          setBelege((await holen<{ belege?: BelegZeile[] }>(`/berichte/daten?name=${bericht}&zeitraum=${jahr}`)).belege ?? []);
        } catch (x) {
          setFehler((x as Error).message);
        }
      }}
    >
      <summary>{t("Belege dahinter")}</summary>
      <Meldung art="fehler" text={fehler} />
      {belege && belege.length === 0 && <p class="gedimmt klein">{t("Keine Rechnung in diesem Jahr.")}</p>}
      {belege && belege.length > 0 && (
        <ul class="liste-einfach">
          {belege.map((b) => (
            <li key={b.id}>
              <a href={`/dokumente/${b.id}`}>{[b.partei, b.nummer].filter(Boolean).join(" · ") || b.datei}</a> · {datum(b.datum)} · <Betrag cents={b.brutto} />
              {!b.bezahlt && <span class="marke-klein">{t("unbezahlt")}</span>}
            </li>
          ))}
        </ul>
      )}
    </details>
  );
}

function Block({ titel, zeilen, ust, summe, dahinter, jahr, anker }: {
  titel: string;
  zeilen: EuerZeile[];
  ust: boolean;
  summe?: number;
  dahinter?: string;
  jahr: number;
  anker?: string;
}) {
  if (zeilen.length === 0 && summe === undefined) return null;
  return (
    <section class="karte euer-block" aria-label={titel}>
      <h3>{titel}</h3>
      <div class="tabelle-huelle">
        <table class="tabelle">
          <thead>
            <tr>
              <th>{t("Posten")}</th>
              <th class="zahl">{t("Anzahl")}</th>
              <th class="zahl">{t("Betrag")}</th>
              {ust && <th class="zahl">{t("USt")}</th>}
            </tr>
          </thead>
          <tbody>
            {zeilen.map((z) => (
              <tr key={z.schluessel} data-posten={z.schluessel}>
                <td>{anker ? <a href={anker}>{z.name}</a> : z.name}</td>
                <td class="zahl">{zahl(z.anzahl)}</td>
                <td class="zahl">
                  <a href={zeilenAdresse(jahr, z.schluessel)} aria-label={t("%(name)s: was dahinter steht", { name: z.name })}>
                    <Betrag cents={z.cents} />
                  </a>
                </td>
                {ust && (
                  <td class="zahl">
                    <Betrag cents={z.ust_cents} />
                  </td>
                )}
              </tr>
            ))}
            {summe !== undefined && (
              <tr class="summe">
                <td>{t("Summe")}</td>
                <td />
                <td class="zahl">
                  <Betrag cents={summe} />
                </td>
                {ust && <td />}
              </tr>
            )}
          </tbody>
        </table>
      </div>
      {dahinter && <BelegeDahinter bericht={dahinter} jahr={jahr} />}
    </section>
  );
}

// The page of one line: what stands behind its figure.
// The sender profile the EÜR page counts, carried to the pages it opens.
function profilTeil(): string {
  const p = new URLSearchParams(location.search).get("profil");
  return p ? `&profil=${encodeURIComponent(p)}` : "";
}

export function zeilenAdresse(jahr: number, schluessel: string): string {
  return `/berichte/euer/zeile?jahr=${jahr}&schluessel=${encodeURIComponent(schluessel)}${profilTeil()}`;
}

interface Dahinter {
  jahr: number;
  schluessel: string;
  zeile: EuerZeile | null;
  belege: { id: number; datum: string; nummer: string; partei: string; datei: string; cents: number; ust_cents: number | null }[];
  buchungen: { id: number; datum: string; gegenpartei: string; zweck: string; konto: string; beleg: number | null; cents: number }[];
  kasse: { id: number; datum: string; text: string; cents: number }[];
  anlagen: { id: number; bezeichnung: string; anschaffung: string; beleg: number | null; cents: number }[];
}

// One EÜR line of a year and everything it adds up, as the server counts it:
// the documents with what they paid in the year, bookings without (or beside)
// a document, cash-book movements and depreciated assets.
function EuerZeileSeite() {
  const such = new URLSearchParams(location.search);
  const jahr = such.get("jahr") ?? "";
  const schluessel = such.get("schluessel") ?? "";
  // Only a line's own link names the line; an address without its year or key
  // (typed, bookmarked, cut short) asks nothing of the server.
  const vollstaendig = /^\d{4}$/.test(jahr) && schluessel !== "";
  const { daten: d, fehler, laedt } = useDaten<Dahinter>(
    vollstaendig ? `/berichte/euer/dahinter?jahr=${encodeURIComponent(jahr)}&schluessel=${encodeURIComponent(schluessel)}${profilTeil()}` : null,
  );
  const z = d?.zeile;
  const ust = z?.ust_cents !== null && z?.ust_cents !== undefined;
  if (!vollstaendig)
    return (
      <>
        <h1>{t("Einnahmenüberschussrechnung")}</h1>
        <p class="gedimmt">{t("Welche Zeile gezeigt werden soll, fehlt in der Adresse. Öffnen Sie eine Zeile über ihren Betrag in der EÜR.")}</p>
        <p>
          <a href={/^\d{4}$/.test(jahr) ? `/berichte/euer?jahr=${jahr}${profilTeil()}` : `/berichte/euer${profilTeil().replace("&", "?")}`}>
            {t("Zur Einnahmenüberschussrechnung (EÜR)")}
          </a>
        </p>
      </>
    );
  return (
    <>
      <h1>{z ? t("%(name)s %(jahr)s", { name: z.name, jahr }) : t("Einnahmenüberschussrechnung")}</h1>
      <p>
        <a href={`/berichte/euer?jahr=${encodeURIComponent(jahr)}${profilTeil()}`}>{t("Zurück zur EÜR %(jahr)s", { jahr })}</a>
      </p>
      <Geladen laedt={laedt && !d} fehler={fehler}>
        {d && !z && <p class="gedimmt">{t("Diese Zeile gibt es für %(jahr)s nicht.", { jahr })}</p>}
        {d && z && (
          <>
            <dl class="karte zahlenreihe euer-summen">
              <div>
                <dt>{t("Betrag")}</dt>
                <dd>
                  <Betrag cents={z.cents} />
                </dd>
              </div>
              <div>
                <dt>{t("Anzahl")}</dt>
                <dd>{zahl(z.anzahl)}</dd>
              </div>
              {ust && (
                <div>
                  <dt>{t("USt")}</dt>
                  <dd>
                    <Betrag cents={z.ust_cents} />
                  </dd>
                </div>
              )}
            </dl>
            {d.belege.length > 0 && (
              <section class="karte" aria-labelledby="dahinter-belege">
                <h2 id="dahinter-belege">{t("Belege")}</h2>
                <p class="gedimmt klein">{t("Je Beleg, was in diesem Jahr dafür geflossen ist.")}</p>
                <ul class="liste-einfach dahinter-belege">
                  {d.belege.map((b) => (
                    <li key={b.id} data-beleg={b.id}>
                      <a href={`/dokumente/${b.id}`}>{[b.partei, b.nummer].filter(Boolean).join(" · ") || b.datei}</a>
                      {b.datum && <> · {datum(b.datum)}</>} · <Betrag cents={b.cents} />
                      {ust && b.ust_cents !== null && <span class="gedimmt klein"> ({t("USt")} <Betrag cents={b.ust_cents} />)</span>}
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {d.buchungen.length > 0 && (
              <section class="karte" aria-labelledby="dahinter-buchungen">
                <h2 id="dahinter-buchungen">{t("Kontobewegungen")}</h2>
                <ul class="liste-einfach dahinter-buchungen">
                  {d.buchungen.map((b, i) => (
                    <li key={`${b.id}-${i}`} data-buchung={b.id}>
                      {datum(b.datum)} · {b.gegenpartei || b.zweck || b.konto} · <Betrag cents={b.cents} />
                      {b.zweck && b.gegenpartei && <span class="gedimmt klein"> · {b.zweck}</span>}
                      {b.beleg !== null && (
                        <>
                          {" "}
                          · <a href={`/dokumente/${b.beleg}`}>{t("Beleg")}</a>
                        </>
                      )}
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {d.kasse.length > 0 && (
              <section class="karte" aria-labelledby="dahinter-kasse">
                <h2 id="dahinter-kasse">
                  <a href="/kasse">{t("Kassenbuch")}</a>
                </h2>
                <ul class="liste-einfach">
                  {d.kasse.map((k) => (
                    <li key={k.id}>
                      {datum(k.datum)} · {k.text} · <Betrag cents={k.cents} />
                    </li>
                  ))}
                </ul>
              </section>
            )}
            {d.anlagen.length > 0 && (
              <section class="karte" aria-labelledby="dahinter-anlagen">
                <h2 id="dahinter-anlagen">
                  <a href={`/anlagen?jahr=${encodeURIComponent(jahr)}`}>{t("Anlagegüter")}</a>
                </h2>
                <ul class="liste-einfach">
                  {d.anlagen.map((a) => (
                    <li key={a.id}>
                      {a.beleg !== null ? <a href={`/dokumente/${a.beleg}`}>{a.bezeichnung}</a> : a.bezeichnung} · {datum(a.anschaffung)} · <Betrag cents={a.cents} />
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

// Expenses per EÜR line as horizontal bars, the largest first.
export function Anteile({ zeilen, titel }: { zeilen: { name: string; cents: number }[]; titel: string }) {
  const liste = zeilen.filter((z) => z.cents > 0).sort((a, b) => b.cents - a.cents);
  if (!liste.length) return null;
  const B = 640;
  const zeile = 22;
  const links = 200;
  const H = liste.length * zeile + 24;
  const groesster = liste[0].cents;
  const schritt = teilung(groesster);
  const skala = schritt > 0 ? Math.ceil(groesster / schritt) * schritt : 1;
  const x = (c: number) => links + (c / skala) * (B - links - 8);
  const kurz = (s: string) => (s.length > 30 ? s.slice(0, 29) + "…" : s);
  return (
    <figure class="diagramm">
      <svg viewBox={`0 0 ${B} ${H}`} role="img" aria-label={titel} preserveAspectRatio="xMidYMid meet">
        {liste.map((z, i) => (
          <g key={z.name}>
            <text x={links - 6} y={i * zeile + 15} text-anchor="end" class="achse">
              {kurz(z.name)}
            </text>
            <rect x={links} y={i * zeile + 4} width={Math.max(1, x(z.cents) - links)} height={zeile - 8} class="posten">
              <title>{`${z.name}: ${geld(z.cents)}`}</title>
            </rect>
          </g>
        ))}
        <text x={B - 4} y={H - 4} text-anchor="end" class="achse">
          {geld(skala).replace(/[,.]00(?=\D*$)/, "")}
        </text>
      </svg>
    </figure>
  );
}

function kurzmonat(monat: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(monat);
  if (!m) return monat;
  return new Intl.DateTimeFormat(document.documentElement.lang || "de", { month: "short", timeZone: "UTC" }).format(new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1)));
}

function AbgleichKarte({ jahr }: { jahr: number }) {
  const { daten: a } = useDaten<Abgleich>(`/berichte/euer/abgleich?jahr=${jahr}${profilTeil()}`);
  if (!a) return null;
  return (
    <section class="karte" aria-labelledby="abgleich-titel">
      <h3 id="abgleich-titel">{t("Abgleich mit der Bank")}</h3>
      <ul class="liste-einfach">
        <li>
          {tn("%(n)s Eingangsrechnung des Jahres", "%(n)s Eingangsrechnungen des Jahres", a.rechnungen, { n: zahl(a.rechnungen) })}:{" "}
          {tn("%(n)s mit Zahlung", "%(n)s mit Zahlung", a.mit_zahlung, { n: zahl(a.mit_zahlung) })}
        </li>
        {a.ohne_zahlung > 0 && (
          <li class="pruefpunkt">
            <a href={`/dokumente?typ=INCOMING_INVOICE`}>
              {tn("%(n)s Rechnung ohne Zahlung", "%(n)s Rechnungen ohne Zahlung", a.ohne_zahlung, { n: zahl(a.ohne_zahlung) })}
            </a>{" "}
            · <Betrag cents={a.ohne_zahlung_cents} />
          </li>
        )}
        {a.abbuchungen_ohne_beleg > 0 && (
          <li class="pruefpunkt">
            <a href="#ohne-beleg-titel">
              {tn("%(n)s Abbuchung ohne Beleg", "%(n)s Abbuchungen ohne Beleg", a.abbuchungen_ohne_beleg, { n: zahl(a.abbuchungen_ohne_beleg) })}
            </a>{" "}
            · <Betrag cents={a.abbuchungen_cents} />
          </li>
        )}
      </ul>
    </section>
  );
}

function EuerSeite() {
  const suche = new URLSearchParams(location.search);
  const [jahr, setJahr] = useState(suche.get("jahr") ?? String(new Date().getFullYear()));
  const [profil, setProfil] = useState(suche.get("profil") ?? "");
  const { daten: e, fehler, laedt } = useDaten<Euer>(`/berichte/euer?jahr=${encodeURIComponent(jahr)}${profil ? `&profil=${encodeURIComponent(profil)}` : ""}`);
  const verlauf = e;
  const adresse = (j: string, p: string) => `${location.pathname}?jahr=${j}${p ? `&profil=${encodeURIComponent(p)}` : ""}`;
  const ust = e?.ust_einnahmen_cents !== null && e?.ust_einnahmen_cents !== undefined;
  return (
    <>
      <h1>{t("Einnahmenüberschussrechnung")}</h1>
      <p>
        <a href="/berichte">{t("Alle Berichte")}</a>
      </p>
      <div class="filterleiste">
        <label>
          {t("Jahr")}
          <input
            type="number"
            min={2000}
            max={2099}
            value={jahr}
            onChange={(ev) => {
              const w = (ev.target as HTMLInputElement).value;
              if (/^\d{4}$/.test(w)) {
                setJahr(w);
                history.replaceState(null, "", adresse(w, profil));
              }
            }}
          />
        </label>
        <AbsenderWahl
          profil={e?.profil}
          waehlen={(w) => {
            setProfil(w);
            history.replaceState(null, "", adresse(jahr, w));
          }}
        />
      </div>
      <Geladen laedt={laedt && !e} fehler={fehler}>
        {e && (
          <>
            {e.leer && <p class="gedimmt">{t("Für %(jahr)s liegt noch nichts vor.", { jahr: e.jahr })}</p>}
            <dl class="zahlenreihe euer-summen">
              <div>
                <dt>{t("Einnahmen")}</dt>
                <dd>
                  <Betrag cents={e.einnahmen_cents} />
                </dd>
              </div>
              <div>
                <dt>{t("Ausgaben")}</dt>
                <dd>
                  <Betrag cents={e.ausgaben_cents} />
                </dd>
              </div>
              <div>
                <dt>{e.ueberschuss_cents < 0 ? t("Verlust") : t("Überschuss")}</dt>
                <dd>
                  <Betrag cents={e.ueberschuss_cents} />
                </dd>
              </div>
            </dl>
            {e.hinweise.length > 0 && (
              <ul class="liste-einfach hinweise">
                {e.hinweise.map((h, i) => (
                  <li key={i}>
                    <Meldung art="hinweis" text={h} />
                  </li>
                ))}
              </ul>
            )}
            {e.offene_belege > 0 && (
              <p>
                <a href="/berichte?name=offene-rechnungen.md">
                  {tn("%(n)s Rechnung des Jahres ist noch nicht bezahlt", "%(n)s Rechnungen des Jahres sind noch nicht bezahlt", e.offene_belege, { n: zahl(e.offene_belege) })}
                </a>{" "}
                · <Betrag cents={e.offene_cents} />
              </p>
            )}
            {verlauf?.monate && verlauf.monate.some((m) => m.ein || m.aus) && (
              <section class="karte" aria-labelledby="verlauf-titel">
                <h3 id="verlauf-titel">{t("Einnahmen und Ausgaben je Monat")}</h3>
                <Geldfluss titel={t("Einnahmen und Ausgaben je Monat")} saeulen={verlauf.monate.map((m) => ({ ...m, label: kurzmonat(m.monat) }))} />
              </section>
            )}
            {e.ausgaben.some((z) => z.cents > 0) && (
              <section class="karte" aria-labelledby="anteile-titel">
                <h3 id="anteile-titel">{t("Ausgaben je EÜR-Posten")}</h3>
                <Anteile titel={t("Ausgaben je EÜR-Posten")} zeilen={e.ausgaben} />
              </section>
            )}
            <Block titel={t("Betriebseinnahmen")} zeilen={e.einnahmen} ust={ust} summe={e.einnahmen_cents} dahinter="ausgangsrechnungen.md" jahr={e.jahr} />
            <Block titel={t("Betriebsausgaben")} zeilen={e.ausgaben} ust={ust} summe={e.ausgaben_cents} dahinter="eingangsrechnungen.md" jahr={e.jahr} />
            <Block titel={t("Abbuchungen ohne Beleg")} zeilen={e.ohne_beleg} ust={ust} jahr={e.jahr} anker="#ohne-beleg-titel" />
            <Block titel={t("Privat und Auslagen")} zeilen={e.privat_und_auslagen} ust={false} jahr={e.jahr} />
            {ust && (
              <p class="klein">
                {t("Umsatzsteuer eingenommen")} <Betrag cents={e.ust_einnahmen_cents} /> · {t("Vorsteuer gezahlt")} <Betrag cents={e.ust_ausgaben_cents} />
              </p>
            )}
            <AbgleichKarte jahr={e.jahr} />
            {e.elster_hinweis.length > 0 && (
              <details class="karte">
                <summary>{t("Für die Steuererklärung")}</summary>
                <ul class="liste-einfach">
                  {e.elster_hinweis.map((h, i) => (
                    <li key={i}>{h}</li>
                  ))}
                </ul>
              </details>
            )}
            <OffeneZeilen jahr={String(e.jahr)} />
          </>
        )}
      </Geladen>
    </>
  );
}

export function Berichte() {
  if (location.pathname.startsWith("/berichte/euer/zeile")) return <EuerZeileSeite />;
  return location.pathname.startsWith("/berichte/euer") ? <EuerSeite /> : <Berichtsseite />;
}
