// Which device issues the numbers: set up here, hand over to another
// device, take a hand-over, replace a lost device (with the typed
// sentence), a new circle after a restore; and the last numbers counted
// elsewhere, taken over series by series.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { t } from "../sprache";
import { Meldung } from "../teile";
import { artName, type Seitenstand } from "./rechnung_stand";

export interface Nummernstand {
  reihen: { kennung: string; absender: string; art: string; vorlage: string; naechste: string; letzte: string; vergeben: boolean }[];
  kreis: string;
  jahr: number;
  sperre: boolean;
  bestaetigung: string;
}

type Aktion = "einrichten" | "uebernehmen" | "uebergeben" | "ersetzen" | "neuer-kreis";

function Uebergeben({ tun }: { tun: (a: Aktion, body: Record<string, unknown>, satz: string) => Promise<boolean> }) {
  const [ziel, setZiel] = useState("");
  return (
    <form
      class="knopfreihe"
      aria-label={t("An ein anderes Gerät übergeben")}
      onSubmit={async (ev) => {
        ev.preventDefault();
        if (!confirm(t("Das Ausstellen von Rechnungen an das Gerät %(ziel)s übergeben? Dieses Gerät stellt danach keine Rechnungen mehr aus.", { ziel: ziel.trim() }))) return;
        if (await tun("uebergeben", { ziel: ziel.trim() }, t("Übergabe vorbereitet: das andere Gerät nimmt sie auf seiner Rechnungsseite an."))) setZiel("");
      }}
    >
      <label class="feld">
        <span>{t("Kennung des anderen Geräts")}</span>
        <input value={ziel} required autoComplete="off" spellcheck={false} onInput={(ev) => setZiel((ev.target as HTMLInputElement).value)} />
      </label>
      <button type="submit" class="knopf">{t("Übergeben")}</button>
    </form>
  );
}

