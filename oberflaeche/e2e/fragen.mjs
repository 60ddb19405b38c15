// End-to-end tests of the chat page: the real server with the scripted
// model on a data folder of three incoming invoices, driven in headless
// Chromium. Each test opens its own window and so its own conversation,
// and leaves screenshots in the build folder.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, neuerOrdner, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "fragen" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

const KONFIG =
  '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n' +
  "[scheduler]\nenabled = false\nvorgabe_an = false\n";

// Two suppliers whose names share a word, and a third: "Kranich" alone is
// ambiguous, and a command on invoices over 100 euros hits two of the three.
const RECHNUNGEN = [
  ["kranich-nord.pdf", "Kranich Nord GmbH, Hafenstrasse 2, 20457 Hamburg", "KN-2026-1", "03.03.2026", "100,00", "19,00", "119,00"],
  ["kranich-sued.pdf", "Kranich Süd GmbH, Bergweg 9, 80331 München", "KS-2026-1", "10.03.2026", "200,00", "38,00", "238,00"],
  ["muster.pdf", "Muster Handel GmbH, Hauptstrasse 1, 10115 Berlin", "MU-2026-1", "17.03.2026", "50,00", "9,50", "59,50"],
];

async function bestandAnlegen(modellUrl) {
  const dateien = RECHNUNGEN.map(([name, absender, nr, datum, netto, ust, brutto]) => ({
    name,
    inhalt: pdfMitText([absender, `Rechnung Nr. ${nr}`, `Rechnungsdatum: ${datum}`, "An: Meine Firma", `Nettobetrag ${netto} EUR`, `USt 19% ${ust} EUR`, `Gesamtbetrag ${brutto} EUR`]),
  }));
  return belegeEinlesen(FENDREL, modellUrl, KONFIG, dateien);
}

// The three invoices, and the one of Muster Handel copied in the database
// until that firm has VIELE open invoices, each with its own file and
// number: more sources to one answer than the page draws at first.
const VIELE = 110;

async function vieleAnlegen(modellUrl) {
  const wurzel = await bestandAnlegen(modellUrl);
  const daten = join(wurzel, "daten");
  const spalten = (tabelle, ohne) =>
    sql(daten, `SELECT name FROM pragma_table_info('${tabelle}')`).split("\n").filter((s) => !ohne.includes(s));
  const dok = spalten("documents", ["id", "sha256", "file_name", "original_path"]);
  const ext = spalten("extractions", ["id", "document_id", "invoice_number"]);
  const muster = sql(daten, "SELECT d.id FROM documents d JOIN extractions e ON e.document_id = d.id WHERE e.invoice_number = 'MU-2026-1'");
  assert.match(muster, /^\d+$/);
  sql(
    daten,
    `WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ${VIELE})
     INSERT INTO documents (sha256, file_name, original_path, ${dok.join(", ")})
     SELECT sha256 || '-' || i, replace(file_name, '.pdf', '-' || i || '.pdf'), original_path || '-' || i, ${dok.join(", ")}
     FROM documents, n WHERE id = ${muster};
     INSERT INTO extractions (document_id, invoice_number, ${ext.join(", ")})
     SELECT k.id, 'MU-2026-' || substr(k.sha256, length(m.sha256) + 2), ${ext.map((s) => "e." + s).join(", ")}
     FROM documents m JOIN extractions e ON e.document_id = m.id JOIN documents k ON k.sha256 LIKE m.sha256 || '-%'
     WHERE m.id = ${muster};`,
  );
  assert.equal(sql(daten, "SELECT COUNT(*) FROM extractions WHERE supplier = 'Muster Handel GmbH'"), String(VIELE));
  return wurzel;
}

// A set-up folder whose model service answers nobody (port 9, discard).
async function ohneModellAnlegen() {
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
  return { wurzel, modellUrl: "http://127.0.0.1:9" };
}

