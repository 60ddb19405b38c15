// Numbers that two devices of the group gave to different documents: both
// sides of each, the sentence for them, and the way out. Nothing is
// renumbered; both documents stay as they were issued. Shown on the devices
// page and on the invoice page alike.
import { datum, geld, t } from "../sprache";

interface Seite {
  dokument_id: number | null;
  datum: string;
  empfaenger: string;
  brutto: string;
  waehrung: string;
}

export interface Nummernkonflikt {
  id: number;
  nummer: string;
  erkannt: string;
  eigen: Seite & { rechnung_id: number };
  fremd: Seite & { global_id: string; herkunft: string; geraet: string; pdf_sha256: string };
}

// The amount as the register writes it ("119.00", "-5.5") in whole cents;
// anything else is shown as it stands.
export function centsAus(betrag: string): number | null {
  const m = /^(-?)(\d+)(?:\.(\d{1,2}))?$/.exec(betrag.trim());
  if (!m) return null;
  const c = Number(m[2]) * 100 + Number((m[3] ?? "").padEnd(2, "0"));
  return m[1] ? -c : c;
}

function betragText(s: Seite): string {
  if (!s.brutto) return "";
  const c = centsAus(s.brutto);
  return c === null ? `${s.brutto} ${s.waehrung}` : geld(c, s.waehrung);
}

export function Nummernkonflikte({ liste, hinweis }: { liste?: Nummernkonflikt[]; hinweis?: string }) {
  if (!liste || liste.length === 0) return null;
  const zeile = (k: Nummernkonflikt, wer: string, s: Seite, art: string) => (
    <tr key={`${k.id}-${art}`} data-seite={art}>
      <td>{k.nummer}</td>
      <td>{wer}</td>
      <td>{datum(s.datum)}</td>
      <td>{s.empfaenger}</td>
      <td class="zahl">{betragText(s)}</td>
      <td>{s.dokument_id !== null && <a href={`/dateien/${s.dokument_id}`} target="_blank" rel="noopener">PDF</a>}</td>
    </tr>
  );
  return (
    <section class="karte nummernkonflikte" aria-labelledby="nummernkonflikte-titel">
      <h2 id="nummernkonflikte-titel">{t("Nummernkonflikte")}</h2>
      <p class="meldung hinweis">{hinweis}</p>
      <p class="klein">{t("Keine Nummer wird geändert, und beide Dokumente bleiben, wie sie gestellt wurden. Damit keine Nummer ein weiteres Mal vergeben wird, stellt danach nur noch das Gerät aus, das das Ausstellrecht behält, und zwar in einem neuen Nummernkreis.")}</p>
      <table class="tabelle">
        <thead>
          <tr>
            <th>{t("Nummer")}</th>
            <th />
            <th>{t("Datum")}</th>
            <th>{t("Kunde")}</th>
            <th>{t("Brutto")}</th>
            <th />
          </tr>
        </thead>
        <tbody>{liste.flatMap((k) => [zeile(k, t("Dieses Gerät"), k.eigen, "eigen"), zeile(k, k.fremd.geraet, k.fremd, "fremd")])}</tbody>
      </table>
    </section>
  );
}
