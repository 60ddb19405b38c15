// Benchmark, not a test: how long the list of 100 documents takes to draw
// after its data arrived (Performance API in the browser), and the size of
// the first page's JavaScript, compressed. The list answer is served by the
// browser itself so that only drawing is measured.
import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { beenden, browserStarten, aufraeumen, modellStarten, serverStarten } from "./umgebung.mjs";

const hier = dirname(fileURLToPath(import.meta.url));
const RUNDEN = Number(process.env.RUNDEN || 20);

export function liste(n) {
  const belege = [];
  for (let i = 1; i <= n; i++)
    belege.push({
      erfasst: true, id: i, datei: `rechnung-${i}.pdf`, quelle: "hochgeladen", drehung: 0, typ: "INCOMING_INVOICE",
      typ_name: "Eingangsrechnung", art: "pdf", art_name: "PDF", datum: `2024-03-${String((i % 28) + 1).padStart(2, "0")}`,
      aufgenommen: "2024-03-30", partei: `Lieferant ${i} GmbH`, nummer: `RE-${1000 + i}`, netto: 10000 + i, ust: 1900,
      brutto: 11900 + i, waehrung: "EUR", ordner: "2024/03", angeheftet: false, status: i % 7 ? "PROCESSED" : "NEEDS_REVIEW",
      bearbeitung: "OPEN", duplikat_von: null, nutzung: "betrieblich", gruende: i % 7 ? "" : "unsichere Klassifizierung",
      fehler: "", kategorie: "BELEG", kategorie_name: "Finanzbeleg", kategorie_von_hand: false, aufgenommen_am: "",
      herkunft: "Von Hand hinzugefügt", treffer: "", treffer_im_text: false, uebergeben: null, zuschnitt_rev: 0,
    });
  const k = (kennung, name) => ({ kennung, name });
  return {
    belege, anzahl: n,
    summen: { waehrungen: [{ waehrung: "EUR", anzahl: n, netto: 0, ust: 0, brutto: belege.reduce((s, b) => s + b.brutto, 0), fehlend: {} }], nicht_erfasst: 0, ohne_finanzwirkung: 0 },
    filter: {}, erfassung_ab: null, erfassung_aktiv: false, geschaeftlich: true,
    auswahl: {
      status: [k("PROCESSED", "Verarbeitet"), k("NEEDS_REVIEW", "Zur Prüfung"), k("FAILED", "Fehlgeschlagen"), k("PENDING", "Offen"), k("DUPLIKAT", "Duplikate")],
      arten: [], schlagworte: [], parteien: [], saetze: [], personen: [], typen: [k("INCOMING_INVOICE", "Eingangsrechnung")],
      dateiarten: [], bearbeitung: [k("OPEN", "Offen"), k("PAID", "Bezahlt")], objekte: [], ordner: [], gemerkt: [], ablage: {},
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const js = readFileSync(join(hier, "..", "..", "web", "static", "app", "fendrel.js"));
  console.log(`JavaScript der ersten Seite: ${js.length} Bytes, gzip ${gzipSync(js, { level: 9 }).length} Bytes`);
  const modell = await modellStarten(process.env.FAKE_OLLAMA, join(hier, "modell.json"));
  const server = await serverStarten(process.env.FENDREL_BIN, modell.url);
  const browser = await browserStarten();
  try {
    const seite = await browser.kontext.newPage();
    const antwort = JSON.stringify(liste(100));
    await seite.route(/\/api\/belege(\?.*)?$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: antwort }));
    const zeiten = [];
    const dom = [];
    for (let i = 0; i < RUNDEN; i++) {
      await seite.goto(server.basis + "/dokumente");
      await seite.waitForFunction(() => performance.getEntriesByName("liste", "measure").length > 0);
      zeiten.push(await seite.evaluate(() => performance.getEntriesByName("liste", "measure")[0].duration));
      dom.push(await seite.evaluate(() => performance.getEntriesByName("liste-dom", "measure")[0].duration));
    }
    zeiten.sort((a, b) => a - b);
    const mitte = zeiten[Math.floor(zeiten.length / 2)];
    dom.sort((a, b) => a - b);
    console.log(`davon bis die Zeilen im DOM stehen: Median ${dom[Math.floor(dom.length / 2)].toFixed(1)} ms`);
    console.log(`Liste mit 100 Belegen gezeichnet: Median ${mitte.toFixed(1)} ms, höchstens ${zeiten.at(-1).toFixed(1)} ms (${RUNDEN} Runden)`);
  } finally {
    await browser.kontext.close();
    aufraeumen(browser.profil);
    await beenden(server.kind);
    aufraeumen(server.wurzel);
    await beenden(modell.kind);
  }
}
