// The frame of every page: sidebar from /api/rahmen, banners, the page
// explanation, and the change stamp that makes pages fetch anew.
import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { holen, senden } from "./api";
import { Stand, gehe } from "./daten";
import { t } from "./sprache";
import { zielFuer, ohneRahmen, ohneSitzung, type Ziel } from "./router";
import { Uebersicht } from "./seiten/uebersicht";
import { Dokumente, Schnellsuche } from "./seiten/dokumente";
import { Beleg } from "./seiten/beleg";
import { Hochladen } from "./seiten/hochladen";
import { Einstellungen } from "./seiten/einstellungen";
import { Einrichtung } from "./seiten/einrichtung";
import { Anmelden, Unterwegs } from "./seiten/anmelden";
import { Ausstattung } from "./seiten/ausstattung";
import { Fortschritt, Meldung } from "./teile";
import { Konten } from "./seiten/konten";
import { Kasse } from "./seiten/kasse";
import { Anlagen } from "./seiten/anlagen";
import { Finanzplan } from "./seiten/finanzplan";
import { Kreditrechner } from "./seiten/kreditrechner";
import { Export } from "./seiten/export";
import { VerbundBericht } from "./seiten/verbund_bericht";
import { Einsortieren } from "./seiten/einsortieren";
import { Fehlerbericht } from "./seiten/fehlerbericht";
import { Finanzen } from "./seiten/finanzen";
import { Berichte } from "./seiten/berichte";
import { Papierkorb } from "./seiten/papierkorb";
import { Backups } from "./seiten/backups";
import { Rechnungen } from "./seiten/rechnungen";
import { Adressbuch } from "./seiten/adressbuch";
import { Handy, abmelden } from "./seiten/handy";
import { Buchhaltung } from "./seiten/buchhaltung";
import { Postfach } from "./seiten/postfach";
import { Quellordner } from "./seiten/quellordner";
import { Einordnungsvorschau } from "./seiten/einordnung";
import { Verbund } from "./seiten/verbund";
import { Fragen } from "./seiten/fragen";
import { Ablage } from "./seiten/ablage";

export interface Eintrag {
  pfad: string;
  name: string;
  symbol: string;
  gruppe?: string;
  beta?: boolean;
  als_knopf?: boolean;
  nur_mehr?: boolean;
  zahl?: number;
  warnung?: boolean;
  zahl_leise?: boolean;
}

export interface Band {
  art: string;
  titel: string;
  text: string;
  weg: string;
  weg_name: string;
  nachher?: string;
  aktion?: string;
  aktion_name?: string;
  frage?: string;
}

export interface Erklaerung {
  id: string;
  titel: string;
  warum: string;
  schritte: string[];
  merke: string;
}

export interface Rahmen {
  version: string;
  titel: string;
  untertitel: string;
  pfade: Eintrag[];
  baender: Band[];
  erklaerungen: Record<string, Erklaerung>;
  hinweise_aus: string[];
  geschuetzt?: boolean;
}

function gruppenName(g: string): string {
  switch (g) {
    case "belege":
      return t("Belege");
    case "rechnungen":
      return t("Rechnungen");
    case "finanzen":
      return t("Finanzen");
    case "buchhaltung":
      return t("Buchhaltung");
    case "system":
      return t("System");
    default:
      return g;
  }
}

function aktiv(eintrag: string, pfad: string): boolean {
  if (eintrag === "/") return pfad === "/" || pfad === "/uebersicht";
  return pfad === eintrag || (pfad.startsWith(eintrag + "/") && eintrag !== "/rechnungen");
}

function Abzeichen({ e }: { e: Eintrag }) {
  if (!e.zahl) return null;
  const art = e.warnung ? "abzeichen warnung" : e.zahl_leise ? "abzeichen leise" : "abzeichen";
  return <span class={art} aria-label={t("%(n)s offen", { n: e.zahl })}>{e.zahl}</span>;
}

function Verweis({ e, pfad }: { e: Eintrag; pfad: string }) {
  const an = aktiv(e.pfad, pfad);
  return (
    <a href={e.pfad} class={an ? "eintrag aktiv" : "eintrag"} aria-current={an ? "page" : undefined}>
      <span class="eintrag-name">{e.name}</span>
      {e.beta && <span class="beta">{t("Vorschau")}</span>}
      <Abzeichen e={e} />
    </a>
  );
}