function Ersetzen({ satz, tun }: { satz: string; tun: (a: Aktion, body: Record<string, unknown>, satz: string) => Promise<boolean> }) {
  const [getippt, setGetippt] = useState("");
  return (
    <details class="ersetzen">
      <summary>{t("Das Gerät, das bisher ausstellt, ist verloren oder kaputt")}</summary>
      <p class="klein">{t("Nur wenn das andere Gerät nie wieder Rechnungen ausstellt: dieses Gerät übernimmt dann mit einem neuen Nummernkreis. Tippen Sie dazu diesen Satz genau so ab:")}</p>
      <p class="bestaetigungssatz"><strong>{satz}</strong></p>
      <form
        class="knopfreihe"
        onSubmit={async (ev) => {
          ev.preventDefault();
          if (await tun("ersetzen", { bestaetigung: getippt }, t("Dieses Gerät stellt jetzt die Rechnungen aus, in einem neuen Nummernkreis."))) setGetippt("");
        }}
      >
        <label class="feld">
          <span>{t("Satz zur Bestätigung")}</span>
          <input value={getippt} autoComplete="off" spellcheck={false} onInput={(ev) => setGetippt((ev.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="knopf gefahr">{t("Gerät ersetzen")}</button>
      </form>
    </details>
  );
}

// The last number of each series counted elsewhere (an old program, another
// installation); after a restore every series needs a statement.
function Stand({ n, tun }: { n: Nummernstand; tun: (body: Record<string, unknown>) => Promise<boolean> }) {
  const [angaben, setAngaben] = useState<Record<string, { nummer: string; keine: boolean }>>({});
  const [getippt, setGetippt] = useState("");
  const schluessel = (r: Nummernstand["reihen"][number]) => `${r.kennung}|${r.art}`;
  return (
    <form
      class="formular nummernuebernahme"
      aria-label={t("Letzte Nummern von anderswo übernehmen")}
      onSubmit={async (ev) => {
        ev.preventDefault();
        const liste = n.reihen
          .map((r) => ({ kennung: r.kennung, art: r.art, nummer: angaben[schluessel(r)]?.nummer ?? "", keine: angaben[schluessel(r)]?.keine ?? false }))
          .filter((a) => a.nummer.trim() || a.keine);
        if (await tun({ angaben: liste, bestaetigung: getippt })) {
          setAngaben({});
          setGetippt("");
        }
      }}
    >
      <h3>{n.sperre ? t("Nach der Rücksicherung: letzte Nummern angeben") : t("Letzte Nummern von anderswo übernehmen")}</h3>
      <p class="klein">
        {n.sperre
          ? t("Nennen Sie für jede Reihe die letzte Nummer, die nach dem Stand der Sicherung noch vergeben wurde, oder „noch keine“.")
          : t("Haben Sie bisher anderswo Nummern vergeben, tragen Sie hier die letzte ein; fendrel zählt danach weiter.")}
      </p>
      <ul class="liste-einfach">
        {n.reihen.map((r) => {
          const a = angaben[schluessel(r)] ?? { nummer: "", keine: false };
          const setzen = (neu: Partial<typeof a>) => setAngaben({ ...angaben, [schluessel(r)]: { ...a, ...neu } });
          return (
            <li key={schluessel(r)} class="zeile" data-reihe={schluessel(r)}>
              <label class="feld">
                <span>{r.absender}, {artName(r.art)}</span>
                <input value={a.nummer} placeholder={r.vorlage} disabled={a.keine} autoComplete="off" onInput={(ev) => setzen({ nummer: (ev.target as HTMLInputElement).value })} />
              </label>
              <label class="wahl">
                <input type="checkbox" checked={a.keine} onChange={(ev) => setzen({ keine: (ev.target as HTMLInputElement).checked, nummer: "" })} />
                {t("noch keine")}
              </label>
            </li>
          );
        })}
      </ul>
      {n.sperre && (
        <label class="feld">
          <span>{t("Liegen Nummern unter dem gezählten Stand, tippen Sie zur Bestätigung: %(satz)s", { satz: n.bestaetigung })}</span>
          <input value={getippt} autoComplete="off" spellcheck={false} onInput={(ev) => setGetippt((ev.target as HTMLInputElement).value)} />
        </label>
      )}
      <button type="submit" class="knopf">{t("Nummern übernehmen")}</button>
    </form>
  );
}

export function Ausstellrecht({ stand, nummern, setzen, neu }: { stand: Seitenstand; nummern: Nummernstand | null; setzen: (s: Seitenstand) => void; neu: () => void }) {
  const a = stand.ausstellrecht;
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const [arbeitet, setArbeitet] = useState(false);

  async function schicken(pfad: string, body: Record<string, unknown>, satz: string): Promise<boolean> {
    setMeldung("");
    setFehler("");
    setArbeitet(true);
    try {
      setzen(await senden<Seitenstand>(pfad, body));
      neu();
      setMeldung(satz);
      return true;
    } catch (e) {
      setFehler((e as Error).message);
      return false;
    } finally {
      setArbeitet(false);
    }
  }
  const tun = (aktion: Aktion, body: Record<string, unknown>, satz: string) => schicken(`/rechnungen/ausstellrecht/${aktion}`, body, satz);

  return (
    // The device's key is for the record (and the support), not for reading.
    <section class="karte ausstellrecht" aria-labelledby="ausstellrecht-titel" data-geraet={a.geraet} title={a.geraet}>
      <h3 id="ausstellrecht-titel">{t("Ausstellendes Gerät")}</h3>
      <dl class="angaben">
        <dt>{t("Ausstellen")}</dt>
        <dd>{!a.eingerichtet ? t("noch auf keinem Gerät eingerichtet") : a.frei ? t("auf diesem Gerät frei") : t("gesperrt")}</dd>
        {a.eingerichtet && (
          <>
            <dt>{t("Nummernkreis")}</dt>
            <dd>{a.kreis ? t("eigener Kreis") : t("gemeinsamer Hauptkreis")}</dd>
          </>
        )}
      </dl>
      {!a.frei && a.grund && <p class="meldung hinweis">{a.grund}</p>}
      <div class="knopfreihe">
        {!a.eingerichtet && (
          <button type="button" class="knopf haupt" disabled={arbeitet} onClick={() => tun("einrichten", {}, t("Dieses Gerät stellt jetzt die Rechnungen aus."))}>
            {t("Rechnungen auf diesem Gerät ausstellen")}
          </button>
        )}
        {a.uebernehmen && (
          <button type="button" class="knopf haupt" disabled={arbeitet} onClick={() => tun("uebernehmen", {}, t("Übergabe angenommen: dieses Gerät stellt jetzt die Rechnungen aus."))}>
            {t("Übergabe annehmen")}
          </button>
        )}
        {nummern?.sperre && (
          <button
            type="button"
            class="knopf"
            disabled={arbeitet}
            onClick={() => {
              if (confirm(t("Einen neuen Nummernkreis beginnen? Die Nummern tragen dann ein neues Kennzeichen und können sich mit keiner früheren überschneiden.")))
                tun("neuer-kreis", {}, t("Neuer Nummernkreis begonnen."));
            }}
          >
            {t("Neuen Nummernkreis beginnen")}
          </button>
        )}
      </div>
      {a.frei && <Uebergeben tun={tun} />}
      {a.eingerichtet && !a.frei && !a.uebernehmen && a.bestaetigung && <Ersetzen satz={a.bestaetigung} tun={tun} />}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
      {nummern && nummern.reihen.length > 0 && (a.frei || nummern.sperre) && (
        <Stand n={nummern} tun={(body) => schicken("/rechnungen/nummernstand", body, t("Nummernstand übernommen."))} />
      )}
    </section>
  );
}
