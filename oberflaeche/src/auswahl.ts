// The ticked rows of a list: a set of ids, one row ticked or unticked at a
// time, or all of them set at once (an empty list unticks everything).
import { useCallback, useState } from "preact/hooks";

export interface Auswahl {
  gewaehlt: Set<number>;
  waehlen: (id: number, an: boolean) => void;
  setzen: (ids: Iterable<number>) => void;
}

export function useAuswahl(): Auswahl {
  const [gewaehlt, setGewaehlt] = useState<Set<number>>(() => new Set());
  const waehlen = useCallback((id: number, an: boolean) => {
    setGewaehlt((g) => {
      const n = new Set(g);
      if (an) n.add(id);
      else n.delete(id);
      return n;
    });
  }, []);
  const setzen = useCallback((ids: Iterable<number>) => setGewaehlt(new Set(ids)), []);
  return { gewaehlt, waehlen, setzen };
}
