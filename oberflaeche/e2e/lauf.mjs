// End-to-end tests of the interface: the real server on a fresh data folder
// with the scripted model, driven in headless Chromium. Each test leaves a
// screenshot of its last page in the build folder. A test whose routes the
// server does not have yet is reported as waiting and skipped.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { get as httpGet } from "node:http";
import { gunzipSync } from "node:zlib";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, neuerOrdner, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

// Each test runs on one of several servers: "leer" starts on an empty data
// folder (the tests in order: set-up, then upload); "bestand" on a data
// folder set up beforehand whose documents the command line has read.
const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "leer" });

const TELEFON = { width: 360, height: 740 };

function rechnung(nummer, datum, lieferant, netto, ust, brutto, extra = "") {
  return pdfMitText([
    `${lieferant}, Hauptstrasse 1, 10115 Berlin`,
    `Rechnung Nr. ${nummer}`,
    `Rechnungsdatum: ${datum}`,
    "An: Anna Kunde",
    `Beratung 1 x ${netto} EUR`,
    `Nettobetrag ${netto} EUR`,
    `USt 19% ${ust} EUR`,
    `Gesamtbetrag ${brutto} EUR`,
    extra,
  ]);
}

// Drops files on an element as the browser's drag and drop does.
async function fallenLassen(seite, ziel, dateien) {
  const daten = dateien.map((d) => ({ name: d.name, typ: d.typ, inhalt: d.inhalt.toString("base64") }));
  await seite.locator(ziel).evaluate((el, liste) => {
    const dt = new DataTransfer();
    for (const d of liste) {
      const bytes = Uint8Array.from(atob(d.inhalt), (c) => c.charCodeAt(0));
      dt.items.add(new File([bytes], d.name, { type: d.typ }));
    }
    el.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    el.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, daten);
}

function sql(daten, abfrage) {
  // The running server may hold the write lock for a moment: wait for it.
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(daten, "database", "fendrel.sqlite"), abfrage], { encoding: "utf8" }).trim();
}

const RECHNUNGEN = () => [
  { name: "muster.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-001", "05.03.2024", "Muster GmbH", "100,00", "19,00", "119,00") },
  { name: "beispiel.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-002", "12.04.2024", "Beispiel AG", "200,00", "38,00", "238,00") },
  { name: "muster-kopie.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-001", "05.03.2024", "Muster GmbH", "100,00", "19,00", "119,00", "Kopie") },
];

// The data folder of the "bestand" server: set up with consent, the three
// invoices read by the command line.
async function bestandAnlegen(modellUrl) {
  // The own name makes the invoices incoming ones: Anna Kunde is billed.
  const konfig = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Anna Kunde"]\n';
  return belegeEinlesen(FENDREL, modellUrl, konfig, RECHNUNGEN());
}

async function zeilen(seite) {
  return seite.locator("table.tabelle tbody tr").count();
}

// --- the tests ---------------------------------------------------------------------------

test("huelle", "leer", [], async ({ seite, basis }) => {
  // Old bookmarks under /neu lead to the page itself; sub-pages answer with the shell.
  const r = await fetch(basis + "/dokumente/2026/03/beleg");
  assert.equal(r.status, 200);
  const html = await r.text();
  assert.match(html, /<div id="app">/);
  assert.doesNotMatch(html, /nicht enthalten/);
  await seite.goto(basis + "/neu/kasse");
  await seite.waitForURL(basis + "/kasse");
  await seite.locator("h1").first().waitFor();
  // Keyboard: the first tab stop leads past the sidebar to the content.
  await seite.keyboard.press("Tab");
  assert.equal(await seite.evaluate(() => document.activeElement?.textContent), "Zum Inhalt");
  await seite.setViewportSize(TELEFON);
  await seite.getByRole("button", { name: "Menü" }).click();
  await seite.locator("#seitenleiste").waitFor({ state: "visible" });
});

// A GET from a chosen source address of the loopback net, with gzip accepted.
function holenVon(url, quelle) {
  return new Promise((fertig, fehler) => {
    httpGet(url, { localAddress: quelle, headers: { "Accept-Encoding": "gzip" } }, (r) => {
      const teile = [];
      r.on("data", (d) => teile.push(d));
      r.on("end", () => fertig({ status: r.statusCode, kopf: r.headers, inhalt: Buffer.concat(teile) }));
    }).on("error", fehler);
  });
}

// The bundle, named by the hash of its content, is kept by the browser for a
// year; the page shell is asked anew. A client in the home network gets the
// files compressed; the local window (loopback) does not.
test("statische-dateien", "leer", [], async ({ seite, basis }) => {
  const antworten = [];
  seite.on("response", (r) => antworten.push(r));
  await seite.goto(basis + "/einrichtung");
  await seite.locator("h1").first().waitFor();
  const skript = antworten.find((r) => new URL(r.url()).pathname === "/static/app/fendrel.js");
  assert.ok(skript, "kein Bündel geladen");
  assert.match(new URL(skript.url()).search, /^\?v=[0-9a-f]{16}$/);
  assert.equal(await skript.headerValue("cache-control"), "public, max-age=31536000, immutable");
  const stil = antworten.find((r) => new URL(r.url()).pathname === "/static/app/fendrel.css");
  assert.equal(await stil.headerValue("cache-control"), "public, max-age=31536000, immutable");
  assert.equal(await (await fetch(basis + "/static/zevivede-tokens.css")).headers.get("cache-control"), "no-cache");
  // The same bytes, the same address: the hash is of the content.
  const zweite = await fetch(basis + "/einrichtung").then((r) => r.text());
  assert.ok(zweite.includes(new URL(skript.url()).search));
  const roh = await fetch(skript.url()).then((r) => r.arrayBuffer());
  const lokal = await holenVon(skript.url(), "127.0.0.1");
  assert.equal(lokal.kopf["content-encoding"], undefined);
  const fremd = await holenVon(skript.url(), "127.0.0.2");
  assert.equal(fremd.status, 200);
  assert.equal(fremd.kopf["content-encoding"], "gzip");
  assert.ok(fremd.inhalt.length < roh.byteLength / 2);
  assert.equal(gunzipSync(fremd.inhalt).length, roh.byteLength);
});

test("seitenleiste", "leer", ["/api/rahmen", "/api/datenstand"], async ({ seite, basis }) => {
  await seite.goto(basis + "/dokumente");
  const leiste = seite.locator("#seitenleiste");
  await leiste.getByRole("link", { name: "Alle Belege" }).waitFor();
  assert.equal(await leiste.getByRole("link", { name: "Alle Belege" }).getAttribute("aria-current"), "page");
  for (const gruppe of ["Belege", "Rechnungen", "Finanzen", "Buchhaltung", "System"])
    await leiste.getByRole("heading", { name: gruppe }).waitFor();
  // The sidebar moves between pages without reloading the document.
  await seite.evaluate(() => ((window).__ohneNeuladen = true));
  await leiste.getByRole("link", { name: "Einstellungen" }).click();
  await seite.waitForURL(basis + "/einstellungen");
  assert.equal(await seite.evaluate(() => (window).__ohneNeuladen), true);
});

