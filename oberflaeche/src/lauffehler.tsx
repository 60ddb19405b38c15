// Why the last processing run did not get through, and what mends it: shown
// on the overview beside the waiting documents and on the equipment page.
import { t } from "./sprache";

export interface Laufgrund {
  ursache: string;
  grund?: string;
  fehlende_modelle?: string[];
  modell_adresse?: string;
}

export function LaufFehler({ lauf, mitLink = true }: { lauf: Laufgrund | null | undefined; mitLink?: boolean }) {
  if (!lauf || !lauf.ursache) return null;
  const link = mitLink && <a href="/einrichtung/abhaengigkeiten">{t("Zur Ausstattung")}</a>;
  if (lauf.ursache === "modell")
    return (
      <div class="meldung fehler lauffehler" role="alert" data-ursache="modell">
        <p><strong>{t("Der letzte Lauf hat den Modelldienst nicht erreicht.")}</strong> {lauf.grund}</p>
        <p>
          {t("Abhilfe: Starten Sie Ollama (im Terminal „ollama serve“); fendrel erwartet es unter %(adresse)s. Danach „Verarbeitung starten“.", { adresse: lauf.modell_adresse || "http://127.0.0.1:11434" })}{" "}
          {link}
        </p>
      </div>
    );
  if (lauf.ursache === "modell_fehlt")
    return (
      <div class="meldung fehler lauffehler" role="alert" data-ursache="modell_fehlt">
        <p><strong>{t("Dem letzten Lauf fehlten Modelle: %(namen)s.", { namen: (lauf.fehlende_modelle ?? []).join(", ") })}</strong></p>
        <p>
          {t("Abhilfe: Laden Sie jedes im Terminal mit „ollama pull“ und seinem Namen.")}{" "}
          {link}
        </p>
      </div>
    );
  return (
    <div class="meldung fehler lauffehler" role="alert" data-ursache="fehler">
      <p><strong>{t("Der letzte Lauf ist gescheitert.")}</strong> {lauf.grund}</p>
    </div>
  );
}
