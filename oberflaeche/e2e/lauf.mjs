// End-to-end tests of the interface: the real server on a fresh data folder
// with the scripted model, driven in headless Chromium. Each test leaves a
// screenshot of its last page in the build folder. A test whose routes the
// server does not have yet is reported as waiting and skipped.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { aufraeumen, befehl, beenden, browserStarten, hatRoute, modellStarten, neuerOrdner, serverStarten } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const hier = dirname(fileURLToPath(import.meta.url));
const FENDREL = process.env.FENDREL_BIN;
const FAKE = process.env.FAKE_OLLAMA;
const BILDER = process.env.BILDSCHIRM || join(hier, "..", "..", "build", "oberflaeche-bilder");
const NUR = process.env.E2E_NUR || "";
if (!FENDREL || !FAKE) {
  console.error("FENDREL_BIN und FAKE_OLLAMA fehlen");
  process.exit(2);
}
mkdirSync(BILDER, { recursive: true });

// Each test runs on one of two servers: "leer" starts on an empty data
// folder (the tests in order: set-up, then upload); "bestand" on a data
// folder set up beforehand whose documents the command line has read.
const tests = [];
function test(name, server, braucht, fn) {
  tests.push({ name, server, braucht, fn });
}

const TELEFON = { width: 360, height: 740 };
const BREIT = { width: 1280, height: 800 };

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
  return execFileSync("sqlite3", [join(daten, "database", "fendrel.sqlite"), abfrage], { encoding: "utf8" }).trim();
}

const RECHNUNGEN = () => [
  { name: "muster.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-001", "05.03.2024", "Muster GmbH", "100,00", "19,00", "119,00") },
  { name: "beispiel.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-002", "12.04.2024", "Beispiel AG", "200,00", "38,00", "238,00") },
  { name: "muster-kopie.pdf", typ: "application/pdf", inhalt: rechnung("RE-2024-001", "05.03.2024", "Muster GmbH", "100,00", "19,00", "119,00", "Kopie") },
];

// The data folder of the "bestand" server: set up with consent, the three
// invoices read by the command line.
async function bestandAnlegen(modellUrl) {
  const wurzel = neuerOrdner();
  const quelle = join(wurzel, "quelle");
  mkdirSync(quelle);
  // The own name makes the invoices incoming ones: Anna Kunde is billed.
  writeFileSync(
    join(wurzel, "daten", "config.toml"),
    '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Anna Kunde"]\n',
  );
  for (const r of RECHNUNGEN()) writeFileSync(join(quelle, r.name), r.inhalt);
  // The source walk leaves files alone that changed in the last five
  // seconds (they may still be written).
  await new Promise((r) => setTimeout(r, 6000));
  await befehl(FENDREL, wurzel, modellUrl, ["process", quelle]);
  return wurzel;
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
  for (let i = 0; i < 3; i++) await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByRole("heading", { name: "Ihre Zustimmung" }).waitFor();
  await seite.getByLabel("Ich bin einverstanden, dass fendrel meine Belege so verarbeitet.").check();
  await seite.getByRole("button", { name: "Einrichtung abschließen" }).click();
  await seite.waitForURL(basis + "/");
  const toml = readFileSync(join(daten, "config.toml"), "utf8");
  assert.match(toml, /zustimmung\s*=\s*"\d{4}-\d{2}-\d{2}T/);
});

test("hochladen", "leer", ["/api/einrichtung", "/api/handy/eingang", "/api/belege"], async ({ seite, basis }) => {
  await seite.goto(basis + "/hochladen");
  await fallenLassen(seite, ".ablagezone", RECHNUNGEN());
  await seite.getByText("muster-kopie.pdf").waitFor();
  await seite.goto(basis + "/dokumente");
  // The list fetches anew when the data change, so the processed rows arrive by themselves.
  await seite.waitForFunction(() => {
    const st = [...document.querySelectorAll("table.tabelle tbody tr .status")].map((e) => e.className);
    return st.length === 3 && st.every((c) => !c.includes("s-pending"));
  }, null, { timeout: 120000 });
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
  await seite.getByRole("button", { name: "Speichern" }).click();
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

test("einstellungen", "bestand", ["/api/einstellungen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/einstellungen");
  const abschnitt = seite.locator('form[data-abschnitt="verarbeitung"]');
  const feld = abschnitt.getByLabel("paths.ablage_modus");
  await feld.fill("irgendwo");
  await abschnitt.getByRole("button", { name: "Speichern" }).click();
  const meldung = abschnitt.locator(".feld.falsch .meldung.fehler");
  await meldung.waitFor();
  assert.match(await meldung.textContent(), /ablage_modus/);
  const toml = await fetch(basis + "/api/einstellungen").then((r) => r.json());
  assert.notEqual(toml.abschnitte.verarbeitung.paths.ablage_modus, "irgendwo");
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

// --- running ----------------------------------------------------------------------------

const modell = await modellStarten(FAKE, join(hier, "modell.json"));
const server = {};
let browser;
let fehlgeschlagen = 0;
const bericht = [];
try {
  browser = await browserStarten();
  for (const tf of tests) {
    if (NUR && !NUR.split(",").includes(tf.name)) continue;
    // Both servers are the same program: either tells which routes it has.
    if (!server.leer) server.leer = await serverStarten(FENDREL, modell.url);
    const fehlend = [];
    for (const p of tf.braucht) if (!(await hatRoute(server.leer.basis, p))) fehlend.push(p);
    if (fehlend.length) {
      bericht.push(`WARTET ${tf.name}: ${fehlend.join(", ")} fehlt noch`);
      continue;
    }
    if (!server[tf.server]) server[tf.server] = await serverStarten(FENDREL, modell.url, await bestandAnlegen(modell.url));
    const sv = server[tf.server];
    const seite = await browser.kontext.newPage();
    await seite.setViewportSize(BREIT);
    seite.setDefaultTimeout(20000);
    const konsole = [];
    seite.on("pageerror", (e) => konsole.push(String(e)));
    try {
      await tf.fn({ seite, basis: sv.basis, daten: sv.daten });
      assert.deepEqual(konsole, [], "Fehler im Skript der Seite");
      bericht.push(`OK     ${tf.name}`);
    } catch (e) {
      fehlgeschlagen++;
      bericht.push(`FEHLER ${tf.name}: ${e?.stack ?? e}`);
    } finally {
      await seite.screenshot({ path: join(BILDER, `${tf.name}.png`), fullPage: true }).catch(() => undefined);
      await seite.close();
    }
  }
} catch (e) {
  fehlgeschlagen++;
  bericht.push(`FEHLER Umgebung: ${e?.stack ?? e}`);
} finally {
  if (browser) {
    await browser.kontext.close().catch(() => undefined);
    aufraeumen(browser.profil);
  }
  for (const [name, sv] of Object.entries(server)) {
    await beenden(sv.kind);
    if (fehlgeschlagen) bericht.push(`--- Server ${name} ---\n` + sv.ausgabe().slice(-4000));
    aufraeumen(sv.wurzel);
  }
  await beenden(modell.kind);
}
writeFileSync(join(BILDER, "bericht.txt"), bericht.join("\n") + "\n");
console.log(bericht.join("\n"));
console.log(`Bildschirmfotos: ${BILDER}`);
process.exit(fehlgeschlagen ? 1 : 0);