// What a command may change, per document: its workflow state and folder.
async function belegstand(basis) {
  const d = await fetch(basis + "/api/belege").then((r) => r.json());
  const stand = {};
  for (const b of d.belege) stand[b.id] = { bearbeitung: b.bearbeitung, ordner: b.ordner };
  assert.equal(Object.keys(stand).length, RECHNUNGEN.length, JSON.stringify(d).slice(0, 500));
  return stand;
}

// Types a text into the question box and sends it; answers the server's answer.
async function fragen(seite, text, { mitEnter = false } = {}) {
  const feld = seite.getByLabel("Ihre Frage oder Ihr Auftrag");
  await feld.fill(text);
  const antwort = seite.waitForResponse((r) => new URL(r.url()).pathname === "/api/chat/fragen");
  if (mitEnter) await feld.press("Enter");
  else await seite.getByRole("button", { name: "Fragen", exact: true }).click();
  const a = await (await antwort).json();
  await seite.locator(".chat-beitrag").last().locator("[aria-busy]").waitFor({ state: "detached" });
  return a;
}

function gespraechVon(seite) {
  return seite.evaluate(() => sessionStorage.getItem("fendrel-gespraech"));
}

async function chatSeite(seite, basis) {
  await seite.goto(basis + "/chat");
  await seite.getByRole("heading", { name: "Fragen", level: 1 }).waitFor();
  // The question box is usable once the conversation is known.
  await seite.waitForFunction(() => sessionStorage.getItem("fendrel-gespraech")?.length === 32);
}

// --- the tests ---------------------------------------------------------------------------

// A question the rule parser answers alone: its sources are links that open
// the document, its CSV holds their rows, and a reload keeps the conversation.
test("fragen-quelle", ["/api/chat", "/api/chat/fragen"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  // An empty history offers examples; one fills the box and sends nothing.
  await seite.getByRole("button", { name: "Welche Rechnungen sind noch nicht bezahlt?" }).click();
  assert.equal(await seite.getByLabel("Ihre Frage oder Ihr Auftrag").inputValue(), "Welche Rechnungen sind noch nicht bezahlt?");
  assert.equal(await seite.locator(".chat-beitrag").count(), 0);

  const a = await fragen(seite, "Welche Rechnungen von Kranich Nord GmbH sind noch nicht bezahlt?");
  assert.equal(a.art, "antwort", JSON.stringify(a));
  assert.ok(!["modell", "fehler"].includes(a.weg) && !a.fehler, `nicht vom Regelwerk beantwortet: ${JSON.stringify(a)}`);
  assert.equal(a.quellen.length, 1, JSON.stringify(a.quellen));
  const [q] = a.quellen;
  assert.match(q.name, /Kranich-Nord/);
  const beitrag = seite.locator(".chat-beitrag").last();
  const quelle = beitrag.locator(".chat-quellen").getByRole("link", { name: `#${q.id} ${q.name}` });
  await quelle.waitFor();
  assert.equal(await quelle.getAttribute("href"), `/dokumente/${q.id}`);

  const [laden] = await Promise.all([seite.waitForEvent("download"), beitrag.getByRole("button", { name: "Als CSV herunterladen" }).click()]);
  assert.equal(laden.suggestedFilename(), `fendrel-Welche-Rechnungen-von-Kranich-Nord-GmbH-sind-noc-${a.id}.csv`);
  const zeilen = readFileSync(await laden.path(), "utf8").split("\r\n");
  assert.match(zeilen[0], /^\uFEFFNr\.;Datum;Belegart;Rechnungsnummer;Lieferant/);
  assert.equal(zeilen[1].split(";")[0], String(q.id));
  assert.match(zeilen[1], /;KN-2026-1;Kranich Nord GmbH;.*;119,00;/);

  // The same window keeps its conversation across a reload.
  const kennung = await gespraechVon(seite);
  await seite.reload();
  await seite.locator(".chat-beitrag").getByText("Welche Rechnungen von Kranich Nord GmbH sind noch nicht bezahlt?").waitFor();
  assert.equal(await gespraechVon(seite), kennung);
  await bilder(seite, "fragen-antwort");

  await seite.locator(".chat-quellen").getByRole("link", { name: `#${q.id} ${q.name}` }).click();
  await seite.waitForURL(basis + `/dokumente/${q.id}`);
  await seite.getByRole("heading", { name: q.name, level: 1 }).waitFor();
});