test("einrichtung", "leer", ["/api/einrichtung"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/");
  await seite.waitForURL(basis + "/einrichtung");
  await seite.getByRole("heading", { name: "Willkommen bei fendrel" }).waitFor();
  await seite.getByRole("button", { name: "Weiter" }).click();
  // The use step is left only with a choice made.
  await seite.getByRole("heading", { name: "Wofür nutzen Sie fendrel?" }).waitFor();
  await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByText("Bitte wählen Sie, wofür Sie fendrel nutzen.").waitFor();
  await seite.getByRole("heading", { name: "Wofür nutzen Sie fendrel?" }).waitFor();
  await seite.getByRole("radio").first().check();
  for (let i = 0; i < 2; i++) await seite.getByRole("button", { name: "Weiter" }).click();
  // The model step: the equipment's state and the model recommended for this computer's memory.
  await seite.getByRole("heading", { name: "Sprachmodell" }).waitFor();
  const wizard = await fetch(basis + "/api/einrichtung").then((r) => r.json());
  await seite.locator(".empfehlung").getByText(`empfohlenes Modell: ${wizard.modell.empfohlen}`, { exact: false }).waitFor();
  await seite.locator(".ausstattung").getByText(/^Sprachmodell: (?!…)/).waitFor();
  assert.equal(await seite.getByLabel("Sprachmodell", { exact: true }).inputValue(), wizard.modell.empfohlen);
  await seite.getByLabel("Sprachmodell", { exact: true }).fill("qwen3:4b");
  await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByRole("heading", { name: "Ihre Zustimmung" }).waitFor();
  // Finishing without the consent is refused with the way out named.
  await seite.getByRole("button", { name: "Einrichtung abschließen" }).click();
  await seite.getByText("Bitte stimmen Sie zu, oder wählen Sie „Später zustimmen“.").waitFor();
  assert.equal((await fetch(basis + "/api/einrichtung").then((r) => r.json())).eingerichtet, false);
  await seite.getByLabel("Ich bin einverstanden, dass fendrel meine Belege so verarbeitet.").check();
  await seite.getByRole("button", { name: "Einrichtung abschließen" }).click();
  await seite.waitForURL(basis + "/");
  const toml = readFileSync(join(daten, "config.toml"), "utf8");
  assert.match(toml, /zustimmung\s*=\s*"\d{4}-\d{2}-\d{2}T/);
  assert.match(toml, /model\s*=\s*"qwen3:4b"/);
  assert.equal(await seite.locator(".zustimmung-fehlt").count(), 0);
});

// "Später zustimmen": set up without consent, and the overview says so with the way to it.
test("einrichtung-spaeter", "spaeter", ["/api/einrichtung"], async ({ seite, basis }) => {
  await seite.goto(basis + "/einrichtung");
  await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByRole("radio").first().check();
  for (let i = 0; i < 3; i++) await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByRole("button", { name: "Später zustimmen" }).click();
  await seite.waitForURL(basis + "/");
  const hinweis = seite.locator(".zustimmung-fehlt");
  await hinweis.getByText("Noch nicht zugestimmt: fendrel nimmt keine eigenen Belege auf.", { exact: false }).waitFor();
  await seite.goto(basis + "/hochladen");
  await hinweis.waitFor();
  await hinweis.getByRole("link", { name: "Jetzt zustimmen" }).click();
  await seite.waitForURL(basis + "/einstellungen#a-zustimmung");
  const karte = seite.locator('[data-abschnitt="zustimmung"]');
  await karte.getByRole("button", { name: "Ich bin einverstanden, dass fendrel meine Belege so verarbeitet." }).click();
  await karte.getByRole("button", { name: "Zustimmung zurücknehmen" }).waitFor();
  await seite.goto(basis + "/");
  await seite.getByRole("heading", { name: "Übersicht" }).waitFor();
  await seite.waitForLoadState("networkidle");
  assert.equal(await seite.locator(".zustimmung-fehlt").count(), 0);
});

test("hochladen", "leer", ["/api/einrichtung", "/api/handy/eingang", "/api/belege", "/api/hochladen/stand"], async ({ seite, basis }) => {
  await seite.goto(basis + "/hochladen");
  await fallenLassen(seite, ".ablagezone", RECHNUNGEN());
  await seite.getByText("muster-kopie.pdf").waitFor();
  assert.equal(await seite.locator('.hochgeladen li[data-stand="neu"]').count(), 3);
  // Each file is followed to where its processing ends, and so is the message.
  await seite.waitForFunction(() => {
    const z = [...document.querySelectorAll('.hochgeladen li[data-stand="neu"]')];
    return z.length === 3 && z.every((li) => ["PROCESSED", "NEEDS_REVIEW", "FAILED"].includes(li.dataset.verarbeitung ?? ""));
  }, null, { timeout: 120000 });
  // the server's word on the same documents, by the ids the lines link to
  const ids = (await seite.locator('.hochgeladen li[data-stand="neu"] a').evaluateAll((l) => l.map((a) => a.getAttribute("href")))).map((h) => h.split("/").pop());
  const stand = await fetch(`${basis}/api/hochladen/stand?ids=${ids.join(",")}`).then((r) => r.json());
  assert.equal(stand.offen, 0);
  assert.equal(stand.belege.length, 3);
  const TEXT = { PROCESSED: () => "übernommen und verarbeitet", NEEDS_REVIEW: (g) => `zur Prüfung: ${g}`, FAILED: (g) => `Verarbeitung fehlgeschlagen: ${g}` };
  // each line keeps the name the file was uploaded under, whatever filing renamed it to
  for (const b of stand.belege) {
    const zeile = seite.locator('.hochgeladen li[data-stand="neu"]').filter({ has: seite.locator(`a[href="/dokumente/${b.id}"]`) });
    const name = (await zeile.locator("a").textContent()).trim();
    assert.ok(["muster.pdf", "beispiel.pdf", "muster-kopie.pdf"].includes(name), name);
    assert.equal((await zeile.textContent()).trim(), `${name} ${TEXT[b.status](b.grund)}`);
    assert.equal(await zeile.getAttribute("data-verarbeitung"), b.status);
  }
  const anzahl = (st) => stand.belege.filter((b) => b.status === st).length;
  const saetze = [];
  if (anzahl("PROCESSED")) saetze.push(anzahl("PROCESSED") === 1 ? "1 Beleg verarbeitet." : `${anzahl("PROCESSED")} Belege verarbeitet.`);
  if (anzahl("NEEDS_REVIEW")) saetze.push(anzahl("NEEDS_REVIEW") === 1 ? "1 Beleg wartet auf Ihre Prüfung." : `${anzahl("NEEDS_REVIEW")} Belege warten auf Ihre Prüfung.`);
  if (anzahl("FAILED")) saetze.push(anzahl("FAILED") === 1 ? "1 Beleg ließ sich nicht verarbeiten." : `${anzahl("FAILED")} Belege ließen sich nicht verarbeiten.`);
  await seite.getByText(saetze.join(" "), { exact: true }).waitFor();
  assert.equal(await seite.getByText("die Verarbeitung läuft", { exact: false }).count(), 0);
  assert.equal(await seite.getByText("wird verarbeitet", { exact: false }).count(), 0);
  // Again, with a file no reader takes: each file says what became of it, the known ones by name.
  await fallenLassen(seite, ".ablagezone", [RECHNUNGEN()[0], { name: "notiz.txt", typ: "text/plain", inhalt: Buffer.from("Einkaufsliste") }]);
  await seite.locator('.hochgeladen li[data-stand="abgelehnt"]').waitFor();
  assert.equal((await seite.locator('.hochgeladen li[data-stand="doppelt"]').textContent()).trim(), "muster.pdf war schon da, nicht noch einmal abgelegt");
  assert.equal((await seite.locator('.hochgeladen li[data-stand="abgelehnt"]').textContent()).trim(), "notiz.txt nicht angenommen: .txt");
  await seite.goto(basis + "/dokumente");
  // The list fetches anew when the data change, so the processed rows arrive by themselves.
  await seite.waitForFunction(() => {
    const st = [...document.querySelectorAll("table.tabelle tbody tr .status")].map((e) => e.className);
    return st.length === 3 && st.every((c) => !c.includes("s-pending"));
  }, null, { timeout: 120000 });
});

const CII = `<?xml version="1.0" encoding="UTF-8"?>
<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100"
 xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100"
 xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
 <rsm:ExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>urn:cen.eu:en16931:2017</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:ExchangedDocumentContext>
 <rsm:ExchangedDocument><ram:ID>RE-2026-0042</ram:ID><ram:TypeCode>380</ram:TypeCode>
  <ram:IssueDateTime><udt:DateTimeString format="102">20260315</udt:DateTimeString></ram:IssueDateTime>
 </rsm:ExchangedDocument>
 <rsm:SupplyChainTradeTransaction>
  <ram:IncludedSupplyChainTradeLineItem><ram:SpecifiedTradeProduct><ram:Name>Beratung März</ram:Name></ram:SpecifiedTradeProduct></ram:IncludedSupplyChainTradeLineItem>
  <ram:ApplicableHeaderTradeAgreement>
   <ram:SellerTradeParty><ram:Name>Muster Werkstatt GmbH</ram:Name></ram:SellerTradeParty>
   <ram:BuyerTradeParty><ram:Name>Erika Beispiel</ram:Name></ram:BuyerTradeParty>
  </ram:ApplicableHeaderTradeAgreement>
  <ram:ApplicableHeaderTradeSettlement>
   <ram:InvoiceCurrencyCode>EUR</ram:InvoiceCurrencyCode>
   <ram:ApplicableTradeTax><ram:RateApplicablePercent>19.00</ram:RateApplicablePercent></ram:ApplicableTradeTax>
   <ram:SpecifiedTradeSettlementHeaderMonetarySummation>
    <ram:TaxBasisTotalAmount>100.00</ram:TaxBasisTotalAmount>
    <ram:GrandTotalAmount>119.00</ram:GrandTotalAmount>
   </ram:SpecifiedTradeSettlementHeaderMonetarySummation>
  </ram:ApplicableHeaderTradeSettlement>
 </rsm:SupplyChainTradeTransaction>
</rsm:CrossIndustryInvoice>
`;

// An e-invoice reads as a page of its fields, not as XML.
test("erechnung", "leer", ["/api/belege"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/hochladen");
  await fallenLassen(seite, ".ablagezone", [{ name: "erechnung.xml", typ: "application/xml", inhalt: Buffer.from(CII, "utf8") }]);
  await seite.getByText("erechnung.xml").waitFor();
  let id = "";
  for (let i = 0; i < 600 && !/^\d+$/.test(id); i++) {
    id = sql(daten, "SELECT d.id FROM documents d JOIN extractions e ON e.document_id = d.id WHERE e.invoice_number = 'RE-2026-0042'");
    if (!/^\d+$/.test(id)) await new Promise((r) => setTimeout(r, 200));
  }
  assert.match(id, /^\d+$/, sql(daten, "SELECT d.id, d.file_name, d.status, d.review_reasons, e.invoice_number FROM documents d LEFT JOIN extractions e ON e.document_id = d.id"));
  await seite.goto(`${basis}/dokumente/${id}`);
  const ansicht = seite.locator(".vorschau .erechnung");
  await ansicht.getByRole("heading", { name: "E-Rechnung" }).waitFor();
  assert.equal((await ansicht.locator('dd[data-feld="invoice_number"]').textContent()).trim(), "RE-2026-0042");
  assert.match(await ansicht.locator('dd[data-feld="supplier"]').textContent(), /Muster Werkstatt GmbH/);
  assert.doesNotMatch(await ansicht.textContent(), /<rsm:|CrossIndustryInvoice/);
  // Kinds and dates in the reader's words, not as stored keys.
  assert.doesNotMatch(await ansicht.textContent(), /[A-Z]+_[A-Z]+|\d{4}-\d{2}-\d{2}/);
  // The recognised text beside it.
  await seite.locator("details.erkannter-text summary").click();
  await seite.locator("details.erkannter-text pre").waitFor();
  await bilder(seite, "erechnung");
});

test("liste-filter", "bestand", ["/api/belege"], async ({ seite, basis }) => {
  await seite.goto(basis + "/dokumente?monat=2024-04");
  await seite.getByRole("link", { name: "Beispiel AG" }).waitFor();
  assert.equal(await zeilen(seite), 1);
  await seite.getByLabel("Monat").fill("2024-03");
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 2);
  await seite.getByLabel("Monat").fill("");
  await seite.getByLabel("Suche", { exact: true }).fill("Beispiel");
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 1);
  assert.match(seite.url(), /q=Beispiel/);
  await seite.getByLabel("Suche", { exact: true }).fill("Nirgendwo");
  await seite.getByText("Keine Belege für diesen Filter.").waitFor();
});

