// The finance blocks of the document page: the check against the bank
// statements, the payment of an invoice with its statement of account and
// candidate bookings, and the cash discount. The server words every
// sentence; the page shows them and passes the person's decisions on.
import { useEffect, useState } from "preact/hooks";
import { holen } from "../api";
import { Betrag } from "../finanz";
import { centsAlsEingabe, centsAusText } from "../finanzplan_rechnung";
import { datum, t } from "../sprache";
import { Meldung } from "../teile";

interface Buchung {
  buchung_id: number;
  betrag: number;
  waehrung: string;
  datum: string;
  konto: string;
  gegenpartei: string;
  grund?: string;
  zaehlt_als?: string | null;
  entscheidungen?: string[];
}

interface Kontocheck {
  lage: string;
  lage_name: string;
  gut: boolean;
  grund: string;
  luecke: null | { monat: string; wartende: number; satz: string };
  treffer: Buchung[];
  kombinationen: { konto: string; grund: string; buchungen: Buchung[] }[];
  verknuepft: number | null;
  ohne_treffer: string;
}

interface Zahlung {
  richtung: string;
  mahnkosten: number;
  zinsen: number;
  tilgung: string;
  privatkunde: number | boolean;
  notiz?: string;
  zustand: string;
  stand_name: string;
  gut: boolean;
  warnung: boolean;
  kopf: string;
  waehrung: string;
  offen: number;
  ruht: boolean;
  zeilen: { name: string; betrag: number; summe?: boolean }[];
  saetze: Record<string, string>;
  anteile: { id: number; buchung_id: number; betrag: number; zuordnung: string; grund: string; datum: string; konto: string; gegenpartei: string | null }[];
  kandidaten: Buchung[];
  ereignisse: { id: number; art_name: string; text: string; angelegt: string }[];
  tilgungen: { kennung: string; name: string }[];
}

interface Skonto {
  moeglich: boolean;
  hinweis: string;
  bezuege?: { kennung: string; name: string }[];
  lage: null | {
    status?: string;
    satz?: string;
    frist_tage?: number | null;
    frist_datum?: string | null;
    kopf: string;
    kopf_art: string;
    angaben?: { name: string; wert: string; zusatz: string }[];
    restfrist?: null | { text: string; art: string };
  };
  saetze?: Record<string, string>;
}

interface Auslagenblock {
  nutzung: string;
  eigene_rechnung: boolean;
  auslage: null | {
    person: string;
    zahlungsdatum: string;
    betrag_cents: number;
    erstattet_cents: number;
    offen_cents: number;
    waehrung: string;
    status_name: string;
    erstattung: string;
  };
  privat_bezahlt: boolean;
  personen: { id: number; name: string }[];
}

export interface Finanzteil {
  id: number;
  auslagen?: Auslagenblock | null;
  konto: Kontocheck | null;
  zahlung: Zahlung | null;
  skonto: Skonto | null;
}

type Schreiben = (pfad: string, body: unknown) => Promise<any>;

function entscheidungName(e: string): string {
  switch (e) {
    case "nachlass":
      return t("Differenz als Skonto oder Rabatt");
    case "teilzahlung":
      return t("Als Teilzahlung");
    case "rest_buchung":
      return t("Nur den Rechnungsbetrag, Rest bleibt an der Buchung");
    default:
      return e;
  }
}

function BuchungText({ b }: { b: Buchung }) {
  return (
    <>
      {datum(b.datum)} · <Betrag cents={b.betrag} waehrung={b.waehrung} /> · {b.gegenpartei || "–"}{" "}
      <span class="gedimmt">
        {b.konto}
        {b.grund ? ` · ${b.grund}` : ""}
        {b.zaehlt_als ? ` · ${t("zählt schon als %(posten)s", { posten: b.zaehlt_als })}` : ""}
      </span>
    </>
  );
}

