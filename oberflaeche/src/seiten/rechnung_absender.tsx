// The sender profiles as the documents print them, with what each still
// lacks and its logo; the language of the documents; the number series
// with their next and last numbers.
import { useState } from "preact/hooks";
import { ApiFehler, satzAus, senden } from "../api";
import { useDaten } from "../daten";
import { t } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { artName, type Profil, type Seitenstand } from "./rechnung_stand";

interface Nummernstand {
  reihen: { kennung: string; absender: string; art: string; vorlage: string; naechste: string; letzte: string; vergeben: boolean }[];
  kreis: string;
  jahr: number;
  sperre: boolean;
}

async function logoSenden(kennung: string, datei: File | null): Promise<Seitenstand> {
  const form = new FormData();
  if (datei) form.append("datei", datei, datei.name);
  else form.append("datei", new Blob([]), "");
  const r = await fetch(`/api/rechnungen/profil/${encodeURIComponent(kennung)}/logo`, { method: "POST", credentials: "same-origin", body: form });
  const text = await r.text();
  let daten: unknown = null;
  try {
    daten = text ? JSON.parse(text) : null;
  } catch {
    daten = text;
  }
  if (!r.ok) throw new ApiFehler(r.status, satzAus(daten, r.status), daten);
  return daten as Seitenstand;
}

function ProfilKarte({ p, setzen }: { p: Profil; setzen: (s: Seitenstand) => void }) {
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  const [marke, setMarke] = useState(0);
  const adresse = [p.strasse, [p.plz, p.ort].filter(Boolean).join(" "), p.land].filter(Boolean).join(", ");
  async function logo(datei: File | null) {
    setFehler("");
    setMeldung("");
    try {
      setzen(await logoSenden(p.kennung, datei));
      setMarke(Date.now());
      setMeldung(datei ? t("Logo gespeichert.") : t("Logo entfernt."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <article class="karte profil" data-profil={p.kennung}>
      <h3>
        {p.name || p.kennung}
        {p.standard && <span class="marke-klein">{t("Standard")}</span>}
      </h3>
      <dl class="angaben">
        {adresse && (
          <>
            <dt>{t("Anschrift")}</dt>
            <dd>{adresse}</dd>
          </>
        )}
        {p.email && (
          <>
            <dt>{t("E-Mail")}</dt>
            <dd>{p.email}</dd>
          </>
        )}
        {(p.steuernummer || p.ust_id) && (
          <>
            <dt>{t("Steuernummer / USt-IdNr.")}</dt>
            <dd>{[p.steuernummer, p.ust_id].filter(Boolean).join(" / ")}</dd>
          </>
        )}
        {p.iban && (
          <>
            <dt>{t("Bankverbindung")}</dt>
            <dd class="umbruch">{[p.iban, p.bic, p.bank].filter(Boolean).join(", ")}</dd>
          </>
        )}
        <dt>{t("Zahlungsziel")}</dt>
        <dd>{t("%(n)s Tage", { n: p.zahlungsziel_tage })}</dd>
      </dl>
      {p.fehlt.length > 0 && (
        <div class="meldung hinweis">
          <p>{t("Für ordentliche Dokumente fehlt noch:")}</p>
          <ul class="liste-einfach">
            {p.fehlt.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
          <p class="klein">{t("Geändert werden die Angaben in config.toml im Datenordner, Abschnitt rechnungen.profile.")}</p>
        </div>
      )}
      <div class="logo-feld">
        {p.logo ? <img class="logo" alt={t("Logo von %(name)s", { name: p.name || p.kennung })} src={`/api/rechnungen/profil/${encodeURIComponent(p.kennung)}/logo?v=${marke}`} /> : <p class="gedimmt">{t("Kein Logo.")}</p>}
        <label class="knopf">
          {p.logo ? t("Anderes Logo hochladen") : t("Logo hochladen")}
          <input type="file" accept="image/png,image/jpeg" class="versteckt" onChange={(ev) => {
            const d = (ev.target as HTMLInputElement).files?.[0];
            if (d) logo(d);
          }} />
        </label>
        {p.logo && (
          <button type="button" class="knopf leise" onClick={() => logo(null)}>{t("Logo entfernen")}</button>
        )}
        <p class="klein gedimmt">{t("PNG oder JPEG, höchstens 5 MB.")}</p>
      </div>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </article>
  );
}

export function RechnungAbsender({ stand, setzen }: { stand: Seitenstand; setzen: (s: Seitenstand) => void }) {
  const nummern = useDaten<Nummernstand>("/rechnungen/nummernstand");
  const [fehler, setFehler] = useState("");
  async function sprache(code: string) {
    setFehler("");
    try {
      setzen(await senden<Seitenstand>("/rechnungen/sprache", { sprache: code }));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <section class="rechnung-absender">
      <p>
        <a href="/rechnungen">{t("Zurück zur Liste")}</a>
      </p>
      <h2>{t("Absender")}</h2>
      {stand.doppelte_vorlagen.map((d) => (
        <p class="meldung hinweis" key={d}>{d}</p>
      ))}
      <div class="profilraster">
        {stand.profile.map((p) => (
          <ProfilKarte key={p.kennung} p={p} setzen={setzen} />
        ))}
      </div>
      <h2>{t("Sprache der Dokumente")}</h2>
      <label class="feld">
        <span>{t("Rechnungen und Angebote schreiben auf")}</span>
        <select value={stand.sprache} onChange={(ev) => sprache((ev.target as HTMLSelectElement).value)}>
          {stand.sprachen.map((s) => (
            <option key={s.code} value={s.code}>{s.name}</option>
          ))}
        </select>
      </label>
      <Meldung art="fehler" text={fehler} />
      <h2>{t("Nummernkreise")}</h2>
      {!stand.ausstellrecht.frei && stand.ausstellrecht.grund && <p class="meldung hinweis">{stand.ausstellrecht.grund}</p>}
      <Geladen laedt={nummern.laedt && !nummern.daten} fehler={nummern.fehler}>
        {nummern.daten && (
          <>
            <div class="tabelle-huelle">
              <table class="tabelle nummernstand">
                <thead>
                  <tr>
                    <th>{t("Absender")}</th>
                    <th>{t("Dokument")}</th>
                    <th class="breit-nur">{t("Vorlage")}</th>
                    <th>{t("Nächste Nummer")}</th>
                    <th>{t("Letzte Nummer")}</th>
                  </tr>
                </thead>
                <tbody>
                  {nummern.daten.reihen.map((r) => (
                    <tr key={r.kennung + r.art}>
                      <td class="umbruch">{r.absender}</td>
                      <td>{artName(r.art)}</td>
                      <td class="breit-nur"><code>{r.vorlage}</code></td>
                      <td>{r.naechste}</td>
                      <td>{r.letzte || "—"}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </>
        )}
      </Geladen>
    </section>
  );
}
