// The sender profiles as the documents print them, with what each still
// lacks and its logo, written and removed here; the language of the
// documents; the number series with their next and last numbers.
import { useState } from "preact/hooks";
import { ApiFehler, satzAus, senden } from "../api";
import { useDaten } from "../daten";
import { t } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { Ausstellrecht, type Nummernstand } from "./rechnung_ausstellrecht";
import { artName, type Profil, type Seitenstand } from "./rechnung_stand";


async function logoSenden(kennung: string, datei: File): Promise<Seitenstand> {
  const form = new FormData();
  form.append("datei", datei, datei.name);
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


type ProfilEingabe = Record<string, string | boolean>;

// The fields of a profile as the server takes them: texts, two day counts,
// and whether the tax status was checked.
const PROFILFELDER: { name: string; titel: () => string; schmal?: boolean; lang?: boolean; zahl?: boolean }[] = [
  { name: "name", titel: () => t("Name oder Firma") },
  { name: "rechtsform", titel: () => t("Rechtsform") },
  { name: "strasse", titel: () => t("Straße und Hausnummer") },
  { name: "plz", titel: () => t("PLZ"), schmal: true },
  { name: "ort", titel: () => t("Ort") },
  { name: "land", titel: () => t("Land (Code)"), schmal: true },
  { name: "email", titel: () => t("E-Mail") },
  { name: "telefon", titel: () => t("Telefon") },
  { name: "webseite", titel: () => t("Webseite") },
  { name: "steuernummer", titel: () => t("Steuernummer") },
  { name: "ust_id", titel: () => t("USt-IdNr.") },
  { name: "registernummer", titel: () => t("Registernummer") },
  { name: "registergericht", titel: () => t("Registergericht") },
  { name: "kontoinhaber", titel: () => t("Kontoinhaber") },
  { name: "iban", titel: () => t("IBAN") },
  { name: "bic", titel: () => t("BIC") },
  { name: "bank", titel: () => t("Bank") },
  { name: "zahlungsziel_tage", titel: () => t("Zahlungsziel in Tagen"), schmal: true, zahl: true },
  { name: "angebot_gueltig_tage", titel: () => t("Angebote gültig für Tage"), schmal: true, zahl: true },
  { name: "vorlage_rechnung", titel: () => t("Nummernvorlage Rechnung") },
  { name: "vorlage_angebot", titel: () => t("Nummernvorlage Angebot") },
  { name: "vorlage_storno", titel: () => t("Nummernvorlage Storno") },
  { name: "schlusstext", titel: () => t("Schlusstext der Rechnung"), lang: true },
  { name: "angebotstext", titel: () => t("Schlusstext des Angebots"), lang: true },
];

function eingabeAus(p: Profil | null): ProfilEingabe {
  const e: ProfilEingabe = {};
  const quelle = (p ?? {}) as unknown as Record<string, unknown>;
  for (const f of PROFILFELDER) {
    const v = quelle[f.name];
    e[f.name] = v === undefined || v === null ? (f.name === "land" ? "DE" : "") : String(v);
  }
  e.steuerstatus = p?.steuerstatus ?? "regelbesteuerung";
  e.steuerstatus_bestaetigt = p?.steuerstatus_bestaetigt ?? false;
  if (p) e.kennung = p.kennung;
  return e;
}

function ProfilFormular({ profil, fertig, abbrechen, einstellungsstatus }: { profil: Profil | null; fertig: (s: Seitenstand, name: string) => void; abbrechen: () => void; einstellungsstatus: string }) {
  const [w, setW] = useState<ProfilEingabe>(() => eingabeAus(profil));
  const [fehler, setFehler] = useState("");
  const titel = profil ? t("Absender %(name)s ändern", { name: profil.name || profil.kennung }) : t("Neuer Absender");
  async function sichern(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      fertig(await senden<Seitenstand>("/rechnungen/profil", w), String(w.name || w.kennung));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <form class="karte formular profilformular" onSubmit={sichern} aria-label={titel}>
      <h3>{titel}</h3>
      <div class="zeile">
        {PROFILFELDER.map((f) => (
          <label class={"feld " + (f.schmal ? "schmal" : f.lang ? "ganz" : "")} key={f.name}>
            <span>{f.titel()}</span>
            {f.lang ? (
              <textarea rows={2} value={String(w[f.name])} onInput={(ev) => setW({ ...w, [f.name]: (ev.target as HTMLTextAreaElement).value })} />
            ) : (
              <input
                value={String(w[f.name])}
                required={f.name === "name" && !profil}
                inputMode={f.zahl ? "numeric" : undefined}
                maxLength={f.name === "land" ? 2 : undefined}
                onInput={(ev) => {
                  const v = (ev.target as HTMLInputElement).value;
                  setW({ ...w, [f.name]: f.name === "land" ? v.toUpperCase() : v });
                }}
              />
            )}
          </label>
        ))}
        <label class="feld">
          <span>{t("Steuerstatus")}</span>
          <select value={String(w.steuerstatus)} onChange={(ev) => setW({ ...w, steuerstatus: (ev.target as HTMLSelectElement).value })}>
            <option value="regelbesteuerung">{t("Regelbesteuerung")}</option>
            <option value="kleinunternehmer">{t("Kleinunternehmer")}</option>
            <option value="einstellungen">{t("Wie in den Einstellungen")}</option>
          </select>
        </label>
        <label class="wahl">
          <input type="checkbox" checked={Boolean(w.steuerstatus_bestaetigt)} onChange={(ev) => setW({ ...w, steuerstatus_bestaetigt: (ev.target as HTMLInputElement).checked })} />
          {t("Steuerstatus geprüft")}
        </label>
      </div>
      {w.steuerstatus === "einstellungen" && einstellungsstatus === "unbestimmt" && (
        <p class="meldung hinweis">
          {t("In den Einstellungen ist noch kein Steuerstatus gewählt; ohne ihn lässt sich mit diesem Absender keine Rechnung stellen.")}{" "}
          <a href="/einstellungen#a-steuerstatus">{t("Steuerstatus in den Einstellungen wählen")}</a>
        </p>
      )}
      <Meldung art="fehler" text={fehler} />
      <div class="knopfleiste">
        <button type="submit" class="knopf haupt">{t("Speichern")}</button>
        <button type="button" class="knopf" onClick={abbrechen}>{t("Abbrechen")}</button>
      </div>
    </form>
  );
}

function ProfilKarte({ p, setzen, aendern, gemeldet }: { p: Profil; setzen: (s: Seitenstand) => void; aendern: () => void; gemeldet: (satz: string) => void }) {
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  const [marke, setMarke] = useState(0);
  async function aktion(name: "loeschen" | "standard" | "logo-entfernen") {
    if (name === "loeschen" && !confirm(t("Absender %(name)s löschen?", { name: p.name || p.kennung }))) return;
    setFehler("");
    setMeldung("");
    try {
      const st = await senden<Seitenstand>(`/rechnungen/profil/${encodeURIComponent(p.kennung)}/${name}`);
      setzen(st);
      if (name === "loeschen") gemeldet(t("Absender %(name)s gelöscht.", { name: p.name || p.kennung }));
      else if (name === "standard") setMeldung(t("Neue Dokumente nehmen jetzt diesen Absender."));
      else setMeldung(t("Logo entfernt."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  const adresse = [p.strasse, [p.plz, p.ort].filter(Boolean).join(" "), p.land].filter(Boolean).join(", ");
  async function logo(datei: File) {
    setFehler("");
    setMeldung("");
    try {
      setzen(await logoSenden(p.kennung, datei));
      setMarke(Date.now());
      setMeldung(t("Logo gespeichert."));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <article class="karte profil" data-profil={p.kennung}>
      <h3>
        {/* The private profile often carries the same name as the firm's. */}
        {p.art === "privat" ? t("Privat: %(name)s", { name: p.name || p.kennung }) : p.name || p.kennung}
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
        </div>
      )}
      <div class="logo-feld">
        {p.logo ? <img class="logo" alt={t("Logo von %(name)s", { name: p.name || p.kennung })} src={`/api/rechnungen/profil/${encodeURIComponent(p.kennung)}/logo?v=${marke}`} /> : <p class="gedimmt">{t("Kein Logo.")}</p>}
        <label class="knopf">
          {p.logo ? t("Anderes Logo hochladen") : t("Logo hochladen")}
          <input type="file" accept="image/png,image/jpeg,image/webp" class="versteckt" onChange={(ev) => {
            const d = (ev.target as HTMLInputElement).files?.[0];
            if (d) logo(d);
          }} />
        </label>
        {p.logo && (
          <button type="button" class="knopf leise" onClick={() => aktion("logo-entfernen")}>{t("Logo entfernen")}</button>
        )}
        <p class="klein gedimmt">{t("PNG, JPEG oder WebP, höchstens 5 MB.")}</p>
      </div>
      <div class="knopfleiste">
        <button type="button" class="knopf klein" onClick={aendern}>{t("Ändern")}</button>
        {!p.standard && <button type="button" class="knopf klein" onClick={() => aktion("standard")}>{t("Als Standard nehmen")}</button>}
        <button type="button" class="knopf klein gefahr" onClick={() => aktion("loeschen")}>{t("Löschen")}</button>
      </div>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </article>
  );
}

export function RechnungAbsender({ stand, setzen }: { stand: Seitenstand; setzen: (s: Seitenstand) => void }) {
  const nummern = useDaten<Nummernstand>("/rechnungen/nummernstand");
  const [fehler, setFehler] = useState("");
  const [bearbeiten, setBearbeiten] = useState<Profil | "neu" | null>(null);
  const [meldung, setMeldung] = useState("");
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
      <Meldung art="gut" text={meldung} />
      {bearbeiten ? (
        <ProfilFormular
          key={bearbeiten === "neu" ? "neu" : bearbeiten.kennung}
          profil={bearbeiten === "neu" ? null : bearbeiten}
          abbrechen={() => setBearbeiten(null)}
          einstellungsstatus={stand.steuerstatus}
          fertig={(st, name) => {
            setzen(st);
            setMeldung(t("Absender %(name)s gespeichert.", { name }));
            setBearbeiten(null);
          }}
        />
      ) : (
        <p>
          <button type="button" class="knopf" onClick={() => { setMeldung(""); setBearbeiten("neu"); }}>{t("Absender anlegen")}</button>
        </p>
      )}
      <div class="profilraster">
        {stand.profile.map((p) => (
          <ProfilKarte key={p.kennung} p={p} setzen={setzen} gemeldet={setMeldung} aendern={() => { setMeldung(""); setBearbeiten(p); }} />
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
      <Ausstellrecht stand={stand} nummern={nummern.daten} setzen={setzen} neu={nummern.neu} />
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
