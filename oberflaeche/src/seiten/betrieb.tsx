// The operations sections of the settings page, the ones that set something
// off rather than store a value: the data folder and its move, and the
// danger zone, which says beforehand what it would delete and asks for the
// typed word.
import { useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zahl } from "../sprache";
import { Geladen, Meldung } from "../teile";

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
}

interface Entfernen {
  alles: boolean;
  bestaetigung: string;
  programm: string;
  posten: { was: string; wo: string; groesse: string; geht: boolean; da: boolean; hinweis: string }[];
}

interface Betriebsstand {
  datenordner: Datenordner;
  gefahr: Gefahr;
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

function Gefahrenzone({ g }: { g: Gefahr }) {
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

export function Betrieb() {
  const { daten, fehler, laedt, setzen } = useDaten<Betriebsstand>("/betrieb");
  return (
    <Geladen laedt={laedt && !daten} fehler={fehler}>
      {daten && (
        <>
          <DatenordnerKarte d={daten.datenordner} setzen={(d) => setzen({ ...daten, datenordner: d })} />
          <Gefahrenzone g={daten.gefahr} />
        </>
      )}
    </Geladen>
  );
}
