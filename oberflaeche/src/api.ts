// Requests to the server's /api. Errors carry the server's sentence.
import { t } from "./sprache";

export class ApiFehler extends Error {
  status: number;
  daten: unknown;
  constructor(status: number, satz: string, daten: unknown) {
    super(satz);
    this.status = status;
    this.daten = daten;
  }
}

// The sentence of an error answer: `detail` as text, the problem list of a
// refused parameter joined, or the origin guard's `error`.
export function satzAus(daten: unknown, status: number): string {
  if (daten && typeof daten === "object") {
    const d = (daten as Record<string, unknown>).detail ?? (daten as Record<string, unknown>).error;
    if (typeof d === "string") return d;
    if (Array.isArray(d))
      return d
        .map((p) => (p && typeof p === "object" ? String((p as Record<string, unknown>).msg ?? (p as Record<string, unknown>).what ?? JSON.stringify(p)) : String(p)))
        .join("; ");
  }
  return `HTTP ${status}`;
}

async function antwort<T>(r: Response): Promise<T> {
  let daten: unknown = null;
  const text = await r.text();
  if (text) {
    try {
      daten = JSON.parse(text);
    } catch {
      daten = text;
    }
  }
  if (r.status === 401 && location.pathname !== "/anmelden") {
    // The session ended: the login page, and back here afterwards.
    location.href = "/anmelden?weiter=" + encodeURIComponent(location.pathname + location.search);
  }
  if (!r.ok) throw new ApiFehler(r.status, satzAus(daten, r.status), daten);
  return daten as T;
}

export async function holen<T = any>(pfad: string, signal?: AbortSignal): Promise<T> {
  const r = await fetch("/api" + pfad, { credentials: "same-origin", signal, headers: { Accept: "application/json" } });
  return antwort<T>(r);
}

export async function senden<T = any>(pfad: string, body: unknown = {}): Promise<T> {
  const r = await fetch("/api" + pfad, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  return antwort<T>(r);
}

export async function loeschen<T = any>(pfad: string): Promise<T> {
  const r = await fetch("/api" + pfad, { method: "DELETE", credentials: "same-origin", headers: { Accept: "application/json" } });
  return antwort<T>(r);
}

// Multipart upload with progress (0..1); answers the server's JSON.
export function hochladen<T = any>(pfad: string, dateien: File[], fortschritt: (anteil: number) => void): Promise<T> {
  return new Promise((fertig, fehler) => {
    const form = new FormData();
    for (const d of dateien) form.append("dateien", d, d.name);
    const x = new XMLHttpRequest();
    x.open("POST", "/api" + pfad);
    x.upload.onprogress = (e) => {
      if (e.lengthComputable) fortschritt(e.loaded / e.total);
    };
    x.onload = () => {
      let daten: unknown = null;
      try {
        daten = JSON.parse(x.responseText);
      } catch {
        daten = x.responseText;
      }
      if (x.status >= 200 && x.status < 300) fertig(daten as T);
      else fehler(new ApiFehler(x.status, satzAus(daten, x.status), daten));
    };
    x.onerror = () => fehler(new ApiFehler(0, t("Keine Verbindung zum Programm."), null));
    x.send(form);
  });
}

// A query string of the non-empty values.
export function abfrage(werte: Record<string, string | number | undefined | null>): string {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(werte)) if (v !== undefined && v !== null && v !== "") p.set(k, String(v));
  const s = p.toString();
  return s ? "?" + s : "";
}
