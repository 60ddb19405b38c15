// Documents of the stock whose kind is still open and may be disputed: what
// the text rules would make of each today. Only a preview; each is sorted in
// on its own document page, nothing here changes a file.
import { useDaten } from "../daten";
import { Betrag } from "../finanz";
import { t } from "../sprache";

interface Fall {
  id: number;
  name: string;
  gruppe: string;
  vorschlag?: string | null;
  betrag_cents?: number | null;
}

function gruppeName(g: string): string {
  if (g === "hand_kein_beleg") return t("Von Hand als kein Beleg markiert");
  if (g === "sonstiges_mit_betrag") return t("Sonstige Datei mit Betrag");
  if (g === "sonstiges_ohne_betrag") return t("Sonstige Datei ohne Betrag");
  return t("In der Prüfung, ohne lesbare Zahlen");
}

function kategorieName(k: string | null | undefined): string {
  if (k === "BELEG") return t("Beleg");
  if (k === "UNTERLAGE") return t("Unterlage");
  if (k === "SONSTIGE") return t("Sonstige Datei");
  return t("unklar");
}

export function Einordnungsvorschau() {
  const { daten } = useDaten<{ faelle: Fall[] }>("/kategorie/vorschau");
  const faelle = daten?.faelle ?? [];
  if (faelle.length === 0) return null;
  return (
    <section class="karte" aria-labelledby="einordnung-titel">
      <h2 id="einordnung-titel">{t("Offene Einordnungen")}</h2>
      <p class="gedimmt">{t("Nur eine Vorschau: Eingeordnet wird je Datei auf ihrer Seite; fendrel stellt nichts von selbst um.")}</p>
      <ul class="liste-einfach einordnung">
        {faelle.map((f) => (
          <li key={f.id} data-fall={f.id}>
            <a class="umbruch" href={`/dokumente/${f.id}`}>{f.name}</a>
            <span class="gedimmt"> · {gruppeName(f.gruppe)}</span>
            {f.betrag_cents ? (
              <>
                {" "}
                · <Betrag cents={f.betrag_cents} />
              </>
            ) : null}
            <span> · {t("Vorschlag")}: {kategorieName(f.vorschlag)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