test("beleg", "bestand", ["/api/belege/1"], async ({ seite, basis, daten }) => {
  const id = sql(daten, "SELECT id FROM documents WHERE duplicate_of IS NOT NULL");
  assert.match(id, /^\d+$/);
  await seite.goto(`${basis}/dokumente/${id}`);
  const brutto = seite.locator("#feld-gross_amount");
  await brutto.waitFor();
  assert.equal(await brutto.inputValue(), "119,00");
  await brutto.fill("120,00");
  await seite.getByRole("button", { name: "Speichern", exact: true }).click();
  await seite.getByText("Gespeichert.").waitFor();
  const zurueck = seite.getByRole("button", { name: "Zurücknehmen: Brutto" });
  await zurueck.click();
  await seite.getByText("Korrektur zurückgenommen.").waitFor();
  await seite.waitForFunction(() => (document.querySelector("#feld-gross_amount"))?.value === "119,00");
  // The review reason, in plain words, confirmed.
  const grund = seite.locator('.gruende li[data-grund="probable_duplicate"]');
  assert.equal((await grund.locator("span").textContent())?.trim(), "mögliches Duplikat");
  await grund.getByRole("button", { name: "Passt so" }).click();
  await grund.waitFor({ state: "detached" });
  await seite.getByLabel("Neues Schlagwort").fill("Steuer 2024");
  await seite.getByRole("button", { name: "Hinzufügen" }).click();
  await seite.locator(".chips .chip", { hasText: "Steuer 2024" }).waitFor();
  await seite.setViewportSize(TELEFON);
});

// The settings as forms: German labels, fixed choices as lists, switches, a
// table of contents; a clamped value says what was stored; a refusal stands
// beside its field; the key that checks updates is not shown.
test("einstellungen", "bestand", ["/api/einstellungen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/einstellungen");
  const inhalt = seite.getByRole("navigation", { name: "Abschnitte" });
  await inhalt.getByRole("link", { name: "Verarbeitung" }).waitFor();
  const abschnitt = seite.locator('form[data-abschnitt="verarbeitung"]');
  // No raw keys as labels anywhere on the page.
  const beschriftungen = await seite.locator("form[data-abschnitt] label").allTextContents();
  assert.ok(beschriftungen.length > 20);
  for (const b of beschriftungen) assert.doesNotMatch(b, /^[a-z_]+\.[a-z_]+$/, b);
  const modus = abschnitt.getByLabel("Ablage", { exact: true });
  assert.equal(await modus.evaluate((e) => e.tagName), "SELECT");
  assert.deepEqual(await modus.locator("option").evaluateAll((o) => o.map((x) => x.value)), ["einsortieren", "nur_datenbank"]);
  assert.equal(await abschnitt.getByRole("switch", { name: "Schlagworte vorschlagen" }).count(), 1);
  // 5000 DPI is more than the reading takes: the page says what was stored.
  await abschnitt.getByLabel("Auflösung der Texterkennung (DPI)").fill("5000");
  await abschnitt.getByRole("button", { name: "Speichern" }).click();
  await abschnitt.getByText("„Auflösung der Texterkennung (DPI)“: gespeichert wurde 600, nicht 5000.").waitFor();
  assert.equal(await abschnitt.getByLabel("Auflösung der Texterkennung (DPI)").inputValue(), "600");
  // The update key is the program's, not the user's to edit.
  const api = await fetch(basis + "/api/einstellungen").then((r) => r.json());
  const schluessel = api.abschnitte.updates.updates.pruefschluessel[0];
  assert.ok(schluessel);
  assert.doesNotMatch(await seite.locator("main").textContent(), new RegExp(schluessel.replace(/[+/=]/g, "\\$&")));
  for (const w of await seite.locator("main input, main textarea").evaluateAll((e) => e.map((x) => x.value))) assert.notEqual(w, schluessel);
  // A refusal: logging in without encryption would send the password in the clear.
  const mail = seite.locator('form[data-abschnitt="email"]');
  await mail.getByLabel("SMTP-Benutzer").fill("anna");
  await mail.getByLabel("Verschlüsselung").selectOption("keine");
  await mail.getByRole("button", { name: "Speichern" }).click();
  const meldung = mail.locator(".feld.falsch .meldung.fehler");
  await meldung.waitFor();
  assert.match(await meldung.textContent(), /verschlüsselt/);
  const neu = await fetch(basis + "/api/einstellungen").then((r) => r.json());
  assert.equal(neu.abschnitte.email.email.smtp_user, "");
  await bilder(seite, "einstellungen");
});

// The EÜR item of an expense, and the asset it becomes: chosen on the
// document page, its depreciation the server's figure.
test("beleg-posten", "bestand", ["/api/belege/1/posten", "/api/belege/1/anlage"], async ({ seite, basis, daten }) => {
  const id = sql(daten, "SELECT document_id FROM extractions WHERE invoice_number = 'RE-2024-002'");
  await seite.goto(`${basis}/dokumente/${id}`);
  const block = seite.locator("section.postenblock");
  await block.getByLabel("EÜR-Posten").selectOption({ label: "Anlagevermögen" });
  await block.getByRole("button", { name: "Posten speichern" }).click();
  await seite.getByText("Posten gespeichert.").waitFor();
  await seite.waitForFunction(() => document.querySelector("section.postenblock")?.getAttribute("data-posten") === "anlage");
  const form = block.locator("form.anlageform");
  await form.getByLabel("Bezeichnung").fill("Laptop");
  assert.equal(await form.getByLabel("Angeschafft am").inputValue(), "2024-04-12");
  await form.getByLabel("Nutzungsjahre").fill("3");
  await form.getByRole("button", { name: "Anlagegut speichern" }).click();
  await seite.getByText("Anlagegut gespeichert.").waitFor();
  const werte = block.locator("dl.anlage");
  await werte.waitFor();
  const api = await fetch(`${basis}/api/belege/${id}`).then((r) => r.json());
  assert.equal(api.posten.anlage.bezeichnung, "Laptop");
  assert.equal(api.posten.anlage.nutzungsjahre, 3);
  assert.equal((await werte.locator('dd[data-feld="restwert"]').textContent()).replace(/\s/g, " ").trim(), euro(api.posten.anlage.restwert_cents));
  // The asset stands in the register of the assets page too.
  await seite.goto(basis + "/anlagen?jahr=2024");
  await seite.locator("tbody tr[data-anlage]", { hasText: "Laptop" }).waitFor();
});

// The explanations of the pages name only what exists here: the buttons by
// their names on the page, no folders of another layout, no other systems.
test("erklaerungen", "bestand", ["/api/rahmen"], async ({ seite, basis }) => {
  const rahmen = await fetch(basis + "/api/rahmen").then((r) => r.json());
  const alles = JSON.stringify(rahmen.erklaerungen);
  for (const fremd of ["Jetzt verarbeiten", "„Pause“", "Ordnerbaum", "Finder", "10_Buchhaltung", "_unklar", "_ZUORDNUNGSREGEL", "docs/", "fendrel passwort", "fendrel heimnetz"])
    assert.ok(!alles.includes(fremd), fremd);
  await seite.goto(basis + "/");
  const erklaerung = seite.locator("details.erklaerung");
  await erklaerung.locator("summary").click();
  for (const knopf of ["Verarbeitung starten", "Anhalten"]) {
    assert.match(await erklaerung.textContent(), new RegExp(`„${knopf}“`));
    await seite.getByRole("button", { name: knopf, exact: true }).waitFor();
  }
  await seite.goto(basis + "/dokumente");
  await seite.locator("details.erklaerung summary").click();
  assert.match(await seite.locator("details.erklaerung").textContent(), /„Zur Prüfung“/);
  await seite.locator("#seitenleiste").getByRole("link", { name: "Zur Prüfung" }).waitFor();
  // The security steps name the phone page's buttons.
  const sicherheit = rahmen.erklaerungen.einstellungen.schritte.join(" ");
  await seite.goto(basis + "/handy");
  for (const knopf of ["Passwort setzen", "Zertifikat erzeugen", "Freigabe einschalten"]) {
    assert.ok(sicherheit.includes(knopf + ":"), knopf);
    await seite.getByRole("button", { name: knopf, exact: true }).waitFor();
  }
});

// A capture boundary hides the documents dated before it: the list says how
// many and why and shows them on request; the settings page names the boundary.
test("erfassungsgrenze", "bestand", ["/api/belege"], async ({ seite, basis }) => {
  const setzen = (werte) => fetch(basis + "/api/einstellungen/erfassung", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ erfassung: werte }),
  });
  assert.equal((await setzen({ erfassung_automatisch: false, erfassung_ab: "2024-04-01" })).status, 200);
  try {
    await seite.goto(basis + "/dokumente");
    const hinweis = seite.locator(".hinweis.erfassung");
    await hinweis.getByText("2 Belege vor dem 01.04.2024 sind ausgeblendet.", { exact: false }).waitFor();
    assert.equal(await zeilen(seite), 1);
    // A month filter over the hidden month says so too, rather than "0 Belege" alone.
    await seite.getByLabel("Monat").fill("2024-03");
    await hinweis.getByText("2 Belege vor dem 01.04.2024 sind ausgeblendet.", { exact: false }).waitFor();
    await hinweis.getByRole("button", { name: "Auch diese zeigen" }).click();
    await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 2);
    assert.match(seite.url(), /alle_zeiten=1/);
    await seite.goto(basis + "/einstellungen");
    await seite.locator('[data-abschnitt="erfassung"] .grenze').getByText("Es gilt die Erfassungsgrenze 01.04.2024", { exact: false }).waitFor();
  } finally {
    await setzen({ erfassung_automatisch: true, erfassung_ab: null });
  }
});