// "Kranich" names two firms: the question back offers one button per firm,
// and the button asks that reading.
test("fragen-rueckfrage", ["/api/chat/fragen"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const a = await fragen(seite, "Wieviel an Kranich?", { mitEnter: true });
  assert.equal(a.weg, "rueckfrage", JSON.stringify(a));
  assert.deepEqual(a.vorschlaege, ["Wieviel an Kranich Nord GmbH?", "Wieviel an Kranich Süd GmbH?"]);
  const lesarten = seite.getByRole("group", { name: "Was meinen Sie?" });
  for (const v of a.vorschlaege) await lesarten.getByRole("button", { name: v }).waitFor();
  await bilder(seite, "fragen-rueckfrage");

  const antwort = seite.waitForResponse((r) => new URL(r.url()).pathname === "/api/chat/fragen");
  await lesarten.getByRole("button", { name: "Wieviel an Kranich Süd GmbH?" }).click();
  const b = await (await antwort).json();
  assert.equal(b.frage, "Wieviel an Kranich Süd GmbH?");
  assert.equal(b.weg, "fragen", JSON.stringify(b));
  assert.equal(b.quellen.length, 1, JSON.stringify(b.quellen));
  assert.match(b.quellen[0].name, /Kranich-Sued/);
  await seite.locator(".chat-beitrag").last().locator(".chat-quellen").getByRole("link", { name: `#${b.quellen[0].id} ${b.quellen[0].name}` }).waitFor();
  // Only the newest answer offers readings.
  assert.equal(await seite.getByRole("group", { name: "Was meinen Sie?" }).count(), 0);
  assert.equal(await seite.locator(".chat-beitrag").count(), 2);
});

// A command is previewed with the documents it would change; confirming
// changes exactly those, and the history keeps the command.
test("fragen-befehl", ["/api/chat/fragen", "/api/chat/ausfuehren"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const vorher = await belegstand(basis);
  const v = await fragen(seite, "Markiere die Rechnungen über 100 Euro als erledigt");
  assert.equal(v.art, "vorschlag", JSON.stringify(v));
  assert.equal(v.ausfuehrbar, true, JSON.stringify(v));
  const vorschau = seite.getByLabel("Vorschau des Auftrags");
  await vorschau.getByText(v.beschreibung).waitFor();
  const gezeigt = (await vorschau.locator("li[data-id]").evaluateAll((l) => l.map((e) => Number(e.dataset.id)))).sort();
  assert.deepEqual(gezeigt, [...v.ids].sort());
  assert.equal(gezeigt.length, 2);
  await bilder(seite, "fragen-vorschau");
  // Nothing changes before confirming.
  assert.deepEqual(await belegstand(basis), vorher);

  const ergebnis = seite.waitForResponse((r) => new URL(r.url()).pathname === "/api/chat/ausfuehren");
  await vorschau.getByRole("button", { name: "Ausführen" }).click();
  const e = await (await ergebnis).json();
  assert.ok(e.meldung && e.fehler.length === 0, JSON.stringify(e));
  await vorschau.getByText(e.meldung).waitFor();
  assert.equal(await vorschau.getByRole("button", { name: "Ausführen" }).count(), 0);

  const nachher = await belegstand(basis);
  for (const [id, s] of Object.entries(vorher)) {
    if (gezeigt.includes(Number(id))) assert.deepEqual(nachher[id], { ...s, bearbeitung: "DONE" }, `Beleg ${id}`);
    else assert.deepEqual(nachher[id], s, `Beleg ${id} wurde mitgeändert`);
  }
  const verlauf = await fetch(`${basis}/api/chat?gespraech=${await gespraechVon(seite)}`).then((r) => r.json());
  assert.deepEqual(verlauf.verlauf.map((x) => [x.art, x.frage]), [["befehl", "Markiere die Rechnungen über 100 Euro als erledigt"]]);
  await bilder(seite, "fragen-ausgefuehrt");
});