// A candidate booking with the decisions that fit its amount; none means the
// amounts are equal and one click assigns it.
function Kandidat({ b, schreiben }: { b: Buchung; schreiben: Schreiben }) {
  const wahl = b.entscheidungen ?? [];
  return (
    <li class="kandidat" data-buchung={b.buchung_id}>
      <BuchungText b={b} />
      <div class="knopfreihe">
        {wahl.length === 0 ? (
          <button type="button" class="knopf" onClick={() => schreiben("zahlung/zuordnen", { buchung_id: b.buchung_id })}>
            {t("Zuordnen")}
          </button>
        ) : (
          wahl.map((e) => (
            <button key={e} type="button" class="knopf" onClick={() => schreiben("zahlung/zuordnen", { buchung_id: b.buchung_id, entscheidung: e })}>
              {entscheidungName(e)}
            </button>
          ))
        )}
      </div>
    </li>
  );
}

// Free bookings of an account near the document's date, for a link by hand.
function FreieBuchungen({ id, schreiben }: { id: number; schreiben: Schreiben }) {
  const [konto, setKonto] = useState("");
  const [stand, setStand] = useState<{ konten: { id: number; bezeichnung: string }[]; buchungen: Buchung[] } | null>(null);
  async function laden(k: string) {
    setKonto(k);
    try {
      setStand(await holen(`/belege/${id}/buchungen${k ? `?konto_id=${k}` : ""}`));
    } catch {
      setStand(null);
    }
  }
  return (
    <details
      class="freie-buchungen"
      onToggle={(e) => {
        if ((e.target as HTMLDetailsElement).open && !stand) laden("");
      }}
    >
      <summary>{t("Andere Buchung wählen")}</summary>
      {stand && (
        <>
          <label>
            {t("Konto")}
            <select value={konto} onChange={(e) => laden((e.target as HTMLSelectElement).value)}>
              <option value="">–</option>
              {stand.konten.map((k) => (
                <option key={k.id} value={String(k.id)}>
                  {k.bezeichnung}
                </option>
              ))}
            </select>
          </label>
          {konto && stand.buchungen.length === 0 && <p class="gedimmt">{t("Keine freie Buchung in der Nähe des Belegdatums.")}</p>}
          <ul class="liste-einfach">
            {stand.buchungen.map((b) => (
              <li key={b.buchung_id}>
                <BuchungText b={b} />{" "}
                <button type="button" class="knopf klein" onClick={() => schreiben("buchung", { buchung_id: b.buchung_id })}>
                  {t("Verknüpfen")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </details>
  );
}

function KontoBlock({ k, id, zahlung, schreiben }: { k: Kontocheck; id: number; zahlung: boolean; schreiben: Schreiben }) {
  return (
    <section class="karte finanzblock" aria-labelledby="kontocheck-titel">
      <h2 id="kontocheck-titel">{t("Kontoauszug")}</h2>
      <p>
        <span class={k.gut ? "marke-klein gut" : "marke-klein"}>{k.lage_name}</span> {k.grund}
      </p>
      {k.luecke && <Meldung art="hinweis" text={k.luecke.satz} />}
      {!zahlung && k.treffer.length > 0 && (
        <ul class="liste-einfach">
          {k.treffer.map((b) => (
            <li key={b.buchung_id}>
              <BuchungText b={b} />{" "}
              <button type="button" class="knopf klein" onClick={() => schreiben("buchung", { buchung_id: b.buchung_id })}>
                {t("Bestätigen")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {!zahlung && k.verknuepft !== null && (
        <button type="button" class="knopf leise" onClick={() => schreiben("buchung", { buchung_id: k.verknuepft, loesen: true })}>
          {t("Verknüpfung lösen")}
        </button>
      )}
      {k.kombinationen.map((g, i) => (
        <div key={i} class="kombination">
          <p class="klein">
            {g.konto} · {g.grund}
          </p>
          <button type="button" class="knopf klein" onClick={() => schreiben("buchung", { buchung_ids: g.buchungen.map((b) => b.buchung_id) })}>
            {t("Diese Buchungen zuordnen")}
          </button>
        </div>
      ))}
      {k.ohne_treffer && <p class="gedimmt klein">{k.ohne_treffer}</p>}
      {!zahlung && k.verknuepft === null && <FreieBuchungen id={id} schreiben={schreiben} />}
    </section>
  );
}

// Cash received for an invoice: it goes into the cash book, the invoice counts as paid through it.
function BarErhalten({ id, schreiben }: { id: number; schreiben: Schreiben }) {
  const [w, setW] = useState({ datum: "", betrag: "" });
  return (
    <details>
      <summary>{t("Bar erhalten")}</summary>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          schreiben("zahlung/bar", w);
        }}
      >
        <input type="date" aria-label={t("Datum")} value={w.datum} onInput={(e) => setW({ ...w, datum: (e.target as HTMLInputElement).value })} />
        <input inputMode="decimal" class="zahl" aria-label={t("Betrag")} value={w.betrag} onInput={(e) => setW({ ...w, betrag: (e.target as HTMLInputElement).value })} />
        <button type="submit" class="knopf">
          {t("In die Kasse")}
        </button>
      </form>
    </details>
  );
}

// The claim on a customer: reminder costs, the order in which payments settle
// costs, interest and the main claim, and whether the customer is private.
function Forderung({ z, schreiben }: { z: Zahlung; schreiben: Schreiben }) {
  const [w, setW] = useState({
    mahnkosten: z.mahnkosten ? centsAlsEingabe(z.mahnkosten) : "",
    tilgung: z.tilgung || "gesetzlich",
    privatkunde: !!z.privatkunde,
    notiz: z.notiz ?? "",
  });
  return (
    <details>
      <summary>{t("Forderung")}</summary>
      <form
        class="formular"
        onSubmit={(e) => {
          e.preventDefault();
          schreiben("zahlung/forderung", w);
        }}
      >
        <div class="zeile">
          <label>
            {t("Mahnkosten")}
            <input inputMode="decimal" class="zahl" value={w.mahnkosten} onInput={(e) => setW({ ...w, mahnkosten: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            {t("Zahlungen tilgen")}
            <select value={w.tilgung} onChange={(e) => setW({ ...w, tilgung: (e.target as HTMLSelectElement).value })}>
              {z.tilgungen.map((x) => (
                <option key={x.kennung} value={x.kennung}>
                  {x.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <label class="wahl">
          <input type="checkbox" checked={w.privatkunde} onChange={(e) => setW({ ...w, privatkunde: (e.target as HTMLInputElement).checked })} /> {t("Privatkunde")}
        </label>
        <label>
          {t("Notiz")}
          <input value={w.notiz} onInput={(e) => setW({ ...w, notiz: (e.target as HTMLInputElement).value })} />
        </label>
        <button type="submit" class="knopf">
          {t("Forderung speichern")}
        </button>
      </form>
    </details>
  );
}

function ZahlungBlock({ z, id, schreiben }: { z: Zahlung; id: number; schreiben: Schreiben }) {
  return (
    <section class="karte finanzblock" aria-labelledby="zahlung-titel" data-zustand={z.zustand}>
      <h2 id="zahlung-titel">{t("Zahlung")}</h2>
      <p>
        <span class={z.gut ? "marke-klein gut" : z.warnung ? "marke-klein warnung" : "marke-klein"}>{z.stand_name}</span> {z.kopf}
      </p>
      <table class="tabelle konto-auszug">
        <caption class="versteckt">{t("Kontoauszug der Rechnung")}</caption>
        <tbody>
          {z.zeilen.map((r, i) => (
            <tr key={i} class={r.summe ? "summe" : undefined}>
              <th scope="row">{r.name}</th>
              <td class="zahl">
                <Betrag cents={r.betrag} waehrung={z.waehrung} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {Object.entries(z.saetze ?? {}).map(([k, s]) => (
        <p key={k} class="klein" data-satz={k}>
          {s}
        </p>
      ))}
      {z.anteile.length > 0 && (
        <>
          <h3>{t("Zugeordnete Zahlungen")}</h3>
          <ul class="liste-einfach anteile">
            {z.anteile.map((a) => (
              <li key={a.id}>
                {datum(a.datum)} · <Betrag cents={a.betrag} waehrung={z.waehrung} /> · {a.gegenpartei || a.konto}{" "}
                <span class="gedimmt">{a.grund}</span>{" "}
                <button type="button" class="knopf leise klein" onClick={() => schreiben("zahlung/loesen", { buchung_id: a.buchung_id })}>
                  {t("Lösen")}
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      {z.kandidaten.length > 0 && (
        <>
          <h3>{t("Passende Buchungen")}</h3>
          <ul class="liste-einfach kandidaten">
            {z.kandidaten.map((b) => (
              <Kandidat key={b.buchung_id} b={b} schreiben={schreiben} />
            ))}
          </ul>
        </>
      )}
      {z.offen > 0 && <FreieBuchungen id={id} schreiben={schreiben} />}
      <div class="knopfreihe">
        {z.richtung === "aus" && z.offen > 0 && (
          <>
            <button type="button" class="knopf" onClick={() => schreiben("zahlung/erinnerung", {})}>
              {t("Zahlungserinnerung als Entwurf")}
            </button>
            <button type="button" class="knopf" onClick={() => schreiben("zahlung/zinsen", {})}>
              {t("Verzugszinsen in Rechnung stellen")}
            </button>
          </>
        )}
        {z.zinsen > 0 && (
          <button type="button" class="knopf leise" onClick={() => schreiben("zahlung/zinsen", { zuruecknehmen: true })}>
            {t("Verzugszinsen zurücknehmen")}
          </button>
        )}
        <button type="button" class="knopf leise" onClick={() => schreiben("zahlung/ruhen", { wecken: z.ruht })}>
          {z.ruht ? t("Rechnung wecken") : t("Rechnung ruhen lassen")}
        </button>
      </div>
      {z.richtung === "aus" && z.offen > 0 && <BarErhalten id={id} schreiben={schreiben} />}
      {z.richtung === "aus" && <Forderung z={z} schreiben={schreiben} />}
      {z.ereignisse.length > 0 && (
        <details>
          <summary>{t("Verlauf")}</summary>
          <ul class="klein">
            {z.ereignisse.map((e) => (
              <li key={e.id}>
                {datum(e.angelegt)} · <strong>{e.art_name}</strong> {e.text}
              </li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}

// The discount agreement by hand: rate, period in days or to a date, and the
// date the period counts from.
function Vereinbarung({ s, schreiben }: { s: Skonto; schreiben: Schreiben }) {
  const [w, setW] = useState({
    satz: s.lage?.satz ?? "",
    frist_tage: s.lage?.frist_tage ? String(s.lage.frist_tage) : "",
    frist_datum: s.lage?.frist_datum ?? "",
    bezug: "",
    lieferant_merken: false,
  });
  const feld = (k: "satz" | "frist_tage" | "frist_datum" | "bezug") => (e: Event) => setW({ ...w, [k]: (e.target as HTMLInputElement).value });
  return (
    <details>
      <summary>{s.lage && s.lage.status !== "keine" ? t("Vereinbarung ändern") : t("Skonto vereinbaren")}</summary>
      <form
        class="formular"
        onSubmit={(e) => {
          e.preventDefault();
          schreiben("skonto", w);
        }}
      >
        <div class="zeile">
          <label>
            {t("Skontosatz in Prozent")}
            <input inputMode="decimal" class="zahl" value={w.satz} onInput={feld("satz")} />
          </label>
          <label>
            {t("Frist in Tagen")}
            <input inputMode="numeric" class="zahl" value={w.frist_tage} onInput={feld("frist_tage")} />
          </label>
          <label>
            {t("oder bis zum")}
            <input type="date" value={w.frist_datum} onInput={feld("frist_datum")} />
          </label>
        </div>
        <label>
          {t("Frist zählt ab")}
          <select value={w.bezug} onChange={feld("bezug")}>
            <option value="">{t("Vorgabe")}</option>
            {(s.bezuege ?? []).map((b) => (
              <option key={b.kennung} value={b.kennung}>
                {b.name}
              </option>
            ))}
          </select>
        </label>
        <label class="wahl">
          <input type="checkbox" checked={w.lieferant_merken} onChange={(e) => setW({ ...w, lieferant_merken: (e.target as HTMLInputElement).checked })} />{" "}
          {t("Für diesen Lieferanten merken")}
        </label>
        <button type="submit" class="knopf">
          {t("Vereinbarung speichern")}
        </button>
      </form>
    </details>
  );
}

function SkontoAktionen({ s, schreiben }: { s: Skonto; schreiben: Schreiben }) {
  const [am, setAm] = useState("");
  const status = s.lage?.status;
  return (
    <>
      {status === "offen" && (
        <div class="knopfreihe">
          <input type="date" aria-label={t("Bezahlt am")} value={am} onInput={(e) => setAm((e.target as HTMLInputElement).value)} />
          <button type="button" class="knopf" onClick={() => schreiben("skonto/zahlung", { art: "mit", am })}>
            {t("Mit Skonto bezahlt")}
          </button>
          <button type="button" class="knopf leise" onClick={() => schreiben("skonto/zahlung", { art: "ohne", am })}>
            {t("Ohne Skonto bezahlt")}
          </button>
        </div>
      )}
      <div class="knopfreihe">
        {(status === "gezogen" || status === "verzichtet") && (
          <button type="button" class="knopf leise" onClick={() => schreiben("skonto/zuruecksetzen", {})}>
            {t("Zahlung war ein Irrtum")}
          </button>
        )}
        {status === "unberechtigt" && (
          <button type="button" class="knopf" onClick={() => schreiben("skonto/rueckbelastung", {})}>
            {t("Abzug nachfordern")}
          </button>
        )}
        {status !== "keine" && (
          <button type="button" class="knopf leise" onClick={() => schreiben("skonto/keine", {})}>
            {t("Kein Skonto vereinbart")}
          </button>
        )}
      </div>
      <Vereinbarung s={s} schreiben={schreiben} />
    </>
  );
}

function SkontoBlock({ s, id, schreiben }: { s: Skonto; id: number; schreiben: Schreiben }) {
  if (!s.moeglich) return null;
  return (
    <section class="karte finanzblock" aria-labelledby="skonto-titel">
      <h2 id="skonto-titel">{t("Skonto")}</h2>
      {s.lage?.kopf && <p class={"kopf-" + s.lage.kopf_art}>{s.lage.kopf}</p>}
      {s.lage?.restfrist && <span class={"marke-klein " + s.lage.restfrist.art}>{s.lage.restfrist.text}</span>}
      {s.hinweis && <p class="gedimmt">{s.hinweis}</p>}
      {s.lage?.angaben && s.lage.angaben.length > 0 && (
        <dl class="angaben">
          {s.lage.angaben.map((a, i) => (
            <div key={i}>
              <dt>{a.name}</dt>
              <dd>
                {a.wert} {a.zusatz && <span class="gedimmt klein">{a.zusatz}</span>}
              </dd>
            </div>
          ))}
        </dl>
      )}
      {Object.entries(s.saetze ?? {}).map(([k, v]) => (
        <p key={k} class="klein gedimmt">
          {v}
        </p>
      ))}
      <SkontoAktionen s={s} schreiben={schreiben} />
    </section>
  );
}

// A business expense that a person paid privately: recorded here, refunded
// later from the company account.
function AuslageBlock({ a, schreiben }: { a: Auslagenblock; schreiben: Schreiben }) {
  const [w, setW] = useState({ person_id: String(a.personen[0]?.id ?? ""), zahlungsdatum: "", betrag: "", erstattung: "vorgesehen" });
  const feld = (k: keyof typeof w) => (e: Event) => setW({ ...w, [k]: (e.target as HTMLInputElement).value });
  if (a.eigene_rechnung) return null;
  const x = a.auslage;
  return (
    <section class="karte finanzblock" aria-labelledby="auslage-titel">
      <h2 id="auslage-titel">{t("Privat bezahlt")}</h2>
      {x ? (
        <>
          <p>
            <span class="marke-klein">{x.status_name}</span>{" "}
            {t("%(person)s hat am %(datum)s bezahlt.", { person: x.person, datum: datum(x.zahlungsdatum) })}
          </p>
          <dl class="angaben">
            <div>
              <dt>{t("Betrag")}</dt>
              <dd>
                <Betrag cents={x.betrag_cents} waehrung={x.waehrung} />
              </dd>
            </div>
            <div>
              <dt>{t("Erstattet")}</dt>
              <dd>
                <Betrag cents={x.erstattet_cents} waehrung={x.waehrung} />
              </dd>
            </div>
            <div>
              <dt>{t("Noch offen")}</dt>
              <dd>
                <Betrag cents={x.offen_cents} waehrung={x.waehrung} />
              </dd>
            </div>
          </dl>
          <button type="button" class="knopf leise" onClick={() => schreiben("auslage/aufheben", {})}>
            {t("Doch nicht privat bezahlt")}
          </button>
        </>
      ) : (
        <form
          class="formular"
          onSubmit={(e) => {
            e.preventDefault();
            const cents = centsAusText(w.betrag);
            schreiben("auslage", {
              person_id: w.person_id,
              zahlungsdatum: w.zahlungsdatum,
              betrag_cents: cents === null ? w.betrag : cents,
              erstattung: w.erstattung,
            });
          }}
        >
          {a.privat_bezahlt && <p class="klein">{t("Die Zahlung steht auf einem privaten Konto.")}</p>}
          <div class="zeile">
            <label>
              {t("Bezahlt von")}
              <select value={w.person_id} onChange={feld("person_id")}>
                {a.personen.map((p) => (
                  <option key={p.id} value={String(p.id)}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("Bezahlt am")}
              <input type="date" value={w.zahlungsdatum} onInput={feld("zahlungsdatum")} />
            </label>
          </div>
          <div class="zeile">
            <label>
              {t("Betrag")}
              <input inputMode="decimal" class="zahl" value={w.betrag} onInput={feld("betrag")} />
            </label>
            <label>
              {t("Erstattung")}
              <select value={w.erstattung} onChange={feld("erstattung")}>
                <option value="vorgesehen">{t("wird erstattet")}</option>
                <option value="nicht_vorgesehen">{t("keine Erstattung")}</option>
              </select>
            </label>
          </div>
          <button type="submit" class="knopf">
            {t("Als privat bezahlt erfassen")}
          </button>
        </form>
      )}
    </section>
  );
}

export function Finanzbloecke({ b, schreiben }: { b: Finanzteil; schreiben: Schreiben }) {
  if (!b.konto && !b.zahlung && !b.skonto && !b.auslagen) return null;
  return (
    <>
      {/* a claim on a customer or a private document is no business expense paid privately */}
      {b.auslagen && (b.auslagen.auslage || (b.zahlung?.richtung !== "aus" && b.auslagen.nutzung !== "privat")) && (
        <AuslageBlock a={b.auslagen} schreiben={schreiben} />
      )}
      {b.zahlung && <ZahlungBlock z={b.zahlung} id={b.id} schreiben={schreiben} />}
      {b.konto && <KontoBlock k={b.konto} id={b.id} zahlung={!!b.zahlung} schreiben={schreiben} />}
      {b.skonto && <SkontoBlock s={b.skonto} id={b.id} schreiben={schreiben} />}
    </>
  );
}