export function Seitenleiste({ pfade, pfad }: { pfade: Eintrag[]; pfad: string }) {
  const knopf = pfade.filter((e) => e.als_knopf);
  const oben = pfade.filter((e) => !e.gruppe && !e.als_knopf);
  const gruppen: string[] = [];
  for (const e of pfade) if (e.gruppe && !gruppen.includes(e.gruppe)) gruppen.push(e.gruppe);
  return (
    <>
      {knopf.map((e) => (
        <a key={e.pfad} href={e.pfad} class="knopf haupt hochladen-knopf">
          {e.name}
        </a>
      ))}
      <ul class="liste-nav">
        {oben.map((e) => (
          <li key={e.pfad}>
            <Verweis e={e} pfad={pfad} />
          </li>
        ))}
      </ul>
      {gruppen.map((g) => (
        <section key={g} class="gruppe" aria-label={gruppenName(g)}>
          <h2>{gruppenName(g)}</h2>
          <ul class="liste-nav">
            {pfade
              .filter((e) => e.gruppe === g)
              .map((e) => (
                <li key={e.pfad}>
                  <Verweis e={e} pfad={pfad} />
                </li>
              ))}
          </ul>
        </section>
      ))}
    </>
  );
}

interface Lauf {
  phase: string;
  version: string;
  anteil: number;
  grund: string;
  fehler: string;
}

// An update the program loads or installs by itself, in the sidebar while it
// runs; asked every five seconds, memory only on the server.
function UpdateLauf() {
  const [lauf, setLauf] = useState<Lauf | null>(null);
  useEffect(() => {
    let zeit: number | undefined;
    const fragen = async () => {
      if (document.visibilityState === "visible")
        setLauf(await holen<{ lauf: Lauf }>("/betrieb/updates/lauf").then((d) => d.lauf).catch(() => null));
      zeit = window.setTimeout(fragen, 5000);
    };
    fragen();
    return () => window.clearTimeout(zeit);
  }, []);
  if (!lauf?.phase) return null;
  const v = lauf.version;
  return (
    <a href="/einstellungen#a-aktualisieren" class="update-lauf klein" role="status">
      {lauf.phase === "laden" && <>{t("Version %(v)s wird geladen", { v })}<Fortschritt anteil={lauf.anteil} beschriftung={t("Version %(v)s wird geladen", { v })} /></>}
      {lauf.phase === "wartet" && t("Version %(v)s wartet: %(grund)s", { v, grund: lauf.grund })}
      {lauf.phase === "installieren" && t("Version %(v)s wird eingespielt.", { v })}
      {lauf.phase === "fehler" && t("Update auf %(v)s gescheitert: %(fehler)s", { v, fehler: lauf.fehler })}
    </a>
  );
}

// Typing in a field holds back an installation that would restart the
// program; the server hears when typing starts and ends.
function eingabeMelden() {
  let offen = false;
  const feld = (e: EventTarget | null) => e instanceof HTMLElement && (e.matches("input, textarea, select") || e.isContentEditable);
  const melden = (jetzt: boolean) => {
    // Before set-up there is nothing to install.
    if (jetzt === offen || zielFuer(location.pathname).seite === "einrichtung") return;
    offen = jetzt;
    senden("/betrieb/eingabe", { offen: jetzt }).catch(() => undefined);
  };
  const rein = (e: FocusEvent) => melden(feld(e.target));
  const raus = (e: FocusEvent) => melden(feld(e.relatedTarget));
  document.addEventListener("focusin", rein);
  document.addEventListener("focusout", raus);
  return () => {
    document.removeEventListener("focusin", rein);
    document.removeEventListener("focusout", raus);
  };
}

function Baender({ baender }: { baender: Band[] }) {
  const [meldung, setMeldung] = useState("");
  if (!baender?.length) return null;
  async function handeln(b: Band) {
    if (!b.aktion) return;
    // A band whose action cannot be taken back carries the server's question.
    if (b.frage && !confirm(b.frage)) return;
    try {
      await senden(b.aktion);
      location.href = "/";
    } catch (e) {
      setMeldung((e as Error).message);
    }
  }
  return (
    <div class="baender">
      {baender.map((b, i) => (
        <div key={i} class={"band " + b.art} role="status">
          <strong>{b.titel}</strong>
          {b.text && <span> {b.text}</span>}
          {b.nachher && <p class="klein">{b.nachher}</p>}
          {b.weg && b.weg_name && (
            <a href={b.weg} class="knopf">
              {b.weg_name}
            </a>
          )}
          {b.aktion && b.aktion_name && (
            <button type="button" class="knopf" onClick={() => handeln(b)}>
              {b.aktion_name}
            </button>
          )}
        </div>
      ))}
      {meldung && <Meldung art="fehler" text={meldung} />}
    </div>
  );
}

