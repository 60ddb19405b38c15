// The phone and the access: the access password (set, changed, removed),
// the own certificate, the switch that opens fendrel in the home network,
// the address as a QR code to open on the phone, and the share key for the
// share shortcut (created, shown once as text and QR code, removed).
import { useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { datum, t, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";

interface Lage {
  bereit: boolean;
  schritte: { passwort: boolean; zertifikat: boolean; gueltig_bis: string; freigabe: boolean; neustart_noetig: boolean; neustart_moeglich: boolean };
  adressen: string[];
  qr: string;
  meldung?: string;
}

interface TeilenLage {
  schluessel: { vorhanden: boolean; erstellt: string };
  iphone: string[];
  mac: string;
  datei: string;
  datei_hinweis: string;
  neu?: string;
  neu_qr?: string;
}

interface Eingang {
  belege: { id: number; datei: string; status: string; alter_s: number }[];
}

const STATUS: Record<string, () => string> = {
  PROCESSED: () => t("Verarbeitet"),
  NEEDS_REVIEW: () => t("Zur Prüfung"),
  FAILED: () => t("Fehlgeschlagen"),
  PENDING: () => t("Offen"),
};

// The server counts seconds; shown as this computer's wall-clock time.
function angekommen(alter_s: number): string {
  const d = new Date(Date.now() - alter_s * 1000);
  return zeitpunkt(new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString());
}

// What the phone sent in the last hours, so the sender sees it arrived and
// how far the reading got.
function Angekommen() {
  const { daten, fehler, laedt } = useDaten<Eingang>("/handy/eingang");
  return (
    <section class="karte" aria-labelledby="eingang-titel">
      <h2 id="eingang-titel">{t("Vom Handy angekommen")}</h2>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (daten.belege.length === 0 ? (
          <p class="gedimmt">{t("In den letzten zwei Stunden kam nichts vom Handy an.")}</p>
        ) : (
          <ul class="liste-einfach handy-eingang">
            {daten.belege.map((b) => (
              <li key={b.id} data-id={b.id}>
                <a href={`/dokumente/${b.id}`} class="umbruch">{b.datei}</a>{" "}
                <span class="gedimmt">{[STATUS[b.status]?.() ?? "", angekommen(b.alter_s)].filter(Boolean).join(" · ")}</span>
              </li>
            ))}
          </ul>
        ))}
      </Geladen>
    </section>
  );
}

function Teilen() {
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<TeilenLage>("/teilen");
  const [neu, setNeu] = useState<{ text: string; qr: string } | null>(null);
  const [fehler, setFehler] = useState("");

  async function tun(pfad: string) {
    setFehler("");
    try {
      const d = await senden<TeilenLage>(pfad);
      setzen(d);
      setNeu(d.neu ? { text: d.neu, qr: d.neu_qr ?? "" } : null);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <section class="karte" aria-labelledby="teilen-titel">
      <h2 id="teilen-titel">{t("Teilen vom iPhone")}</h2>
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <p>{t("Der Teilen-Schlüssel erlaubt nur eines: Belege abzulegen. Lesen, ändern oder löschen lässt sich damit nichts.")}</p>
            {daten.schluessel.vorhanden ? (
              <p data-schluessel="da">{t("Ein Schlüssel besteht seit %(zeit)s.", { zeit: zeitpunkt(daten.schluessel.erstellt) })}</p>
            ) : (
              <p data-schluessel="keiner">{t("Noch kein Teilen-Schlüssel.")}</p>
            )}
            {neu && (
              <div class="neuer-schluessel">
                <p>{t("Der neue Schlüssel wird nur jetzt angezeigt. Im Kurzbefehl eintragen oder den Code scannen:")}</p>
                <p class="mono" data-neuer-schluessel>{neu.text}</p>
                {neu.qr && <div class="qr" role="img" aria-label={t("QR-Code des Schlüssels")} dangerouslySetInnerHTML={{ __html: neu.qr }} />}
              </div>
            )}
            <div class="knopfreihe">
              <button type="button" class="knopf" onClick={() => tun("/teilen/schluessel")}>
                {daten.schluessel.vorhanden ? t("Neuen Schlüssel erzeugen") : t("Schlüssel erzeugen")}
              </button>
              {daten.schluessel.vorhanden && (
                <button type="button" class="knopf gefahr" onClick={() => tun("/teilen/schluessel/entfernen")}>
                  {t("Schlüssel entfernen")}
                </button>
              )}
            </div>
            {daten.datei ? (
              <p>
                <a href={daten.datei} download>{t("Kurzbefehl herunterladen")}</a>
              </p>
            ) : (
              daten.datei_hinweis && <p class="klein">{daten.datei_hinweis}</p>
            )}
            {daten.iphone.length > 0 && (
              <>
                <p>{t("Adresse für den Kurzbefehl:")}</p>
                <ul class="liste-einfach mono">
                  {daten.iphone.map((a) => <li key={a}>{a}</li>)}
                </ul>
              </>
            )}
            <Meldung art="fehler" text={fehler} />
          </>
        )}
      </Geladen>
    </section>
  );
}

