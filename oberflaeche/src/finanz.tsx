// Pieces the finance pages share: amounts from whole cents, and a write
// helper that takes the server's whole page state and its sentence.
import { useState } from "preact/hooks";
import { senden } from "./api";
import { geld } from "./sprache";

// An amount of whole cents in the user's format; negative amounts are marked
// so the style can colour them.
export function Betrag({ cents, waehrung }: { cents: number | null | undefined; waehrung?: string }) {
  if (cents === null || cents === undefined) return <span class="zahl gedimmt">–</span>;
  return <span class={cents < 0 ? "zahl minus" : "zahl"}>{geld(cents, waehrung || "EUR")}</span>;
}

export interface Schreiben<T> {
  meldung: string;
  fehler: string;
  laeuft: boolean;
  // Posts the body; the answer replaces the page state. Answers the state, or null on a refusal.
  los: (pfad: string, body?: unknown, satz?: string) => Promise<T | null>;
  zuruecksetzen: () => void;
}

export function useSchreiben<T = any>(setzen: (d: T) => void): Schreiben<T> {
  const [meldung, setMeldung] = useState("");
  const [fehler, setFehler] = useState("");
  const [laeuft, setLaeuft] = useState(false);
  async function los(pfad: string, body: unknown = {}, satz?: string): Promise<T | null> {
    setMeldung("");
    setFehler("");
    setLaeuft(true);
    try {
      const d = await senden<T>(pfad, body);
      setzen(d);
      const m = (d as any)?.meldung;
      setMeldung(typeof m === "string" && m ? m : satz ?? "");
      return d;
    } catch (e) {
      setFehler((e as Error).message);
      return null;
    } finally {
      setLaeuft(false);
    }
  }
  return { meldung, fehler, laeuft, los, zuruecksetzen: () => (setMeldung(""), setFehler("")) };
}

// Downloads a file that a POST answers (a PDF made from the page's data).
export async function ladeHerunter(pfad: string, body: unknown, name: string): Promise<void> {
  const r = await fetch("/api" + pfad, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  if (!r.ok) {
    let satz = `HTTP ${r.status}`;
    try {
      const d = await r.json();
      if (typeof d?.detail === "string") satz = d.detail;
    } catch {
      /* keeps the status */
    }
    throw new Error(satz);
  }
  const teile = /filename="([^"]+)"/.exec(r.headers.get("Content-Disposition") ?? "");
  const url = URL.createObjectURL(await r.blob());
  const a = document.createElement("a");
  a.href = url;
  a.download = teile?.[1] ?? name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The months YYYY-MM from a start, `anzahl` of them.
export function monateAb(start: string, anzahl: number): string[] {
  const m = /^(\d{4})-(\d{2})$/.exec(start);
  if (!m) return [];
  let j = Number(m[1]);
  let mo = Number(m[2]);
  const aus: string[] = [];
  for (let i = 0; i < anzahl; i++) {
    aus.push(`${j}-${String(mo).padStart(2, "0")}`);
    if (++mo > 12) {
      mo = 1;
      j++;
    }
  }
  return aus;
}
