// The EÜR's figures lead to what they add up: on a small year with bank
// bookings, each line's figure opens the documents and bookings behind it,
// exactly those the server counts for the line, at both widths.
import { join } from "node:path";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "jahr" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

const KONFIG = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n';

// One invoice to a customer and one receipt, read by the command line; then,
// before the server starts, the company account with the customer's
// payment, the receipt's payment and a debit without document classified to
// the receipt's EÜR item.
async function jahrAnlegen(modellUrl) {
  const wurzel = await belegeEinlesen(FENDREL, modellUrl, KONFIG, [
    { name: "RE-2026-001.pdf", inhalt: pdfMitText(["Meine Firma", "An Alpha Handel", "Rechnung Nr. RE-2026-001", "Datum 01.03.2026", "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"]) },
    { name: "quittung.pdf", inhalt: pdfMitText(["Papierhaus", "Quittung Q-77", "Datum 02.03.2026", "Buerobedarf", "Gesamt 23,80 EUR"]) },
  ]);
  const daten = join(wurzel, "daten");
  const beleg = (nr) => `(SELECT document_id FROM extractions WHERE invoice_number = '${nr}')`;
  sql(daten, `INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (1, 'DE02120300000000202051', 'Testbank', 'Geschäftskonto', 'FIRMA');
    INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, gegenpartei, zweck) VALUES
      (1, 1, '2026-03-12', 11900, 'z1', ${beleg("RE-2026-001")}, 'Alpha Handel', 'RE-2026-001'),
      (2, 1, '2026-03-03', -2380, 'z2', ${beleg("Q-77")}, 'Papierhaus', 'Q-77'),
      (3, 1, '2026-03-20', -1500, 'z3', NULL, 'Werkzeug Schmidt', 'Zange');
    INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (3, 'posten:arbeitsmittel');
    INSERT INTO euer_posten (document_id, posten) VALUES (${beleg("Q-77")}, 'arbeitsmittel');`);
  return wurzel;
}