function Passwort({ gesetzt, fertig }: { gesetzt: boolean; fertig: () => void }) {
  const [w, setW] = useState({ bisher: "", passwort: "", wiederholung: "" });
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const feld = (k: keyof typeof w) => (e: Event) => setW({ ...w, [k]: (e.target as HTMLInputElement).value });

  async function schicken(entfernen: boolean) {
    setMeldung("");
    setFehler("");
    try {
      const body = entfernen ? { bisher: w.bisher, passwort: "", wiederholung: "" } : w;
      const d = await senden<{ zugang: { geschuetzt: boolean } }>("/betrieb/passwort", body);
      setW({ bisher: "", passwort: "", wiederholung: "" });
      setMeldung(d.zugang.geschuetzt ? t("Passwort gespeichert.") : t("Passwort entfernt."));
      fertig();
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <form class="karte formular zugang" aria-labelledby="zugang-titel" onSubmit={(e) => { e.preventDefault(); schicken(false); }}>
      <h2 id="zugang-titel">{t("Zugangspasswort")}</h2>
      <p>{gesetzt ? t("Ein Passwort schützt den Zugang.") : t("Noch kein Passwort: Auf diesem Computer öffnet sich fendrel ohne Anmeldung.")}</p>
      {gesetzt && (
        <label class="feld">{t("Bisheriges Passwort")}<input type="password" autoComplete="current-password" value={w.bisher} onInput={feld("bisher")} /></label>
      )}
      <label class="feld">{gesetzt ? t("Neues Passwort") : t("Passwort")}<input type="password" autoComplete="new-password" value={w.passwort} onInput={feld("passwort")} /></label>
      <label class="feld">{t("Passwort wiederholen")}<input type="password" autoComplete="new-password" value={w.wiederholung} onInput={feld("wiederholung")} /></label>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      <div class="knopfreihe">
        <button type="submit" class="knopf haupt" disabled={!w.passwort}>{gesetzt ? t("Passwort ändern") : t("Passwort setzen")}</button>
        {gesetzt && <button type="button" class="knopf gefahr" disabled={!w.bisher} onClick={() => schicken(true)}>{t("Passwort entfernen")}</button>}
      </div>
      {gesetzt && (
        <p>
          <button type="button" class="knopf leise" onClick={() => abmelden()}>{t("Abmelden")}</button>
        </p>
      )}
    </form>
  );
}

// Ends the session on the server; the login page follows.
export async function abmelden(): Promise<void> {
  await fetch("/abmelden", { method: "POST", credentials: "same-origin", redirect: "manual" }).catch(() => undefined);
  location.href = "/anmelden";
}

export function Handy() {
  const { daten, fehler: ladefehler, laedt, setzen } = useDaten<Lage>("/handy");
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");

  async function schritt(was: "zertifikat" | "freigabe" | "neustart") {
    setMeldung("");
    setFehler("");
    try {
      const d = await senden<Lage>(`/handy/${was}`);
      setzen(d);
      setMeldung(d.meldung ?? "");
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  const frisch = () => holen<Lage>("/handy").then(setzen).catch(() => undefined);

  return (
    <>
      <h1>{t("Handy und Zugang")}</h1>
      <Geladen laedt={laedt && !daten} fehler={ladefehler}>
        {daten && (
          <>
            <Passwort gesetzt={daten.schritte.passwort} fertig={frisch} />
            <section class="karte" aria-labelledby="zertifikat-titel">
              <h2 id="zertifikat-titel">{t("Zertifikat")}</h2>
              {daten.schritte.zertifikat ? (
                <p data-zertifikat="da">
                  {t("Das eigene Zertifikat verschlüsselt die Verbindung, gültig bis %(datum)s.", { datum: datum(daten.schritte.gueltig_bis) })}{" "}
                  <a href="/zertifikat.crt" download>{t("Zertifikat für das Handy herunterladen")}</a>
                </p>
              ) : (
                <>
                  <p>{t("Ein eigenes Zertifikat verschlüsselt die Verbindung zum Handy.")}</p>
                  <button type="button" class="knopf" onClick={() => schritt("zertifikat")}>{t("Zertifikat erzeugen")}</button>
                </>
              )}
            </section>
            <section class="karte" aria-labelledby="freigabe-titel">
              <h2 id="freigabe-titel">{t("Im Heimnetz freigeben")}</h2>
              {daten.schritte.freigabe ? (
                <p>{t("Die Freigabe ist eingeschaltet.")}</p>
              ) : (
                <>
                  <p>{t("Erst mit Passwort und Zertifikat lässt sich fendrel im Heimnetz freigeben.")}</p>
                  <button type="button" class="knopf" disabled={!daten.schritte.passwort || !daten.schritte.zertifikat} onClick={() => schritt("freigabe")}>
                    {t("Freigabe einschalten")}
                  </button>
                </>
              )}
              {daten.schritte.neustart_noetig && (
                <p>
                  {t("Die Freigabe greift nach einem Neustart von fendrel.")}{" "}
                  {daten.schritte.neustart_moeglich && <button type="button" class="knopf" onClick={() => schritt("neustart")}>{t("Jetzt neu starten")}</button>}
                </p>
              )}
              <Meldung art="gut" text={meldung} />
              <Meldung art="fehler" text={fehler} />
            </section>
            {daten.bereit && daten.qr && (
              <section class="karte" aria-labelledby="qr-titel">
                <h2 id="qr-titel">{t("Am Handy öffnen")}</h2>
                <p>{t("Den Code mit der Kamera des Handys scannen, oder die Adresse im Browser des Handys eingeben:")}</p>
                <div class="qr" role="img" aria-label={t("QR-Code der Adresse")} dangerouslySetInnerHTML={{ __html: daten.qr }} />
                <ul class="liste-einfach mono">
                  {daten.adressen.map((a) => <li key={a}>{a}</li>)}
                </ul>
              </section>
            )}
            <Angekommen />
            <Teilen />
          </>
        )}
      </Geladen>
    </>
  );
}
