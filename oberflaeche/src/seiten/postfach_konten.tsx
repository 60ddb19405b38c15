// The mail accounts for receiving and sending: added, changed, checked,
// disconnected and removed here, one chosen for the monthly package, and a
// Google account connected through Google's own sign-in page. Passwords go
// to the server once and never come back: the form only says whether one
// is stored.
import { useEffect, useRef, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { Hauptpasswort } from "./hauptpasswort";

interface Funktion {
  zustand: string;
  meldung: string;
  geprueft_am?: string;
}

interface EmailKonto {
  name: string;
  anzeigename: string;
  adresse: string;
  titel: string;
  auth: string;
  empfang: boolean;
  versand: boolean;
  standard_versand: boolean;
  google_versand: boolean;
  imap_host: string;
  imap_port: number;
  imap_benutzer: string;
  ordner: string[];
  smtp_host: string;
  smtp_port: number;
  smtp_benutzer: string;
  smtp_verschluesselung: string;
  passwort_da: boolean;
  smtp_passwort_da: boolean;
  funktionen: { empfang?: Funktion; versand?: Funktion };
  zustand: string;
}

interface KontenSeite {
  konten: EmailKonto[];
  versand_konto: string;
  google: { technisch: boolean; zustand: string; satz: string };
  vorschlaege: { name: string; adresse: string }[];
  regel_ab_vorschlag: string;
  meldung?: string;
  pruefung_fehlerhaft?: boolean;
}

interface Vorgang {
  nummer: string;
  ergebnis: string;
  meldung: string;
}

export function funktionszustandName(z: string, gesperrt = false): string {
  // a password in the locked credential file is stored, only not readable yet
  if (gesperrt && (z === "ohne_zugang" || z === "erneut_anmelden")) return t("Passwort gespeichert, gesperrt bis zur Eingabe des Hauptpassworts");
  switch (z) {
    case "verbunden":
      return t("funktioniert");
    case "fehler":
      return t("Fehler");
    case "ohne_zugang":
      return t("kein Passwort hinterlegt");
    case "unvollstaendig":
      return t("unvollständig eingetragen");
    case "erneut_anmelden":
      return t("bitte erneut anmelden");
    case "getrennt":
      return t("getrennt");
    case "ungeprueft":
      return t("noch nicht geprüft");
    default:
      return z;
  }
}

type Eingabe = Record<string, string | boolean>;

function eingabeAus(k: EmailKonto | null, ab: string): Eingabe {
  if (!k)
    return {
      ab,
      adresse: "", anzeigename: "", empfang: true, versand: false, imap_host: "", imap_port: "993", imap_benutzer: "", ordner: "INBOX",
      passwort: "", smtp_host: "", smtp_port: "587", smtp_benutzer: "", smtp_verschluesselung: "starttls", smtp_passwort: "", smtp_wie_empfang: true, standard_versand: false,
    };
  return {
    name: k.name, adresse: k.adresse, anzeigename: k.anzeigename, empfang: k.empfang, versand: k.versand, imap_host: k.imap_host, imap_port: String(k.imap_port || ""),
    imap_benutzer: k.imap_benutzer, ordner: k.ordner.join(", "), passwort: "", smtp_host: k.smtp_host, smtp_port: String(k.smtp_port || ""), smtp_benutzer: k.smtp_benutzer,
    smtp_verschluesselung: k.smtp_verschluesselung || "starttls", smtp_passwort: "", smtp_wie_empfang: false, standard_versand: k.standard_versand,
  };
}

function KontoFormular({ konto, ab, fertig, abbrechen }: { konto: EmailKonto | null; ab: string; fertig: (d: KontenSeite) => void; abbrechen: () => void }) {
  const [w, setW] = useState<Eingabe>(() => eingabeAus(konto, ab));
  const [fehler, setFehler] = useState("");
  const google = konto?.auth === "google";
  const titel = konto ? t("Konto %(titel)s ändern", { titel: konto.titel }) : t("Neues E-Mail-Konto");
  const textfeld = (name: string, beschriftung: string, extra: Record<string, unknown> = {}) => (
    <label class="feld" key={name}>
      <span>{beschriftung}</span>
      <input value={String(w[name] ?? "")} autoComplete="off" onInput={(ev) => setW({ ...w, [name]: (ev.target as HTMLInputElement).value })} {...extra} />
    </label>
  );
  const wahl = (name: string, beschriftung: string) => (
    <label class="wahl" key={name}>
      <input type="checkbox" checked={Boolean(w[name])} onChange={(ev) => setW({ ...w, [name]: (ev.target as HTMLInputElement).checked })} />
      {beschriftung}
    </label>
  );
  async function sichern(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      const d = await senden<KontenSeite>("/email-konten/speichern", w);
      // What was typed as a password leaves the page with the request.
      setW({ ...w, passwort: "", smtp_passwort: "" });
      fertig(d);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <form class="karte formular kontoformular" onSubmit={sichern} aria-label={titel}>
      <h3>{titel}</h3>
      <div class="zeile">
        {textfeld("adresse", t("E-Mail-Adresse"), { type: "email", required: true, disabled: google })}
        {textfeld("anzeigename", t("Anzeigename"))}
      </div>
      <div class="zeile">
        {wahl("empfang", t("Belege aus diesem Postfach abholen"))}
        {wahl("versand", t("Über dieses Konto senden"))}
      </div>
      {w.empfang && !google && (
        <fieldset>
          <legend>{t("Empfang (IMAP)")}</legend>
          <div class="zeile">
            {textfeld("imap_host", t("IMAP-Server"))}
            {textfeld("imap_port", t("IMAP-Port"), { inputMode: "numeric" })}
            {textfeld("imap_benutzer", t("IMAP-Benutzer (leer: die Adresse)"))}
            {textfeld("ordner", t("Ordner, durch Komma getrennt"))}
            {!konto && textfeld("ab", t("Nachrichten ab (Datum)"), { type: "date" })}
            {textfeld("passwort", konto?.passwort_da ? t("Neues Passwort (leer: bleibt wie hinterlegt)") : t("Passwort"), { type: "password", autoComplete: "new-password" })}
          </div>
        </fieldset>
      )}
      {w.versand && !(google && konto?.google_versand) && (
        <fieldset>
          <legend>{t("Versand (SMTP)")}</legend>
          <div class="zeile">
            {textfeld("smtp_host", t("SMTP-Server"))}
            {textfeld("smtp_port", t("SMTP-Port"), { inputMode: "numeric" })}
            {textfeld("smtp_benutzer", t("SMTP-Benutzer (leer: die Adresse)"))}
            <label class="feld">
              <span>{t("Verschlüsselung")}</span>
              <select value={String(w.smtp_verschluesselung)} onChange={(ev) => setW({ ...w, smtp_verschluesselung: (ev.target as HTMLSelectElement).value })}>
                <option value="starttls">STARTTLS</option>
                <option value="ssl">SSL/TLS</option>
                <option value="keine">{t("keine")}</option>
              </select>
            </label>
            {!(w.empfang && w.smtp_wie_empfang) &&
              textfeld("smtp_passwort", konto?.smtp_passwort_da ? t("Neues SMTP-Passwort (leer: bleibt wie hinterlegt)") : t("SMTP-Passwort"), { type: "password", autoComplete: "new-password" })}
          </div>
          {w.empfang && !google && wahl("smtp_wie_empfang", t("Dasselbe Passwort wie für den Empfang"))}
          {wahl("standard_versand", t("Das Monatspaket über dieses Konto senden"))}
        </fieldset>
      )}
      <Meldung art="fehler" text={fehler} />
      <div class="knopfleiste">
        <button type="submit" class="knopf haupt">{t("Speichern")}</button>
        <button type="button" class="knopf" onClick={abbrechen}>{t("Abbrechen")}</button>
      </div>
    </form>
  );
}

// Google's sign-in: the page opens Google's address (the server opens it in
// the system's browser where it can) and asks until the operation ends.
function GoogleAnmeldung({ fertig }: { fertig: (satz: string, fehler: boolean) => void }) {
  const [email, setEmail] = useState("");
  const [versand, setVersand] = useState(false);
  const [fehler, setFehler] = useState("");
  const [vorgang, setVorgang] = useState<{ nummer: string; url: string; meldung: string } | null>(null);
  const zeit = useRef<number | undefined>(undefined);
  useEffect(() => () => clearTimeout(zeit.current), []);
  useEffect(() => {
    if (!vorgang) return;
    let aus = false;
    const fragen = async () => {
      try {
        const v = await holen<Vorgang>(`/postfach/google/vorgang/${encodeURIComponent(vorgang.nummer)}`);
        if (aus) return;
        // "laeuft": Google sent the browser back and the server is trading the code.
        if (v.ergebnis === "offen" || v.ergebnis === "laeuft") {
          zeit.current = window.setTimeout(fragen, 1000);
          return;
        }
        setVorgang(null);
        if (v.ergebnis === "erfolg") {
          setEmail("");
          fertig(v.meldung, false);
        } else setFehler(v.meldung);
      } catch (e) {
        if (!aus) {
          setVorgang(null);
          setFehler((e as Error).message);
        }
      }
    };
    fragen();
    return () => {
      aus = true;
      clearTimeout(zeit.current);
    };
  }, [vorgang]);

  async function starten(ev: Event) {
    ev.preventDefault();
    setFehler("");
    try {
      const d = await senden<{ vorgang: string; url: string; geoeffnet: boolean; meldung: string }>("/postfach/google/start", { email, versand });
      if (!d.geoeffnet) window.open(d.url, "_blank", "noopener");
      setVorgang({ nummer: d.vorgang, url: d.url, meldung: d.meldung });
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  async function abbrechen() {
    if (!vorgang) return;
    try {
      await senden(`/postfach/google/vorgang/${encodeURIComponent(vorgang.nummer)}/abbrechen`);
    } catch {
      /* the operation ended meanwhile */
    }
  }
  return (
    <form class="karte formular google" onSubmit={starten} aria-label={t("Google-Konto verbinden")}>
      <h3>{t("Google-Konto verbinden")}</h3>
      <div class="zeile">
        <label class="feld">
          <span>{t("Gmail-Adresse")}</span>
          <input type="email" required value={email} disabled={vorgang !== null} onInput={(ev) => setEmail((ev.target as HTMLInputElement).value)} />
        </label>
        <label class="wahl">
          <input type="checkbox" checked={versand} disabled={vorgang !== null} onChange={(ev) => setVersand((ev.target as HTMLInputElement).checked)} />
          {t("Auch über Gmail senden")}
        </label>
      </div>
      {/* Whether the server opened the sign-in on this computer, in its own words. */}
      {vorgang?.meldung && <p class="google-meldung">{vorgang.meldung}</p>}
      {vorgang ? (
        <div class="knopfreihe">
          <p aria-busy="true">
            {t("Bitte melden Sie sich im Browserfenster bei Google an.")}{" "}
            <a href={vorgang.url} target="_blank" rel="noopener">{t("Google-Anmeldung öffnen")}</a>
          </p>
          <button type="button" class="knopf leise" onClick={abbrechen}>{t("Abbrechen")}</button>
        </div>
      ) : (
        <button type="submit" class="knopf">{t("Mit Google verbinden")}</button>
      )}
      <Meldung art="fehler" text={fehler} />
    </form>
  );
}

// `gesperrt`: the page above already asks for the master password.
export function EmailKonten({ geaendert, gesperrt = false }: { geaendert: () => void; gesperrt?: boolean }) {
  const { daten, fehler, laedt, setzen, neu } = useDaten<KontenSeite>("/email-konten");
  const [bearbeiten, setBearbeiten] = useState<EmailKonto | "neu" | null>(null);
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [arbeitet, setArbeitet] = useState(false);

  function fertig(d: KontenSeite) {
    setzen(d);
    if (d.pruefung_fehlerhaft) {
      setFehlerSatz(d.meldung ?? "");
      setMeldung("");
    } else {
      setMeldung(d.meldung ?? "");
      setFehlerSatz("");
    }
    geaendert();
  }
  async function tun(pfad: string, k: EmailKonto) {
    setArbeitet(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      fertig(await senden<KontenSeite>(pfad, { name: k.name }));
    } catch (e) {
      setFehlerSatz((e as Error).message);
    } finally {
      setArbeitet(false);
    }
  }

  return (
    <section class="karte emailkonten" aria-labelledby="emailkonten-titel">
      <h2 id="emailkonten-titel">{t("E-Mail-Konten")}</h2>
      {!gesperrt && (
        <Hauptpasswort
          geaendert={() => {
            neu();
            geaendert();
          }}
        />
      )}
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <Meldung art="gut" text={meldung} />
            <Meldung art="fehler" text={fehlerSatz} />
            {daten.konten.length === 0 ? (
              <p class="gedimmt">{t("Noch kein E-Mail-Konto eingetragen.")}</p>
            ) : (
              <ul class="liste-einfach">
                {daten.konten.map((k) => (
                  <li key={k.name} data-emailkonto={k.name}>
                    <div class="zeilenkopf">
                      <strong>{k.titel}</strong>
                      {k.auth === "google" && <span class="marke-klein">Google</span>}
                      {k.standard_versand && <span class="marke-klein">{t("Monatspaket")}</span>}
                    </div>
                    <p class="gedimmt klein umbruch">{k.adresse}</p>
                    {(["empfang", "versand"] as const).map((art) => {
                      const f = k.funktionen[art];
                      if (!f) return null;
                      return (
                        <p class="klein" key={art} data-funktion={art}>
                          {art === "empfang" ? t("Empfang") : t("Versand")}: <span class={"zustand z-" + (gesperrt && f.zustand === "ohne_zugang" ? "gesperrt" : f.zustand)}>{funktionszustandName(f.zustand, gesperrt)}</span>
                          {f.meldung && <span class="gedimmt"> · {f.meldung}</span>}
                          {f.geprueft_am && <span class="gedimmt"> · {t("geprüft %(wann)s", { wann: zeitpunkt(f.geprueft_am) })}</span>}
                        </p>
                      );
                    })}
                    {k.auth !== "google" && (k.passwort_da || k.smtp_passwort_da) && <p class="klein">{t("Passwort hinterlegt")}</p>}
                    <div class="knopfleiste">
                      <button type="button" class="knopf klein" disabled={arbeitet} onClick={() => { setMeldung(""); setBearbeiten(k); }}>{t("Ändern")}</button>
                      <button type="button" class="knopf klein" disabled={arbeitet} onClick={() => tun("/email-konten/pruefen", k)}>{t("Prüfen")}</button>
                      {k.versand && !k.standard_versand && (
                        <button type="button" class="knopf klein" disabled={arbeitet} onClick={() => tun("/email-konten/versand", k)}>{t("Für das Monatspaket nehmen")}</button>
                      )}
                      <button
                        type="button"
                        class="knopf klein leise"
                        disabled={arbeitet}
                        onClick={() => {
                          if (confirm(t("Die Verbindung zu %(titel)s trennen? Der Zugang wird gelöscht, das Konto bleibt eingetragen.", { titel: k.titel }))) tun("/email-konten/trennen", k);
                        }}
                      >
                        {t("Trennen")}
                      </button>
                      <button
                        type="button"
                        class="knopf klein gefahr"
                        disabled={arbeitet}
                        onClick={() => {
                          if (confirm(t("Das Konto %(titel)s entfernen? Bereits importierte Belege bleiben.", { titel: k.titel }))) tun("/email-konten/entfernen", k);
                        }}
                      >
                        {t("Entfernen")}
                      </button>
                    </div>
                  </li>
                ))}
              </ul>
            )}
            {bearbeiten ? (
              <KontoFormular
                key={bearbeiten === "neu" ? "neu" : bearbeiten.name}
                konto={bearbeiten === "neu" ? null : bearbeiten}
                ab={daten.regel_ab_vorschlag}
                abbrechen={() => setBearbeiten(null)}
                fertig={(d) => {
                  fertig(d);
                  setBearbeiten(null);
                }}
              />
            ) : (
              <div class="knopfreihe">
                <button type="button" class="knopf" onClick={() => { setMeldung(""); setBearbeiten("neu"); }}>{t("Konto hinzufügen")}</button>
              </div>
            )}
            {daten.google.technisch ? (
              <GoogleAnmeldung
                fertig={(satz) => {
                  neu();
                  geaendert();
                  setFehlerSatz("");
                  setMeldung(satz);
                }}
              />
            ) : (
              <p class="klein google-fehlt">{daten.google.satz}</p>
            )}
          </>
        )}
      </Geladen>
    </section>
  );
}
