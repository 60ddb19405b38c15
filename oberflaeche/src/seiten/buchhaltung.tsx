// The page for the accountant: a month's preview (what the package would
// hold, the cross-check, what still needs review), building the package for
// download (optionally protected by a password), sending it, and the history
// of hand-overs. Nothing leaves without a click.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { useDaten } from "../daten";
import { Betrag } from "../finanz";
import { datum, monatName, t, tn, zahl, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { GobdKarte } from "./gobd";

interface Vorschau {
  monat: string;
  belege: number;
  pruefen: number;
  gegenprobe: { geht_auf: boolean; differenz: number } | null;
  kasse_abgeschlossen: boolean;
  uebergeben: { am: string; an: string } | null;
}

interface Paket {
  monat: string;
  datei: string;
  kb: number;
  belege: number;
  verschluesselt: boolean;
  zaehler: Record<string, number>;
  konten: string[];
  kassenbuch_zeilen: number;
  ausgeschlossen: { beleg: number; datei: string; grund: string }[];
  fehlend: string[];
  bewegungen: { buchung: number; konto: string; datum: string; gegenpartei: string; zweck: string; betrag: number; status: string; hinweis: string; beleg: number | null }[];
  punkte: string[];
  sprache: string;
  nachzuegler: number;
  gegenprobe: { links: number; rechts: number; differenz: number; geht_auf: boolean; aufschlag: number; erklaerung: string[] } | null;
}

interface Verlaufszeile {
  id: number;
  month: string;
  recipient: string;
  subject: string;
  attachments: number;
  via: string;
  handed_off_at: string;
}

export interface GebautesPaket {
  datei: string;
  monat: string;
  kb: number;
  erstellt: string;
}

// The packages built so far, each with its download.
function GebautePakete({ pakete }: { pakete: GebautesPaket[] }) {
  if (pakete.length === 0) return null;
  return (
    <section class="karte pakete" aria-labelledby="pakete-titel">
      <h2 id="pakete-titel">{t("Gebaute Pakete")}</h2>
      <ul class="liste-einfach">
        {pakete.map((p) => (
          <li key={p.datei} data-paket={p.datei}>
            <a href={`/email/paket/${encodeURIComponent(p.datei)}`} download={p.datei}>{p.datei}</a>{" "}
            <span class="gedimmt klein">
              {monatName(p.monat)} · {t("%(kb)s KiB", { kb: zahl(p.kb) })} · {t("gebaut %(wann)s", { wann: zeitpunkt(p.erstellt) })}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export interface EmailSeite {
  monate: string[];
  empfaenger: { name: string; adresse: string };
  versand_bereit: boolean;
  versand_grund: string;
  verlauf: Verlaufszeile[];
  nachtrag: { anzahl: number; monate: string[] };
  entwurf: { monat: string; betreff: string; text: string; anhaenge?: string[]; dateien?: Record<string, string> } | null;
  vorschau: Vorschau | null;
  automatik: { an: boolean; tag: number; letzter: Automatiklauf | null };
  paket?: Paket;
  pakete?: GebautesPaket[];
  // the sender profiles whose package may be built alone; null with one business
  profile?: { profile: { kennung: string; name: string }[] } | null;
  meldung?: string;
  hinweis?: string;
  fehler?: string;
}

interface Automatiklauf {
  status: string;
  am: string;
  monat: string;
  an: string;
  fehler: string;
  grund: string;
}

// The newest monthly job: sent, or why not; a failure stays visible until a
// later try or the send button succeeds.
function AutomatikLauf({ l }: { l: Automatiklauf }) {
  const monat = monatName(l.monat);
  if (l.status === "ERROR")
    return (
      <Meldung
        art="fehler"
        text={t("Automatischer Versand für %(monat)s am %(am)s gescheitert: %(fehler)s Der nächste Versuch folgt am nächsten Tag; „An die Buchhaltung senden“ versucht es sofort.", {
          monat,
          am: zeitpunkt(l.am),
          fehler: l.fehler,
        })}
      />
    );
  if (l.an) return <p class="gedimmt klein">{t("Automatisch verschickt: %(monat)s am %(am)s an %(an)s.", { monat, am: zeitpunkt(l.am), an: l.an })}</p>;
  return <p class="gedimmt klein">{t("Automatischer Lauf für %(monat)s am %(am)s: %(grund)s", { monat, am: zeitpunkt(l.am), grund: l.grund })}</p>;
}

function weg(via: string): string {
  switch (via) {
    case "smtp":
      return t("per E-Mail verschickt");
    case "gmail":
      return t("über Gmail verschickt");
    case "mail-programm":
      return t("im Mailprogramm geöffnet");
    default:
      return via;
  }
}

function VorschauKarte({ v }: { v: Vorschau }) {
  return (
    <section class="karte" aria-labelledby="vorschau-titel">
      <h2 id="vorschau-titel">{t("Vorschau für %(monat)s", { monat: monatName(v.monat) })}</h2>
      <ul class="liste-einfach">
        <li>{tn("%(n)s Beleg kommt ins Paket.", "%(n)s Belege kommen ins Paket.", v.belege, { n: zahl(v.belege) })}</li>
        {v.gegenprobe === null ? (
          <li class="gedimmt">{t("Keine Kontobewegungen in diesem Monat: keine Gegenprobe.")}</li>
        ) : v.gegenprobe.geht_auf ? (
          <li class="gegenprobe gut">{t("Die Gegenprobe mit den Kontobewegungen geht auf.")}</li>
        ) : (
          <li class="gegenprobe offen">
            {t("Die Gegenprobe geht nicht auf: Differenz")} <Betrag cents={v.gegenprobe.differenz} />
          </li>
        )}
        {v.pruefen > 0 && (
          <li class="pruefpunkt">
            <a href="/pruefung">{tn("%(n)s Beleg dieses Monats wartet auf Prüfung.", "%(n)s Belege dieses Monats warten auf Prüfung.", v.pruefen, { n: zahl(v.pruefen) })}</a>
          </li>
        )}
        {!v.kasse_abgeschlossen && (
          <li class="pruefpunkt">
            <a href="/kasse">{t("Das Kassenbuch dieses Monats ist noch nicht abgeschlossen.")}</a>
          </li>
        )}
        {v.uebergeben && (
          <li>{t("Bereits übergeben am %(am)s an %(an)s.", { am: datum(v.uebergeben.am), an: v.uebergeben.an })}</li>
        )}
      </ul>
    </section>
  );
}

function PaketKarte({ p }: { p: Paket }) {
  return (
    <section class="karte paket" aria-labelledby="paket-titel">
      <h2 id="paket-titel">{t("Paket gebaut")}</h2>
      <p>
        <a href={`/email/paket/${encodeURIComponent(p.datei)}`} download={p.datei} class="knopf haupt">
          {t("Paket herunterladen")}
        </a>{" "}
        <span class="mono">{p.datei}</span> · {t("%(kb)s KiB", { kb: zahl(p.kb) })}
        {p.verschluesselt && <span class="marke-klein">{t("mit Passwort geschützt (AES-256)")}</span>}
      </p>
      {p.punkte.length > 0 && (
        <ul class="liste-einfach">
          {p.punkte.map((s, i) => (
            <li key={i}>{s}</li>
          ))}
        </ul>
      )}
      {p.gegenprobe && p.gegenprobe.erklaerung.length > 0 && (
        <details>
          <summary>{p.gegenprobe.geht_auf ? t("Gegenprobe geht auf") : t("Gegenprobe geht nicht auf")}</summary>
          <ul class="liste-einfach">
            {p.gegenprobe.erklaerung.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ul>
        </details>
      )}
      {p.ausgeschlossen.length > 0 && (
        <>
          <h3>{t("Nicht im Paket")}</h3>
          <ul class="liste-einfach">
            {p.ausgeschlossen.map((a) => (
              <li key={a.beleg}>
                <a href={`/dokumente/${a.beleg}`}>{a.datei}</a>: {a.grund}
              </li>
            ))}
          </ul>
        </>
      )}
      {p.fehlend.length > 0 && (
        <Meldung art="hinweis" text={t("Datei fehlt im Speicher: %(dateien)s", { dateien: p.fehlend.join(", ") })} />
      )}
      {p.bewegungen.length > 0 && (
        <>
          <h3>{t("Kontobewegungen ohne Beleg")}</h3>
          <ul class="liste-einfach">
            {p.bewegungen.map((b) => (
              <li key={b.buchung}>
                {datum(b.datum)} · {b.gegenpartei || b.zweck} · <Betrag cents={b.betrag} />
                {b.hinweis && <span class="gedimmt klein"> · {b.hinweis}</span>}
                {b.beleg !== null && (
                  <>
                    {" "}
                    · <a href={`/dokumente/${b.beleg}`}>{t("Beleg")}</a>
                  </>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

export function Buchhaltung() {
  const [monat, setMonat] = useState(new URLSearchParams(location.search).get("monat") ?? "");
  const [profil, setProfil] = useState("");
  const frage = [monat ? "monat=" + encodeURIComponent(monat) : "", profil ? "profil=" + encodeURIComponent(profil) : ""].filter(Boolean).join("&");
  const { daten, fehler, laedt, setzen } = useDaten<EmailSeite>(`/email${frage ? "?" + frage : ""}`);
  const [passwort, setPasswort] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [paket, setPaket] = useState<Paket | null>(null);

  const gewaehlt = daten?.vorschau?.monat ?? "";

  function waehlen(m: string) {
    setMonat(m);
    setPaket(null);
    setMeldung("");
    setFehlerSatz("");
    history.replaceState(null, "", `${location.pathname}?monat=${encodeURIComponent(m)}`);
  }

  // Where the answer of the last action shows: beside its own buttons.
  const [wo, setWo] = useState<"bauen" | "entwurf">("bauen");

  // `seite`: whether the answer replaces the page (the test mail answers
  // without a month, so its page would lose the chosen one).
  async function tun(pfad: string, body: Record<string, unknown>, bereich: "bauen" | "entwurf" = "bauen", seite = true) {
    setWo(bereich);
    setArbeitet(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      const d = await senden<EmailSeite>(pfad, body);
      if (seite) setzen(d);
      if (d.paket) setPaket(d.paket);
      if (d.meldung) setMeldung([d.meldung, d.hinweis].filter(Boolean).join(" "));
      // The mail program answers with its own sentence when it did not open.
      if (d.fehler) setFehlerSatz(d.fehler);
      return d;
    } catch (e) {
      setFehlerSatz((e as Error).message);
      return null;
    } finally {
      setArbeitet(false);
    }
  }

  return (
    <>
      <h1>{t("Für die Buchhaltung")}</h1>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            {daten.monate.length === 0 ? (
              <p class="gedimmt">{t("Noch kein Monat mit Belegen.")}</p>
            ) : (
              <div class="filterleiste">
                <label>
                  {t("Monat")}
                  <select value={gewaehlt} onChange={(e) => waehlen((e.target as HTMLSelectElement).value)}>
                    {[...daten.monate].reverse().map((m) => (
                      <option key={m} value={m}>
                        {monatName(m)}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
            )}
            {daten.nachtrag.anzahl > 0 && (
              <Meldung
                art="hinweis"
                text={tn(
                  "%(n)s Nachtrag zu bereits übergebenen Monaten (%(monate)s) reist mit dem nächsten Paket.",
                  "%(n)s Nachträge zu bereits übergebenen Monaten (%(monate)s) reisen mit dem nächsten Paket.",
                  daten.nachtrag.anzahl,
                  { n: zahl(daten.nachtrag.anzahl), monate: daten.nachtrag.monate.map(monatName).join(", ") },
                )}
              />
            )}
            {daten.vorschau && <VorschauKarte v={daten.vorschau} />}
            {daten.vorschau && (
              <section class="karte" aria-labelledby="bauen-titel">
                <h2 id="bauen-titel">{t("Paket bauen und verschicken")}</h2>
                <form
                  class="knopfreihe"
                  onSubmit={async (e) => {
                    e.preventDefault();
                    const d = await tun("/email/paket", { monat: gewaehlt, passwort, profil });
                    if (d) setPasswort("");
                  }}
                >
                  {daten.profile && (
                    <label>
                      {t("Absender")}
                      <select
                        value={profil}
                        onChange={(e) => {
                          setProfil((e.target as HTMLSelectElement).value);
                          setPaket(null);
                        }}
                      >
                        <option value="">{t("Alle Absender zusammen")}</option>
                        {daten.profile.profile.map((p) => (
                          <option key={p.kennung} value={p.kennung}>
                            {p.name}
                          </option>
                        ))}
                      </select>
                    </label>
                  )}
                  <label>
                    {t("Passwort für das Paket (freiwillig)")}
                    <input type="password" autoComplete="new-password" value={passwort} onInput={(e) => setPasswort((e.target as HTMLInputElement).value)} />
                  </label>
                  <button type="submit" class="knopf haupt" disabled={arbeitet}>
                    {t("Paket bauen")}
                  </button>
                </form>
                <p class="gedimmt klein">{t("Mit Passwort wird das ZIP-Archiv mit AES-256 verschlüsselt; sagen Sie es der Buchhaltung auf anderem Weg.")}</p>
                <div class="knopfreihe">
                  <button
                    type="button"
                    class="knopf"
                    disabled={arbeitet || !daten.versand_bereit || profil !== ""}
                    onClick={() => {
                      const an = daten.empfaenger.adresse;
                      if (confirm(t("Das Paket für %(monat)s jetzt an %(an)s verschicken?", { monat: monatName(gewaehlt), an }))) tun("/email/senden", { monat: gewaehlt });
                    }}
                  >
                    {t("An die Buchhaltung senden")}
                  </button>
                  {profil !== "" ? (
                    <span class="gedimmt klein">{t("Verschickt wird das Paket aller Absender zusammen; ein Paket eines Absenders laden Sie herunter.")}</span>
                  ) : daten.versand_bereit ? (
                    <span class="gedimmt klein">{[daten.empfaenger.name, daten.empfaenger.adresse].filter(Boolean).join(" · ")}</span>
                  ) : (
                    <span class="gedimmt klein">
                      {daten.versand_grund} <a href="/einstellungen#a-email">{t("Zu den Einstellungen")}</a>
                    </span>
                  )}
                </div>
                {arbeitet && wo === "bauen" && <p class="gedimmt" aria-busy="true">{t("Wird gebaut …")}</p>}
                {wo === "bauen" && <Meldung art="gut" text={meldung} />}
                {wo === "bauen" && <Meldung art="fehler" text={fehlerSatz} />}
              </section>
            )}
            {paket && <PaketKarte p={paket} />}
            <GebautePakete pakete={daten.pakete ?? []} />
            {daten.vorschau && (
              <section class="karte entwurf" aria-labelledby="entwurf-titel">
                <h2 id="entwurf-titel">{t("Entwurf der Mail")}</h2>
                {daten.entwurf ? (
                  <>
                    <p>
                      <strong>{daten.entwurf.betreff}</strong>
                    </p>
                    <pre class="mailtext">{daten.entwurf.text}</pre>
                    {(daten.entwurf.anhaenge?.length ?? 0) > 0 && (
                      <p class="gedimmt klein umbruch">
                        {tn("%(n)s Anhang:", "%(n)s Anhänge:", daten.entwurf.anhaenge!.length, { n: zahl(daten.entwurf.anhaenge!.length) })} {daten.entwurf.anhaenge!.join(", ")}
                      </p>
                    )}
                  </>
                ) : (
                  <p class="gedimmt">{t("Noch kein Entwurf für diesen Monat.")}</p>
                )}
                <p class="gedimmt klein">{t("Der Entwurf liegt als Textdatei in output/emails/ im Datenordner; dort können Sie ihn vor dem Übergeben ändern.")}</p>
                <div class="knopfreihe">
                  <button type="button" class="knopf" disabled={arbeitet} onClick={() => tun("/email/entwurf", { monat: gewaehlt }, "entwurf")}>
                    {daten.entwurf ? t("Entwurf neu schreiben") : t("Entwurf schreiben")}
                  </button>
                  <button type="button" class="knopf" disabled={arbeitet} onClick={() => tun("/email/uebergeben", { monat: gewaehlt }, "entwurf")}>
                    {t("Im Mailprogramm öffnen")}
                  </button>
                  <button type="button" class="knopf leise" disabled={arbeitet} onClick={() => tun("/email/probe", {}, "entwurf", false)}>
                    {t("Probe-Mail senden")}
                  </button>
                </div>
                {arbeitet && wo === "entwurf" && <p class="gedimmt" aria-busy="true">{t("Einen Moment …")}</p>}
                {wo === "entwurf" && <Meldung art="gut" text={meldung} />}
                {wo === "entwurf" && <Meldung art="fehler" text={fehlerSatz} />}
              </section>
            )}
            <section class="karte" aria-labelledby="automatik-titel">
              <h2 id="automatik-titel">{t("Automatisch jeden Monat")}</h2>
              <label class="wahl schalter">
                <input
                  type="checkbox"
                  role="switch"
                  checked={daten.automatik.an}
                  disabled={arbeitet}
                  onChange={(e) => tun("/email-automatik", { an: (e.target as HTMLInputElement).checked, monat: gewaehlt })}
                />
                {t("Das Paket des Vormonats jeweils am %(tag)s. des Monats verschicken", { tag: daten.automatik.tag })}
              </label>
              {daten.automatik.letzter && <AutomatikLauf l={daten.automatik.letzter} />}
            </section>
            <section class="karte" aria-labelledby="verlauf-titel">
              <h2 id="verlauf-titel">{t("Bisherige Übergaben")}</h2>
              {daten.verlauf.length === 0 ? (
                <p class="gedimmt">{t("Noch nichts übergeben.")}</p>
              ) : (
                <ul class="liste-einfach verlauf">
                  {daten.verlauf.map((z) => (
                    <li key={z.id}>
                      <strong>{monatName(z.month)}</strong> · {zeitpunkt(z.handed_off_at)} · {weg(z.via)}
                      {z.recipient && <> · {z.recipient}</>}
                      <div class="gedimmt klein">
                        {z.subject} · {tn("%(n)s Anhang", "%(n)s Anhänge", z.attachments, { n: zahl(z.attachments) })}
                      </div>
                    </li>
                  ))}
                </ul>
              )}
            </section>
          </>
        )}
      </Geladen>
      <GobdKarte />
    </>
  );
}
