// Money in and out per month as bars, drawn as SVG by hand: the page needs
// one small chart, not a chart library.
import { geld, t } from "./sprache";

export interface Saeule {
  monat: string;
  label: string;
  ein: number;
  aus: number;
  laufend?: boolean;
}

// A round step for the scale lines: 1, 2 or 5 times a power of ten, so that
// about `linien` lines cover the largest value.
export function teilung(groesster: number, linien = 4): number {
  if (!(groesster > 0)) return 0;
  const roh = groesster / linien;
  const zehner = Math.pow(10, Math.floor(Math.log10(roh)));
  for (const f of [1, 2, 5, 10]) if (f * zehner >= roh) return f * zehner;
  return 10 * zehner;
}

export function Geldfluss({ saeulen, titel }: { saeulen: Saeule[]; titel: string }) {
  if (!saeulen.length) return null;
  const B = 640;
  const H = 220;
  const links = 64;
  const unten = 24;
  const oben = 8;
  const hoehe = H - unten - oben;
  const groesster = Math.max(0, ...saeulen.map((s) => Math.max(Math.abs(s.ein), Math.abs(s.aus))));
  const schritt = teilung(groesster);
  const skala = schritt > 0 ? Math.ceil(groesster / schritt) * schritt : 1;
  const y = (c: number) => oben + hoehe - (Math.abs(c) / skala) * hoehe;
  const breite = (B - links) / saeulen.length;
  const balken = Math.max(2, Math.min(18, breite / 2 - 3));
  const linien: number[] = [];
  if (schritt > 0) for (let w = 0; w <= skala + 0.5; w += schritt) linien.push(w);
  return (
    <figure class="diagramm">
      <svg viewBox={`0 0 ${B} ${H}`} role="img" aria-label={titel} preserveAspectRatio="xMidYMid meet">
        {linien.map((w) => (
          <g key={w}>
            <line x1={links} x2={B} y1={y(w)} y2={y(w)} class="linie" />
            <text x={links - 6} y={y(w) + 4} text-anchor="end" class="achse">
              {geld(w).replace(/[,.]00(?=\D*$)/, "")}
            </text>
          </g>
        ))}
        {saeulen.map((s, i) => {
          const x = links + i * breite + breite / 2;
          return (
            <g key={s.monat} class={s.laufend ? "laufend" : undefined}>
              <rect x={x - balken - 1} y={y(s.ein)} width={balken} height={oben + hoehe - y(s.ein)} class="ein">
                <title>{`${s.label}: ${t("Einnahmen")} ${geld(s.ein)}`}</title>
              </rect>
              <rect x={x + 1} y={y(s.aus)} width={balken} height={oben + hoehe - y(s.aus)} class="aus">
                <title>{`${s.label}: ${t("Ausgaben")} ${geld(Math.abs(s.aus))}`}</title>
              </rect>
              <text x={x} y={H - 6} text-anchor="middle" class="achse">
                {s.label}
              </text>
            </g>
          );
        })}
      </svg>
      <figcaption class="legende">
        <span class="ein">{t("Einnahmen")}</span> <span class="aus">{t("Ausgaben")}</span>
      </figcaption>
    </figure>
  );
}
