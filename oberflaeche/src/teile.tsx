// Small parts shared by the pages.
import type { ComponentChildren } from "preact";
import { t } from "./sprache";
import type { ApiFehler } from "./api";

export function Meldung({ art, text }: { art: "gut" | "fehler" | "hinweis"; text: string }) {
  if (!text) return null;
  return (
    <p class={"meldung " + art} role={art === "fehler" ? "alert" : "status"}>
      {text}
    </p>
  );
}

// Loading state and error of a page's data, else its content.
export function Geladen({ laedt, fehler, children }: { laedt: boolean; fehler: ApiFehler | null; children: ComponentChildren }) {
  if (fehler) return <Meldung art="fehler" text={fehler.message} />;
  if (laedt) return <p class="gedimmt" aria-busy="true">{t("Wird geladen …")}</p>;
  return <>{children}</>;
}

export function Fortschritt({ anteil, beschriftung }: { anteil: number | null; beschriftung: string }) {
  return (
    <div class="fortschritt" role="progressbar" aria-label={beschriftung} aria-valuemin={0} aria-valuemax={100}
      aria-valuenow={anteil === null ? undefined : Math.round(anteil)}>
      <div class={anteil === null ? "balken unbestimmt" : "balken"} style={anteil === null ? undefined : { width: `${Math.min(100, Math.max(0, anteil))}%` }} />
    </div>
  );
}