// Key of a page's explanation: its first path segment ("" is the overview).
// The explanation of a list page; a single item's own page under it
// ("/dokumente/12") is no list and gets none.
export function erklaerungsSchluessel(pfad: string): string {
  const [, teil = "", eintrag = ""] = pfad.split("/");
  if (/^\d+$/.test(eintrag)) return "";
  return teil || "uebersicht";
}

function Erklaert({ e, aus, verbergen }: { e?: Erklaerung; aus: string[]; verbergen: (id: string) => void }) {
  if (!e || aus.includes(e.id)) return null;
  return (
    <details class="erklaerung">
      <summary>{e.titel}</summary>
      <p>{e.warum}</p>
      {e.schritte?.length > 0 && (
        <ol>
          {e.schritte.map((s, i) => (
            <li key={i}>{s}</li>
          ))}
        </ol>
      )}
      {e.merke && <p class="merke">{e.merke}</p>}
      <button type="button" class="knopf leise" onClick={() => verbergen(e.id)}>
        {t("Nicht mehr zeigen")}
      </button>
    </details>
  );
}

function Seite({ ziel }: { ziel: Ziel }) {
  switch (ziel.seite) {
    case "uebersicht":
      return <Uebersicht />;
    case "dokumente":
      return <Dokumente />;
    case "pruefung":
      return (
        <>
          <Dokumente vorgabe={{ status: "NEEDS_REVIEW" }} titel={t("Zur Prüfung")} />
          <Einordnungsvorschau />
        </>
      );
    case "beleg":
      return <Beleg id={ziel.id ?? 0} />;
    case "hochladen":
      return <Hochladen />;
    case "einstellungen":
      return <Einstellungen />;
    case "einrichtung":
      return <Einrichtung />;
    case "anmelden":
      return <Anmelden />;
    case "unterwegs":
      return <Unterwegs />;
    case "ausstattung":
      return <Ausstattung />;
    case "konten":
      return <Konten stapel={ziel.pfad === "/konten/stapel"} />;
    case "kasse":
      return <Kasse />;
    case "anlagen":
      return <Anlagen />;
    case "finanzplan":
      return <Finanzplan />;
    case "kreditrechner":
      return <Kreditrechner />;
    case "export":
      return <Export />;
    case "verbund_bericht":
      return <VerbundBericht />;
    case "einsortieren":
      return <Einsortieren />;
    case "fehlerbericht":
      return <Fehlerbericht />;
    case "finanzen":
      return <Finanzen />;
    case "berichte":
      return <Berichte />;
    case "papierkorb":
      return <Papierkorb />;
    case "backups":
      return <Backups />;
    case "handy":
      return <Handy />;
    case "rechnungen":
      return <Rechnungen pfad={ziel.pfad} />;
    case "adressbuch":
      return <Adressbuch />;
    case "buchhaltung":
      return <Buchhaltung />;
    case "postfach":
      return <Postfach />;
    case "quellordner":
      return <Quellordner />;
    case "verbund":
      return <Verbund />;
    case "fragen":
      return <Fragen />;
    case "ablage":
      return <Ablage />;
    default:
      return null;
  }
}

