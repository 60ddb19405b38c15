// Real finance conflicts with partners: both devices changed the same
// payment, status or bank line on the same base in different ways, so
// neither version wins by itself. Each conflict shows its objects with what
// differs, and a person keeps this device's version or takes the partner's
// (refused with its reason where that is not possible here). The token of
// the view travels with the decision: a view that changed meanwhile decides
// nothing, and the server's sentence says so. The recent decisions follow.
import { useState } from "preact/hooks";
import { ApiFehler, senden } from "../api";
import { useDaten } from "../daten";
import { datum, geld, t, tn, zeitpunkt } from "../sprache";
import { Meldung } from "../teile";

export interface Unterschied {
  feld: string;
  eigen: unknown;
  fremd: unknown;
}

interface KonfliktObjekt {
  art: string;
  key: string;
  bezeichnung: string;
  lage: string;
  eigen_revision: string | null;
  fremd_revision: string;
  unterschiede: Unterschied[];
}

interface Konflikt {
  id: number;
  vorgang: string;
  partner: string;
  geraet: string;
  zeit_fremd: string;
  zeit_eigen: string | null;
  objekte: KonfliktObjekt[];
  papierkorb: boolean;
  token: string;
  fremd_zulaessig: { zulaessig: boolean; grund: string };
}

interface Entscheidung {
  zeitpunkt: string;
  geraet: string;
  partner: string;
  wahl: string;
  objekte: unknown[];
}

export interface KonfliktStand {
  ich: string;
  konflikte: Konflikt[];
  entscheidungen?: Entscheidung[];
}

// The fields of a finance state in the page's words; an unknown field shows its name.
function feldName(feld: string): string {
  const namen: Record<string, string> = {
    status: t("Bearbeitung"),
    nutzung: t("Nutzung"),
    zahldatum: t("Bezahlt am"),
    zahldatum_entscheidung: t("Bezahlt am, von Hand"),
    kategorie: t("Kategorie"),
    grundlage: t("Beträge des Belegs"),
    auslage: t("Auslage"),
    skonto: t("Skonto"),
    skonto_positionen: t("Skontofähige Positionen"),
    forderungsbasis: t("Mahnkosten und Zinsen"),
    fristen: t("Fristen"),
    buchungen: t("Kontobewegungen"),
    zahlungen: t("Zahlungsanteile"),
    erstattungen: t("Erstattungen"),
    beleg: t("Beleg"),
    zuordnung: t("Zuordnung"),
    original: t("Kontobewegung"),
    konto: t("Konto"),
    person: t("Person"),
    art: t("Art"),
    waehrung: t("Währung"),
    betrag_cents: t("Betrag"),
    mahnkosten_cents: t("Mahnkosten"),
    zinsen_cents: t("Zinsen"),
  };
  return namen[feld] ?? feld.replace(/_cents$/, "").replace(/_/g, " ");
}

function statusName(s: string): string {
  const namen: Record<string, string> = { OPEN: t("Offen"), PAID: t("Bezahlt"), SUBMITTED: t("Eingereicht"), DONE: t("Erledigt") };
  return namen[s] ?? s;
}

// A value of a finance state as a person reads it: cents as money, the
// workflow states and the use in words, dates as dates, the key of an object
// of the conflict by its name (`namen`), other long hashes cut.
export function wertText(feld: string, v: unknown, namen: Record<string, string> = {}): string {
  if (v === null || v === undefined || v === "") return "—";
  if (feld === "status" && typeof v === "string") return statusName(v);
  if (feld === "nutzung" && typeof v === "string") return v === "privat" ? t("privat") : v === "betrieblich" ? t("betrieblich") : v;
  if (feld === "zuordnung" && (v === "hand" || v === "auto")) return v === "hand" ? t("von Hand") : t("automatisch");
  if (typeof v === "number") return feld.endsWith("_cents") ? geld(v) : String(v);
  if (typeof v === "boolean") return v ? t("ja") : t("nein");
  if (typeof v === "string") {
    if (/^\d{4}-\d{2}-\d{2}$/.test(v)) return datum(v);
    if (namen[v]) return namen[v];
    if (/^[0-9a-f]{32,64}$/.test(v)) return v.slice(0, 8) + "…";
    return v;
  }
  if (Array.isArray(v)) return v.length ? v.map((x) => wertText(feld, x, namen)).join("; ") : "—";
  if (typeof v === "object") {
    const teile = Object.entries(v as Record<string, unknown>)
      .filter(([, x]) => x !== null && x !== undefined && x !== "")
      .map(([k, x]) => `${feldName(k)}: ${wertText(k, x, namen)}`);
    return teile.length ? teile.join(", ") : "—";
  }
  return String(v);
}