// Cancelling a preview sends nothing and changes nothing.
test("fragen-abbrechen", ["/api/chat/fragen", "/api/chat/ausfuehren"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const vorher = await belegstand(basis);
  const gesendet = [];
  seite.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/chat/ausfuehren") gesendet.push(r.url());
  });
  const v = await fragen(seite, "Verschiebe die Rechnung von Muster Handel in den Ordner Archiv");
  assert.equal(v.ausfuehrbar, true, JSON.stringify(v));
  assert.equal(v.aktion, "verschieben");
  const vorschau = seite.getByLabel("Vorschau des Auftrags");
  await vorschau.locator("li[data-id]").first().waitFor();
  await vorschau.getByRole("button", { name: "Abbrechen" }).click();
  await vorschau.getByText("Abgebrochen. Nichts wurde geändert.").waitFor();
  assert.equal(await vorschau.getByRole("button", { name: "Ausführen" }).count(), 0);
  assert.deepEqual(gesendet, []);
  assert.deepEqual(await belegstand(basis), vorher);
  await bilder(seite, "fragen-abgebrochen");
});

// Clearing empties this conversation's history on the server, and the page
// offers the examples again.
test("fragen-leeren", ["/api/chat/leeren"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  await fragen(seite, "Welche Rechnungen von Muster Handel GmbH sind noch nicht bezahlt?");
  const kennung = await gespraechVon(seite);
  assert.equal((await fetch(`${basis}/api/chat?gespraech=${kennung}`).then((r) => r.json())).verlauf.length, 1);
  seite.once("dialog", (d) => d.accept());
  await seite.getByRole("button", { name: "Verlauf leeren" }).click();
  await seite.getByRole("heading", { name: "Zum Beispiel" }).waitFor();
  assert.equal(await seite.locator(".chat-beitrag").count(), 0);
  assert.equal((await fetch(`${basis}/api/chat?gespraech=${kennung}`).then((r) => r.json())).verlauf.length, 0);
});

