// Benchmark, not a test: how long the invoice list with 2,000 invoices
// takes to draw after its data arrived (Performance API in the browser).
// The page state is served by the browser itself so that only drawing is
// measured.
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { beenden, browserStarten, aufraeumen, modellStarten, serverStarten } from "./umgebung.mjs";

const hier = dirname(fileURLToPath(import.meta.url));
const RUNDEN = Number(process.env.RUNDEN || 20);
const ANZAHL = Number(process.env.ANZAHL || 2000);

export function seitenstand(n) {
  const zahlungen = ["offen", "teilweise", "bezahlt", "ueberzahlt"];
  const rechnungen = [];
  for (let i = n; i >= 1; i--) {
    const tag = `2026-${String((i % 12) + 1).padStart(2, "0")}-${String((i % 28) + 1).padStart(2, "0")}`;
    rechnungen.push({
      id: i, art: i % 50 === 0 ? "storno" : "rechnung", nummer: `RE-2026-${String(i).padStart(4, "0")}`, nummer_vorschlag: "",
      datum: tag, kunde: `Kunde ${i} GmbH`, brutto: `${100 + (i % 900)}.${String(i % 100).padStart(2, "0")}`, offen: i % 4 === 2 ? "0.00" : "50.00",
      faellig: tag, dokumentstatus: i % 50 === 0 ? "gestellt" : i % 97 === 0 ? "storniert" : "gestellt", zahlungsstatus: zahlungen[i % 4],
      storno_von: null, document_id: i, hat_datei: true, pdf_name: `RE-2026-${i}.pdf`, storniert_durch: "", bezug: null, bezug_nummer: "",
      mahnstufe: 0, grund: "", gueltig_bis: "", absender: "standard", absender_name: "Fennwerk GmbH", rechnungsart: "normal", korrektur: "",
      waehrung: "EUR", xrechnung: false, aufbewahren_bis: "2034-12-31", gutgeschrieben: "0.00", angelegt: `${tag} 10:00:00`, entwurf: null,
      basis: "0".repeat(64), kennung: "",
    });
  }
  return {
    rechnungen, zaehler: { entwuerfe: 0, rechnungen: n, angebote: 0, mahnungen: 0 },
    profile: [{ kennung: "standard", name: "Fennwerk GmbH", fehlt: [], standard: true }], standard: "standard", doppelte_vorlagen: [],
    sprache: "de", sprachen: [{ code: "de", name: "Deutsch" }], vorschlaege: {}, steuerstatus: "regelbesteuerung",
    ausstellrecht: { eingerichtet: true, frei: true, grund: "", kreis: false, geraet: "0".repeat(32) }, gesperrt: [], kontakte: [],
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const modell = await modellStarten(process.env.FAKE_OLLAMA, join(hier, "modell.json"));
  const server = await serverStarten(process.env.FENDREL_BIN, modell.url);
  const browser = await browserStarten();
  try {
    const seite = await browser.kontext.newPage();
    const antwort = JSON.stringify(seitenstand(ANZAHL));
    await seite.route(/\/api\/rechnungen$/, (r) => r.fulfill({ status: 200, contentType: "application/json", body: antwort }));
    const zeiten = [];
    const dom = [];
    for (let i = 0; i < RUNDEN; i++) {
      await seite.goto(server.basis + "/rechnungen");
      await seite.waitForFunction(() => performance.getEntriesByName("rechnungsliste", "measure").length > 0, null, { timeout: 30000 });
      zeiten.push(await seite.evaluate(() => performance.getEntriesByName("rechnungsliste", "measure")[0].duration));
      dom.push(await seite.evaluate(() => performance.getEntriesByName("rechnungsliste-dom", "measure")[0].duration));
    }
    const zeilen = await seite.locator("table.rechnungsliste tbody tr").count();
    zeiten.sort((a, b) => a - b);
    dom.sort((a, b) => a - b);
    console.log(`${zeilen} Zeilen in der Liste`);
    console.log(`davon bis die Zeilen im DOM stehen: Median ${dom[Math.floor(dom.length / 2)].toFixed(1)} ms`);
    console.log(`Rechnungsliste mit ${ANZAHL} Rechnungen gezeichnet: Median ${zeiten[Math.floor(zeiten.length / 2)].toFixed(1)} ms, höchstens ${zeiten.at(-1).toFixed(1)} ms (${RUNDEN} Runden)`);
  } finally {
    await browser.kontext.close();
    aufraeumen(browser.profil);
    await beenden(server.kind);
    aufraeumen(server.wurzel);
    await beenden(modell.kind);
  }
}