test("euer-zeilen", ["/api/berichte/euer/dahinter"], async ({ seite, basis, daten }) => {
  const quittung = Number(sql(daten, "SELECT document_id FROM extractions WHERE invoice_number = 'Q-77'"));
  const euer = await fetch(basis + "/api/berichte/euer?jahr=2026").then((r) => r.json());
  const zeilen = [...euer.einnahmen, ...euer.ausgaben, ...euer.ohne_beleg, ...euer.privat_und_auslagen];
  const arbeitsmittel = zeilen.find((z) => z.schluessel === "posten_arbeitsmittel");
  assert.ok(arbeitsmittel, JSON.stringify(euer));
  assert.equal(arbeitsmittel.cents, 2380 + 1500, JSON.stringify(euer));
  // The month chart counts what the lines count, in the month of payment:
  // the receipt paid on 3 March and the debit of 20 March.
  assert.deepEqual(euer.monate.map((m) => m.aus), [0, 0, 2380 + 1500, 0, 0, 0, 0, 0, 0, 0, 0, 0]);
  assert.equal(euer.monate.reduce((s, m) => s + m.ein, 0), euer.einnahmen_cents);
  await seite.goto(basis + "/berichte/euer?jahr=2026");
  await seite.getByRole("img", { name: "Einnahmen und Ausgaben je Monat" }).waitFor();

  // Every line of the year: its figure opens exactly what the server counts for it.
  for (const z of zeilen) {
    await seite.goto(basis + "/berichte/euer?jahr=2026");
    await seite.locator(`tr[data-posten="${z.schluessel}"] a`, { hasText: "€" }).click();
    await seite.waitForURL((url) => url.pathname === "/berichte/euer/zeile" && url.searchParams.get("schluessel") === z.schluessel);
    await seite.getByRole("heading", { name: `${z.name} 2026` }).waitFor();
    const d = await fetch(`${basis}/api/berichte/euer/dahinter?jahr=2026&schluessel=${encodeURIComponent(z.schluessel)}`).then((r) => r.json());
    assert.deepEqual(d.zeile, z);
    const teile = [...d.belege, ...d.buchungen, ...d.kasse, ...d.anlagen];
    assert.equal(teile.reduce((s, x) => s + x.cents, 0), z.cents, z.schluessel);
    assert.equal(teile.length, z.anzahl, z.schluessel);
    if (d.belege.length) await seite.locator("ul.dahinter-belege").waitFor();
    const gezeigt = async (wahl, attr) => (await seite.locator(wahl).evaluateAll((els, a) => els.map((e) => Number(e.getAttribute(a))), attr)).sort();
    assert.deepEqual(await gezeigt("ul.dahinter-belege li[data-beleg]", "data-beleg"), d.belege.map((b) => b.id).sort(), z.schluessel);
    assert.deepEqual(await gezeigt("ul.dahinter-buchungen li[data-buchung]", "data-buchung"), d.buchungen.map((b) => b.id).sort(), z.schluessel);
  }

  // The line of work tools: the receipt and the classified debit without document.
  await seite.goto(basis + "/berichte/euer?jahr=2026");
  await seite.locator('tr[data-posten="posten_arbeitsmittel"]').waitFor();
  await bilder(seite, "euer-verweise");
  await seite.locator('tr[data-posten="posten_arbeitsmittel"] a', { hasText: "€" }).click();
  const belege = seite.locator("ul.dahinter-belege li");
  await belege.first().waitFor();
  assert.equal(await belege.count(), 1);
  assert.equal(await belege.first().getAttribute("data-beleg"), String(quittung));
  await belege.first().getByRole("link", { name: /Papierhaus/ }).waitFor();
  const buchungen = seite.locator("ul.dahinter-buchungen li");
  assert.equal(await buchungen.count(), 1);
  await buchungen.first().getByText("Werkzeug Schmidt", { exact: false }).waitFor();
  await bilder(seite, "euer-zeile");
  await belege.first().getByRole("link").click();
  await seite.waitForURL(new RegExp(`/dokumente/${quittung}$`));

  // A key the year has not is said so, not shown as empty figures.
  await seite.goto(basis + "/berichte/euer/zeile?jahr=2026&schluessel=posten_reise");
  await seite.getByText("Diese Zeile gibt es für 2026 nicht.").waitFor();

  // An address cut short asks the server nothing and leads back to the EÜR.
  const gefragt = [];
  const mitschreiben = (r) => r.url().includes("/api/berichte/euer/dahinter") && gefragt.push(`${r.status()} ${r.url()}`);
  seite.on("response", mitschreiben);
  for (const [adresse, zurueck] of [
    ["/berichte/euer/zeile", "/berichte/euer"],
    ["/berichte/euer/zeile?jahr=2026", "/berichte/euer?jahr=2026"],
    ["/berichte/euer/zeile?schluessel=posten_arbeitsmittel", "/berichte/euer"],
    ["/berichte/euer/zeile?jahr=zwanzig&schluessel=posten_arbeitsmittel", "/berichte/euer"],
  ]) {
    await seite.goto(basis + adresse);
    await seite.getByText("Welche Zeile gezeigt werden soll, fehlt in der Adresse. Öffnen Sie eine Zeile über ihren Betrag in der EÜR.").waitFor();
    const link = seite.getByRole("link", { name: "Zur Einnahmenüberschussrechnung (EÜR)" });
    assert.equal(await link.getAttribute("href"), zurueck, adresse);
    assert.equal(await seite.locator(".meldung.fehler").count(), 0, adresse);
  }
  await seite.getByRole("link", { name: "Zur Einnahmenüberschussrechnung (EÜR)" }).click();
  await seite.getByRole("img", { name: "Einnahmen und Ausgaben je Monat" }).waitFor();
  seite.off("response", mitschreiben);
  assert.deepEqual(gefragt, []);
});

// Two sender profiles, a firm and a small business, each with its own
// account: the receipt is paid from the small business's account.
const KONFIG_ZWEI = KONFIG + `
[rechnungen]
standard = "standard"

[[rechnungen.profile]]
kennung = "standard"
name = "Meine Firma"
steuerstatus = "regelbesteuerung"
steuerstatus_bestaetigt = true

[[rechnungen.profile]]
kennung = "klein"
name = "Klein Atelier"
steuerstatus = "kleinunternehmer"
steuerstatus_bestaetigt = true
vorlage_rechnung = "KA-{jahr}-{nummer:04}"
`;

async function zweiAnlegen(modellUrl) {
  const wurzel = await belegeEinlesen(FENDREL, modellUrl, KONFIG_ZWEI, [
    { name: "quittung.pdf", inhalt: pdfMitText(["Papierhaus", "Quittung Q-77", "Datum 02.03.2026", "Buerobedarf", "Gesamt 23,80 EUR"]) },
  ]);
  const daten = join(wurzel, "daten");
  sql(daten, `INSERT INTO konten (id, iban, bank, bezeichnung, art) VALUES (1, 'DE89370400440532013000', 'Testbank', 'Firma', 'FIRMA'),
      (2, 'DE02120300000000202051', 'Testbank', 'Atelier', 'FIRMA');
    INSERT INTO konto_zuordnung (konto_id, unternehmen) VALUES (1, 'standard'), (2, 'klein');
    INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, gegenpartei, zweck) VALUES
      (1, 2, '2026-03-03', -2380, 'z1', (SELECT document_id FROM extractions WHERE invoice_number = 'Q-77'), 'Papierhaus', 'Q-77'),
      (2, 1, '2026-04-30', -900, 'z2', NULL, 'Testbank', 'Kontofuehrung');
    INSERT INTO buchung_einordnung (buchung_id, einordnung) VALUES (2, 'kontogebuehr');
    INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) VALUES
      (900, 'sha-hoster', 'hoster.pdf', 'dokumente/hoster.pdf', '/quelle/hoster.pdf', 100, '2026-05-10T00:00:00', 'PROCESSED');
    INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, invoice_number,
      gross_amount_cents, vat_amount_cents, net_amount_cents, vat_rate) VALUES
      (900, 'INCOMING_INVOICE', 0.9, '2026-05-10', 'Hoster', 'H-5', 11900, 1900, 10000, '19');`);
  return wurzel;
}

