// Data of a page: fetched once, and again whenever the data folder changed
// (the change stamp of /api/datenstand, polled by the shell).
import { createContext } from "preact";
import { useContext, useEffect, useRef, useState, useCallback } from "preact/hooks";
import { holen, ApiFehler } from "./api";

export const Stand = createContext<string>("");

export interface Geladen<T> {
  daten: T | null;
  fehler: ApiFehler | null;
  laedt: boolean;
  setzen: (d: T) => void;
  neu: () => void;
}

// `marke`: a Performance API mark "<marke>-daten" is set when the answer arrives.
export function useDaten<T = any>(pfad: string | null, marke?: string): Geladen<T> {
  const stand = useContext(Stand);
  const [daten, setDaten] = useState<T | null>(null);
  const [fehler, setFehler] = useState<ApiFehler | null>(null);
  const [laedt, setLaedt] = useState(true);
  const [runde, setRunde] = useState(0);
  // The first stamp after loading the page is no change: no second fetch.
  const vorher = useRef(stand);
  useEffect(() => {
    if (vorher.current !== "" && stand !== vorher.current) setRunde((r) => r + 1);
    vorher.current = stand;
  }, [stand]);
  useEffect(() => {
    if (!pfad) return;
    const ab = new AbortController();
    setLaedt(true);
    holen<T>(pfad, ab.signal)
      .then((d) => {
        if (marke) performance.mark(marke + "-daten");
        setDaten(d);
        setFehler(null);
        setLaedt(false);
      })
      .catch((e) => {
        if (ab.signal.aborted) return;
        setFehler(e instanceof ApiFehler ? e : new ApiFehler(0, String(e), null));
        setLaedt(false);
      });
    return () => ab.abort();
  }, [pfad, runde]);
  const neu = useCallback(() => setRunde((r) => r + 1), []);
  return { daten, fehler, laedt, setzen: setDaten, neu };
}

// Moves to another page of the interface without reloading.
export function gehe(pfad: string): void {
  if (location.pathname + location.search === pfad) return;
  history.pushState(null, "", pfad);
  dispatchEvent(new PopStateEvent("popstate"));
}