// The list: a small picture of each document, and sorting by a column; a
// second search from the sidebar while the list stands changes the result.
test("liste-spalten", "bestand", ["/api/belege"], async ({ seite, basis }) => {
  await seite.goto(basis + "/dokumente");
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 3);
  await seite.waitForFunction(() => [...document.querySelectorAll("table.tabelle td.bild img")].filter((i) => i.complete && i.naturalWidth > 0).length === 3);
  // The server sorts: the rows change when its answer is there.
  const spalte = (n, erwartet) => seite.waitForFunction(({ n, erwartet }) =>
    JSON.stringify([...document.querySelectorAll(`table.tabelle tbody tr td:nth-child(${n})`)].map((e) => e.textContent.replace(/\s/g, " "))) === JSON.stringify(erwartet), { n, erwartet });
  const kopf = seite.getByRole("button", { name: "Brutto", exact: true });
  await kopf.click();
  await spalte(7, ["238,00 €", "119,00 €", "119,00 €"]);
  assert.equal(await seite.locator("th", { has: kopf }).getAttribute("aria-sort"), "descending");
  await kopf.click();
  await spalte(7, ["119,00 €", "119,00 €", "238,00 €"]);
  await seite.getByRole("button", { name: "Lieferant oder Kunde" }).click();
  await spalte(4, ["Beispiel AG", "Muster GmbH", "Muster GmbH"]);
  // Two searches from the sidebar, one after the other, while on the list.
  const schnell = seite.getByLabel("Schnellsuche");
  await schnell.fill("Beispiel");
  await schnell.press("Enter");
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 1);
  await schnell.fill("Muster");
  await schnell.press("Enter");
  await seite.waitForURL(/q=Muster/);
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 2);
  assert.equal(await seite.getByLabel("Suche", { exact: true }).inputValue(), "Muster");
});

// The document page: the text fendrel read, and the trash with its way back.
test("papierkorb", "bestand", ["/api/papierkorb"], async ({ seite, basis, daten }) => {
  seite.on("dialog", (d) => d.accept());
  const id = sql(daten, "SELECT document_id FROM extractions WHERE invoice_number = 'RE-2024-002'");
  await seite.goto(`${basis}/dokumente/${id}`);
  await seite.locator("details.erkannter-text summary").click();
  await seite.locator("details.erkannter-text pre").getByText("Beispiel AG", { exact: false }).waitFor();
  await seite.getByRole("button", { name: "In den Papierkorb" }).click();
  await seite.getByText("In den Papierkorb gelegt.").waitFor();
  // The trashed document offers its way back on its own page.
  await seite.getByRole("button", { name: "Wiederherstellen" }).click();
  await seite.getByText("Beleg wiederhergestellt.").waitFor();
  await seite.getByRole("button", { name: "Wiederherstellen" }).waitFor({ state: "detached" });
  assert.equal(sql(daten, `SELECT deleted_at IS NULL FROM documents WHERE id = ${id}`), "1");
  // Trashed again, then restored from the trash page.
  await seite.getByRole("button", { name: "In den Papierkorb" }).click();
  await seite.getByText("In den Papierkorb gelegt.").waitFor();
  await seite.goto(basis + "/papierkorb");
  const zeile = seite.locator(`table.papierkorb tbody tr[data-id="${id}"]`);
  await zeile.getByText("Beispiel AG").waitFor();
  await zeile.getByRole("button", { name: "Wiederherstellen" }).click();
  await seite.getByText("Beleg wiederhergestellt.").waitFor();
  await seite.getByText("Der Papierkorb ist leer.").waitFor();
  // Another one gone for good.
  const kopie = sql(daten, `SELECT id FROM documents WHERE id != ${id} AND deleted_at IS NULL ORDER BY id DESC LIMIT 1`);
  assert.match(kopie, /^\d+$/);
  await fetch(`${basis}/api/belege/sammelaktion`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ aktion: "loeschen", ids: [Number(kopie)] }) });
  await seite.reload();
  await seite.locator(`table.papierkorb tbody tr[data-id="${kopie}"]`).getByRole("button", { name: "Kopie löschen" }).click();
  await seite.getByText("Der Papierkorb ist leer.").waitFor();
  assert.equal(sql(daten, `SELECT count(*) FROM documents WHERE id = ${kopie}`), "0");
  await bilder(seite, "papierkorb");
});

// In English the document types are English too.
test("englisch", "bestand", ["/api/einstellungen"], async ({ seite, basis }) => {
  const sprache = (s) => fetch(basis + "/api/einstellungen/sprache", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ oberflaeche: { sprache: s } }),
  });
  assert.equal((await sprache("en")).status, 200);
  try {
    await seite.goto(basis + "/dokumente");
    await seite.getByRole("heading", { name: "All documents" }).waitFor();
    // The heading stands before the rows have arrived.
    await seite.locator("table.tabelle tbody tr").first().waitFor();
    const typen = await seite.locator("table.tabelle tbody tr td:nth-child(5)").allTextContents();
    assert.ok(typen.length > 0);
    for (const typ of typen) assert.equal(typ, "Incoming invoices");
  } finally {
    await sprache("de");
  }
});

// The refusal of a run without consent points to the settings page: it is
// withdrawn and given again there.
test("zustimmung", "bestand", ["/api/datenschutz/zustimmung"], async ({ seite, basis }) => {
  const lage = () => fetch(basis + "/api/datenschutz/zustimmung").then((r) => r.json());
  assert.equal((await lage()).erteilt, true);
  await seite.goto(basis + "/einstellungen");
  const karte = seite.locator('[data-abschnitt="zustimmung"]');
  // The moment as the user writes it, not as ISO text.
  await karte.getByText(/^Zugestimmt am \d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}\.$/).waitFor();
  await karte.getByRole("button", { name: "Zustimmung zurücknehmen" }).click();
  await karte.getByText("Noch nicht zugestimmt: fendrel nimmt keine eigenen Belege auf.").waitFor();
  assert.equal((await lage()).erteilt, false);
  await karte.getByRole("button", { name: "Ich bin einverstanden, dass fendrel meine Belege so verarbeitet." }).click();
  await karte.getByRole("button", { name: "Zustimmung zurücknehmen" }).waitFor();
  const danach = await lage();
  assert.equal(danach.erteilt, true);
  assert.match(danach.zeitpunkt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$/);
});

// --- the finance pages, on a data folder of three outgoing invoices -----------------------

// The invoices, the receipt and the statement are of the month before last:
// a month that is over whenever the tests run, so the plan's averages over
// the complete months always see it, and the overview's twelve months too.
const FM = monatVor(2);
const FJAHR = FM.slice(0, 4);
// A day of that month as the documents write it (DD.MM.YYYY) and as MT940 does (YYMMDD).
const fTag = (t) => `${String(t).padStart(2, "0")}.${FM.slice(5)}.${FJAHR}`;
const fMt = (t) => FM.slice(2, 4) + FM.slice(5) + String(t).padStart(2, "0");

const AUSZUG =
  `:20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C${fMt(1)}EUR1000,00\n` +
  `:61:${fMt(10)}${fMt(10).slice(2)}C119,00NTRFNONREF\n:86:166?20SVWZ+Rechnung RE-2026-001?32Alpha Handel\n` +
  `:61:${fMt(12)}${fMt(12).slice(2)}C100,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Teil 1?32Beta Werkstatt\n` +
  `:61:${fMt(20)}${fMt(20).slice(2)}C138,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Rest?32Beta Werkstatt\n` +
  `:61:${fMt(25)}${fMt(25).slice(2)}C59,50NTRFNONREF\n:86:166?20SVWZ+Danke?32Gamma Studio\n` +
  `:61:${fMt(28)}${fMt(28).slice(2)}D12,90NTRFNONREF\n:86:805?20SVWZ+Kontofuehrung?32Testbank\n` +
  `:62F:C${fMt(28)}EUR1403,60\n-\n`;

const AUSGANG = [
  ["RE-2026-001", "Alpha Handel", "100,00", "19,00", "119,00"],
  ["RE-2026-002", "Beta Werkstatt", "200,00", "38,00", "238,00"],
  ["RE-2026-003", "Gamma Studio", "50,42", "9,58", "60,00"],
];

// Set up with consent; the three invoices of "Meine Firma" read by the command line.
async function finanzenAnlegen(modellUrl) {
  const dateien = AUSGANG.map(([nr, kunde, netto, ust, brutto]) => ({
    name: `${nr}.pdf`,
    inhalt: pdfMitText(["Meine Firma", `An ${kunde}`, `Rechnung Nr. ${nr}`, `Datum ${fTag(1)}`, `Netto ${netto} EUR`, `USt 19% ${ust} EUR`, `Gesamt ${brutto} EUR`]),
  }));
  // A receipt that a person paid out of pocket.
  dateien.push({ name: "quittung.pdf", inhalt: pdfMitText(["Papierhaus", "Quittung Q-77", `Datum ${fTag(2)}`, "Buerobedarf", "Gesamt 23,80 EUR"]) });
  const konfig = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n';
  return belegeEinlesen(FENDREL, modellUrl, konfig, dateien);
}

function belegVon(daten, nummer) {
  return sql(daten, `SELECT document_id FROM extractions WHERE invoice_number = '${nummer}'`);
}