function grundSatz(grund: string): string {
  switch (grund) {
    case "papierkorb":
      return t("Der Beleg liegt auf diesem Rechner im Papierkorb. Holen Sie ihn dort zurück, um die Fassung des Partners übernehmen zu können.");
    case "zusammenhang":
      return t("Die Fassung des Partners verbindet Belege und Kontobewegungen anders, als sie auf diesem Rechner zusammenhängen.");
    case "original":
      return t("Auf diesem Rechner fehlt noch ein Beleg oder eine Kontobewegung, auf die sich die Fassung des Partners bezieht. Nach dem nächsten Abgleich lässt sie sich vielleicht übernehmen.");
    default:
      return t("Die Fassung des Partners geht auf diesem Rechner rechnerisch nicht auf, zum Beispiel ein Zahlungsanteil über dem Betrag der Kontobewegung.");
  }
}

function artName(art: string): string {
  return art === "beleg" ? t("Beleg") : art === "buchung" ? t("Kontobewegung") : art === "konto" ? t("Konto") : art;
}

function lageName(lage: string): string {
  return lage === "konflikt" ? t("auf beiden Rechnern geändert") : lage === "papierkorb" ? t("hier im Papierkorb") : t("nur beim Partner geändert");
}

function KonfliktKarte({ k, arbeitet, entscheiden }: { k: Konflikt; arbeitet: boolean; entscheiden: (k: Konflikt, wahl: "eigen" | "fremd") => void }) {
  const zulaessig = k.fremd_zulaessig.zulaessig;
  const namen = Object.fromEntries(k.objekte.map((o) => [o.key, o.bezeichnung]));
  return (
    <li class="konflikt" data-konflikt={k.id} data-token={k.token}>
      <p>
        <strong>{t("Mit %(partner)s", { partner: k.partner })}</strong>
        <span class="gedimmt klein">
          {" · "}
          {t("dort geändert %(wann)s", { wann: zeitpunkt(k.zeit_fremd) })}
          {" · "}
          {k.zeit_eigen ? t("hier geändert %(wann)s", { wann: zeitpunkt(k.zeit_eigen) }) : t("hier ohne bekannte Zeit")}
        </span>
      </p>
      <ul class="liste-einfach">
        {k.objekte.map((o) => (
          <li key={`${o.art}:${o.key}`} class="konflikt-objekt">
            <div>
              {artName(o.art)} <strong>{o.bezeichnung}</strong> <span class="marke-klein">{lageName(o.lage)}</span>
            </div>
            {o.unterschiede.length > 0 && (
              <div class="tabelle-huelle">
                <table class="tabelle unterschiede">
                  <thead>
                    <tr>
                      <th>{t("Angabe")}</th>
                      <th>{t("Hier")}</th>
                      <th>{t("Bei %(partner)s", { partner: k.partner })}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {o.unterschiede.map((u) => (
                      <tr key={u.feld} data-feld={u.feld}>
                        <td>{feldName(u.feld)}</td>
                        <td class="eigen">{wertText(u.feld, u.eigen, namen)}</td>
                        <td class="fremd">{wertText(u.feld, u.fremd, namen)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            )}
          </li>
        ))}
      </ul>
      <div class="knopfreihe">
        <button type="button" class="knopf" disabled={arbeitet} onClick={() => entscheiden(k, "eigen")}>
          {t("Eigene Fassung behalten")}
        </button>
        <button type="button" class="knopf" disabled={arbeitet || !zulaessig} onClick={() => entscheiden(k, "fremd")} aria-describedby={zulaessig ? undefined : `grund-${k.id}`}>
          {t("Fassung von %(partner)s übernehmen", { partner: k.partner })}
        </button>
      </div>
      {!zulaessig && (
        <p class="gedimmt klein" id={`grund-${k.id}`}>
          {grundSatz(k.fremd_zulaessig.grund)}
        </p>
      )}
    </li>
  );
}

// `namen`: device id to name of the partners, for the decisions list.
export function Konflikte({ namen }: { namen: Record<string, string> }) {
  const { daten, fehler, setzen, neu } = useDaten<KonfliktStand>("/verbund/konflikte");
  const [meldung, setMeldung] = useState("");
  const [fehlerSatz, setFehlerSatz] = useState("");
  const [arbeitet, setArbeitet] = useState(false);

  async function entscheiden(k: Konflikt, wahl: "eigen" | "fremd") {
    setArbeitet(true);
    setMeldung("");
    setFehlerSatz("");
    try {
      const d = await senden<KonfliktStand>("/verbund/konflikte/entscheiden", { id: String(k.id), wahl, token: k.token });
      setzen(d);
      setMeldung(wahl === "eigen" ? t("Entschieden: Die eigene Fassung bleibt.") : t("Entschieden: Die Fassung von %(partner)s gilt.", { partner: k.partner }));
    } catch (e) {
      setFehlerSatz((e as Error).message);
      // A stale view or a refused choice: the server says why and sends the
      // conflicts as they are now (else they are asked for again).
      if (e instanceof ApiFehler && e.status === 409) {
        const frisch = e.daten as KonfliktStand | null;
        if (frisch && Array.isArray(frisch.konflikte)) setzen({ ...daten, ...frisch });
        else neu();
      }
    } finally {
      setArbeitet(false);
    }
  }

  // Without the route (an older server) the section stays away.
  if (fehler?.status === 404) return null;
  const konflikte = daten?.konflikte ?? [];
  const entscheidungen = daten?.entscheidungen ?? [];
  // A partner that is no longer paired is still named by its conflicts.
  const geraete: Record<string, string> = { ...Object.fromEntries(konflikte.map((k) => [k.geraet, k.partner])), ...namen };
  if (!fehler && konflikte.length === 0 && entscheidungen.length === 0 && !meldung && !fehlerSatz) return null;
  return (
    <section class="karte konflikte" aria-labelledby="konflikte-titel">
      <h2 id="konflikte-titel">{t("Konflikte bei Zahlungen und Bearbeitung")}</h2>
      {fehler && <Meldung art="fehler" text={fehler.message} />}
      {konflikte.length > 0 ? (
        <>
          <p class="gedimmt klein">
            {t("Dieser Rechner und ein Partner haben dasselbe unterschiedlich geändert. Keine Fassung gilt von selbst.")}{" "}
            {tn("%(n)s Konflikt wartet auf Ihre Entscheidung.", "%(n)s Konflikte warten auf Ihre Entscheidung.", konflikte.length, { n: konflikte.length })}
          </p>
          <ul class="liste-einfach konflikt-liste">
            {konflikte.map((k) => (
              <KonfliktKarte key={k.id} k={k} arbeitet={arbeitet} entscheiden={entscheiden} />
            ))}
          </ul>
        </>
      ) : (
        daten && <p class="gedimmt">{t("Kein Konflikt offen.")}</p>
      )}
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehlerSatz} />
      {entscheidungen.length > 0 && (
        <>
          <h3>{t("Zuletzt entschieden")}</h3>
          <ul class="liste-einfach entscheidungen">
            {entscheidungen.map((e, i) => {
              const partner = geraete[e.partner] || e.partner.slice(0, 8);
              return (
                <li key={`${e.zeitpunkt}-${i}`} data-wahl={e.wahl}>
                  {zeitpunkt(e.zeitpunkt)} · {e.wahl === "fremd" ? t("Fassung von %(partner)s übernommen", { partner }) : t("Eigene Fassung behalten, gegen %(partner)s", { partner })}
                  {" · "}
                  {tn("%(n)s Objekt", "%(n)s Objekte", e.objekte.length, { n: e.objekte.length })}
                </li>
              );
            })}
          </ul>
        </>
      )}
    </section>
  );
}
