// The address book: the customers the invoice editor offers, added,
// changed and removed here. It reads the invoice page state, whose
// `kontakte` every write answers anew.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";
import type { Kontakt, Seitenstand } from "./rechnung_stand";

type Eingabe = Omit<Kontakt, "id"> & { id?: number };

const LEER: Eingabe = { name: "", ansprechpartner: "", strasse: "", plz: "", ort: "", land: "DE", email: "", ust_id: "", notiz: "", leitweg_id: "" };

const FELDER: { name: keyof Eingabe; titel: () => string; schmal?: boolean }[] = [
  { name: "name", titel: () => t("Name oder Firma") },
  { name: "ansprechpartner", titel: () => t("Ansprechpartner") },
  { name: "strasse", titel: () => t("Straße und Hausnummer") },
  { name: "plz", titel: () => t("PLZ"), schmal: true },
  { name: "ort", titel: () => t("Ort") },
  { name: "land", titel: () => t("Land (Code)"), schmal: true },
  { name: "email", titel: () => t("E-Mail") },
  { name: "ust_id", titel: () => t("USt-IdNr.") },
  { name: "leitweg_id", titel: () => t("Leitweg-ID (für XRechnung)") },
  { name: "notiz", titel: () => t("Notiz") },
];

function Formular({ anfang, fertig, abbrechen }: { anfang: Eingabe; fertig: (s: Seitenstand, name: string) => void; abbrechen: () => void }) {
  const [w, setW] = useState<Eingabe>(anfang);
  const [fehler, setFehler] = useState("");
  async function sichern(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      fertig(await senden<Seitenstand>("/rechnungen/kontakte", w), w.name);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <form class="karte formular kontaktformular" onSubmit={sichern} aria-label={w.id ? t("Kontakt ändern") : t("Neuer Kontakt")}>
      <h2>{w.id ? t("Kontakt ändern") : t("Neuer Kontakt")}</h2>
      <div class="zeile">
        {FELDER.map((f) => (
          <label class={"feld " + (f.schmal ? "schmal" : "")} key={f.name}>
            <span>{f.titel()}</span>
            <input
              value={String(w[f.name] ?? "")}
              required={f.name === "name"}
              maxLength={f.name === "land" ? 2 : undefined}
              onInput={(ev) => {
                const v = (ev.target as HTMLInputElement).value;
                setW({ ...w, [f.name]: f.name === "land" ? v.toUpperCase() : v });
              }}
            />
          </label>
        ))}
      </div>
      <Meldung art="fehler" text={fehler} />
      <div class="knopfleiste">
        <button type="submit" class="knopf haupt">{t("Speichern")}</button>
        <button type="button" class="knopf" onClick={abbrechen}>{t("Abbrechen")}</button>
      </div>
    </form>
  );
}

export function Adressbuch() {
  const { daten, fehler, laedt, setzen } = useDaten<Seitenstand>("/rechnungen");
  const [bearbeiten, setBearbeiten] = useState<Eingabe | null>(null);
  const [suche, setSuche] = useState("");
  const [meldung, setMeldung] = useState("");
  const [fehlerText, setFehlerText] = useState("");

  async function loeschen(k: Kontakt) {
    if (!confirm(t("%(name)s aus dem Adressbuch löschen? Gestellte Rechnungen behalten ihre Anschrift.", { name: k.name }))) return;
    setFehlerText("");
    try {
      setzen(await senden<Seitenstand>(`/rechnungen/kontakte/${k.id}/loeschen`));
      setMeldung(t("%(name)s gelöscht.", { name: k.name }));
    } catch (e) {
      setFehlerText((e as Error).message);
    }
  }

  const s = suche.trim().toLocaleLowerCase();
  const kontakte = (daten?.kontakte ?? []).filter((k) => !s || [k.name, k.ort, k.email, k.ansprechpartner].some((x) => (x ?? "").toLocaleLowerCase().includes(s)));

  return (
    <>
      <h1>{t("Adressbuch")}</h1>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehlerText} />
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            {bearbeiten ? (
              <Formular
                key={bearbeiten.id ?? "neu"}
                anfang={bearbeiten}
                abbrechen={() => setBearbeiten(null)}
                fertig={(st, name) => {
                  setzen(st);
                  setMeldung(t("%(name)s gespeichert.", { name }));
                  setBearbeiten(null);
                }}
              />
            ) : (
              <div class="filterleiste">
                <button type="button" class="knopf haupt" onClick={() => { setMeldung(""); setBearbeiten({ ...LEER }); }}>{t("Kontakt anlegen")}</button>
                <label>
                  {t("Suchen")}
                  <input type="search" value={suche} onInput={(e) => setSuche((e.target as HTMLInputElement).value)} />
                </label>
              </div>
            )}
            {daten.kontakte.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Kontakt im Adressbuch. Kunden kommen auch beim Speichern einer Rechnung hinein.")}</p>
            ) : (
              <>
                <p class="summen">{tn("%(n)s Kontakt", "%(n)s Kontakte", kontakte.length, { n: zahl(kontakte.length) })}</p>
                <ul class="kontaktliste">
                  {kontakte.map((k) => (
                    <li class="karte" key={k.id} data-kontakt={k.id}>
                      <strong>{k.name}</strong>
                      {k.ansprechpartner && <span class="gedimmt"> · {k.ansprechpartner}</span>}
                      <p class="umbruch">{[k.strasse, [k.plz, k.ort].filter(Boolean).join(" "), k.land].filter(Boolean).join(", ")}</p>
                      {k.email && <p class="umbruch">{k.email}</p>}
                      {k.ust_id && <p class="klein">{t("USt-IdNr.")} {k.ust_id}</p>}
                      {k.notiz && <p class="klein gedimmt">{k.notiz}</p>}
                      <div class="knopfleiste">
                        <button type="button" class="knopf klein" onClick={() => { setMeldung(""); setBearbeiten({ ...k }); }}>{t("Ändern")}</button>
                        <button type="button" class="knopf klein gefahr" onClick={() => loeschen(k)}>{t("Löschen")}</button>
                      </div>
                    </li>
                  ))}
                </ul>
              </>
            )}
          </>
        )}
      </Geladen>
    </>
  );
}