// The month n months before this one as YYYY-MM.
function monatVor(n) {
  const d = new Date();
  d.setDate(1);
  d.setMonth(d.getMonth() - n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}`;
}

// The previous month: a month that is over and can be closed.
function letzterMonat() {
  return monatVor(1);
}

// Whole cents as the page shows them in German.
function euro(cents) {
  return new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" }).format(cents / 100).replace(/\s/g, " ");
}

const bilder = bilderMacher(BILDER, TELEFON);
// The same, and the page never scrolls sideways at the phone's width.
const bilderQuer = bilderMacher(BILDER, TELEFON, { quer: true });

// A long list comes in pages: the next one as the list is scrolled, sorted
// by the server over all rows, and "all" ticks every row of the filter, also
// those not loaded yet, for a bulk action.
test("liste-seiten", "bestand", ["/api/belege"], async ({ seite, basis, daten }) => {
  const N = 230;
  sql(daten, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${N})
    INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status)
    SELECT 10000 + i, 'seite-' || i, 'seite' || i || '.txt', 'dokumente/seite' || i || '.txt', '/q/seite' || i || '.txt', 1, '2020-01-01', 'PROCESSED' FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${N})
    INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, gross_amount_cents, currency)
    SELECT 10000 + i, 'INCOMING_INVOICE', 0.9, printf('2020-01-%02d', 1 + i % 28), 'Seitenlieferant ' || i, i * 100, 'EUR' FROM n;`);
  const andereErledigt = () => sql(daten, "SELECT count(*) FROM documents WHERE id <= 10000 AND workflow_status = 'DONE'");
  const vorher = andereErledigt();
  try {
    const gezeigt = (n) => seite.waitForFunction((n) => document.querySelectorAll("table.tabelle tbody tr").length === n, n);
    await seite.goto(basis + "/dokumente?monat=2020-01");
    await gezeigt(100);
    await seite.getByText(`100 von ${N} gezeigt`).waitFor();
    await seite.locator(".weitere").scrollIntoViewIfNeeded();
    await gezeigt(200);
    await seite.locator(".weitere").scrollIntoViewIfNeeded();
    await gezeigt(N);
    assert.equal(await seite.locator(".weitere").count(), 0);
    // The server sorts all rows: the largest amount leads while one page is loaded.
    // A fresh visit, not a reload: a reload keeps the scroll position at the
    // list's end, which would fetch the next page and untick "all".
    await seite.goto(basis + "/dokumente?monat=2020-01");
    await gezeigt(100);
    await seite.getByRole("button", { name: "Brutto", exact: true }).click();
    await seite.waitForFunction(() => document.querySelector("table.tabelle tbody tr td:nth-child(7)")?.textContent?.replace(/\s/g, " ") === "230,00 €");
    await gezeigt(100);
    // All rows of the filter, for one bulk action.
    await seite.getByLabel("Alle wählen").check();
    await seite.getByText("100 gewählt").waitFor();
    await seite.getByRole("button", { name: `Alle ${N} Belege wählen` }).click();
    await seite.getByText(`${N} gewählt`).waitFor();
    await seite.getByLabel("Aktion für die gewählten Belege").selectOption({ label: "Als „Erledigt“ markieren" });
    await seite.getByRole("button", { name: "Ausführen" }).click();
    await seite.getByText(`${N} Belege auf „Erledigt“ gesetzt.`).waitFor();
    assert.equal(sql(daten, "SELECT count(*) FROM documents WHERE id > 10000 AND workflow_status = 'DONE'"), String(N));
    assert.equal(andereErledigt(), vorher);
  } finally {
    sql(daten, "DELETE FROM extractions WHERE document_id > 10000; DELETE FROM documents WHERE id > 10000;");
  }
});

test("konten", "finanzen", ["/api/konten", "/api/konten/datei"], async ({ seite, basis, daten }) => {
  // Where the program left the direction open, the person confirms it: all three are claims.
  for (const [nr] of AUSGANG)
    await fetch(`${basis}/api/belege/${belegVon(daten, nr)}/richtung`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ wahl: "ausgang" }),
    });
  await seite.goto(basis + "/konten");
  await seite.getByText("Noch kein Konto angelegt.").waitFor();
  const neu = seite.locator("form", { has: seite.getByRole("heading", { name: "Konto anlegen" }) });
  await neu.getByLabel("IBAN").fill("DE89 3704 0044 0532 0130 00");
  await neu.getByLabel("Bank").fill("Testbank");
  await neu.getByLabel("Bezeichnung").fill("Geschäftskonto");
  await neu.getByRole("button", { name: "Konto anlegen" }).click();
  await seite.getByText("Geschäftskonto angelegt.").waitFor();
  await seite.getByRole("heading", { name: "Geschäftskonto" }).waitFor();
  // The statement file, its account found by the IBAN.
  await seite.getByLabel("Auszugsdatei").setInputFiles({ name: "auszug-maerz.sta", mimeType: "text/plain", buffer: Buffer.from(AUSZUG, "latin1") });
  await seite.getByRole("button", { name: "Einlesen", exact: true }).click();
  const ergebnis = seite.locator(".ergebnis");
  await ergebnis.waitFor();
  assert.ok((await ergebnis.textContent()).includes(`Geschäftskonto: 5 neue Buchungen (0 schon bekannt), ${fTag(1)} bis ${fTag(28)}, geprüft.`));
  // The account now shows the period its statement covers.
  const karte = seite.locator("article.konto");
  await karte.getByText(`Auszüge von ${fTag(1)} bis ${fTag(28)}`).waitFor();
  assert.equal(await karte.locator("tbody tr").count(), 1);
  // Renamed and given a holder in place; the IBAN stays as entered.
  await karte.getByRole("button", { name: "Geschäftskonto ändern" }).click();
  const aendern = karte.locator("form.konto-aendern");
  await aendern.getByLabel("Bezeichnung").fill("Girokonto Firma");
  await aendern.getByLabel("Kontoinhaber").fill("Meine Firma GmbH");
  await aendern.getByRole("button", { name: "Speichern" }).click();
  await seite.getByText("Girokonto Firma gespeichert.").waitFor();
  await karte.getByRole("heading", { name: "Girokonto Firma" }).waitFor();
  await aendern.waitFor({ state: "detached" });
  const gespeichert = sql(daten, "SELECT bezeichnung || '|' || inhaber || '|' || iban FROM konten");
  assert.equal(gespeichert, "Girokonto Firma|Meine Firma GmbH|DE89370400440532013000");
  await bilder(seite, "konten");
  await seite.goto(basis + "/konten/stapel");
  await seite.getByText("Auf dem Stapel liegt nichts.").waitFor();
  await bilder(seite, "konten-stapel");
});

test("uebersicht-zahlungen", "finanzen", ["/api/uebersicht"], async ({ seite, basis }) => {
  await seite.goto(basis + "/");
  // One of the three invoices is still open, 60,00 € of it, as the server counts it.
  const offen = seite.locator('dd[data-feld="offene_rechnungen"]');
  await offen.waitFor();
  assert.equal((await offen.textContent()).trim(), "1");
  assert.equal((await seite.locator('dd[data-feld="offene_summe"]').textContent()).replace(/\s/g, " ").trim(), "60,00 €");
  const api = await fetch(basis + "/api/uebersicht").then((r) => r.json());
  const einnahmen = (await seite.locator('dd[data-feld="einnahmen"]').textContent()).replace(/\s/g, " ").trim();
  assert.equal(einnahmen, euro(api.zahlen.einnahmen));
  // Where the server has the payment block: the two paid ones among the payment notices.
  if (api.zahlungen) {
    assert.equal(api.zahlungen.forderungen.anzahl, 1);
    assert.equal((await seite.locator('dd[data-feld="forderungen"]').textContent()).replace(/\s/g, " ").trim(), euro(api.zahlungen.forderungen.offen));
    const bezahlt = seite.locator("ul.meldungen li", { hasText: "Rechnung bezahlt" });
    await bezahlt.first().waitFor();
    assert.equal(await bezahlt.count(), 2);
  }
  // The money-flow chart draws the month of the invoices.
  await seite.waitForFunction(() => [...document.querySelectorAll(".diagramm svg rect.ein")].some((r) => Number(r.getAttribute("height")) > 0));
  await bilder(seite, "uebersicht");
  // The two paid ones: the list filtered by the workflow state "paid".
  await seite.goto(basis + "/dokumente?bearbeitung=PAID");
  await seite.waitForFunction(() => document.querySelectorAll("table.tabelle tbody tr").length === 2);
});

test("beleg-zahlung", "finanzen", ["/api/belege/1/zahlung/zuordnen"], async ({ seite, basis, daten }) => {
  await seite.goto(`${basis}/dokumente/${belegVon(daten, "RE-2026-003")}`);
  const block = seite.locator("section.finanzblock[data-zustand]");
  await block.waitFor();
  assert.equal(await block.getAttribute("data-zustand"), "offen");
  await block.locator("tr.summe", { hasText: "Offen" }).getByText("60,00 €").waitFor();
  // The candidate lies 0,50 € below the invoice: the person decides it is a part payment.
  const kandidat = block.locator("li.kandidat");
  await kandidat.getByText("59,50 €").waitFor();
  await kandidat.getByRole("button", { name: "Als Teilzahlung" }).click();
  await seite.getByText("Zahlung zugeordnet.").waitFor();
  await seite.waitForFunction(() => document.querySelector("section.finanzblock[data-zustand]")?.getAttribute("data-zustand") === "teil");
  await block.locator("tr.summe", { hasText: "Offen" }).getByText("0,50 €").waitFor();
  // Released again and the state is open once more; then assigned for good.
  await block.locator("ul.anteile").getByRole("button", { name: "Lösen" }).click();
  await seite.getByText("Zuordnung gelöst.").waitFor();
  await seite.waitForFunction(() => document.querySelector("section.finanzblock[data-zustand]")?.getAttribute("data-zustand") === "offen");
  await block.locator("li.kandidat").getByRole("button", { name: "Als Teilzahlung" }).click();
  await seite.waitForFunction(() => document.querySelector("section.finanzblock[data-zustand]")?.getAttribute("data-zustand") === "teil");
  await bilder(seite, "beleg-zahlung");
});