test("euer-profile", "zwei", ["/api/berichte/euer", "/api/email/paket", "/api/berichte/daten"], async ({ seite, basis }) => {
  const firma = await fetch(basis + "/api/berichte/euer?jahr=2026").then((r) => r.json());
  const atelier = await fetch(basis + "/api/berichte/euer?jahr=2026&profil=klein").then((r) => r.json());
  // the firm pays the account fee, the atelier the receipt; neither sees the other's
  assert.equal(firma.ausgaben_cents, 900, JSON.stringify(firma));
  assert.equal(atelier.ausgaben_cents, 2380, JSON.stringify(atelier));
  assert.equal(atelier.ust_ausgaben_cents, null);
  // the rows still to look at are each profile's own: the receipt without item is the atelier's
  const offen = async (p) => (await fetch(`${basis}/api/berichte/euer/zeilen?jahr=2026${p}`).then((r) => r.json())).ohne_posten.length;
  assert.equal(await offen(""), 0);
  assert.equal(await offen("&profil=klein"), 1);
  const euro = (c) => new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" }).format(c / 100).replace(/\s/g, " ");
  await seite.goto(basis + "/berichte/euer?jahr=2026");
  const summen = seite.locator(".euer-summen dd");
  await summen.first().waitFor();
  assert.equal((await summen.nth(1).textContent()).replace(/\s/g, " "), euro(900));
  const wahl = seite.getByLabel("Absender");
  // a firm under standard taxation and a small business cannot be counted together
  assert.deepEqual(await wahl.locator("option").allTextContents(), ["Meine Firma", "Klein Atelier"]);
  await wahl.selectOption("klein");
  await seite.waitForURL((url) => url.searchParams.get("profil") === "klein");
  await seite.waitForFunction((t) => document.querySelectorAll(".euer-summen dd")[1]?.textContent.replace(/\s/g, " ") === t, euro(2380));
  await bilder(seite, "euer-profil");
  // the line's page keeps the profile
  await seite.locator('tr[data-posten="ohne_posten"] a', { hasText: "€" }).click();
  await seite.waitForURL((url) => url.pathname === "/berichte/euer/zeile" && url.searchParams.get("profil") === "klein");
  await seite.locator("ul.dahinter-belege li").first().waitFor();

  // March's package of the atelier alone, chosen on the package page.
  await seite.goto(basis + "/buchhaltung?monat=2026-03");
  await seite.getByRole("button", { name: "Paket bauen" }).waitFor();
  await seite.getByLabel("Absender").selectOption("klein");
  await seite.getByRole("button", { name: "Paket bauen" }).click();
  await seite.locator("section.paket .mono", { hasText: "buchhaltung_2026-03_klein.zip" }).waitFor();
  await bilder(seite, "paket-profil");

  // The VAT figures beside the report follow the chosen sender: the firm's
  // return holds its own unpaid hosting invoice of 100,00 + 19 % (dated, so
  // it counts), none of the atelier's receipt: 0,00 − 19,00 = −19,00 owed;
  // the atelier as a small business has no return at all.
  await seite.goto(basis + "/berichte?name=umsatzsteuer.md");
  const feld = seite.getByRole("region", { name: "Umsatzsteuer-Zahlen" });
  const wert = (name) => feld.locator("dl.zahlenreihe div", { hasText: name }).locator("dd");
  await wert("Zahllast").waitFor();
  for (const [name, cents] of [["Umsatzsteuer", 0], ["Vorsteuer", 1900], ["Zahllast", -1900]])
    assert.equal((await wert(name).textContent()).replace(/\s/g, " "), euro(cents), name);
  await feld.getByLabel("Absender").selectOption("klein");
  await seite.waitForURL((url) => url.searchParams.get("profil") === "klein");
  await feld.getByText("Als Kleinunternehmer nach § 19 UStG").waitFor();
  assert.equal(await feld.locator("dl.zahlenreihe").count(), 0);
  await bilder(seite, "ust-profil");
});

await ausfuehren({ anlegen: { jahr: jahrAnlegen, zwei: zweiAnlegen }, berichtDatei: "euer-zeilen.txt" });
