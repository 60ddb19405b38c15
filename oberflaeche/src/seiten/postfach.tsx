// The mailbox: receiving accounts and whether they are ready, storing an
// account's password, the mail accounts themselves with Google's sign-in, the rules that decide what is fetched, fetching now,
// the messages fetched last and one message read fresh from its server. The
// message's HTML is shown in a frame without scripts, without this page's
// origin and without the network (the server's policy says the same).
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { datum, t, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { HauptpasswortSperre } from "./hauptpasswort";
import { EmailKonten } from "./postfach_konten";

interface Konto {
  name: string;
  titel: string;
  host: string;
  port: number;
  benutzer: string;
  ordner: string[];
  auth: string;
  passwort_orte: string[];
  passwort_da: boolean;
  zustand: string;
  befehl: string;
}

interface Regel {
  nummer: number;
  name: string;
  konto: string;
  ordner: string;
  absender: string;
  betreff: string;
  ab: string;
  belege_erkennen: boolean;
}

interface Gefunden {
  konto: string;
  id: number;
  absender: string;
  betreff: string;
  beleg: number | null;
  anhaenge: number;
  datei: string;
  status: string;
  geholt: string;
}

interface Abruf {
  satz: string;
  fehler: string[];
  neu: number;
  ziel: string | null;
}

export interface PostfachSeite {
  an: boolean;
  automatisch: boolean;
  takt_minuten: number;
  konten: Konto[];
  regeln: Regel[];
  abrufstand: { konto: string; ordner: string; letzte_uid: number; letzter_lauf: string; fehler: string }[];
  nachrichten: Gefunden[];
  belege_30_tage: number;
  gesperrt?: boolean;
  meldung?: string;
  abruf?: Abruf;
}

interface Ansicht {
  id: number;
  konto: string;
  ordner: string;
  betreff: string;
  absender: string;
  adresse?: string;
  an?: string[];
  datum?: string | null;
  geholt: string;
  regel?: string | null;
  text?: string;
  html?: string;
  externe_bilder?: boolean;
  html_adresse?: string;
  belege: { id: number; datei: string; status: string }[];
  fehlt?: boolean;
  meldung?: string;
  fehler?: string;
}

export function zustandName(z: string): string {
  switch (z) {
    case "ohne_zugang":
      return t("kein Passwort hinterlegt");
    case "gesperrt":
      return t("Passwort gespeichert, gesperrt bis zur Eingabe des Hauptpassworts");
    case "fehler":
      return t("Fehler beim letzten Abruf");
    case "ohne_regel":
      return t("keine Regel für dieses Konto");
    case "aus":
      return t("Abruf ausgeschaltet");
    case "bereit":
      return t("bereit");
    case "ungetestet":
      return t("noch nie abgerufen");
    default:
      return z;
  }
}

// user@server:port, unless the user is an address already: then the two side by side.
export function zugangText(k: { benutzer: string; host: string; port: number | string }): string {
  const server = `${k.host}:${k.port}`;
  return k.benutzer.includes("@") ? `${k.benutzer} · ${server}` : `${k.benutzer}@${server}`;
}

function KontoKarte({ k, stand, fertig }: { k: Konto; stand: PostfachSeite["abrufstand"]; fertig: (d: PostfachSeite) => void }) {
  const [passwort, setPasswort] = useState("");
  const [fehler, setFehler] = useState("");
  const [testet, setTestet] = useState(false);
  const eigene = stand.filter((s) => s.konto === k.name);
  return (
    <li class="karte konto" data-konto={k.name}>
      <div class="zeilenkopf">
        <strong>{k.titel}</strong>
        <span class={"zustand z-" + k.zustand}>{zustandName(k.zustand)}</span>
      </div>
      <p class="gedimmt klein mono">
        {zugangText(k)} · {k.ordner.join(", ")}
      </p>
      {k.passwort_da && <p class="klein">{t("Zugang liegt in: %(orte)s", { orte: k.passwort_orte.join(", ") })}</p>}
      {eigene.map((s) => (
        <p key={s.ordner} class="klein">
          {s.ordner}: {s.letzter_lauf ? t("zuletzt abgerufen %(wann)s", { wann: zeitpunkt(s.letzter_lauf) }) : t("noch nie abgerufen")}
          {s.fehler && <span class="fehlertext"> · {s.fehler}</span>}
        </p>
      ))}
      {k.auth !== "google" && (
        <form
          class="knopfreihe"
          onSubmit={async (e) => {
            e.preventDefault();
            setFehler("");
            try {
              fertig(await senden<PostfachSeite>("/postfach/passwort", { konto: k.name, passwort }));
              setPasswort("");
            } catch (x) {
              setFehler((x as Error).message);
            }
          }}
        >
          <label>
            {k.passwort_da ? t("Neues Passwort für %(konto)s", { konto: k.name }) : t("Passwort für %(konto)s", { konto: k.name })}
            <input type="password" autoComplete="off" value={passwort} onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="knopf" disabled={!passwort}>
            {t("Passwort hinterlegen")}
          </button>
        </form>
      )}
      <p class="gedimmt klein">
        {t("Oder im Terminal:")} <code>{k.befehl}</code>
      </p>
      {k.passwort_da && (
        <button
          type="button"
          class="knopf"
          disabled={testet}
          onClick={async () => {
            setFehler("");
            setTestet(true);
            try {
              fertig(await senden<PostfachSeite>("/postfach/konto/testen", { name: k.name }));
            } catch (x) {
              setFehler((x as Error).message);
            } finally {
              setTestet(false);
            }
          }}
        >
          {t("Verbindung testen")}
        </button>
      )}
      <Meldung art="fehler" text={fehler} />
    </li>
  );
}

function RegelForm({ konten, fertig }: { konten: Konto[]; fertig: (d: PostfachSeite) => void }) {
  const leer = { name: "", konto: "", ordner: "", absender: "", betreff: "", ab: "", belege_erkennen: false };
  const [w, setW] = useState(leer);
  const [fehler, setFehler] = useState("");
  const feld = (k: keyof typeof leer, name: string, typ = "text") => (
    <label>
      {name}
      <input type={typ} value={w[k] as string} onInput={(e) => setW({ ...w, [k]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  return (
    <form
      class="formular"
      aria-labelledby="regel-neu-titel"
      onSubmit={async (e) => {
        e.preventDefault();
        setFehler("");
        try {
          fertig(await senden<PostfachSeite>("/postfach/regel", w));
          setW(leer);
        } catch (x) {
          setFehler((x as Error).message);
        }
      }}
    >
      <h3 id="regel-neu-titel">{t("Regel hinzufügen")}</h3>
      <div class="spaltenraster">
        {feld("name", t("Name"))}
        <label>
          {t("Konto")}
          <select value={w.konto} onChange={(e) => setW({ ...w, konto: (e.target as HTMLSelectElement).value })}>
            <option value="">{t("alle Konten")}</option>
            {konten.map((k) => (
              <option key={k.name} value={k.name}>
                {k.titel}
              </option>
            ))}
          </select>
        </label>
        {feld("ordner", t("Ordner"))}
        {feld("absender", t("Absender enthält"))}
        {feld("betreff", t("Betreff enthält"))}
        {feld("ab", t("Nachrichten ab"), "date")}
      </div>
      <label class="wahl">
        <input type="checkbox" checked={w.belege_erkennen} onChange={(e) => setW({ ...w, belege_erkennen: (e.target as HTMLInputElement).checked })} />
        {t("Auch Nachrichten ohne passenden Absender nehmen, wenn sie wie ein Beleg aussehen")}
      </label>
      <div class="knopfreihe">
        <button type="submit" class="knopf">
          {t("Regel hinzufügen")}
        </button>
      </div>
      <Meldung art="fehler" text={fehler} />
    </form>
  );
}

function regelText(r: Regel): string {
  const teile: string[] = [];
  teile.push(r.konto ? t("Konto %(konto)s", { konto: r.konto }) : t("alle Konten"));
  if (r.ordner) teile.push(t("Ordner %(ordner)s", { ordner: r.ordner }));
  if (r.absender) teile.push(t("Absender enthält „%(text)s“", { text: r.absender }));
  if (r.betreff) teile.push(t("Betreff enthält „%(text)s“", { text: r.betreff }));
  if (r.ab) teile.push(t("ab %(datum)s", { datum: datum(r.ab) }));
  if (r.belege_erkennen) teile.push(t("erkennt Belege"));
  return teile.join(" · ");
}

function NachrichtAnsicht({ id, schliessen }: { id: number; schliessen: () => void }) {
  const { daten: n, fehler, laedt } = useDaten<Ansicht>(`/postfach/nachricht/${id}`);
  return (
    <section class="karte nachricht" aria-labelledby="nachricht-titel">
      <div class="zeilenkopf">
        <h2 id="nachricht-titel">{n?.betreff || t("Nachricht")}</h2>
        <button type="button" class="knopf leise" onClick={schliessen}>
          {t("Schließen")}
        </button>
      </div>
      <Geladen laedt={laedt && !n} fehler={fehler}>
        {n && (
          <>
            <dl class="angaben">
              <dt>{t("Von")}</dt>
              <dd>
                {n.absender}
                {n.adresse && n.adresse !== n.absender && <span class="gedimmt"> &lt;{n.adresse}&gt;</span>}
              </dd>
              {n.an && n.an.length > 0 && (
                <>
                  <dt>{t("An")}</dt>
                  <dd>{n.an.join(", ")}</dd>
                </>
              )}
              {n.datum && (
                <>
                  <dt>{t("Datum")}</dt>
                  <dd>{zeitpunkt(n.datum)}</dd>
                </>
              )}
              <dt>{t("Konto")}</dt>
              <dd>
                {n.konto} · {n.ordner}
              </dd>
              {n.regel && (
                <>
                  <dt>{t("Regel")}</dt>
                  <dd>{n.regel}</dd>
                </>
              )}
            </dl>
            {n.belege.length > 0 && (
              <ul class="liste-einfach">
                {n.belege.map((b) => (
                  <li key={b.id}>
                    <a href={`/dokumente/${b.id}`}>{b.datei}</a>
                  </li>
                ))}
              </ul>
            )}
            {n.meldung && <Meldung art="hinweis" text={n.meldung} />}
            {n.fehler && <Meldung art="fehler" text={n.fehler} />}
            {n.externe_bilder && <p class="gedimmt klein">{t("Bilder aus dem Netz werden nicht geladen.")}</p>}
            {n.html && n.html_adresse ? (
              // No scripts, no forms, no own origin; only links may open a window of their own.
              <iframe class="mailrahmen" sandbox="allow-popups allow-popups-to-escape-sandbox" src={n.html_adresse} title={t("Inhalt der Nachricht")} referrerpolicy="no-referrer" />
            ) : (
              n.text !== undefined && <pre class="mailtext">{n.text}</pre>
            )}
          </>
        )}
      </Geladen>
    </section>
  );
}

export function Postfach() {
  const { daten, fehler, laedt, setzen, neu } = useDaten<PostfachSeite>("/postfach");
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [abruf, setAbruf] = useState<Abruf | null>(null);
  const [holt, setHolt] = useState(false);
  const [offen, setOffen] = useState<number | null>(null);

  function fertig(d: PostfachSeite) {
    setzen(d);
    setMeldung(d.meldung ?? "");
    setFehlerSatz("");
  }

  async function abrufen() {
    setHolt(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      const d = await senden<PostfachSeite>("/postfach/abrufen");
      setzen(d);
      setAbruf(d.abruf ?? null);
    } catch (e) {
      setFehlerSatz((e as Error).message);
    } finally {
      setHolt(false);
    }
  }

  async function loeschen(r: Regel) {
    if (!confirm(t("Die Regel „%(name)s“ entfernen?", { name: r.name }))) return;
    try {
      fertig(await senden<PostfachSeite>(`/postfach/regel/${r.nummer}/loeschen`));
    } catch (e) {
      setFehlerSatz((e as Error).message);
    }
  }

  return (
    <>
      <h1>{t("Postfach")}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            {daten.gesperrt && (
              <HauptpasswortSperre
                entsperrt={(m) => {
                  setMeldung(m);
                  neu();
                }}
              />
            )}
            <p class="gedimmt">
              {daten.an ? t("Der Abruf aus dem Postfach ist eingeschaltet.") : t("Der Abruf aus dem Postfach ist ausgeschaltet.")}{" "}
              {t("Belege per Mail in den letzten 30 Tagen: %(n)s", { n: zahl(daten.belege_30_tage) })}
            </p>
            <div class="knopfreihe">
              <button type="button" class="knopf haupt" disabled={holt} onClick={abrufen}>
                {t("Jetzt abrufen")}
              </button>
              <a href="/einstellungen#a-mail">{t("Abruf in den Einstellungen")}</a>
            </div>
            {holt && <p class="gedimmt" aria-busy="true">{t("Das Postfach wird abgerufen …")}</p>}
            {abruf && (
              <div class="abruf">
                <Meldung art={abruf.fehler.length ? "hinweis" : "gut"} text={abruf.satz} />
                {abruf.fehler.map((f, i) => (
                  <Meldung key={i} art="fehler" text={f} />
                ))}
                {abruf.ziel && <a href={abruf.ziel}>{t("Dort einrichten")}</a>}
              </div>
            )}
            <Meldung art="gut" text={meldung} />
            <Meldung art="fehler" text={fehlerSatz} />
            {offen !== null && <NachrichtAnsicht key={offen} id={offen} schliessen={() => setOffen(null)} />}

            <section aria-labelledby="konten-titel">
              <h2 id="konten-titel">{t("Konten")}</h2>
              {daten.konten.length === 0 ? (
                <p class="gedimmt">
                  {t("Noch kein Postfach eingerichtet.")} <a href="/einstellungen#a-mail">{t("Zu den Einstellungen")}</a>
                </p>
              ) : (
                <ul class="liste-karten">
                  {daten.konten.map((k) => (
                    <KontoKarte key={k.name} k={k} stand={daten.abrufstand} fertig={fertig} />
                  ))}
                </ul>
              )}
            </section>

            <EmailKonten key={daten.gesperrt ? "gesperrt" : "offen"} geaendert={neu} gesperrt={Boolean(daten.gesperrt)} />

            <section class="karte" aria-labelledby="regeln-titel">
              <h2 id="regeln-titel">{t("Regeln")}</h2>
              <p class="gedimmt klein">{t("Abgeholt wird nur, was eine Regel nennt.")}</p>
              <ul class="liste-einfach regeln">
                {daten.regeln.map((r) => (
                  <li key={`${r.nummer}-${r.name}`}>
                    <strong>{r.name}</strong> · <span class="klein">{regelText(r)}</span>
                    {r.nummer >= 0 ? (
                      <>
                        {" "}
                        <button type="button" class="knopf klein leise" onClick={() => loeschen(r)}>
                          {t("Entfernen")}
                        </button>
                      </>
                    ) : (
                      <span class="marke-klein">{t("Vorgabe")}</span>
                    )}
                  </li>
                ))}
              </ul>
              <RegelForm konten={daten.konten} fertig={fertig} />
            </section>

            <section class="karte" aria-labelledby="nachrichten-titel">
              <h2 id="nachrichten-titel">{t("Zuletzt abgeholt")}</h2>
              {daten.nachrichten.length === 0 ? (
                <p class="gedimmt">{t("Noch keine Nachricht abgeholt.")}</p>
              ) : (
                <ul class="liste-einfach nachrichten">
                  {daten.nachrichten.map((m) => (
                    <li key={m.id} data-nachricht={m.id}>
                      <button type="button" class="verweis" onClick={() => setOffen(m.id)}>
                        {m.betreff || t("(ohne Betreff)")}
                      </button>
                      <div class="gedimmt klein">
                        {m.absender} · {zeitpunkt(m.geholt)} · {m.konto}
                        {m.beleg !== null && (
                          <>
                            {" "}
                            · <a href={`/dokumente/${m.beleg}`}>{m.datei || t("Beleg")}</a>
                          </>
                        )}
                        {m.anhaenge === 0 && (
                          <>
                            {" "}
                            · <span class="nicht-uebernommen">{t("kein Beleg übernommen: kein passender Anhang")}</span>
                          </>
                        )}
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </>
        )}
      </Geladen>
    </>
  );
}
