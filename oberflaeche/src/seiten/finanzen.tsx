// The finance page: where the money went (areas per account kind and
// currency, never added together), one chart per kind, the open items that
// are due, the statement coverage per month, and the private expenses with
// what the firm still owes and the expense statement per person.
import { useState } from "preact/hooks";
import { abfrage } from "../api";
import { useDaten } from "../daten";
import { Geldfluss } from "../diagramm";
import { Betrag, useSchreiben, type Schreiben } from "../finanz";
import { datum, geld, monatKurz, monatName, t, zahl } from "../sprache";
import { Auswahl, BetragZelle, Tabelle, Zahlenreihe } from "../finanzteile";
import { Meldung } from "../teile";
import { centsAlsEingabe, centsAusText } from "../finanzplan_rechnung";

interface Posten {
  document_id: number;
  partei: string;
  nummer: string | null;
  faellig: string;
  tage: number;
  offen: number;
  waehrung: string;
  stand_name: string;
  farbe: string;
}

interface Geldflussdaten {
  jahr: number | null;
  jahre: number[];
  bereiche: { art: string; waehrung: string; titel: string; ein: number; aus: number; n: number; von: string; bis: string }[];
  grafiken: { art: string; name: string; reihen: { monat: string; label: string; ein: number; aus: number }[] }[];
  empfaenger: { partei: string; art_name: string; waehrung: string; n: number; summe: number }[];
  buchungen: { id: number; datum: string; gegenpartei: string; zweck: string; konto: string; betrag: number; waehrung: string; beleg: number | null }[];
  abdeckung: { konten: { id: number; bezeichnung: string }[]; zeilen: { monat: string; belege: number; konten: Record<string, string> }[]; namen: Record<string, string>; texte: Record<string, string> };
  offene: { forderungen: Posten[]; verbindlichkeiten: Posten[]; ruhende: number };
  meldung?: string;
}

interface Auslage {
  document_id: number;
  person: string;
  zahlungsdatum: string;
  betrag_cents: number;
  offen_cents: number;
  waehrung: string;
  lieferant: string;
  status_name: string;
}

interface Auslagenseite {
  noch_zu_erstatten: { gesamt_cents: number; anzahl: number; personen: { person_id: number; person: string; offen_cents: number; anzahl: number }[] };
  auslagen: Auslage[];
  vorschlaege: { buchung: { id: number; datum: string; betrag_cents: number; an: string }; person: string; moeglichkeiten: { belege: number[]; summe_cents?: number }[] }[];
  personen: { id: number; name: string }[];
  anteile: { id: number; buchung_id: number; document_id: number; betrag_cents: number; buchungsdatum: string; an: string; lieferant: string }[];
  buchungen: Freibuchung[];
  meldung?: string;
}

// An outgoing company booking not yet wholly given to refunds.
interface Freibuchung {
  id: number;
  datum: string;
  betrag_cents: number;
  frei_cents: number;
  waehrung: string;
  konto: string;
  an: string;
  zweck: string;
}

