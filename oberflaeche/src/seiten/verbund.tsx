// The device group: this device and its name, pairing as host (a code shown
// here, typed on the other device) or as guest (the other device's address
// and code typed here), the installations found in the home network, a
// pending request to show a code, the partners with unpairing and leaving,
// whether each partner is reachable and a run's progress, what waits here
// and why, the finance conflicts to decide (verbund_konflikte), and the values a
// partner's newer change replaced here, each of which can be brought back.
// Leaving or unpairing never removes a document.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { useDaten } from "../daten";
import { t, tn, zeitpunkt } from "../sprache";
import { Geladen, Meldung } from "../teile";
import { type Nummernkonflikt, Nummernkonflikte } from "./nummernkonflikte";
import { Konflikte } from "./verbund_konflikte";

interface Partner {
  kennung: string;
  name: string;
  adresse: string;
  gekoppelt_am: string;
  zuletzt_gesehen: string | null;
  selbst: boolean;
  aktualisieren: number[];
}

// One entry per device: pairing the same device again after it started
// afresh leaves its earlier pairings at the same address behind. The one
// reached last stands for them; `fruehere` holds the ids of the others.
export function einmalJeGeraet(partner: Partner[]): (Partner & { fruehere: string[] })[] {
  const gruppen = new Map<string, Partner[]>();
  for (const p of partner) {
    const schluessel = p.adresse ? `${p.name}\u0000${p.adresse}` : `\u0001${p.kennung}`;
    gruppen.set(schluessel, [...(gruppen.get(schluessel) ?? []), p]);
  }
  const neuer = (a: Partner, b: Partner) =>
    (b.zuletzt_gesehen ?? "").localeCompare(a.zuletzt_gesehen ?? "") || (b.gekoppelt_am ?? "").localeCompare(a.gekoppelt_am ?? "");
  return [...gruppen.values()].map((g) => {
    const [erster, ...rest] = [...g].sort(neuer);
    return { ...erster, fruehere: rest.map((p) => p.kennung) };
  });
}

export interface VerbundSeite {
  ich: { name: string; kennung: string; im_verbund: boolean };
  partner: Partner[];
  letzter_lauf: Lauf | null;
  code: { ziffern: string; minuten: number } | null;
  // The last code was used up by three starts without a device pairing from it.
  code_verbrannt?: boolean;
  freigabe: boolean;
  port: number;
  adressen: string[];
  nummernkonflikte?: Nummernkonflikt[];
  nummernkonflikte_hinweis?: string;
  ausstellrecht?: { zweites: { kennung: string; name: string } | null; bestaetigung: string };
  meldung?: string;
}

