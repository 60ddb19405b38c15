// The equipment page: text recognition and the model service with its
// models, and the set-up of the program's own model service.
import { useEffect, useState } from "preact/hooks";
import { holen, senden } from "../api";
import { t } from "../sprache";
import { Meldung } from "../teile";
import { LaufFehler, type Laufgrund } from "../lauffehler";

interface Pruefung {
  name: string;
  ok: boolean;
  meldung: string;
  abhilfe: string;
}

interface Lage {
  texterkennung: { stand: string; pruefungen: Pruefung[] };
  dienst: { stand: string; ollama_da: boolean; fehlende: string[]; eigenes: boolean; unterstuetzt: boolean; groesse: string; modelle: Record<string, string> };
  lage: { laeuft?: boolean } & Record<string, unknown>;
}

export function Ausstattung() {
  const [lage, setLage] = useState<Lage | null>(null);
  const [fehler, setFehler] = useState("");
  const [lauf, setLauf] = useState<Laufgrund | null>(null);
  useEffect(() => {
    holen<{ lauf: Laufgrund }>("/uebersicht/lauf?knapp=1").then((d) => setLauf(d.lauf)).catch(() => setLauf(null));
  }, []);

  // Once a second while the set-up runs, else every fifteen seconds.
  useEffect(() => {
    let aus = false;
    let zeit: number | undefined;
    const fragen = async () => {
      let schnell = false;
      try {
        const d = await holen<Lage>("/ausstattung");
        if (aus) return;
        setLage(d);
        setFehler("");
        schnell = d.dienst?.stand === "wird eingerichtet";
      } catch (e) {
        if (!aus) setFehler((e as Error).message);
      }
      if (!aus) zeit = window.setTimeout(fragen, schnell ? 1000 : 15000);
    };
    fragen();
    return () => {
      aus = true;
      window.clearTimeout(zeit);
    };
  }, []);

  async function aktion(was: "einrichten" | "anhalten") {
    try {
      setLage(await senden<Lage>(`/ausstattung/${was}`));
    } catch (e) {
      setFehler((e as Error).message);
    }
  }

  return (
    <>
      <h1>{t("Ausstattung")}</h1>
      <Meldung art="fehler" text={fehler} />
      <LaufFehler lauf={lauf} mitLink={false} />
      {lage && (
        <>
          <section class="karte" aria-labelledby="ocr-titel">
            <h2 id="ocr-titel">{t("Texterkennung: %(stand)s", { stand: lage.texterkennung.stand })}</h2>
            <ul class="liste-einfach">
              {lage.texterkennung.pruefungen.map((p) => (
                <li key={p.name}>
                  {p.ok ? "✓" : "✗"} {p.meldung}
                  {p.abhilfe && <span class="gedimmt"> · {p.abhilfe}</span>}
                </li>
              ))}
            </ul>
          </section>
          <section class="karte" aria-labelledby="dienst-titel">
            <h2 id="dienst-titel">{t("Sprachmodell: %(stand)s", { stand: lage.dienst.stand })}</h2>
            <p class="mono klein">{Object.values(lage.dienst.modelle ?? {}).join(", ")}</p>
            {lage.dienst.fehlende.length > 0 && <p>{t("Es fehlen: %(modelle)s", { modelle: lage.dienst.fehlende.join(", ") })}</p>}
            {lage.dienst.unterstuetzt && (
              <div class="knopfreihe">
                {lage.dienst.stand === "wird eingerichtet" ? (
                  <button type="button" class="knopf" onClick={() => aktion("anhalten")}>{t("Anhalten")}</button>
                ) : (
                  lage.dienst.stand !== "bereit" && (
                    <button type="button" class="knopf haupt" onClick={() => aktion("einrichten")}>
                      {t("Einrichten (%(groesse)s)", { groesse: lage.dienst.groesse })}
                    </button>
                  )
                )}
              </div>
            )}
          </section>
        </>
      )}
    </>
  );
}