// A refund assigned by hand: one company booking and the expenses it pays
// back, each with its share (at first as much of the booking as the expense
// still has open, in list order).
function ErstattungVonHand({ a, s }: { a: Auslagenseite; s: Schreiben<Auslagenseite> }) {
  const offene = a.auslagen.filter((x) => x.offen_cents > 0);
  const [buchungId, setBuchungId] = useState<number | null>(null);
  const [gewaehlt, setGewaehlt] = useState<Record<number, string>>({});
  const [falsch, setFalsch] = useState("");
  if (a.buchungen.length === 0 || offene.length === 0) return null;
  const buchung = a.buchungen.find((b) => b.id === buchungId) ?? null;

  function waehle(doc: number, an: boolean) {
    const neu = { ...gewaehlt };
    if (!an) delete neu[doc];
    else {
      const vergeben = Object.values(neu).reduce((sum, v) => sum + (centsAusText(v) ?? 0), 0);
      const x = offene.find((o) => o.document_id === doc)!;
      const rest = Math.max(0, (buchung?.frei_cents ?? x.offen_cents) - vergeben);
      neu[doc] = centsAlsEingabe(Math.min(x.offen_cents, rest));
    }
    setGewaehlt(neu);
  }

  async function zuordnen(ev: Event) {
    ev.preventDefault();
    setFalsch("");
    const anteile: { document_id: number; betrag_cents: number }[] = [];
    for (const [doc, text] of Object.entries(gewaehlt)) {
      const cents = centsAusText(text);
      if (cents === null || cents <= 0) {
        setFalsch(t("Ein Erstattungsbetrag muss größer als null sein."));
        return;
      }
      anteile.push({ document_id: Number(doc), betrag_cents: cents });
    }
    if (await s.los("/auslagen/erstattung", { buchung_id: buchungId, anteile })) {
      setBuchungId(null);
      setGewaehlt({});
    }
  }

  return (
    <form class="formular erstattung-hand" onSubmit={zuordnen} aria-labelledby="erstattung-hand-titel">
      <h3 id="erstattung-hand-titel">{t("Erstattung von Hand zuordnen")}</h3>
      <label class="feld">
        <span>{t("Buchung vom Firmenkonto")}</span>
        <select value={buchungId === null ? "" : String(buchungId)} onChange={(e) => setBuchungId(Number((e.target as HTMLSelectElement).value) || null)}>
          <option value="">{t("Bitte wählen")}</option>
          {a.buchungen.map((b) => (
            <option key={b.id} value={String(b.id)}>
              {[datum(b.datum), b.an || b.zweck, geld(b.frei_cents, b.waehrung)].filter(Boolean).join(" · ")}
            </option>
          ))}
        </select>
      </label>
      {buchung && (
        <fieldset>
          <legend>{t("Auslagen, die sie erstattet")}</legend>
          {offene.map((x) => {
            const an = x.document_id in gewaehlt;
            const name = x.lieferant || `#${x.document_id}`;
            return (
              <div key={x.document_id} class="knopfreihe" data-auslage={x.document_id}>
                <label class="wahl">
                  <input type="checkbox" checked={an} onChange={(e) => waehle(x.document_id, (e.target as HTMLInputElement).checked)} />{" "}
                  {name} · {x.person} · {t("offen %(betrag)s", { betrag: geld(x.offen_cents, x.waehrung) })}
                </label>
                {an && (
                  <label class="feld">
                    <span>{t("Anteil für %(name)s", { name })}</span>
                    <input inputMode="decimal" class="zahl" value={gewaehlt[x.document_id]}
                      onInput={(e) => setGewaehlt({ ...gewaehlt, [x.document_id]: (e.target as HTMLInputElement).value })} />
                  </label>
                )}
              </div>
            );
          })}
        </fieldset>
      )}
      <Meldung art="fehler" text={falsch} />
      <button type="submit" class="knopf" disabled={!buchung || Object.keys(gewaehlt).length === 0 || s.laeuft}>{t("Erstattung zuordnen")}</button>
    </form>
  );
}

