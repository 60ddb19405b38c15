// End-to-end tests of the document page's own actions and of moving
// documents from the list: the real server with the scripted model, driven
// in headless Chromium; each checks what the route stored, not only the page.
import { deflateSync } from "node:zlib";
import { join } from "node:path";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "bestand" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

// A port of its own, away from the program's usual ones where a running copy may listen.
const PORT = 20000 + Math.floor(Math.random() * 20000);
const KONFIG = `[netz]\nport = ${PORT}\n\n` + '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n[scheduler]\nenabled = false\n';
const ALT = "DE89370400440532013000";
const NEU = "DE02120300000000202051";
// Opening 130,00, minus 30,00 rent, plus 200,00 from a customer: 300,00, as the statement closes.
const MT940 =
  `:20:STARTUMSE\n:25:${ALT}\n:60F:C240401EUR130,00\n` +
  ":61:2404050405D30,00NDDTNONREF\n:86:105?20SVWZ+Miete?32Vermieter GmbH\n" +
  ":61:2404200420C200,00NTRFNONREF\n:86:166?20SVWZ+Rechnung 12?32Kunde AG\n" +
  ":62F:C240430EUR300,00\n-\n";

// A photographed receipt without any text: a light sheet on a dark table.
function foto(breite = 300, hoehe = 400) {
  const zeilen = [];
  for (let y = 0; y < hoehe; y++) {
    const z = Buffer.alloc(1 + breite);
    for (let x = 0; x < breite; x++) z[1 + x] = x > 60 && x < 240 && y > 50 && y < 350 ? 240 : 40;
    zeilen.push(z);
  }
  const crcTabelle = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTabelle[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const stueck = (art, daten) => {
    const laenge = Buffer.alloc(4);
    laenge.writeUInt32BE(daten.length);
    const kopf = Buffer.concat([Buffer.from(art, "latin1"), daten]);
    const summe = Buffer.alloc(4);
    summe.writeUInt32BE(crc(kopf));
    return Buffer.concat([laenge, kopf, summe]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(breite, 0);
  ihdr.writeUInt32BE(hoehe, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // grey
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    stueck("IHDR", ihdr),
    stueck("IDAT", deflateSync(Buffer.concat(zeilen))),
    stueck("IEND", Buffer.alloc(0)),
  ]);
}

// Two invoices of one supplier, a delivery note, a bank statement and a photo.
// The second invoice names another IBAN than the first, which is known.
async function bestandAnlegen(modellUrl) {
  const wurzel = await belegeEinlesen(FENDREL, modellUrl, KONFIG, [
    { name: "m1.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. M-1", "Datum 05.03.2026", "Gesamt 59,50 EUR", `IBAN ${ALT}`]) },
    { name: "m2.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. M-2", "Datum 20.03.2026", "Gesamt 119,00 EUR", `IBAN ${NEU}`]) },
    { name: "lieferschein.pdf", inhalt: pdfMitText(["Muster GmbH", "Lieferschein LS-5", "Datum 04.03.2026", "1 x Beratung"]) },
    { name: "auszug.pdf", inhalt: pdfMitText(MT940.trim().split("\n")) },
    { name: "kassenbon.png", inhalt: foto() },
  ]);
  const daten = join(wurzel, "daten");
  // The statement's text exactly as the bank wrote it, and the states the
  // cases start from, whatever order the run read the files in.
  sql(daten, `UPDATE documents SET ocr_text = '${MT940}' WHERE original_path LIKE '%/auszug.pdf'`);
  sql(daten, "UPDATE extractions SET document_type = 'BANK_DOCUMENT' WHERE document_id = (SELECT id FROM documents WHERE original_path LIKE '%/auszug.pdf')");
  sql(daten, "UPDATE documents SET status = 'PROCESSED', review_reasons = '[]' WHERE original_path LIKE '%/m1.pdf'");
  sql(daten, `UPDATE extractions SET iban = '${ALT}' WHERE document_id = (SELECT id FROM documents WHERE original_path LIKE '%/m1.pdf')`);
  sql(daten, `UPDATE extractions SET iban = '${NEU}' WHERE document_id = (SELECT id FROM documents WHERE original_path LIKE '%/m2.pdf')`);
  sql(daten, `UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '["iban_geaendert"]' WHERE original_path LIKE '%/m2.pdf'`);
  return wurzel;
}

