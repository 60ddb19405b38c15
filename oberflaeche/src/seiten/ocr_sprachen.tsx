// The languages the text recognition can read here, and fetching one that
// is offered but missing, beside the field that chooses them.
import { useState } from "preact/hooks";
import { senden } from "../api";
import { t } from "../sprache";
import { Meldung } from "../teile";

export interface OcrSprache {
  kennung: string;
  name: string;
  lesbar: boolean;
  nachladbar: boolean;
}

export function OcrSprachen({ anfang }: { anfang: OcrSprache[] }) {
  const [liste, setListe] = useState(anfang);
  const [laedt, setLaedt] = useState("");
  const [fehler, setFehler] = useState("");
  const [meldung, setMeldung] = useState("");
  async function nachladen(s: OcrSprache) {
    setFehler("");
    setMeldung("");
    setLaedt(s.kennung);
    try {
      setListe((await senden<{ ocr_sprachen: OcrSprache[] }>(`/ocr-sprache/${encodeURIComponent(s.kennung)}`)).ocr_sprachen);
      setMeldung(t("%(name)s kann jetzt gelesen werden.", { name: s.name }));
    } catch (e) {
      setFehler((e as Error).message);
    } finally {
      setLaedt("");
    }
  }
  if (liste.length === 0) return null;
  return (
    <div class="ocr-sprachen">
      <h3>{t("Sprachen der Texterkennung")}</h3>
      <ul class="liste-einfach">
        {liste.map((s) => (
          <li key={s.kennung} data-sprache={s.kennung}>
            {s.name}:{" "}
            {s.lesbar ? (
              <span>{t("vorhanden")}</span>
            ) : s.nachladbar ? (
              <button type="button" class="knopf klein" disabled={!!laedt} onClick={() => nachladen(s)}>
                {laedt === s.kennung ? t("Wird geladen …") : t("Nachladen")}
              </button>
            ) : (
              <span class="gedimmt">{t("nicht vorhanden")}</span>
            )}
          </li>
        ))}
      </ul>
      <Meldung art="gut" text={meldung} />
      <Meldung art="fehler" text={fehler} />
    </div>
  );
}