// One figure on every page: an invoice a person set to "Bezahlt" while its
// payments leave 0,50 € open is open on the overview, in the money flow and
// in its payment box alike; the overview counts documents as /api/status does.
test("zahlungsstand-einig", "finanzen", ["/api/uebersicht", "/api/finanzen"], async ({ seite, basis, daten }) => {
  const id = belegVon(daten, "RE-2026-003");
  const stand = (wert) =>
    fetch(`${basis}/api/belege/${id}/bearbeitung`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ wert }) });
  assert.equal((await stand("PAID")).status, 200);
  const text = async (l) => (await l.textContent()).replace(/\s/g, " ").trim();
  try {
    await seite.goto(`${basis}/dokumente/${id}`);
    const block = seite.locator("section.finanzblock[data-zustand]");
    await block.waitFor();
    assert.equal(await block.getAttribute("data-zustand"), "teil");
    await block.locator("tr.summe", { hasText: "Offen" }).getByText("0,50 €").waitFor();
    await seite.goto(basis + "/");
    const summe = seite.locator('dd[data-feld="offene_summe"]');
    await summe.waitFor();
    assert.equal(await text(summe), "0,50 €");
    assert.equal(await text(seite.locator('dd[data-feld="offene_rechnungen"]')), "1");
    assert.equal(await text(seite.locator('dd[data-feld="forderungen"]')), "0,50 €");
    await seite.goto(basis + "/finanzen");
    const posten = seite.locator(`ul.offene li[data-beleg="${id}"]`);
    await posten.waitFor();
    assert.match(await text(posten), /0,50 €/);
    const status = await fetch(basis + "/api/status").then((r) => r.json());
    const uebersicht = await fetch(basis + "/api/uebersicht").then((r) => r.json());
    assert.deepEqual(uebersicht.zahlen.stand, status.counts);
  } finally {
    await stand("OPEN");
  }
});

test("kasse", "finanzen", ["/api/kasse"], async ({ seite, basis }) => {
  seite.on("dialog", (d) => d.accept());
  const monat = letzterMonat();
  await seite.goto(basis + "/kasse");
  const form = seite.locator("form", { has: seite.getByRole("heading", { name: "Bewegung eintragen" }) });
  await form.getByLabel("Datum").fill(`${monat}-05`);
  await form.getByLabel("Art").selectOption("einlage");
  await form.getByLabel("Betrag").fill("150,00");
  await form.getByLabel("Text").fill("Wechselgeld");
  await form.getByRole("button", { name: "Eintragen" }).click();
  // The answer shows the entry's month with the new line and its running balance.
  const zeile = seite.locator("table.kassenbuch tbody tr", { hasText: "Wechselgeld" });
  await zeile.waitFor();
  assert.match((await zeile.textContent()).replace(/\s/g, " "), /Einlage.*150,00 €/);
  assert.equal(new URL(seite.url()).searchParams.get("monat"), monat);
  // The closing balance is the server's figure (the receipt paid in cash in March runs on into it).
  const api = await fetch(`${basis}/api/kasse?monat=${monat}`).then((r) => r.json());
  assert.equal((await seite.locator('dd[data-feld="ende"]').textContent()).replace(/\s/g, " ").trim(), euro(api.ende));
  // The month as CSV, as the cash book holds it.
  const [csv] = await Promise.all([seite.waitForEvent("download"), seite.getByRole("link", { name: "Als CSV herunterladen" }).click()]);
  assert.equal(csv.suggestedFilename(), `Kassenbuch_${monat}.csv`);
  assert.match(readFileSync(await csv.path(), "utf8"), /Wechselgeld/);
  await seite.getByRole("button", { name: "Monat abschließen" }).click();
  await seite.getByText(`Kasse ${monat} abgeschlossen.`).waitFor();
  await seite.getByText("Dieser Monat ist abgeschlossen.", { exact: false }).waitFor();
  // A closed month takes no movement: the form is gone.
  assert.equal(await seite.getByRole("heading", { name: "Bewegung eintragen" }).count(), 0);
  await bilder(seite, "kasse");
});

test("finanzplan", "finanzen", ["/api/finanzplan"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/finanzplan");
  await seite.getByRole("heading", { name: "Monatliches Budget" }).waitFor();
  await seite.getByLabel("Kontostand zu Beginn").first().fill("1000,00");
  // Months without spending show 0,00 €, not "-0,00 €".
  await seite.locator("table.prognose tbody tr").first().waitFor();
  assert.doesNotMatch((await seite.locator("table.prognose").textContent()).replace(/\s/g, " "), /-0,00/);
  await seite.getByRole("button", { name: "Budgetposten hinzufügen" }).click();
  const zeile = seite.locator("table.eingaben tbody tr").first();
  await zeile.getByLabel("Posten").fill("Miete");
  await zeile.getByLabel("Betrag je Monat").fill("400,00");
  await seite.locator('dd[data-feld="ueberschuss"]').getByText("-400,00 €").waitFor();
  // Twelve months from 1.000,00 € at -400,00 € a month: the third month is the first below zero.
  const prognose = seite.locator("table.prognose tbody tr");
  assert.equal(await prognose.count(), 12);
  assert.match((await prognose.nth(2).textContent()).replace(/\s/g, " "), /-200,00 €$/);
  // The bank's fee line carries the balance after it, 1.403,60 €; the balance
  // before that month is 1.403,60 − (119,00 + 100,00 + 138,00 + 59,50 − 12,90) = 1.000,00 €.
  sql(daten, "UPDATE buchungen SET saldo_danach_cents = 140360 WHERE betrag_cents = -1290");
  // The balance after each booking of the statement's month, from the opening 1.000,00 €:
  // +119,00 = 1.119,00; +100,00 = 1.219,00; +138,00 = 1.357,00; +59,50 = 1.416,50;
  // −12,90 = 1.403,60, the statement's closing balance.
  const verlauf = seite.locator("section", { has: seite.getByRole("heading", { name: "Kontostand", exact: true }) });
  await verlauf.getByLabel("Monate").selectOption("12");
  const staende = verlauf.locator("table.verlauf tbody tr td:last-child");
  await staende.nth(4).waitFor();
  assert.deepEqual(
    (await staende.allTextContents()).map((x) => x.replace(/\s/g, " ")),
    ["1.119,00 €", "1.219,00 €", "1.357,00 €", "1.416,50 €", "1.403,60 €"],
  );
  await verlauf.getByText("1.000,00 €").first().waitFor();

  // The bank's fee of 12,90 € in the month before last over the twelve complete months
  // before this one: 1.290 ct / 12 = 107,5 ct, half to even 108 ct = 1,08 € a month.
  const schnitt = seite.locator("section", { has: seite.getByRole("heading", { name: "Ausgaben im Durchschnitt" }) });
  await schnitt.getByLabel("Monate").selectOption("12");
  const fenster = await fetch(basis + "/api/finanzplan/durchschnitte?monate=12").then((r) => r.json());
  assert.ok(fenster.zeitraum.monate.includes(FM), `der Auszug von ${FM} liegt im Zeitraum`);
  const bank = schnitt.locator('li[data-partner="Testbank"]');
  await bank.getByText("1,08 €").waitFor();
  await bank.getByRole("button", { name: "Ins Budget" }).click();
  assert.equal(await seite.locator("table.eingaben tbody tr").nth(1).getByLabel("Posten").inputValue(), "Testbank");
  await seite.getByRole("button", { name: "Plan sichern" }).click();
  await seite.getByText("Plan gesichert.").waitFor();
  const plan = await fetch(basis + "/api/finanzplan").then((r) => r.json());
  assert.deepEqual(plan.plan.budget.map((b) => [b.text, b.betrag, b.art]), [["Miete", 40000, "ausgabe"], ["Testbank", 108, "ausgabe"]]);
  await bilder(seite, "finanzplan");
});