// Filing renames the files; the source path keeps the name they came with.
const kennung = (daten, name) => Number(sql(daten, `SELECT id FROM documents WHERE original_path LIKE '%/${name}'`));
const lesen = (basis, id) => fetch(`${basis}/api/belege/${id}`).then((r) => r.json());
// A write from the page's own origin, as the page would send it.
const schicken = (seite, pfad, body) =>
  seite.evaluate(async ([p, b]) => (await fetch("/api" + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(b) })).json(), [pfad, body]);

// The hand decision whether a file is a document at all, stored and taken
// back, and the crop of a photo computed on request.
test("sichtung-zuschnitt", ["/api/belege/1/sichtung", "/api/belege/1/zuschnitt"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "kassenbon.png");
  await seite.goto(`${basis}/dokumente/${id}`);
  const karte = seite.locator("section.sichtung");
  const vorher = (await lesen(basis, id)).sichtung;
  // a photo without text cannot be read; the page says so in its words
  assert.equal(vorher.lage, "nicht_lesbar");
  await karte.getByText("Nicht lesbar", { exact: true }).waitFor();
  await karte.getByText(/Die Texterkennung \(Tesseract\) hat nichts gefunden/).waitFor();
  await karte.getByRole("button", { name: "Kein Beleg" }).click();
  await karte.getByRole("button", { name: "Rückgängig" }).waitFor();
  let b = await lesen(basis, id);
  assert.equal(b.sichtung.lage, "kein_beleg");
  assert.equal(b.sichtung.von_hand, true);
  assert.equal(sql(daten, `SELECT beleg_art FROM documents WHERE id = ${id}`), "KEIN_BELEG");
  await karte.getByRole("button", { name: "Rückgängig" }).click();
  await karte.getByRole("button", { name: "Rückgängig" }).waitFor({ state: "detached" });
  b = await lesen(basis, id);
  assert.equal(b.sichtung.von_hand, false);
  assert.equal(b.sichtung.lage, vorher.lage);

  // Cropping computes now and raises the revision; the preview asks the new picture.
  const rev = b.zuschnitt.revision;
  await seite.getByRole("button", { name: "Zuschneiden" }).click();
  await seite.locator(`.vorschau img[src*="z=${rev + 1}"]`).waitFor();
  b = await lesen(basis, id);
  assert.equal(b.zuschnitt.revision, rev + 1);
  // A sheet without any text is no safe find: the page says the original stays.
  assert.notEqual(b.zuschnitt.zustand, "offen");
  assert.notEqual(b.zuschnitt.zustand, "fund");
  await seite.locator(`[data-zuschnitt="${b.zuschnitt.zustand}"]`).getByText("Kein sicherer Rand gefunden; die Vorschau zeigt das Original.").waitFor();
  assert.equal(await seite.getByRole("button", { name: "Original zeigen" }).count(), 0);
  await bilder(seite, "beleg-foto");

  // A PDF has no crop to offer.
  await seite.goto(`${basis}/dokumente/${kennung(daten, "m1.pdf")}`);
  await seite.locator("section.sichtung").waitFor();
  assert.equal(await seite.getByRole("button", { name: "Zuschneiden" }).count(), 0);
});

// A delivery note made an attached file is linked to its invoice from its
// own page, named on the invoice's page, and released again.
test("verknuepfung", ["/api/belege/1/verknuepfbar"], async ({ seite, basis, daten }) => {
  const ls = kennung(daten, "lieferschein.pdf");
  const rechnung = kennung(daten, "m1.pdf");
  seite.on("dialog", (d) => d.accept());
  await seite.goto(`${basis}/dokumente/${ls}`);
  const karte = seite.locator("section.verknuepfungen");
  if ((await lesen(basis, ls)).kategorie.wert !== "UNTERLAGE") {
    await seite.getByRole("button", { name: "Ist eine Unterlage" }).click();
  }
  await karte.getByRole("button", { name: "Suchen …" }).click();
  // whether it is a document is the category's question now, not the sighting's
  assert.equal(await seite.locator("section.sichtung").count(), 0);
  const kandidat = karte.locator(`li[data-kandidat="${rechnung}"]`);
  
  // The invoice's figures name it: 59,50 € from Muster GmbH.
  await kandidat.getByText(/Muster GmbH · 05\.03\.2026 · 59,50\s€/).waitFor();
  await bilder(seite, "beleg-verknuepfbar");
  // a search that matches nothing says so; emptied, the candidates come back
  await karte.getByLabel("Suche").fill("zzzz-keiner");
  await karte.getByText("Nichts gefunden.").waitFor();
  await karte.getByLabel("Suche").fill("");
  await kandidat.waitFor();
  await kandidat.getByRole("button", { name: "Verknüpfen" }).click();
  await karte.locator(`li[data-partner="${rechnung}"]`).waitFor();
  assert.deepEqual((await lesen(basis, ls)).kategorie.verknuepfungen.map((p) => p.id), [rechnung]);
  assert.deepEqual((await lesen(basis, rechnung)).kategorie.verknuepfungen.map((p) => p.id), [ls]);
  await bilder(seite, "beleg-verknuepfung");

  await seite.goto(`${basis}/dokumente/${rechnung}`);
  const partner = seite.locator(`section.verknuepfungen li[data-partner="${ls}"]`);
  await partner.getByRole("link").waitFor();
  await partner.getByRole("button", { name: "Lösen" }).click();
  await partner.waitFor({ state: "detached" });
  assert.deepEqual((await lesen(basis, ls)).kategorie.verknuepfungen, []);
});