// Another device holds the issuing right beside this one: neither issues
// until one keeps it. Keeping it here takes it over with the typed sentence
// and a new number circle; the other device stops at its next contact.
function RechtBehalten({ name, satz, arbeitet, tun }: { name: string; satz: string; arbeitet: boolean; tun: (body: Record<string, unknown>) => Promise<boolean> }) {
  const [getippt, setGetippt] = useState("");
  return (
    <section class="karte ausstellrecht-doppelt" aria-labelledby="ausstellrecht-titel">
      <h2 id="ausstellrecht-titel">{t("Ausstellrecht")}</h2>
      <p class="meldung hinweis">{t("Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „%(name)s“. Bis eines von ihnen es behält, stellt keines Rechnungen aus. Soll dieses Gerät es behalten, tippen Sie diesen Satz genau so ab:", { name })}</p>
      <p class="bestaetigungssatz"><strong>{satz}</strong></p>
      <form
        class="knopfreihe"
        onSubmit={async (ev) => {
          ev.preventDefault();
          if (await tun({ bestaetigung: getippt })) setGetippt("");
        }}
      >
        <label class="feld">
          <span>{t("Satz zur Bestätigung")}</span>
          <input value={getippt} autoComplete="off" spellcheck={false} onInput={(ev) => setGetippt((ev.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="knopf gefahr" disabled={arbeitet}>{t("Dieses Gerät behält das Ausstellrecht")}</button>
      </form>
    </section>
  );
}

interface Wartend {
  art: string;
  grund: string;
  anzahl: number;
  seit: string;
  geraete: string[];
}

interface Lauf {
  wann: string;
  uebernommen?: number;
  nicht_erreichbar?: number;
  nicht_uebernommen?: number;
  meldungen?: string[];
}

// What /verbund/lage reports: each partner's reachability, a run in
// progress, the last finished run and what waits here and why.
interface Lage {
  partner: { kennung: string; name: string; erreichbar: boolean; zuletzt_gesehen: string | null; abzuholen: number | null }[];
  lauf: { laeuft: boolean; partner: string; fertig: number; gesamt: number } | null;
  letzter_lauf: Lauf | null;
  wartend: Wartend[];
  code?: { ziffern: string; minuten: number } | null;
  code_verbrannt?: boolean;
}

// The last run in a line: when, what came, what did not.
function LetzterLauf({ lauf }: { lauf: Lauf }) {
  const teile = [t("Letzter Abgleich: %(wann)s", { wann: zeitpunkt(lauf.wann) })];
  if (typeof lauf.uebernommen === "number")
    teile.push(tn("%(n)s Beleg übernommen", "%(n)s Belege übernommen", lauf.uebernommen, { n: lauf.uebernommen }));
  if (lauf.nicht_erreichbar)
    teile.push(tn("%(n)s Partner nicht erreicht", "%(n)s Partner nicht erreicht", lauf.nicht_erreichbar, { n: lauf.nicht_erreichbar }));
  if (lauf.nicht_uebernommen)
    teile.push(tn("%(n)s Beleg nicht übernommen", "%(n)s Belege nicht übernommen", lauf.nicht_uebernommen, { n: lauf.nicht_uebernommen }));
  return (
    <>
      <p class="klein gedimmt letzter-lauf">{teile.join(" · ")}</p>
      {Array.isArray(lauf.meldungen) && lauf.meldungen.length > 0 && (
        <ul class="klein lauf-meldungen">
          {lauf.meldungen.map((m) => (
            <li key={m}>{m}</li>
          ))}
        </ul>
      )}
    </>
  );
}

// The entries from partners that wait here, by kind and reason.
function WartetHier({ wartend }: { wartend: Wartend[] }) {
  return (
    <section class="karte wartend" aria-labelledby="wartend-titel">
      <h2 id="wartend-titel">{t("Wartet auf diesem Gerät")}</h2>
      {wartend.length === 0 ? (
        <p class="gedimmt">{t("Nichts wartet: alles, was die Partner geschickt haben, ist übernommen.")}</p>
      ) : (
        <ul class="liste-einfach wartend-liste">
          {wartend.map((w) => (
            <li key={w.art + w.grund} data-wartend={w.art}>
              <strong>{w.art}</strong>: {tn("%(n)s Änderung", "%(n)s Änderungen", w.anzahl, { n: w.anzahl })} · <span class="grund">{w.grund}</span>
              <div class="gedimmt klein">{t("von %(geraete)s, seit %(wann)s", { geraete: w.geraete.join(", "), wann: zeitpunkt(w.seit) })}</div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface Fund {
  kennung: string;
  name: string;
  version: string;
  adresse: string;
  port: number | null;
  bereit: boolean;
  sucht: boolean;
  im_verbund: boolean;
  verbindbar: boolean;
}

interface OffeneAnfrage {
  sitzung: string;
  name: string;
  ziffern: string | null;
  sekunden: number;
}

// Asks again every few seconds while the page is open.
function useRegelmaessig<T>(pfad: string, ms: number): T | null {
  const [wert, setWert] = useState<T | null>(null);
  useEffect(() => {
    let aus = false;
    let zeit: number | undefined;
    const fragen = async () => {
      if (document.visibilityState === "visible") {
        try {
          const d = await holen<T>(pfad);
          if (!aus) setWert(d);
        } catch {
          /* the next round tries again */
        }
      }
      if (!aus) zeit = window.setTimeout(fragen, ms);
    };
    fragen();
    return () => {
      aus = true;
      window.clearTimeout(zeit);
    };
  }, [pfad, ms]);
  return wert;
}

// A code: the six digits in two groups of three, easier to read aloud.
export function codeZeigen(ziffern: string): string {
  return /^\d{6}$/.test(ziffern) ? `${ziffern.slice(0, 3)} ${ziffern.slice(3)}` : ziffern;
}

function FundZeile({ f, fertig }: { f: Fund; fertig: (satz: string) => void }) {
  const [angefragt, setAngefragt] = useState(false);
  const [code, setCode] = useState("");
  const [fehler, setFehler] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  return (
    <li data-fund={f.kennung}>
      <strong>{f.name}</strong> <span class="gedimmt klein mono">{f.adresse}{f.port ? `:${f.port}` : ""}</span>
      {f.im_verbund && <span class="marke-klein">{t("schon im Verbund")}</span>}
      {f.sucht && <span class="marke-klein">{t("sucht selbst")}</span>}
      {f.verbindbar && !angefragt && (
        <div class="knopfreihe">
          <button
            type="button"
            class="knopf"
            onClick={async () => {
              setFehler("");
              try {
                await senden("/verbund/anfragen", { kennung: f.kennung });
                setAngefragt(true);
              } catch (e) {
                setFehler((e as Error).message);
              }
            }}
          >
            {t("Verbinden")}
          </button>
        </div>
      )}
      {angefragt && (
        <form
          class="knopfreihe"
          onSubmit={async (e) => {
            e.preventDefault();
            setFehler("");
            setArbeitet(true);
            try {
              const d = await senden<{ meldung: string }>("/verbund/verbinden", { kennung: f.kennung, code: code.replace(/\s+/g, "") });
              fertig(d.meldung);
            } catch (x) {
              setFehler((x as Error).message);
            } finally {
              setArbeitet(false);
            }
          }}
        >
          <label>
            {t("Code, den %(name)s jetzt zeigt", { name: f.name })}
            <input inputMode="numeric" autoComplete="one-time-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="knopf haupt" disabled={arbeitet || !code.trim()}>
            {t("Koppeln")}
          </button>
        </form>
      )}
      <Meldung art="fehler" text={fehler} />
    </li>
  );
}

interface Ersetzt {
  id: number;
  lauf: string;
  angabe: string;
  alt_text: string;
  neu_text: string;
  neu_geraet: string;
  neu_zeit: string;
  zurueck: number;
  zeitpunkt: string;
}

interface Bericht {
  laeufe: { lauf: string; anzahl: number; zurueckgeholt: number; wann: string }[];
  zeilen: Ersetzt[];
  lauf: string;
  tage: number;
  geraetenamen: Record<string, string>;
  meldung?: string;
}

// What the runs with partners wrote over here, newest first, by run.
export function ErsetzteWerte({ anfangslauf = "" }: { anfangslauf?: string }) {
  const [lauf, setLauf] = useState(anfangslauf);
  const { daten, fehler, laedt, setzen } = useDaten<Bericht>(`/verbund/bericht${lauf ? "?lauf=" + encodeURIComponent(lauf) : ""}`);
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [arbeitet, setArbeitet] = useState(false);
  async function zurueckholen(z: Ersetzt) {
    setArbeitet(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      const d = await senden<Bericht>("/verbund/zurueckholen", { id: String(z.id), lauf });
      setzen(d);
      setMeldung(d.meldung ?? "");
    } catch (e) {
      setFehlerSatz((e as Error).message);
    } finally {
      setArbeitet(false);
    }
  }
  return (
    <section class="karte ersetzt" aria-labelledby="ersetzt-titel">
      <h2 id="ersetzt-titel">{t("Ersetzte Werte")}</h2>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <p class="gedimmt klein">
              {t("Hat ein Partner einen Wert später geändert als dieser Rechner, gilt seine Änderung. Was sie hier ersetzt hat, bleibt %(n)s Tage hier und lässt sich zurückholen.", { n: daten.tage })}
            </p>
            {daten.laeufe.length > 0 && (
              <div class="filterleiste">
                <label>
                  {t("Abgleich")}
                  <select value={lauf} onChange={(e) => { setMeldung(""); setLauf((e.target as HTMLSelectElement).value); }}>
                    <option value="">{t("Alle")}</option>
                    {daten.laeufe.map((l) => (
                      <option key={l.lauf} value={l.lauf}>
                        {t("%(wann)s: %(n)s ersetzt", { wann: zeitpunkt(l.wann), n: l.anzahl })}
                      </option>
                    ))}
                  </select>
                </label>
              </div>
            )}
            {daten.zeilen.length === 0 ? (
              <p class="gedimmt">{t("Kein Wert wurde ersetzt.")}</p>
            ) : (
              <ul class="liste-einfach ersetzt-liste">
                {daten.zeilen.map((z) => (
                  <li key={z.id} data-ersetzt={z.id}>
                    <strong>{z.angabe}</strong>: <span class="alt">{z.alt_text || "—"}</span> → <span class="neu">{z.neu_text || "—"}</span>
                    <div class="gedimmt klein">
                      {t("von %(geraet)s am %(wann)s", { geraet: daten.geraetenamen[z.neu_geraet] || z.neu_geraet, wann: zeitpunkt(z.neu_zeit || z.zeitpunkt) })}
                    </div>
                    {z.zurueck ? (
                      <span class="marke-klein">{t("zurückgeholt")}</span>
                    ) : (
                      <button type="button" class="knopf klein" disabled={arbeitet} onClick={() => zurueckholen(z)}>
                        {t("Zurückholen")}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            )}
            <Meldung art="gut" text={meldung} />
            <Meldung art="fehler" text={fehlerSatz} />
          </>
        )}
      </Geladen>
    </section>
  );
}

export function Verbund() {
  const { daten, fehler, laedt, setzen, neu } = useDaten<VerbundSeite>("/verbund");
  const funde = useRegelmaessig<{ funde: Fund[]; rundruf: boolean }>("/verbund/finden", 8000);
  const anfrage = useRegelmaessig<{ anfrage: OffeneAnfrage | null }>("/verbund/offene-anfrage", 3000);
  const lage = useRegelmaessig<Lage>("/verbund/lage", 5000);
  const such = new URLSearchParams(location.search);
  const [meldung, setMeldung] = useState(such.get("meldung") ?? "");
  const [fehlerSatz, setFehlerSatz] = useState(such.get("fehler") ?? "");
  const [name, setName] = useState<string | null>(null);
  const [adresse, setAdresse] = useState("");
  const [code, setCode] = useState("");
  const [arbeitet, setArbeitet] = useState(false);

  async function tun(pfad: string, body: Record<string, unknown> = {}) {
    setArbeitet(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      const d = await senden<VerbundSeite>(pfad, body);
      setzen(d);
      setMeldung(d.meldung ?? "");
      return true;
    } catch (e) {
      setFehlerSatz((e as Error).message);
      return false;
    } finally {
      setArbeitet(false);
    }
  }

  // The code can be used up or pair a device while the page is open: when
  // the regular look sees another code state, the page loads afresh.
  useEffect(() => {
    if (!lage || !daten || lage.code === undefined) return;
    if ((lage.code?.ziffern ?? null) !== (daten.code?.ziffern ?? null) || !!lage.code_verbrannt !== !!daten.code_verbrannt) neu();
  }, [lage]);

  const andere = daten?.partner.filter((p) => !p.selbst) ?? [];
  const offen = anfrage?.anfrage ?? null;
  const gefunden = funde?.funde ?? [];
  const letzter = lage?.letzter_lauf ?? daten?.letzter_lauf ?? null;

  return (
    <>
      <h1>{t("Verbund")}</h1>
      <p class="gedimmt">{t("Mehrere Rechner teilen einen Bestand an Belegen; jeder verarbeitet selbst und hat alles. Nichts wird still überschrieben.")}</p>
      <p class="gedimmt klein">{t("Auf dem Gerät, auf dem sie entstehen, bleiben: Rechnungsentwürfe, Angebote, Mahnungen und Absenderprofile.")}</p>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehlerSatz} />
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && (
          <>
            <section class="karte" aria-labelledby="ich-titel">
              <h2 id="ich-titel">{t("Dieser Rechner")}</h2>
              <form
                class="knopfreihe"
                onSubmit={async (e) => {
                  e.preventDefault();
                  if (await tun("/verbund/name", { name: name ?? daten.ich.name })) setName(null);
                }}
              >
                <label>
                  {t("Name im Verbund")}
                  <input value={name ?? daten.ich.name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
                </label>
                <button type="submit" class="knopf" disabled={arbeitet || name === null}>
                  {t("Namen speichern")}
                </button>
              </form>
              {/* the machine's key is for the record only; people tell the machines by their names */}
              <p class="klein" title={daten.ich.kennung} data-kennung={daten.ich.kennung}>
                {daten.ich.im_verbund ? t("Dieser Rechner gehört zu einem Verbund.") : t("Dieser Rechner gehört noch zu keinem Verbund.")}
              </p>
              {lage?.lauf?.laeuft && (
                <p class="klein" role="status" aria-busy="true">
                  {t("Abgleich mit %(name)s läuft: %(fertig)s von %(gesamt)s Belegen geholt.", { name: lage.lauf.partner, fertig: lage.lauf.fertig, gesamt: lage.lauf.gesamt })}
                </p>
              )}
              {letzter && <LetzterLauf lauf={letzter} />}
              {andere.length > 0 && (
                <form method="post" action="/verbund/abgleichen">
                  <button type="submit" class="knopf">
                    {t("Jetzt abgleichen")}
                  </button>
                </form>
              )}
            </section>

            {offen && (
              <section class="karte anfrage" aria-labelledby="anfrage-titel" role="status">
                <h2 id="anfrage-titel">{t("%(name)s möchte sich mit diesem Rechner verbinden.", { name: offen.name || t("Ein Gerät") })}</h2>
                {(offen.ziffern ?? daten.code?.ziffern) ? (
                  <>
                    <p>{t("Geben Sie dort diesen Code ein:")}</p>
                    <p class="code" aria-label={t("Code")}>
                      {codeZeigen((offen.ziffern ?? daten.code?.ziffern) as string)}
                    </p>
                  </>
                ) : (
                  <button type="button" class="knopf haupt" disabled={arbeitet} onClick={() => tun("/verbund/code")}>
                    {t("Code zeigen")}
                  </button>
                )}
                <button
                  type="button"
                  class="knopf leise"
                  onClick={async () => {
                    try {
                      await senden("/verbund/offene-anfrage/ablehnen", { sitzung: offen.sitzung });
                    } catch (e) {
                      setFehlerSatz((e as Error).message);
                    }
                  }}
                >
                  {t("Ablehnen")}
                </button>
              </section>
            )}

            <div class="zweispaltig">
              <section class="karte" aria-labelledby="gastgeber-titel">
                <h2 id="gastgeber-titel">{t("Anderes Gerät hierher koppeln")}</h2>
                <p class="klein">{t("Zeigen Sie hier einen Code und geben Sie ihn auf dem anderen Gerät mit der Adresse dieses Rechners ein.")}</p>
                {daten.freigabe ? (
                  daten.adressen.length > 0 && (
                    <ul class="liste-einfach mono klein adressen">
                      {daten.adressen.map((a) => (
                        <li key={a}>https://{a}:{daten.port}</li>
                      ))}
                    </ul>
                  )
                ) : (
                  <Meldung art="hinweis" text={t("Die Heimnetz-Freigabe ist aus: andere Geräte erreichen diesen Rechner nicht.")} />
                )}
                {!daten.freigabe && (
                  <p class="klein">
                    <a href="/einstellungen#a-heimnetz">{t("Heimnetz-Freigabe einschalten")}</a>
                  </p>
                )}
                {/* Without sharing no other device gets here: a code would only mislead. */}
                {daten.freigabe && !daten.code && daten.code_verbrannt && (
                  <Meldung art="hinweis" text={t("Der Code wurde nach drei Versuchen ungültig, ohne dass ein Gerät gekoppelt wurde. Zeigen Sie einen neuen Code, wenn Sie koppeln möchten.")} />
                )}
                {daten.freigabe && daten.code && (
                  <>
                    <p class="code" aria-label={t("Code")}>
                      {codeZeigen(daten.code.ziffern)}
                    </p>
                    <p class="gedimmt klein">{t("Noch etwa %(n)s Minuten gültig, genau einmal.", { n: daten.code.minuten })}</p>
                  </>
                )}
                {daten.freigabe && (
                  <div class="knopfreihe">
                    <button type="button" class="knopf haupt" disabled={arbeitet} onClick={() => tun("/verbund/code")}>
                      {daten.code ? t("Neuen Code zeigen") : t("Code zeigen")}
                    </button>
                  </div>
                )}
              </section>

              <section class="karte" aria-labelledby="gast-titel">
                <h2 id="gast-titel">{t("Mit einem anderen Gerät koppeln")}</h2>
                <form
                  onSubmit={async (e) => {
                    e.preventDefault();
                    if (await tun("/verbund/beitreten", { adresse, code: code.replace(/\s+/g, "") })) {
                      setCode("");
                      setAdresse("");
                    }
                  }}
                >
                  <div class="spaltenraster">
                    <label>
                      {t("Adresse des anderen Geräts")}
                      <input type="url" placeholder="https://192.168.1.20:8443" value={adresse} onInput={(e) => setAdresse((e.target as HTMLInputElement).value)} />
                    </label>
                    <label>
                      {t("Code von dort")}
                      <input inputMode="numeric" autoComplete="one-time-code" value={code} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
                    </label>
                  </div>
                  <div class="knopfreihe">
                    <button type="submit" class="knopf haupt" disabled={arbeitet || !adresse.trim() || !code.trim()}>
                      {t("Koppeln")}
                    </button>
                  </div>
                </form>
                {arbeitet && <p class="gedimmt" aria-busy="true">{t("Wird gekoppelt …")}</p>}
              </section>
            </div>

            <section class="karte" aria-labelledby="funde-titel">
              <h2 id="funde-titel">{t("Im Heimnetz gefunden")}</h2>
              {gefunden.length === 0 ? (
                <p class="gedimmt">
                  {funde && !funde.rundruf ? t("Die Suche im Heimnetz läuft nicht; schalten Sie die Heimnetz-Freigabe ein.") : t("Noch kein anderes fendrel im Heimnetz gefunden.")}
                </p>
              ) : (
                <ul class="liste-einfach funde">
                  {gefunden.map((f) => (
                    <FundZeile
                      key={f.kennung}
                      f={f}
                      fertig={(satz) => {
                        setMeldung(satz);
                        neu();
                      }}
                    />
                  ))}
                </ul>
              )}
            </section>

            <section class="karte" aria-labelledby="partner-titel">
              <h2 id="partner-titel">{t("Partner")}</h2>
              {andere.length === 0 ? (
                <p class="gedimmt">{t("Noch kein anderes Gerät gekoppelt.")}</p>
              ) : (
                <ul class="liste-einfach partner">
                  {einmalJeGeraet(andere).map((p) => (
                    <li key={p.kennung} data-partner={p.kennung}>
                      <strong>{p.name}</strong> <span class="gedimmt klein mono">{p.adresse}</span>{" "}
                      {lage?.partner.some((x) => x.kennung === p.kennung) &&
                        (lage.partner.find((x) => x.kennung === p.kennung)?.erreichbar ? (
                          <span class="marke-klein erreichbar">{t("erreichbar")}</span>
                        ) : (
                          <span class="marke-klein nicht-erreichbar">{t("gerade nicht erreichbar")}</span>
                        ))}
                      <div class="gedimmt klein">
                        {t("gekoppelt am %(wann)s", { wann: zeitpunkt(p.gekoppelt_am) })}
                        {p.zuletzt_gesehen ? " · " + t("zuletzt erreicht %(wann)s", { wann: zeitpunkt(p.zuletzt_gesehen) }) : " · " + t("noch nie erreicht")}
                        {(() => {
                          const n = lage?.partner.find((x) => x.kennung === p.kennung)?.abzuholen ?? 0;
                          return n > 0
                            ? " · " +
                                tn("%(n)s Änderung wartet, bis %(name)s sie abholt", "%(n)s Änderungen warten, bis %(name)s sie abholt", n, {
                                  n,
                                  name: p.name,
                                })
                            : "";
                        })()}
                      </div>
                      {p.aktualisieren.length > 0 && (
                        <Meldung art="hinweis" text={t("%(name)s braucht ein Update, um alle Belege zu übernehmen.", { name: p.name })} />
                      )}
                      <button
                        type="button"
                        class="knopf klein leise"
                        disabled={arbeitet}
                        onClick={() => {
                          if (!confirm(t("%(name)s entkoppeln? Die Belege bleiben auf beiden Seiten.", { name: p.name }))) return;
                          (async () => {
                            for (const kennung of [p.kennung, ...p.fruehere]) if (!(await tun("/verbund/entkoppeln", { kennung }))) break;
                          })();
                        }}
                      >
                        {t("Entkoppeln")}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
              {daten.ich.im_verbund && (
                <div class="knopfreihe">
                  <button
                    type="button"
                    class="knopf leise"
                    disabled={arbeitet}
                    onClick={() => {
                      if (confirm(t("Den Verbund verlassen? Die Belege bleiben auf diesem Rechner."))) tun("/verbund/verlassen");
                    }}
                  >
                    {t("Verbund verlassen")}
                  </button>
                </div>
              )}
            </section>
            {daten.ausstellrecht?.zweites && (
              <RechtBehalten
                name={daten.ausstellrecht.zweites.name}
                satz={daten.ausstellrecht.bestaetigung}
                arbeitet={arbeitet}
                tun={(body) => tun("/verbund/ausstellrecht/behalten", body)}
              />
            )}
            <Nummernkonflikte liste={daten.nummernkonflikte} hinweis={daten.nummernkonflikte_hinweis} />
            {andere.length > 0 && lage && <WartetHier wartend={lage.wartend} />}
            <Konflikte namen={Object.fromEntries(andere.map((p) => [p.kennung, p.name]))} />
            <ErsetzteWerte />
          </>
        )}
      </Geladen>
    </>
  );
}
