// The activity log in the settings, beside the equipment and diagnosis:
// three tiles (automatic processing, the last run, documents to review)
// and the latest entries of what the program did, in plain words.
import { useDaten } from "../daten";
import { t, tn, zeitpunkt } from "../sprache";
import { Geladen } from "../teile";

export interface Eintrag {
  zeit: string;
  art: string;
  stufe: "ok" | "info" | "hinweis" | "fehler";
  bereich: string;
  bereich_text: string;
  titel: string;
  detail: string;
}

interface Protokoll {
  automatik: { an: boolean; minuten: number; aus_seit: string | null };
  letzter_lauf: { zeit: string | null; anlass: string; dauer: string; status: string | null } | null;
  naechster: string | null;
  pruefung: number;
  eintraege: Eintrag[];
}

// The page shows the newest entries; the rest stays in the log.
const SICHTBAR = 50;

function Kachel({ titel, children }: { titel: string; children: preact.ComponentChildren }) {
  return (
    <div class="kachel">
      <h3>{titel}</h3>
      {children}
    </div>
  );
}

export function ProtokollKarte() {
  const { daten, fehler, laedt } = useDaten<Protokoll>("/protokoll");
  const a = daten?.automatik;
  const l = daten?.letzter_lauf;
  return (
    <section class="karte protokoll" aria-labelledby="a-protokoll">
      <h2 id="a-protokoll">{t("Protokoll")}</h2>
      <Geladen laedt={laedt && !daten} fehler={fehler}>
        {daten && a && (
          <>
            <div class="kacheln">
              <Kachel titel={t("Automatische Verarbeitung")}>
                <p>{a.an ? tn("An, alle %(n)s Minute", "An, alle %(n)s Minuten", a.minuten, { n: a.minuten }) : t("Aus")}</p>
                {a.an && daten.naechster && <p class="gedimmt klein">{t("Nächster Lauf: %(zeit)s", { zeit: zeitpunkt(daten.naechster) })}</p>}
                {!a.an && a.aus_seit && <p class="gedimmt klein">{t("Aus seit %(zeit)s", { zeit: zeitpunkt(a.aus_seit) })}</p>}
              </Kachel>
              <Kachel titel={t("Letzter Lauf")}>
                {l ? (
                  <>
                    <p>{zeitpunkt(l.zeit) || "–"}</p>
                    <p class="gedimmt klein">{[l.anlass, l.dauer].filter(Boolean).join(" · ")}</p>
                  </>
                ) : (
                  <p>{t("Noch kein Lauf")}</p>
                )}
              </Kachel>
              <Kachel titel={t("Zu prüfen")}>
                <p>
                  {daten.pruefung > 0 ? (
                    <a href="/pruefung">{tn("%(n)s Beleg", "%(n)s Belege", daten.pruefung, { n: daten.pruefung })}</a>
                  ) : (
                    t("Nichts zu prüfen")
                  )}
                </p>
              </Kachel>
            </div>
            <h3>{t("Zuletzt")}</h3>
            {daten.eintraege.length === 0 ? (
              <p class="gedimmt">{t("Noch keine Einträge.")}</p>
            ) : (
              <ul class="protokoll-eintraege">
                {daten.eintraege.slice(0, SICHTBAR).map((e, i) => (
                  <li key={`${e.zeit}-${i}`} class={"stufe-" + e.stufe} data-art={e.art}>
                    <span class="gedimmt klein">{zeitpunkt(e.zeit)} · {e.bereich_text}</span>
                    <strong>{e.titel}</strong>
                    {e.detail && <span>{e.detail}</span>}
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </Geladen>
    </section>
  );
}