// A supplier's new IBAN waits for a confirmation; once given, the document
// is done and the IBAN counts as known.
test("bankverbindung", ["/api/belege/1/bankverbindung-geprueft"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "m2.pdf");
  await seite.goto(`${basis}/dokumente/${id}`);
  const karte = seite.locator("section.bankwechsel");
  await karte.locator('[data-iban="neu"]').getByText(NEU).waitFor();
  await karte.getByText(ALT).waitFor();
  await bilder(seite, "beleg-bankverbindung");
  await karte.getByRole("button", { name: "Bestätigen" }).click();
  await karte.waitFor({ state: "detached" });
  await seite.getByText("Bestätigt.").waitFor();
  const b = await lesen(basis, id);
  assert.equal(b.bankwechsel, null);
  assert.equal(b.system.status, "PROCESSED");
  assert.equal(sql(daten, `SELECT iban FROM iban_bestaetigt WHERE document_id = ${id}`), NEU);
});

// The statement's figures checked on its page, then read into an account.
test("kontoauszug", ["/api/belege/1/kontoauszug"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "auszug.pdf");
  await seite.goto(`${basis}/dokumente/${id}`);
  const karte = seite.locator("section.kontoauszug");
  await karte.locator('[data-wert="anfang"]').getByText(/^130,00\s€/).waitFor();
  // 130,00 − 30,00 + 200,00 = 300,00
  await karte.locator('[data-wert="ende"]').getByText(/^300,00\s€$/).waitFor();
  await karte.locator('[data-wert="buchungen"]').getByText("2 Buchungen").waitFor();
  await karte.getByText("Auszug vorhanden, Saldokette geht auf").waitFor();
  assert.equal(await karte.getByRole("button", { name: "Einlesen" }).isDisabled(), true);

  // No account has the statement's IBAN: one is made from it and read into.
  await karte.getByRole("button", { name: "Als Konto anlegen" }).click();
  const form = karte.getByRole("form", { name: "Als Konto anlegen" });
  await form.getByLabel("Bezeichnung").fill("Giro");
  await form.getByLabel("Bank").fill("Testbank");
  await form.getByRole("button", { name: "Einlesen" }).click();
  await karte.getByText(/Giro: 2 neue Buchungen \(0 schon bekannt\)/).waitFor();
  await karte.locator("ul.eingelesen").getByText("Giro").waitFor();
  assert.equal(sql(daten, `SELECT bezeichnung || '|' || bank FROM konten WHERE iban = '${ALT}'`), "Giro|Testbank");
  const panel = await fetch(`${basis}/api/belege/${id}/kontoauszug`).then((r) => r.json());
  assert.equal(panel.eingelesen.length, 1);
  assert.equal(panel.eingelesen[0].buchungen, 2);
  assert.equal(sql(daten, "SELECT COUNT(*) FROM buchungen"), "2");

  // Read again into the account the statement names: nothing comes twice.
  await seite.reload();
  const wahl = karte.getByLabel("Konto");
  await wahl.waitFor();
  assert.match(await wahl.locator("option:checked").innerText(), /Giro/);
  assert.equal(await karte.getByRole("button", { name: "Als Konto anlegen" }).count(), 0);
  await karte.getByRole("button", { name: "Einlesen" }).click();
  await karte.getByText(/Giro: 0 neue Buchungen \(2 schon bekannt\)/).waitFor();
  assert.equal(sql(daten, "SELECT COUNT(*) FROM buchungen"), "2");
  await bilder(seite, "beleg-kontoauszug");
});

