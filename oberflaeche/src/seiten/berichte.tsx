// The EÜR rows that still need a person: outflows without a document, to be
// classified or linked to a document, and paid expenses without an EÜR item.
import { useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { Betrag } from "../finanz";
import { datum, t } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface OhneBeleg {
  buchung_id: number;
  datum: string;
  gegenpartei: string;
  details: string;
  cents: number;
  teilweise: boolean;
}

interface Zeilen {
  ohne_posten: { beleg: number; datum: string; partei: string; nummer: string; cents: number }[];
  ohne_beleg: OhneBeleg[];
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

function Abbuchung({ b, posten, fertig }: { b: OhneBeleg; posten: Zeilen["posten"]; fertig: (satz: string) => void }) {
  const [wahl, setWahl] = useState("");
  const [fehler, setFehler] = useState("");
  const [kandidaten, setKandidaten] = useState<Kandidat[] | null>(null);
  async function einordnen() {
    setFehler("");
    try {
      await senden("/berichte/euer/einordnung", { buchung_id: b.buchung_id, einordnung: wahl });
      fertig(t("Eingeordnet."));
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
          <option value="kontogebuehr">{t("Kontogebühr")}</option>
          <option value="privatentnahme">{t("Privatentnahme")}</option>
          <option value="umbuchung">{t("Umbuchung zwischen eigenen Konten")}</option>
          <optgroup label={t("Ausgabeposten")}>
            {posten.map((p) => (
              <option key={p.kennung} value={"posten:" + p.kennung}>
                {p.name}
              </option>
            ))}
          </optgroup>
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

export function Berichte() {
  const [jahr, setJahr] = useState(new URLSearchParams(location.search).get("jahr") ?? String(new Date().getFullYear()));
  const { daten: z, fehler, laedt, neu } = useDaten<Zeilen>(`/berichte/euer/zeilen?jahr=${encodeURIComponent(jahr)}`);
  const [meldung, setMeldung] = useState("");
  return (
    <>
      <h1>{t("EÜR: offene Zeilen")}</h1>
      <div class="filterleiste">
        <label>
          {t("Jahr")}
          <input
            type="number"
            min={2000}
            max={2099}
            value={jahr}
            onChange={(e) => {
              const j = (e.target as HTMLInputElement).value;
              if (/^\d{4}$/.test(j)) {
                setJahr(j);
                history.replaceState(null, "", `${location.pathname}?jahr=${j}`);
              }
            }}
          />
        </label>
      </div>
      <Meldung art="gut" text={meldung} />
      <Geladen laedt={laedt && !z} fehler={fehler?.status === 404 ? null : fehler}>
        {z && (
          <>
            <section class="karte" aria-labelledby="ohne-beleg-titel">
              <h2 id="ohne-beleg-titel">{t("Abbuchungen ohne Beleg")}</h2>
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
            <section class="karte" aria-labelledby="ohne-posten-titel">
              <h2 id="ohne-posten-titel">{t("Bezahlte Ausgaben ohne EÜR-Posten")}</h2>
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
                <h2 id="doppel-titel">{t("Womöglich doppelt gezählt")}</h2>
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