test("auslage", "finanzen", ["/api/auslagen", "/api/belege/1/auslage"], async ({ seite, basis, daten }) => {
  await fetch(basis + "/api/personen/anlegen", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Anna Muster", vorgabe: true }),
  });
  await seite.goto(`${basis}/dokumente/${belegVon(daten, "Q-77")}`);
  const block = seite.locator("section.finanzblock", { has: seite.getByRole("heading", { name: "Privat bezahlt" }) });
  await block.getByLabel("Bezahlt von").selectOption({ label: "Anna Muster" });
  await block.getByLabel("Bezahlt am").fill(`${FM}-02`);
  await block.getByLabel("Betrag").fill("23,80");
  await block.getByRole("button", { name: "Als privat bezahlt erfassen" }).click();
  await block.getByText(`Anna Muster hat am ${fTag(2)} bezahlt.`).waitFor();
  await seite.goto(basis + "/finanzen");
  const teil = seite.locator("section", { has: seite.getByRole("heading", { name: "Privat bezahlte Ausgaben" }) });
  await teil.locator("table.auslagen tbody tr", { hasText: "Papierhaus" }).waitFor();
  const [laden] = await Promise.all([seite.waitForEvent("download"), teil.getByRole("link", { name: "Abrechnung als PDF" }).click()]);
  const pfad = await laden.path();
  assert.equal(readFileSync(pfad).subarray(0, 5).toString("latin1"), "%PDF-");
  assert.match(laden.suggestedFilename(), /^auslagenabrechnung-\d{4}-\d{2}-\d{2}\.pdf$/);

  // A refund of 10,00 € from a company booking leaves 23,80 − 10,00 = 13,80 €
  // open; taking the assignment back on the page frees the booking and the
  // whole 23,80 € is open again.
  const offen = async () => (await fetch(basis + "/api/auslagen").then((r) => r.json())).auslagen[0].offen_cents;
  sql(daten, "INSERT OR IGNORE INTO konten (iban, bank, bezeichnung, art) VALUES ('DE02120300000000202051', 'Testbank', 'Geschäftskonto Test', 'FIRMA')");
  sql(daten, `INSERT INTO buchungen (konto_id, buchungsdatum, gegenpartei, zweck, betrag_cents, zeilen_hash) SELECT id, '${FM}-05', 'Anna Muster', 'Erstattung Auslagen', -1000, 'erstattung-anna' FROM konten WHERE iban = 'DE02120300000000202051'`);
  const vorher = await fetch(basis + "/api/auslagen").then((r) => r.json());
  const buchung = vorher.buchungen.find((b) => b.an === "Anna Muster");
  assert.ok(buchung, "eine freie Abbuchung vom Firmenkonto");
  // Assigned by hand on the page: the booking chosen, then the expense; its
  // share starts as what the booking can give, 10,00 € of the 23,80 € open.
  await seite.reload();
  const hand = teil.locator("form.erstattung-hand");
  await hand.getByLabel("Buchung vom Firmenkonto").selectOption(String(buchung.id));
  const auslage = hand.locator(`[data-auslage="${vorher.auslagen[0].document_id}"]`);
  await auslage.getByRole("checkbox").check();
  const betrag = auslage.getByLabel(/^Anteil für /);
  assert.equal(await betrag.inputValue(), "10,00");
  // More than the booking gives is refused with the server's sentence and nothing is assigned.
  await betrag.fill("10,01");
  await hand.getByRole("button", { name: "Erstattung zuordnen" }).click();
  await teil.getByText("Das ist mehr, als die Buchung hergibt.").waitFor();
  assert.equal(await offen(), 2380);
  await betrag.fill("10,00");
  await hand.getByRole("button", { name: "Erstattung zuordnen" }).click();
  await teil.getByText("Erstattung zugeordnet.").waitFor();
  assert.equal(await offen(), 1380);
  const anteil = teil.locator("ul.erstattungen li", { hasText: "Papierhaus" });
  await anteil.getByText("10,00 €").waitFor();
  await bilder(seite, "auslagen");
  await anteil.getByRole("button", { name: "Lösen" }).click();
  await teil.getByText("Zuordnung entfernt. Die Buchung ist wieder frei.").waitFor();
  await anteil.waitFor({ state: "detached" });
  assert.equal(await offen(), 2380);
  const nachher = await fetch(basis + "/api/auslagen").then((r) => r.json());
  assert.deepEqual(nachher.anteile, []);
  assert.equal(nachher.buchungen.find((b) => b.id === buchung.id).frei_cents, buchung.frei_cents);
});

test("seiten-bilder", "finanzen", ["/api/anlagen"], async ({ seite, basis }) => {
  for (const [pfad, name] of [["/anlagen", "anlagen"], ["/finanzen", "finanzen"], ["/berichte/euer", "euer"]]) {
    await seite.goto(basis + pfad);
    await seite.locator("h1").first().waitFor();
    await seite.waitForLoadState("networkidle");
    await bilder(seite, name);
  }
  await seite.goto(basis + "/anlagen");
  await seite.getByText("Noch kein Anlagegut.", { exact: false }).waitFor();
});

test("anlagen", "finanzen", ["/api/anlagen"], async ({ seite, basis, daten }) => {
  sql(daten, "INSERT INTO anlagegueter (bezeichnung, anschaffung, kosten_cents, nutzungsjahre) VALUES ('Laptop', '2025-03-10', 120000, 3)");
  await seite.goto(basis + "/anlagen?jahr=2026");
  const zeile = seite.locator("tbody tr[data-anlage]", { hasText: "Laptop" });
  await zeile.waitFor();
  // The depreciation of the year is the server's figure.
  const api = await fetch(basis + "/api/anlagen?jahr=2026").then((r) => r.json());
  const gut = api.gueter.find((g) => g.bezeichnung === "Laptop");
  assert.equal((await zeile.locator("td").nth(4).textContent()).replace(/\s/g, " ").trim(), euro(gut.jahreswert_cents));
  assert.equal((await zeile.locator("td").nth(6).textContent()).replace(/\s/g, " ").trim(), euro(gut.restwert_cents));
  await zeile.getByRole("button", { name: "Ändern" }).click();
  await seite.getByLabel("Nutzungsjahre").fill("4");
  await seite.getByRole("button", { name: "Speichern" }).click();
  await seite.waitForFunction(() => document.querySelector("tbody tr[data-anlage] td:nth-child(4)")?.textContent?.trim() === "4");
  const neu = await fetch(basis + "/api/anlagen?jahr=2026").then((r) => r.json());
  assert.equal(neu.gueter[0].nutzungsjahre, 4);
  assert.equal((await zeile.locator("td").nth(4).textContent()).replace(/\s/g, " ").trim(), euro(neu.gueter[0].jahreswert_cents));
  await bilder(seite, "anlagen-liste");
});

test("euer-zeilen", "finanzen", ["/api/berichte/euer/zeilen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/berichte/euer?jahr=" + FJAHR);
  const zeile = seite.locator("ul.zeilen li", { hasText: "Testbank" });
  await zeile.waitFor();
  await zeile.getByLabel("Einordnung").selectOption("kontogebuehr");
  await zeile.getByRole("button", { name: "Einordnen" }).click();
  await seite.getByText("Eingeordnet.").waitFor();
  await zeile.waitFor({ state: "detached" });
  await bilder(seite, "euer-zeilen");
});

// Backups: one made by hand stands in the list; bringing one back says what
// happens. Last on the finance server: the restore ends that server.
test("backups", "finanzen", ["/api/backups"], async ({ seite, basis }) => {
  // Closing a cash month has made one already.
  const vorher = (await fetch(basis + "/api/backups").then((r) => r.json())).backups.length;
  await seite.goto(basis + "/backups");
  await seite.getByRole("heading", { name: "Backups" }).waitFor();
  await new Promise((r) => setTimeout(r, 1100));  // a new backup's name carries the second
  await seite.getByRole("button", { name: "Backup erstellen" }).click();
  await seite.getByText("Backup erstellt.").waitFor();
  await seite.waitForFunction((n) => document.querySelectorAll("table.backups tbody tr").length === n, vorher + 1);
  const api = await fetch(basis + "/api/backups").then((r) => r.json());
  assert.equal(api.backups.length, vorher + 1);
  const neu = seite.locator(`table.backups tbody tr[data-name="${api.backups[0].name}"]`);
  assert.match(await neu.locator("td").first().textContent(), /^\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}$/);
  await bilder(seite, "backups");
  // Brought back: the program says what happens and ends itself for the swap
  // (last on this server for that reason).
  seite.on("dialog", (d) => d.accept());
  await neu.getByRole("button", { name: "Einspielen" }).click();
  await seite.getByText("Wird eingespielt.", { exact: false }).waitFor();
});

// The phone page: the access password set, "Abmelden", the login leading back
// to the page asked for, the certificate and the QR code; the password removed again.
test("handy-zugang", "leer", ["/api/handy", "/api/betrieb/passwort"], async ({ seite, basis }) => {
  const PW = "Kornblume 17";
  await seite.goto(basis + "/handy");
  const zugang = seite.locator("form.zugang");
  await zugang.getByText("Noch kein Passwort", { exact: false }).waitFor();
  await zugang.getByLabel("Passwort", { exact: true }).fill(PW);
  await zugang.getByLabel("Passwort wiederholen").fill(PW);
  await zugang.getByRole("button", { name: "Passwort setzen" }).click();
  await zugang.getByText("Passwort gespeichert.").waitFor();
  try {
    await seite.getByRole("button", { name: "Zertifikat erzeugen" }).click();
    await seite.locator('[data-zertifikat="da"]').waitFor();
    const crt = await seite.evaluate(async () => (await fetch("/zertifikat.crt")).status);
    assert.equal(crt, 200);
    // With the password set the sidebar offers "Abmelden" on every page.
    await seite.goto(basis + "/kasse");
    await seite.locator("#seitenleiste").getByRole("button", { name: "Abmelden" }).click();
    await seite.waitForURL(/\/anmelden/);
    // The page asked for before the login is the page after it; the login page asks the server nothing meanwhile.
    const anfragen = [];
    seite.on("response", (r) => { if (r.status() === 401) anfragen.push(r.url()); });
    await seite.goto(basis + "/kasse?monat=2026-03");
    await seite.waitForURL(/\/anmelden/);
    await new Promise((r) => setTimeout(r, 4500));
    assert.deepEqual(anfragen, []);
    await seite.getByLabel("Passwort").fill(PW);
    await seite.getByRole("button", { name: "Anmelden" }).click();
    await seite.waitForURL(basis + "/kasse?monat=2026-03");
    await seite.goto(basis + "/handy");
    await zugang.getByText("Ein Passwort schützt den Zugang.").waitFor();
  } finally {
    await zugang.getByLabel("Bisheriges Passwort").fill(PW);
    await zugang.getByRole("button", { name: "Passwort entfernen" }).click();
    await zugang.getByText("Passwort entfernt.").waitFor();
  }
  await seite.goto(basis + "/kasse");
  await seite.locator("#seitenleiste").getByRole("link").first().waitFor();
  assert.equal(await seite.locator("#seitenleiste").getByRole("button", { name: "Abmelden" }).count(), 0);
  assert.equal((await fetch(basis + "/api/rahmen")).status, 200);
});