// Last on this folder, since it moves a document to the trash: the CSV of an
// answer whose source changed since is refused, and the page says why
// instead of saving a file that no longer matches the answer.
test("fragen-csv-veraltet", ["/api/chat/fragen", "/api/belege/1/loeschen"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const a = await fragen(seite, "Welche Rechnungen von Muster Handel GmbH sind noch nicht bezahlt?");
  assert.equal(a.quellen.length, 1, JSON.stringify(a));
  const r = await fetch(`${basis}/api/belege/${a.quellen[0].id}/loeschen`, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
  assert.equal(r.status, 200, await r.text());
  let geladen = false;
  seite.on("download", () => (geladen = true));
  const beitrag = seite.locator(".chat-beitrag").last();
  await beitrag.getByRole("button", { name: "Als CSV herunterladen" }).click();
  await beitrag.getByRole("alert").getByText("Die Belege dieser Antwort wurden seither geändert. Bitte die Frage neu stellen, damit Antwort und Datei zusammenpassen.").waitFor();
  assert.equal(geladen, false);
});

// An answer naming more sources than the page draws at first: the heading
// counts them all, the list shows the first block and a button brings the
// next one until all are there; the stored answer after a reload too. A
// short answer shows its sources and no button.
test("fragen-viele-quellen", "viele", ["/api/chat/fragen"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const a = await fragen(seite, "Welche Rechnungen von Muster Handel GmbH sind noch nicht bezahlt?");
  assert.equal(a.quellen.length, VIELE, JSON.stringify(a).slice(0, 500));
  const beitrag = seite.locator(".chat-beitrag").last();
  const quellen = beitrag.locator(".chat-quellen");
  const gezeigt = () => quellen.getByRole("link").evaluateAll((l) => l.map((e) => e.getAttribute("href")));
  const erwartet = (n) => a.quellen.slice(0, n).map((q) => `/dokumente/${q.id}`);
  // 110 sources in blocks of 50: 50, then 100, then all 110.
  const schritte = [
    [50, "Weitere 50 zeigen"],
    [100, "Weitere 10 zeigen"],
    [110, null],
  ];
  await quellen.getByRole("heading", { name: "110 Belege dazu" }).waitFor();
  for (const [n, knopf] of schritte) {
    if (knopf) await quellen.getByRole("button", { name: knopf }).waitFor();
    assert.deepEqual(await gezeigt(), erwartet(n));
    assert.deepEqual(await quellen.getByRole("button").allTextContents(), knopf ? [knopf] : []);
    if (knopf) await quellen.getByRole("button", { name: knopf }).click();
  }
  await beitrag.getByRole("button", { name: "Als CSV herunterladen" }).waitFor();

  // The stored answer in the history starts again with the first block.
  await seite.reload();
  const gespeichert = seite.locator(".chat-beitrag").last().locator(".chat-quellen");
  await gespeichert.getByRole("heading", { name: "110 Belege dazu" }).waitFor();
  await gespeichert.getByRole("button", { name: "Weitere 50 zeigen" }).waitFor();
  assert.equal(await gespeichert.getByRole("link").count(), 50);
  await bilder(seite, "fragen-viele-quellen");

  const b = await fragen(seite, "Welche Rechnungen von Kranich Nord GmbH sind noch nicht bezahlt?");
  assert.equal(b.quellen.length, 1, JSON.stringify(b.quellen));
  const kurz = seite.locator(".chat-beitrag").last().locator(".chat-quellen");
  await kurz.getByRole("heading", { name: "1 Beleg dazu" }).waitFor();
  assert.deepEqual(await kurz.getByRole("link").evaluateAll((l) => l.map((e) => e.getAttribute("href"))), [`/dokumente/${b.quellen[0].id}`]);
  assert.equal(await kurz.getByRole("button").count(), 0);
});

// Without a reachable model service, a question only the model could read
// is answered with the reason, and the page shows it as an error with the
// ways to the equipment page and to the model settings.
test("fragen-modell-weg", "ohne-modell", ["/api/chat/fragen"], async ({ seite, basis }) => {
  await chatSeite(seite, basis);
  const a = await fragen(seite, "Hallo, wer bist du eigentlich und was kannst du alles?");
  assert.equal(a.weg, "fehler", JSON.stringify(a));
  assert.match(a.text, /nicht erreichbar/);
  const fehler = seite.locator('.chat-beitrag [role="alert"]');
  await fehler.getByText(a.text).waitFor();
  await fehler.getByRole("link", { name: "Zur Ausstattung" }).waitFor();
  await bilder(seite, "fragen-modell-weg");
  // The sentence sends people to "Einstellungen, Modelle": that place exists.
  await fehler.getByRole("link", { name: "Zu den Modellen" }).click();
  await seite.locator("#a-modelle").getByText("Modelle").waitFor();
  await seite.getByLabel("Sprachmodell").waitFor();
});

// --- running ----------------------------------------------------------------------------

await ausfuehren({
  anlegen: { fragen: bestandAnlegen, viele: vieleAnlegen, "ohne-modell": ohneModellAnlegen },
  modellSkript: "fragen_modell.json",
  berichtDatei: "bericht-fragen.txt",
});
