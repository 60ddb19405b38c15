// The operations sections of the settings page, the ones that set something
// off rather than store a value: the update corner, the sending password,
// the data folder and its move, and the danger zone, which says beforehand
// what it would delete and asks for the typed word.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { datum, t, tn, zahl, zeitpunkt } from "../sprache";
import { Fortschritt, Geladen, Meldung } from "../teile";
import { Datenverwaltung, DatenverwaltungKarte, Schutz } from "./datenverwaltung";

interface Updates {
  paket_hinweis: string | null;
  laufend: { version: string; seit: string };
  pruefen: boolean;
  automatisch: boolean;
  geprueft_am: string | null;
  neuer_verfuegbar: boolean;
  hinweis: { version: string; veroeffentlicht: string; notizen: string; text: string } | null;
  grund: string | null;
  bereit: string | null;
  stand: { laeuft: boolean; version: string; anteil: number; fehler: string; installiert: boolean };
  wartet: string;
  aktualisiert: { version: string; wann: string } | null;
  protokoll: { wann: string; text: string }[];
}

interface Datenordner {
  pfad: string;
  groesse: number;
  groesse_text: string;
  fest: boolean;
  vorgabe: string;
  altlast: string | null;
  umzug: { von: string; nach: string; fehler: { text: string; zeit: string } | null } | null;
}

interface Gefahr {
  belege: number;
  papierkorb: number;
  auszuege: number;
  datenordner: string;
  bestaetigung: string;
  betroffene_ordner: { name: string; da: boolean; groesse: string }[];
  sicherungsordner_extern: string;
  ausstattung_bytes: number;
  ausstattung_bytes_text: string;
}

interface Entfernen {
  alles: boolean;
  bestaetigung: string;
  programm: string;
  posten: { was: string; wo: string; groesse: string; geht: boolean; da: boolean; hinweis: string }[];
}

interface Betriebsstand {
  updates: Updates;
  datenordner: Datenordner;
  gefahr: Gefahr;
}