// The share key on the phone page: made, shown once as text and QR code,
// removed; without a signed shortcut in this build the page says what works instead.
test("handy-teilen", "bestand", ["/api/teilen", "/api/teilen/schluessel", "/api/teilen/schluessel/entfernen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/handy");
  const karte = seite.locator("section", { has: seite.locator("#teilen-titel") });
  await karte.locator('[data-schluessel="keiner"]').waitFor();
  await karte.getByText("signieren lässt sie sich nur auf einem Mac", { exact: false }).waitFor();
  assert.equal(await karte.getByRole("link", { name: "Kurzbefehl herunterladen" }).count(), 0);
  await karte.getByRole("button", { name: "Schlüssel erzeugen" }).click();
  await karte.locator('[data-schluessel="da"]').waitFor();
  const schluessel = (await karte.locator("[data-neuer-schluessel]").textContent()).trim();
  assert.equal(schluessel.length, 32);
  await karte.getByRole("img", { name: "QR-Code des Schlüssels" }).locator("svg").waitFor();
  // A reload shows that a key exists, never the key itself.
  await seite.reload();
  await karte.locator('[data-schluessel="da"]').waitFor();
  assert.equal(await karte.locator("[data-neuer-schluessel]").count(), 0);
  await karte.getByRole("button", { name: "Schlüssel entfernen" }).click();
  await karte.locator('[data-schluessel="keiner"]').waitFor();
});

// Last on the empty folder: the password is set and removed again at the terminal.
test("anmelden", "leer", ["/api/anmelden"], async ({ seite, basis, daten }) => {
  const PW = "Sonnenblume 42";
  execFileSync(FENDREL, ["--data-dir", daten, "passwort"], { input: `${PW}\n${PW}\n`, encoding: "utf8" });
  try {
    await seite.goto(basis + "/");
    await seite.waitForURL(/\/anmelden/);
    assert.equal((await fetch(basis + "/api/rahmen")).status, 401);
    const feld = seite.getByLabel("Passwort");
    await feld.fill("falsch geraten");
    await seite.getByRole("button", { name: "Anmelden" }).click();
    await seite.getByText("Das Passwort stimmt nicht.").waitFor();
    await feld.fill(PW);
    await seite.getByRole("button", { name: "Anmelden" }).click();
    await seite.waitForURL((u) => !u.pathname.startsWith("/anmelden"));
    const status = await seite.evaluate(async () => (await fetch("/api/rahmen")).status);
    assert.equal(status, 200);
  } finally {
    execFileSync(FENDREL, ["--data-dir", daten, "passwort", "--entfernen"], { input: `${PW}\n`, encoding: "utf8" });
  }
});

// A data folder whose last run, from the command line, could not reach the
// model service: one invoice waits, the reason stands in the database. The
// server runs nothing by itself here, so the stored reason is all it knows.
async function modellfehlerAnlegen() {
  const konfig = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[scheduler]\nenabled = false\nvorgabe_an = false\n';
  // Port 9 (discard) answers nobody: the run ends with the service unreachable.
  return belegeEinlesen(FENDREL, "http://127.0.0.1:9", konfig, [{ name: "muster.pdf", inhalt: RECHNUNGEN()[0].inhalt }], { fehlerErlaubt: true });
}

test("modelldienst-fehlt", "modellfehler", ["/api/uebersicht/lauf"], async ({ seite, basis, daten }) => {
  assert.match(sql(daten, "SELECT summary FROM jobs ORDER BY id DESC LIMIT 1"), /Ollama nicht erreichbar/);
  for (const pfad of ["/", "/einrichtung/abhaengigkeiten"]) {
    await seite.goto(basis + pfad);
    const fehler = seite.locator('.lauffehler[data-ursache="modell"]');
    await fehler.getByText("Der letzte Lauf hat den Modelldienst nicht erreicht.").waitFor();
    assert.match(await fehler.textContent(), /Ollama nicht erreichbar/);
    assert.match(await fehler.textContent(), /ollama serve/);
  }
  await seite.goto(basis + "/");
  await seite.locator(".lauffehler").getByRole("link", { name: "Zur Ausstattung" }).click();
  await seite.waitForURL(basis + "/einrichtung/abhaengigkeiten");
});

// Owners of accounts: a company sender profile that carries an IBAN, no documents.
const EIGENTUM_IBAN = "DE12500105170648489890";
function eigentumAnlegen() {
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), `[datenschutz]
zustimmung = "2026-01-01T00:00:00"
fassung = 1

[company]
names = ["Nordlicht Design"]

[scheduler]
enabled = false
vorgabe_an = false

[[rechnungen.profile]]
kennung = "nordlicht"
name = "Nordlicht Design"
iban = "${EIGENTUM_IBAN}"
`);
  return wurzel;
}

// The owner of an account: the suggestion from the sender profile with the
// same IBAN, taken by a click and released; a private account made on the
// form for a person, named after its kind and owner; the person of a private
// account for expenses set and released on its card.
test("konto-eigentuemer", "eigentum", ["/api/konten", "/api/konten/1/zuordnung"], async ({ seite, basis, daten }) => {
  // An account of the profile's IBAN that existed before anyone chose its owner.
  sql(daten, `INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('${EIGENTUM_IBAN}', 'Testbank', 'Hauskonto', 'FIRMA')`);
  const person = await fetch(basis + "/api/personen/anlegen", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Lena Lind" }),
  });
  assert.equal(person.status, 200, await person.text());
  const lenaId = sql(daten, "SELECT id FROM personen WHERE name = 'Lena Lind'");

  await seite.goto(basis + "/konten");
  const haus = seite.locator("article.konto", { has: seite.getByRole("heading", { name: "Hauskonto" }) });
  const vorschlag = haus.locator(".vorschlag");
  await vorschlag.getByText("Vorschlag: gehört zu Nordlicht Design (gleiche IBAN im Absenderprofil)").waitFor();
  // Only a click assigns it.
  assert.equal(sql(daten, "SELECT count(*) FROM konto_zuordnung WHERE unternehmen IS NOT NULL"), "0");
  await vorschlag.getByRole("button", { name: "Übernehmen" }).click();
  await seite.getByText("Gehört jetzt zu Nordlicht Design.").waitFor();
  await haus.getByText("Gehört zu Nordlicht Design", { exact: true }).waitFor();
  assert.equal(await haus.locator(".vorschlag").count(), 0);
  assert.equal(sql(daten, `SELECT z.unternehmen FROM konto_zuordnung z JOIN konten k ON k.id = z.konto_id WHERE k.iban = '${EIGENTUM_IBAN}'`), "nordlicht");

  // A private account for Lena, its name made of the kind and her name.
  const neu = seite.locator("form", { has: seite.getByRole("heading", { name: "Konto anlegen" }) });
  await neu.getByLabel("IBAN").fill("DE75 5121 0800 1245 1261 99");
  await neu.getByLabel("Bank").fill("Sparkasse");
  await neu.getByLabel("Kontoart").selectOption("PRIVAT");
  await neu.getByLabel("Gehört zu").selectOption({ label: "Person Lena Lind" });
  await neu.getByLabel("Name nach Art und Eigentümer bilden").check();
  await neu.getByRole("button", { name: "Konto anlegen" }).click();
  const privat = seite.locator("article.konto", { has: seite.getByRole("heading", { name: "Privatkonto Lena Lind" }) });
  await privat.getByText("Gehört zu Lena Lind", { exact: true }).waitFor();
  assert.equal(sql(daten, "SELECT person_id FROM konten WHERE iban = 'DE75512108001245126199'"), lenaId);

  // The person for expenses, released and set again on the card.
  const wahl = privat.getByLabel("Person für Auslagen");
  assert.equal(await wahl.inputValue(), lenaId);
  await wahl.selectOption("");
  await privat.getByRole("button", { name: "Person zuordnen" }).click();
  await seite.getByText("Zuordnung gelöst.").waitFor();
  assert.equal(sql(daten, "SELECT ifnull(person_id, 'leer') FROM konten WHERE iban = 'DE75512108001245126199'"), "leer");
  await privat.getByLabel("Person für Auslagen").selectOption(lenaId);
  await privat.getByRole("button", { name: "Person zuordnen" }).click();
  await seite.getByText("Konto zugeordnet.").waitFor();
  assert.equal(sql(daten, "SELECT person_id FROM konten WHERE iban = 'DE75512108001245126199'"), lenaId);

  // The company released: the account has no owner and the suggestion is back.
  await haus.getByRole("button", { name: "Zuordnung lösen" }).click();
  await haus.locator(".vorschlag").waitFor();
  assert.equal(sql(daten, `SELECT ifnull(z.unternehmen, 'leer') FROM konto_zuordnung z JOIN konten k ON k.id = z.konto_id WHERE k.iban = '${EIGENTUM_IBAN}'`), "leer");
  await bilderQuer(seite, "konto-eigentuemer");
});

const ANLEGEN = { bestand: bestandAnlegen, finanzen: finanzenAnlegen, modellfehler: modellfehlerAnlegen, eigentum: eigentumAnlegen, spaeter: async () => neuerOrdner() };

// --- running ----------------------------------------------------------------------------

// The scripted model reads the finance documents' dates as the month before
// last too, like the statement that pays them.
const hier = dirname(fileURLToPath(import.meta.url));
const skriptOrdner = mkdtempSync(join(tmpdir(), "fendrel-modell-"));
writeFileSync(
  join(skriptOrdner, "modell.json"),
  readFileSync(join(hier, "modell.json"), "utf8").replaceAll("01.03.2026", fTag(1)).replaceAll("02.03.2026", fTag(2)),
);

await ausfuehren({
  anlegen: ANLEGEN,
  modellSkript: relative(hier, join(skriptOrdner, "modell.json")),
  berichtDatei: "bericht.txt",
  nachher: () => rmSync(skriptOrdner, { recursive: true, force: true }),
});