// The PDF's own text lies over its picture, where the page shows it.
test("textebene", ["/api/belege/1/textebene"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "m1.pdf");
  const ebene = await fetch(`${basis}/api/belege/${id}/textebene?seite=1`).then((r) => r.json());
  assert.equal(ebene.quelle, "pdf", JSON.stringify(ebene));
  await seite.goto(`${basis}/dokumente/${id}`);
  const stueck = seite.locator(".textebene text", { hasText: "M-1" });
  await stueck.waitFor({ state: "attached" });
  const bild = await seite.locator(".vorschau img").boundingBox();
  const kasten = await stueck.boundingBox();
  assert.ok(kasten.x >= bild.x && kasten.y >= bild.y && kasten.y + kasten.height <= bild.y + bild.height, JSON.stringify({ bild, kasten }));
  // the second line of the page lies below the first; copied, the words keep their spaces
  assert.equal(await seite.locator(".textebene").evaluate((e) => e.textContent.startsWith("Muster GmbH Rechnung Nr. M-1 ")), true);
  const erstes = await seite.locator(".textebene text", { hasText: "Muster" }).boundingBox();
  assert.ok(erstes.y < kasten.y);
});

// Moving chosen documents from the list into a folder.
test("verschieben", ["/api/belege/verschieben"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "m2.pdf");
  await seite.goto(`${basis}/dokumente`);
  await schicken(seite, "/ordner/anlegen", { pfad: "Archiv", unter: "" });
  await seite.reload();
  const zeile = seite.locator("tbody tr", { hasText: "119,00" });
  await zeile.locator('input[type="checkbox"]').check();
  await seite.getByLabel("Aktion für die gewählten Belege").selectOption("verschieben");
  await seite.locator("form.sammel").getByLabel("Ordner", { exact: true }).selectOption("Archiv");
  await bilder(seite, "belege-verschieben");
  await seite.getByRole("button", { name: "Ausführen" }).click();
  await seite.getByText("1 Beleg verschoben nach „Archiv“.").waitFor();
  const b = await lesen(basis, id);
  assert.equal(b.ablage.ordner, "Archiv");
  assert.match(b.ablage.pfad, /Archiv\/[^/]+$/);

  // A new folder named in the bar is made inside the chosen one.
  await seite.locator("tbody tr", { hasText: "119,00" }).locator('input[type="checkbox"]').check();
  await seite.getByLabel("Aktion für die gewählten Belege").selectOption("verschieben");
  await seite.locator("form.sammel").getByLabel("Ordner", { exact: true }).selectOption("Archiv");
  await seite.getByLabel("Neuer Ordner").fill("Steuer 2026");
  await seite.getByRole("button", { name: "Ausführen" }).click();
  await seite.getByText("1 Beleg verschoben nach „Archiv/Steuer 2026“.").waitFor();
  assert.equal((await lesen(basis, id)).ablage.ordner, "Archiv/Steuer 2026");
});

// A change of kind that moves money already paid to the other side of the
// EÜR names the amount and both sides on the page.
test("seitenwechsel", ["/api/belege/1/korrektur"], async ({ seite, basis, daten }) => {
  const id = kennung(daten, "m1.pdf");
  assert.equal(sql(daten, `SELECT document_type FROM extractions WHERE document_id = ${id}`), "OUTGOING_INVOICE");
  sql(daten, `INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('${NEU}', 'Bank', 'Giro', 'FIRMA')`);
  sql(daten, "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) VALUES ((SELECT id FROM konten), '2026-03-10', 5950, 'e2e-1')");
  await seite.goto(`${basis}/dokumente/${id}`);
  // the customer's 59,50 arrived on one bank line, linked by hand
  const buchung = Number(sql(daten, "SELECT id FROM buchungen WHERE zeilen_hash = 'e2e-1'"));
  await schicken(seite, `/belege/${id}/buchung`, { buchung_id: buchung });
  await seite.reload();
  await seite.getByLabel("Belegtyp", { exact: true }).selectOption("INCOMING_INVOICE");
  await seite.getByRole("button", { name: "Speichern", exact: true }).click();
  await seite.getByText(/^Gespeichert\. Bereits gezahlte 59,50\s€ zählen in der EÜR jetzt als „Ausgabe“ statt als „Einnahme“, auch in früher erstellten Berichten\.$/).waitFor();
  assert.equal(sql(daten, `SELECT document_type FROM extractions WHERE document_id = ${id}`), "INCOMING_INVOICE");
});

await ausfuehren({ anlegen: { bestand: bestandAnlegen }, modellSkript: "beleg_modell.json", berichtDatei: "bericht-beleg.txt" });