function Updatekarte({ u, setzen }: { u: Updates; setzen: (u: Updates) => void }) {
  const [fehler, setFehler] = useState("");
  const [laeuft, setLaeuft] = useState(false);
  async function jetzt(was: string) {
    setFehler("");
    setLaeuft(true);
    try {
      setzen((await senden<{ updates: Updates }>(`/betrieb/updates/jetzt/${was}`)).updates);
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setLaeuft(false);
    }
  }
  // While a download runs, its progress is asked for every two seconds.
  useEffect(() => {
    if (!u.stand.laeuft) return;
    const zeit = window.setTimeout(() => jetzt("stand"), 2000);
    return () => window.clearTimeout(zeit);
  }, [u]);
  return (
    <section class="karte formular" id="a-aktualisieren" aria-labelledby="aktualisieren-titel">
      <h2 id="aktualisieren-titel">{t("Programmversion")}</h2>
      <p>{t("Sie arbeiten mit Version %(v)s vom %(datum)s.", { v: u.laufend.version, datum: datum(u.laufend.seit) })}</p>
      {u.aktualisiert && <Meldung art="gut" text={t("Version %(v)s wurde am %(wann)s eingespielt.", { v: u.aktualisiert.version, wann: u.aktualisiert.wann })} />}
      {u.paket_hinweis ? (
        <p>{u.paket_hinweis}</p>
      ) : (
        <>
          <p class="gedimmt">{u.geprueft_am ? t("Zuletzt nachgesehen am %(wann)s.", { wann: u.geprueft_am }) : t("Noch nie nach Updates gesehen.")}</p>
          {u.hinweis ? (
            <>
              <p><strong>{u.hinweis.text}</strong></p>
              {u.hinweis.notizen && <p class="klein">{u.hinweis.notizen}</p>}
              {u.grund && <Meldung art="hinweis" text={u.grund} />}
            </>
          ) : (
            u.geprueft_am && <p>{t("Diese Version ist die neueste.")}</p>
          )}
          {u.stand.laeuft && <Fortschritt anteil={u.stand.anteil} beschriftung={t("Version %(v)s wird geladen", { v: u.stand.version })} />}
          {u.stand.fehler && <Meldung art="fehler" text={u.stand.fehler} />}
          {u.wartet && <Meldung art="hinweis" text={u.wartet} />}
          <div class="knopfreihe">
            <button type="button" class="knopf" disabled={laeuft || u.stand.laeuft} onClick={() => jetzt("pruefen")}>{t("Jetzt nachsehen")}</button>
            {u.hinweis && !u.grund && (
              <button type="button" class="knopf haupt" disabled={laeuft || u.stand.laeuft} onClick={() => jetzt(u.bereit ? "oeffnen" : "laden")}>
                {u.bereit ? t("Installieren") : t("Herunterladen")}
              </button>
            )}
          </div>
          {u.protokoll.length > 0 && (
            <details>
              <summary>{t("Verlauf der Updates")}</summary>
              <ul class="liste-einfach">
                {u.protokoll.map((p, i) => (
                  <li key={i}>{zeitpunkt(p.wann)}: {p.text}</li>
                ))}
              </ul>
            </details>
          )}
        </>
      )}
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

// The password of the mailbox that sends to the accountant: it only goes in;
// the card says whether one is stored.
function SmtpPasswortKarte({ da }: { da: boolean }) {
  const [gesetzt, setGesetzt] = useState(da);
  const [passwort, setPasswort] = useState("");
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  useEffect(() => setGesetzt(da), [da]);
  async function los(body: unknown, satz: string) {
    setFehler("");
    setMeldung("");
    try {
      setGesetzt((await senden<{ smtp_passwort_da: boolean }>("/betrieb/smtp-passwort", body)).smtp_passwort_da);
      setPasswort("");
      setMeldung(satz);
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <section class="karte formular" id="a-versandpasswort" aria-labelledby="versandpasswort-titel">
      <h2 id="versandpasswort-titel">{t("Passwort für den Versand")}</h2>
      <p>{gesetzt ? t("Ein Passwort für das Postfach, das an die Buchhaltung sendet, ist gespeichert.") : t("Für das Postfach, das an die Buchhaltung sendet, ist kein Passwort gespeichert.")}</p>
      <form onSubmit={(e) => { e.preventDefault(); los({ passwort }, t("Gespeichert.")); }}>
        <div class="feld">
          <label for="smtp-passwort">{gesetzt ? t("Neues Passwort") : t("Passwort")}</label>
          <input id="smtp-passwort" type="password" autoComplete="new-password" value={passwort} onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
        </div>
        <div class="knopfreihe">
          <button type="submit" class="knopf" disabled={!passwort}>{t("Passwort speichern")}</button>
          {gesetzt && <button type="button" class="knopf leise" onClick={() => los({ loeschen: true }, t("Entfernt."))}>{t("Passwort entfernen")}</button>}
        </div>
      </form>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

// The program's own model service with its models; documents and database stay.
function Modelldienst({ g, setzen }: { g: Gefahr; setzen: (g: Gefahr) => void }) {
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  async function entfernen() {
    setFehler("");
    if (!confirm(t("Den eigenen Modelldienst mit seinen Modellen entfernen (%(groesse)s)? Belege und Datenbank bleiben.", { groesse: g.ausstattung_bytes_text }))) return;
    try {
      const d = await senden<{ frei_bytes: number; frei_bytes_text: string }>("/betrieb/ausstattung/entfernen");
      setMeldung(t("Entfernt, %(groesse)s frei.", { groesse: d.frei_bytes_text }));
      setzen({ ...g, ausstattung_bytes: 0, ausstattung_bytes_text: "" });
    } catch (e) {
      setFehler((e as Error).message);
    }
  }
  return (
    <>
      <h3>{t("Eigenen Modelldienst entfernen")}</h3>
      {g.ausstattung_bytes > 0 ? (
        <>
          <p>{t("Der Modelldienst, den fendrel selbst eingerichtet hat, belegt mit seinen Modellen %(groesse)s. Belege und Datenbank bleiben; das Lesen mit dem Modell geht danach erst wieder, wenn der Dienst neu eingerichtet ist.", { groesse: g.ausstattung_bytes_text })}</p>
          <button type="button" class="knopf gefahr" onClick={entfernen}>{t("Modelldienst entfernen")}</button>
        </>
      ) : (
        !meldung && <p class="gedimmt">{t("fendrel hat keinen eigenen Modelldienst eingerichtet.")}</p>
      )}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </>
  );
}

function DatenordnerKarte({ d, setzen }: { d: Datenordner; setzen: (d: Datenordner) => void }) {
  const [ziel, setZiel] = useState("");
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  async function los(pfad: string, body: unknown) {
    setFehler("");
    setMeldung("");
    try {
      const a = await senden<{ datenordner: Datenordner }>(pfad, body);
      setzen(a.datenordner);
      return true;
    } catch (e) {
      setFehler((e as Error).message);
      return false;
    }
  }
  return (
    <section class="karte formular datenordner" id="a-datenordner" aria-labelledby="datenordner-titel">
      <h2 id="datenordner-titel">{t("Datenordner")}</h2>
      <p>
        <code>{d.pfad}</code> · {d.groesse_text}
      </p>
      {d.umzug ? (
        <>
          <p>{t("Der Umzug nach %(nach)s ist vorgemerkt und geschieht beim nächsten Start von fendrel.", { nach: d.umzug.nach })}</p>
          {d.umzug.fehler && <Meldung art="fehler" text={d.umzug.fehler.text} />}
          <button type="button" class="knopf" onClick={() => los("/betrieb/datenordner/verwerfen", {})}>{t("Umzug zurücknehmen")}</button>
        </>
      ) : d.fest ? (
        <p class="gedimmt">{t("Dieser Datenordner ist beim Start vorgegeben und lässt sich hier nicht verlegen.")}</p>
      ) : (
        <form onSubmit={async (e) => { e.preventDefault(); if (await los("/betrieb/datenordner", { pfad: ziel })) { setZiel(""); setMeldung(t("Vorgemerkt.")); } }}>
          <div class="feld">
            <label for="datenordner-ziel">{t("Neuer Ort")}</label>
            <input id="datenordner-ziel" class="mono" value={ziel} placeholder={d.vorgabe} onInput={(e) => setZiel((e.target as HTMLInputElement).value)} />
            <small class="hilfe gedimmt">{t("Verlegt wird beim nächsten Start, bevor etwas geöffnet ist.")}</small>
          </div>
          <button type="submit" class="knopf" disabled={!ziel.trim()}>{t("Umzug vormerken")}</button>
        </form>
      )}
      {d.altlast && <p class="gedimmt">{t("Der alte Datenordner liegt noch unter %(pfad)s.", { pfad: d.altlast })}</p>}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </section>
  );
}

function Gefahrenzone({ g, setzen, schutz }: { g: Gefahr; setzen: (g: Gefahr) => void; schutz: { ohne: Schutz; mit: Schutz } | null }) {
  const [wort, setWort] = useState("");
  const [behalten, setBehalten] = useState(true);
  const [fehler, setFehler] = useState("");
  const [laeuft, setLaeuft] = useState(false);
  const [inventar, setInventar] = useState<Entfernen | null>(null);
  const [entfernwort, setEntfernwort] = useState("");
  const [entfernfehler, setEntfernfehler] = useState("");
  const [entfernmeldung, setEntfernmeldung] = useState("");

  async function allesLoeschen(ev: Event) {
    ev.preventDefault();
    setFehler("");
    if (!confirm(t("Wirklich alle Daten löschen? Das lässt sich nicht zurücknehmen."))) return;
    setLaeuft(true);
    try {
      await senden("/betrieb/alles-entfernen", { bestaetigung: wort, sicherungen_behalten: behalten });
      location.href = "/einrichtung";
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setLaeuft(false);
    }
  }

  async function programmEntfernen(ev: Event) {
    ev.preventDefault();
    setEntfernfehler("");
    try {
      const d = await senden<{ meldung: string }>("/betrieb/entfernen", { bestaetigung: entfernwort, alles: false });
      setEntfernmeldung(d.meldung);
    } catch (e) {
      setEntfernfehler((e as Error).message);
    }
  }

  return (
    <section class="karte formular gefahrenzone" id="a-gefahr" aria-labelledby="gefahr-titel">
      <h2 id="gefahr-titel">{t("Gefahrenzone")}</h2>
      <h3>{t("Alle Daten löschen")}</h3>
      <p>
        {t("Gelöscht würden %(belege)s, %(korb)s und %(auszuege)s im Datenordner %(ordner)s.", {
          belege: tn("%(n)s Beleg", "%(n)s Belege", g.belege, { n: zahl(g.belege) }),
          korb: tn("%(n)s Beleg im Papierkorb", "%(n)s Belege im Papierkorb", g.papierkorb, { n: zahl(g.papierkorb) }),
          auszuege: tn("%(n)s Kontoauszug", "%(n)s Kontoauszüge", g.auszuege, { n: zahl(g.auszuege) }),
          ordner: g.datenordner,
        })}
      </p>
      {g.betroffene_ordner.some((o) => o.da) && (
        <ul class="liste-einfach" data-technisch>
          {g.betroffene_ordner.filter((o) => o.da).map((o) => (
            <li key={o.name}>{o.name} · {o.groesse}</li>
          ))}
        </ul>
      )}
      {schutz && (behalten ? schutz.mit : schutz.ohne).gesperrt && <Meldung art="hinweis" text={(behalten ? schutz.mit : schutz.ohne).grund} />}
      {g.sicherungsordner_extern && <p class="gedimmt">{t("Der Sicherungsordner %(pfad)s liegt außerhalb und bleibt unberührt.", { pfad: g.sicherungsordner_extern })}</p>}
      <form onSubmit={allesLoeschen}>
        <label class="wahl">
          <input type="checkbox" checked={behalten} onChange={(e) => setBehalten((e.target as HTMLInputElement).checked)} />
          <span>{t("Backups behalten")}</span>
        </label>
        <div class="feld">
          <label for="gefahr-wort">{t("Zur Bestätigung „%(wort)s“ eintippen", { wort: g.bestaetigung })}</label>
          <input id="gefahr-wort" autoComplete="off" value={wort} onInput={(e) => setWort((e.target as HTMLInputElement).value)} />
        </div>
        <button type="submit" class="knopf gefahr" disabled={laeuft || !wort.trim()}>{t("Alle Daten löschen")}</button>
      </form>
      <Meldung art="fehler" text={fehler} />

      <Modelldienst g={g} setzen={setzen} />

      <h3>{t("fendrel entfernen")}</h3>
      {!inventar ? (
        <button type="button" class="knopf" onClick={() => holen<Entfernen>("/betrieb/entfernen").then(setInventar).catch((e) => setEntfernfehler((e as Error).message))}>
          {t("Zeigen, was entfernt würde")}
        </button>
      ) : (
        <>
          <div class="tabelle-huelle">
            <table class="tabelle entfernen">
              <thead>
                <tr>
                  <th>{t("Was")}</th>
                  <th class="breit-nur">{t("Wo")}</th>
                  <th class="zahl">{t("Größe")}</th>
                  <th>{t("Geht mit")}</th>
                </tr>
              </thead>
              <tbody>
                {inventar.posten.filter((p) => p.da).map((p, i) => (
                  <tr key={i}>
                    <td>{p.was}{p.hinweis && <span class="gedimmt klein"> {p.hinweis}</span>}</td>
                    <td class="breit-nur umbruch" data-technisch>{p.wo}</td>
                    <td class="zahl">{p.groesse}</td>
                    <td>{p.geht ? t("ja") : t("bleibt")}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <form onSubmit={programmEntfernen}>
            <div class="feld">
              <label for="entfernen-wort">{t("Zur Bestätigung „%(wort)s“ eintippen", { wort: inventar.bestaetigung })}</label>
              <input id="entfernen-wort" autoComplete="off" value={entfernwort} onInput={(e) => setEntfernwort((e.target as HTMLInputElement).value)} />
            </div>
            <button type="submit" class="knopf gefahr" disabled={!entfernwort.trim()}>{t("fendrel entfernen")}</button>
          </form>
        </>
      )}
      <Meldung art="gut" text={entfernmeldung} />
      <Meldung art="fehler" text={entfernfehler} />
    </section>
  );
}

// The jump-list entries of these cards, in the order they stand.
export function betriebSprungziele(): { id: string; name: string }[] {
  return [
    { id: "a-aktualisieren", name: t("Programmversion") },
    { id: "a-versandpasswort", name: t("Passwort für den Versand") },
    { id: "a-datenordner", name: t("Datenordner") },
    { id: "a-datenverwaltung", name: t("Datenverwaltung") },
    { id: "a-gefahr", name: t("Gefahrenzone") },
  ];
}

export function Betrieb({ smtpPasswortDa }: { smtpPasswortDa: boolean }) {
  const { daten, fehler, laedt, setzen } = useDaten<Betriebsstand>("/betrieb");
  const [verwaltung, setVerwaltung] = useState<Datenverwaltung | null>(null);
  const verwaltungLaden = () => holen<Datenverwaltung>("/betrieb/datenverwaltung").then(setVerwaltung).catch(() => undefined);
  useEffect(() => void verwaltungLaden(), []);
  return (
    <Geladen laedt={laedt && !daten} fehler={fehler}>
      {daten && (
        <>
          <Updatekarte u={daten.updates} setzen={(u) => setzen({ ...daten, updates: u })} />
          <SmtpPasswortKarte da={smtpPasswortDa} />
          <DatenordnerKarte d={daten.datenordner} setzen={(d) => setzen({ ...daten, datenordner: d })} />
          {verwaltung && <DatenverwaltungKarte d={verwaltung} neu={verwaltungLaden} />}
          <Gefahrenzone
            g={daten.gefahr}
            setzen={(g) => setzen({ ...daten, gefahr: g })}
            schutz={verwaltung && { ohne: verwaltung.schutz, mit: verwaltung.schutz_sicherungen_behalten }}
          />
        </>
      )}
    </Geladen>
  );
}