function OffenePosten({ titel, liste }: { titel: string; liste: Posten[] }) {
  return (
    <div>
      <h3>{titel}</h3>
      {liste.length === 0 ? (
        <p class="gedimmt">{t("Nichts offen.")}</p>
      ) : (
        <ul class="liste-einfach offene">
          {liste.map((p) => (
            <li key={p.document_id} data-beleg={p.document_id}>
              <span class={"marke-klein " + p.farbe}>{p.stand_name}</span> <a href={`/dokumente/${p.document_id}`}>{[p.partei, p.nummer].filter(Boolean).join(" · ")}</a> ·{" "}
              <Betrag cents={p.offen} waehrung={p.waehrung} /> <span class="gedimmt klein">{t("fällig %(datum)s", { datum: datum(p.faellig) })}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Geldflussteil() {
  const [jahr, setJahr] = useState("");
  const [suche, setSuche] = useState("");
  const [offen, setOffen] = useState(false);
  const { daten: g, fehler, setzen } = useDaten<Geldflussdaten>("/finanzen" + abfrage({ jahr, suche, offen: offen ? 1 : undefined }));
  const s = useSchreiben<Geldflussdaten>(setzen);
  if (fehler?.status === 404 || !g) return fehler && fehler.status !== 404 ? <Meldung art="fehler" text={fehler.message} /> : null;
  return (
    <>
      <div class="filterleiste">
        <Auswahl
          titel={t("Jahr")}
          wert={jahr}
          optionen={[{ kennung: "", name: t("alle Jahre") }, ...g.jahre.map((j) => ({ kennung: String(j), name: String(j) }))]}
          waehle={setJahr}
        />
      </div>
      <Meldung art="gut" text={s.meldung} />
      <Meldung art="fehler" text={s.fehler} />
      <section class="karte" aria-labelledby="offen-titel">
        <h2 id="offen-titel">{t("Offene Posten")}</h2>
        <div class="zweispaltig">
          <OffenePosten titel={t("Forderungen")} liste={g.offene.forderungen} />
          <OffenePosten titel={t("Verbindlichkeiten")} liste={g.offene.verbindlichkeiten} />
        </div>
      </section>
      {g.bereiche.map((b) => (
        <section key={b.art} class="karte" aria-label={b.titel}>
          <h2>{b.titel}</h2>
          <Zahlenreihe
            werte={[
              { titel: t("Eingänge"), cents: b.ein, waehrung: b.waehrung },
              { titel: t("Ausgänge"), cents: b.aus, waehrung: b.waehrung },
              { titel: t("Buchungen"), wert: zahl(b.n) },
            ]}
          />
          {g.grafiken
            .filter((x) => x.art === b.art)
            .map((x) => (
              <Geldfluss key={x.art} titel={x.name} saeulen={x.reihen.map((r) => ({ ...r, label: monatKurz(r.monat) }))} />
            ))}
        </section>
      ))}
      {g.abdeckung.zeilen.length > 0 && (
        <section class="karte" aria-labelledby="abdeckung-titel">
          <h2 id="abdeckung-titel">{t("Auszüge je Monat")}</h2>
          <Tabelle klasse="abdeckung" spalten={[t("Monat"), { titel: t("Belege"), zahl: true }, ...g.abdeckung.konten.map((k) => k.bezeichnung)]}>
            {g.abdeckung.zeilen.map((z) => (
              <tr key={z.monat}>
                <td>{monatName(z.monat)}</td>
                <td class="zahl">{zahl(z.belege)}</td>
                {g.abdeckung.konten.map((k) => {
                  const st = z.konten[String(k.id)];
                  return (
                    <td key={k.id} class={"deckung " + (st ?? "")} title={st ? g.abdeckung.texte[st] : undefined}>
                      {st ? g.abdeckung.namen[st] : ""}
                    </td>
                  );
                })}
              </tr>
            ))}
          </Tabelle>
        </section>
      )}
      <section class="karte" aria-labelledby="buchungen-titel">
        <h2 id="buchungen-titel">{t("Buchungen")}</h2>
        <div class="filterleiste">
          <label>
            {t("Suche")}
            <input value={suche} onInput={(e) => setSuche((e.target as HTMLInputElement).value)} />
          </label>
          <label class="wahl">
            <input type="checkbox" checked={offen} onChange={(e) => setOffen((e.target as HTMLInputElement).checked)} /> {t("nur ohne Beleg")}
          </label>
          <button type="button" class="knopf" onClick={() => s.los("/finanzen/zuordnen")}>
            {t("Eindeutige Zahlungen zuordnen")}
          </button>
        </div>
        <Tabelle spalten={[t("Datum"), t("Gegenpartei"), t("Konto"), { titel: t("Betrag"), zahl: true }, t("Beleg")]}>
          {g.buchungen.map((b) => (
            <tr key={b.id}>
              <td>{datum(b.datum)}</td>
              <td>
                {b.gegenpartei}
                {b.zweck && <div class="gedimmt klein">{b.zweck}</div>}
              </td>
              <td>{b.konto}</td>
              <BetragZelle cents={b.betrag} waehrung={b.waehrung} />
              <td>{b.beleg ? <a href={`/dokumente/${b.beleg}`}>#{b.beleg}</a> : ""}</td>
            </tr>
          ))}
        </Tabelle>
      </section>
      {g.empfaenger.length > 0 && (
        <section class="karte" aria-labelledby="empfaenger-titel">
          <h2 id="empfaenger-titel">{t("Größte Empfänger")}</h2>
          <ul class="liste-einfach">
            {g.empfaenger.map((e, i) => (
              <li key={i}>
                {e.partei} <span class="gedimmt klein">{e.art_name}</span> · <Betrag cents={e.summe} waehrung={e.waehrung} />
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}

function Auslagenteil() {
  const { daten: a, fehler, setzen } = useDaten<Auslagenseite>("/auslagen");
  const s = useSchreiben<Auslagenseite>(setzen);
  if (!a) return fehler && fehler.status !== 404 ? <Meldung art="fehler" text={fehler.message} /> : null;
  return (
    <section class="karte" aria-labelledby="auslagen-titel">
      <h2 id="auslagen-titel">{t("Privat bezahlte Ausgaben")}</h2>
      <Meldung art="gut" text={s.meldung} />
      <Meldung art="fehler" text={s.fehler} />
      <p>
        {t("Noch zu erstatten:")} <Betrag cents={a.noch_zu_erstatten.gesamt_cents} />
      </p>
      {a.noch_zu_erstatten.personen.length > 0 && (
        <ul class="liste-einfach">
          {a.noch_zu_erstatten.personen.map((p) => (
            <li key={p.person_id}>
              {p.person} · <Betrag cents={p.offen_cents} />{" "}
              <a class="knopf klein" href={`/api/auslagen/abrechnung?person=${p.person_id}`} download>
                {t("Abrechnung als PDF")}
              </a>
            </li>
          ))}
        </ul>
      )}
      {a.auslagen.length > 0 && (
        <Tabelle
          klasse="auslagen"
          spalten={[t("Bezahlt am"), t("Lieferant"), t("Person"), { titel: t("Betrag"), zahl: true }, { titel: t("Offen"), zahl: true }, t("Stand")]}
        >
          {a.auslagen.map((x) => (
            <tr key={x.document_id}>
              <td>{datum(x.zahlungsdatum)}</td>
              <td>
                <a href={`/dokumente/${x.document_id}`}>{x.lieferant || `#${x.document_id}`}</a>
              </td>
              <td>{x.person}</td>
              <BetragZelle cents={x.betrag_cents} waehrung={x.waehrung} />
              <BetragZelle cents={x.offen_cents} waehrung={x.waehrung} />
              <td>{x.status_name}</td>
            </tr>
          ))}
        </Tabelle>
      )}
      {a.anteile.length > 0 && (
        <>
          <h3>{t("Zugeordnete Erstattungen")}</h3>
          <ul class="liste-einfach erstattungen">
            {a.anteile.map((x) => (
              <li key={x.id} data-anteil={x.id}>
                {datum(x.buchungsdatum)} · <Betrag cents={x.betrag_cents} /> ·{" "}
                <a href={`/dokumente/${x.document_id}`}>{x.lieferant || `#${x.document_id}`}</a>
                {x.an && <span class="gedimmt"> · {x.an}</span>}{" "}
                <button type="button" class="knopf leise klein" disabled={s.laeuft} onClick={() => s.los(`/auslagen/erstattung/${x.id}/entfernen`)}>
                  {t("Lösen")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <ErstattungVonHand a={a} s={s} />
      {a.vorschlaege.length > 0 && (
        <>
          <h3>{t("Vorschläge für Erstattungen")}</h3>
          <ul class="liste-einfach">
            {a.vorschlaege.map((v) => (
              <li key={v.buchung.id}>
                {datum(v.buchung.datum)} · <Betrag cents={v.buchung.betrag_cents} /> · {v.buchung.an || v.person}
                {v.moeglichkeiten.map((m, i) => (
                  <div key={i} class="knopfreihe">
                    <span class="klein">{m.belege.map((b) => `#${b}`).join(", ")}</span>
                    <button type="button" class="knopf klein" onClick={() => s.los("/auslagen/vorschlag/bestaetigen", { buchung_id: v.buchung.id, belege: m.belege })}>
                      {t("Bestätigen")}
                    </button>
                    <button type="button" class="knopf leise klein" onClick={() => s.los("/auslagen/vorschlag/ablehnen", { buchung_id: v.buchung.id, belege: m.belege })}>
                      {t("Ablehnen")}
                    </button>
                  </div>
                ))}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export function Finanzen() {
  return (
    <>
      <h1>{t("Finanzen")}</h1>
      <Geldflussteil />
      <Auslagenteil />
    </>
  );
}