function Mehr({ pfade }: { pfade: Eintrag[] }) {
  return (
    <section>
      <h1>{t("Mehr")}</h1>
      <ul class="mehr-liste">
        {pfade.map((e) => (
          <li key={e.pfad}>
            <a href={e.pfad}>{e.name}</a>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Folgt({ pfade, pfad }: { pfade: Eintrag[]; pfad: string }) {
  const e = pfade.find((x) => x.pfad === pfad);
  return (
    <section data-fehlt="bau">
      <h1>{e?.name ?? pfad}</h1>
      <p class="gedimmt">{t("Diese Seite ist in diesem Bau noch nicht enthalten.")}</p>
    </section>
  );
}

// Links inside the page change the page without a reload.
function klickAbfangen(ev: MouseEvent) {
  if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
  const a = (ev.target as Element | null)?.closest?.("a");
  if (!a || a.target || a.hasAttribute("download")) return;
  const href = a.getAttribute("href") ?? "";
  if (!href.startsWith("/") || href.startsWith("//")) return;
  if (/^\/(api|static|dateien|export|lizenzen|gesundheit)(\/|$)/.test(href)) return;
  ev.preventDefault();
  gehe(href);
}

export function Shell() {
  const [pfad, setPfad] = useState(location.pathname);
  const [rahmen, setRahmen] = useState<Rahmen | null>(null);
  const [stand, setStand] = useState("");
  const [menue, setMenue] = useState(false);

  useEffect(() => {
    const weiter = () => {
      setPfad(location.pathname);
      setMenue(false);
      window.scrollTo(0, 0);
    };
    addEventListener("popstate", weiter);
    document.addEventListener("click", klickAbfangen);
    if (location.pathname.startsWith("/neu")) history.replaceState(null, "", zielFuer(location.pathname).pfad + location.search);
    return () => {
      removeEventListener("popstate", weiter);
      document.removeEventListener("click", klickAbfangen);
    };
  }, []);

  // The change stamp, every two seconds while the tab is visible.
  useEffect(() => {
    let zeit: number | undefined;
    let zuletzt = "";
    // The login page asks nothing of the data: without a session every
    // request would only be turned away.
    const fragen = async () => {
      if (document.visibilityState === "visible" && !ohneSitzung(zielFuer(location.pathname).seite)) {
        try {
          const d = await holen<{ stand: string }>("/datenstand");
          if (d.stand !== zuletzt) {
            zuletzt = d.stand;
            setStand(d.stand);
          }
        } catch {
          /* the next poll tries again */
        }
      }
      zeit = window.setTimeout(fragen, 2000);
    };
    fragen();
    const sichtbar = () => {
      if (document.visibilityState === "visible") {
        window.clearTimeout(zeit);
        fragen();
      }
    };
    document.addEventListener("visibilitychange", sichtbar);
    return () => {
      window.clearTimeout(zeit);
      document.removeEventListener("visibilitychange", sichtbar);
    };
  }, []);

  useEffect(() => (ohneSitzung(zielFuer(location.pathname).seite) ? undefined : eingabeMelden()), []);

  useEffect(() => {
    if (ohneSitzung(zielFuer(location.pathname).seite)) return;
    holen<Rahmen>("/rahmen")
      .then(setRahmen)
      .catch(() => setRahmen(null));
  }, [stand]);

  const ziel = zielFuer(pfad);
  useEffect(() => {
    const e = rahmen?.pfade.find((x) => aktiv(x.pfad, ziel.pfad));
    document.title = e ? `${e.name} · fendrel` : "fendrel";
  }, [rahmen, ziel.pfad]);

  async function verbergen(id: string) {
    try {
      const d = await senden<{ hinweise_aus: string[] }>("/hinweise/aus", { id });
      if (rahmen) setRahmen({ ...rahmen, hinweise_aus: d.hinweise_aus });
    } catch {
      /* stays visible */
    }
  }

  let inhalt: ComponentChildren;
  if (ziel.seite === "mehr") inhalt = <Mehr pfade={rahmen?.pfade ?? []} />;
  else if (ziel.seite === "andere") inhalt = <Folgt pfade={rahmen?.pfade ?? []} pfad={ziel.pfad} />;
  else inhalt = <Seite key={ziel.pfad} ziel={ziel} />;

  if (ohneRahmen(ziel.seite))
    return (
      <Stand.Provider value={stand}>
        <main id="inhalt" class="allein">
          {inhalt}
        </main>
      </Stand.Provider>
    );

  return (
    <Stand.Provider value={stand}>
      <a class="sprungmarke" href="#inhalt">
        {t("Zum Inhalt")}
      </a>
      <div class={menue ? "rahmen menue-offen" : "rahmen"}>
        <header class="kopf">
          <a href="/" class="marke">
            fendrel
          </a>
          <button type="button" class="knopf menue-knopf" aria-expanded={menue} aria-controls="seitenleiste" onClick={() => setMenue(!menue)}>
            {t("Menü")}
          </button>
        </header>
        <nav id="seitenleiste" class="seitenleiste" aria-label={t("Bereiche")}>
          <a href="/" class="marke breit">
            fendrel
          </a>
          <Schnellsuche />
          {rahmen && <Seitenleiste pfade={rahmen.pfade} pfad={ziel.pfad} />}
          {rahmen?.geschuetzt && (
            <button type="button" class="knopf leise abmelden" onClick={() => abmelden()}>
              {t("Abmelden")}
            </button>
          )}
          {rahmen && <UpdateLauf />}
          {rahmen && <p class="version">{rahmen.version}</p>}
        </nav>
        <main id="inhalt" class="inhalt" tabIndex={-1}>
          {rahmen && <Baender baender={rahmen.baender} />}
          {rahmen && (
            <Erklaert e={rahmen.erklaerungen?.[erklaerungsSchluessel(ziel.pfad)]} aus={rahmen.hinweise_aus ?? []} verbergen={verbergen} />
          )}
          {inhalt}
        </main>
      </div>
    </Stand.Provider>
  );
}
