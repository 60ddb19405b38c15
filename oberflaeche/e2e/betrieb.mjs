// End-to-end tests of the operations the settings, login and mailbox pages
// set off: reading documents afresh as proposals, scheduling and withdrawing
// a fresh start (a cancelled confirmation writes nothing), the reason why
// deleting everything is locked, the text-recognition languages, resetting a
// forgotten access password on this computer, and testing a mailbox.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { beenden, belegeEinlesen, bilderMacher, neuerOrdner, serverStarten, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

// Mailbox passwords go into the encrypted file of the data folder.
process.env.FENDREL_MASTER_PASSWORD = "e2e-hauptpasswort-betrieb";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "leer" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

const KONFIG = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n[scheduler]\nenabled = false\n';

const json = (basis, pfad, body) =>
  fetch(basis + "/api" + pfad, body === undefined ? {} : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });

async function bestandAnlegen(modellUrl) {
  return belegeEinlesen(FENDREL, modellUrl, KONFIG, [
    {
      name: "muster.pdf",
      inhalt: pdfMitText(["Muster GmbH, Hauptstrasse 1, 10115 Berlin", "Rechnung Nr. M-77", "Rechnungsdatum: 05.03.2026", "An: Meine Firma", "Beratung 1 x 50,00 EUR", "Nettobetrag 50,00 EUR", "USt 19% 9,50 EUR", "Gesamtbetrag 59,50 EUR"]),
    },
  ]);
}

test("neuerkennung", "bestand", ["/api/betrieb/neuerkennung"], async ({ seite, basis, daten }) => {
  const id = Number(sql(daten, "SELECT id FROM documents"));
  assert.ok(id > 0, "kein Beleg im Bestand");
  // An older reading in the stock (as an earlier model might have left it)
  // makes the fresh reading differ.
  sql(daten, `UPDATE extractions SET invoice_number = 'ALT-1' WHERE document_id = ${id}`);

  await seite.goto(basis + "/einstellungen#a-datenverwaltung");
  const karte = seite.locator("#a-datenverwaltung");
  await karte.getByText("1 Beleg im Bestand.").waitFor();
  await karte.getByRole("button", { name: "Alle Belege neu erkennen" }).click();
  const vorschlag = karte.locator("ul.vorschlaege > li");
  await vorschlag.first().waitFor({ timeout: 60000 });
  const stand = await (await json(basis, "/betrieb/neuerkennung")).json();
  assert.equal(stand.vorschlaege.length, 1, JSON.stringify(stand, null, 1));
  const p = stand.vorschlaege[0];
  assert.equal(p.doc_id, id);
  assert.ok(p.geaendert.includes("invoice_number"), JSON.stringify(p, null, 1));
  // The field is named as the document page names it, the stock stays as corrected.
  assert.equal(p.veraltet, false, "gerade erst erkannt und schon überholt");
  await vorschlag.getByText("Rechnungsnummer: ALT-1 →", { exact: false }).waitFor();
  await vorschlag.getByText(p.nachher.invoice_number, { exact: true }).waitFor();
  assert.equal(sql(daten, `SELECT invoice_number FROM extractions WHERE document_id = ${id}`), "ALT-1", "der Bestand wurde überschrieben");
  await bilder(seite, "neuerkennung");

  await vorschlag.getByRole("button", { name: "Vorschlag verwerfen" }).click();
  await vorschlag.waitFor({ state: "detached" });
  assert.deepEqual((await (await json(basis, "/betrieb/neuerkennung")).json()).vorschlaege, []);
});

test("neubeginn", "bestand", ["/api/betrieb/archivieren"], async ({ seite, basis, daten }) => {
  const marker = join(daten, "neubeginn.json");
  await seite.goto(basis + "/einstellungen#a-datenverwaltung");
  const karte = seite.locator("#a-datenverwaltung");
  const wort = karte.getByLabel("Zur Bestätigung „ARCHIVIEREN“ eintippen");
  const knopf = karte.getByRole("button", { name: "Archivieren und neu beginnen" });

  // The confirmation cancelled: nothing is scheduled.
  await wort.fill("ARCHIVIEREN");
  seite.once("dialog", (d) => d.dismiss());
  await knopf.click();
  await seite.waitForTimeout(300);
  assert.equal(existsSync(marker), false, "abgebrochen und doch vorgemerkt");
  assert.equal((await (await json(basis, "/betrieb/datenverwaltung")).json()).neubeginn_vorgemerkt, false);

  // The wrong word is refused with the server's sentence, nothing written.
  await wort.fill("archivieren");
  seite.once("dialog", (d) => d.accept());
  await knopf.click();
  await karte.getByText("Bitte zur Bestätigung ARCHIVIEREN eintippen.").waitFor();
  assert.equal(existsSync(marker), false);

  await wort.fill(" ARCHIVIEREN ");
  seite.once("dialog", (d) => d.accept());
  await knopf.click();
  // Not run from an installed package: the fresh start waits for the next start.
  await karte.getByText("Der Neubeginn ist vorgemerkt und geschieht beim nächsten Start von fendrel.").waitFor();
  assert.deepEqual(JSON.parse(readFileSync(marker, "utf8")), { fassung: 1 });
  await bilder(seite, "neubeginn");

  await karte.getByRole("button", { name: "Neubeginn zurücknehmen" }).click();
  await wort.waitFor();
  assert.equal(existsSync(marker), false, "die Vormerkung blieb");
});

// The scheduled fresh start happens at the next start; the stock then lies in
// an archive the page lists and opens.
test("archiv", "archiv", ["/api/betrieb/archivieren"], async ({ seite, basis, modellUrl, serverVon }) => {
  let r = await json(basis, "/betrieb/archivieren", { bestaetigung: "ARCHIVIEREN" });
  assert.equal(r.status, 200, await r.text());
  const alt = await serverVon("archiv");
  await beenden(alt.kind);
  const neu = await serverStarten(FENDREL, modellUrl, alt.wurzel);
  try {
    const d = await (await json(neu.basis, "/betrieb/datenverwaltung")).json();
    assert.equal(d.archive.length, 1, JSON.stringify(d));
    assert.equal(d.archive[0].belege, 1);
    assert.equal(d.neubeginn_vorgemerkt, false);
    assert.equal(sql(neu.daten, "SELECT COUNT(*) FROM documents"), "0");
    await seite.goto(neu.basis + "/einstellungen#a-datenverwaltung");
    const eintrag = seite.locator("#a-datenverwaltung ul.archive li");
    await eintrag.getByText("1 Beleg", { exact: true }).waitFor();
    const link = eintrag.getByRole("link", { name: /^Archiv vom / });
    const [fenster] = await Promise.all([seite.context().waitForEvent("page"), link.click()]);
    await fenster.waitForLoadState();
    assert.match(fenster.url(), new RegExp(`/api/betrieb/archive/${d.archive[0].id}/datei/index.html$`));
    assert.ok((await fenster.content()).length > 200, "die Archivseite ist leer");
    await fenster.close();
    await bilder(seite, "archiv");
  } finally {
    await beenden(neu.kind);
  }
});

test("loeschschutz", "bestand", ["/api/betrieb/datenverwaltung"], async ({ seite, basis }) => {
  const d = await (await json(basis, "/betrieb/datenverwaltung")).json();
  // Documents in the store lock final deletion in both variants.
  assert.equal(d.schutz.gesperrt, true, JSON.stringify(d.schutz));
  await seite.goto(basis + "/einstellungen#a-gefahr");
  const zone = seite.locator("#a-gefahr");
  await zone.getByText(d.schutz_sicherungen_behalten.grund).waitFor();
  await zone.getByLabel("Backups behalten").uncheck();
  await zone.getByText(d.schutz.grund).waitFor();
});

test("ocr-sprachen", "bestand", ["/api/einstellungen"], async ({ seite, basis }) => {
  const angebot = (await (await json(basis, "/einstellungen")).json()).ocr_sprachen;
  await seite.goto(basis + "/einstellungen");
  const liste = seite.locator(".ocr-sprachen");
  if (angebot.length === 0) return;
  for (const s of angebot) {
    const zeile = liste.locator(`li[data-sprache="${s.kennung}"]`);
    if (s.lesbar) await zeile.getByText("vorhanden", { exact: true }).waitFor();
    else if (s.nachladbar) await zeile.getByRole("button", { name: "Nachladen" }).waitFor();
    else await zeile.getByText("nicht vorhanden").waitFor();
  }
});

test("passwort-vergessen", "zugang", ["/api/anmelden/wiederherstellung"], async ({ seite, basis, daten }) => {
  const r = await json(basis, "/betrieb/passwort", { passwort: "altes-passwort-123", wiederholung: "altes-passwort-123" });
  assert.equal(r.status, 200, await r.text());
  await seite.goto(basis + "/anmelden");
  await seite.getByRole("button", { name: "Passwort vergessen?" }).click();
  const form = seite.locator("form", { has: seite.getByRole("heading", { name: "Passwort vergessen" }) });
  const datei = join(daten, "Zugang-wiederherstellen.txt");
  await form.getByText(datei, { exact: true }).waitFor();
  const code = /[A-Za-z0-9_-]{32}/.exec(readFileSync(datei, "utf8"))[0];

  // A wrong code changes nothing: the old password still opens.
  await form.getByLabel("Code aus der Datei").fill("falsch");
  await form.getByLabel("Neues Passwort", { exact: true }).fill("neues-passwort-456");
  await form.getByLabel("Neues Passwort wiederholen").fill("neues-passwort-456");
  await form.getByRole("button", { name: "Passwort setzen" }).click();
  await form.getByRole("alert").waitFor();
  assert.equal((await json(basis, "/anmelden", { passwort: "altes-passwort-123" })).status, 200);

  await form.getByLabel("Code aus der Datei").fill(code);
  await form.getByRole("button", { name: "Passwort setzen" }).click();
  await seite.getByText("Das neue Passwort gilt. Bitte melden Sie sich damit an.").waitFor();
  assert.equal(existsSync(datei), false, "die Codedatei blieb liegen");
  await bilder(seite, "passwort-vergessen");
  await seite.getByLabel("Passwort").fill("neues-passwort-456");
  await seite.getByRole("button", { name: "Anmelden" }).click();
  await seite.waitForURL(basis + "/");
  assert.equal((await json(basis, "/anmelden", { passwort: "altes-passwort-123" })).status, 403);
});

// A port on this computer where nothing listens.
async function freierPort() {
  const s = createServer();
  await new Promise((f) => s.listen(0, "127.0.0.1", f));
  const port = s.address().port;
  await new Promise((f) => s.close(f));
  return port;
}

test("postfach-testen", "bestand", ["/api/postfach/konto/testen"], async ({ seite, basis, daten }) => {
  const port = await freierPort();
  let r = await json(basis, "/postfach/konto", { name: "buero", host: "127.0.0.1", benutzer: "buero", port: String(port), ordner: "INBOX" });
  assert.equal(r.status, 200, await r.text());
  r = await json(basis, "/postfach/passwort", { konto: "buero", passwort: "geheim" });
  assert.equal(r.status, 200, await r.text());
  await seite.goto(basis + "/postfach");
  const karte = seite.locator('li[data-konto="buero"]');
  await karte.getByRole("button", { name: "Verbindung testen" }).click();
  const fehler = karte.getByRole("alert");
  await fehler.waitFor({ timeout: 60000 });
  const satz = await fehler.textContent();
  // The failure is told in the page's language and stays with the account.
  assert.ok(satz.startsWith(`127.0.0.1:${port} ist nicht erreichbar.`), satz);
  assert.equal(sql(daten, "SELECT zustand || '|' || meldung FROM mail_konto_status WHERE konto = 'buero'"), `fehler|${satz}`);
  await bilder(seite, "postfach-testen");
});

// The activity log in the settings: its three tiles and the latest entries,
// newest first; a damaged line and an unknown kind in the log are left out.
const PROTOKOLL = [
  { zeit: "2026-03-02T08:15:00", art: "automatik_aus", werte: {} },
  { zeit: "2026-03-03T09:00:00", art: "gibt_es_nicht", werte: {} },
  { zeit: "2026-03-04T10:30:00", art: "konto_angelegt", werte: { name: "Girokonto Nord" } },
];

test("protokoll", "protokoll", ["/api/protokoll"], async ({ seite, basis }) => {
  const stand = await (await json(basis, "/protokoll")).json();
  assert.equal(stand.automatik.an, false);
  assert.equal(stand.letzter_lauf, null);
  assert.equal(stand.pruefung, 0);
  assert.ok(stand.eintraege.every((e) => e.art !== "gibt_es_nicht"), JSON.stringify(stand.eintraege));

  await seite.goto(basis + "/einstellungen#a-protokoll");
  const karte = seite.locator("section.protokoll");
  const kachel = (titel) => karte.locator(".kachel").filter({ has: seite.getByRole("heading", { name: titel, exact: true }) });
  await kachel("Automatische Verarbeitung").getByText("Aus", { exact: true }).waitFor();
  // Off since the newest switch-off in the log (the server may have written one at its start).
  const seit = stand.automatik.aus_seit;
  assert.ok(seit >= "2026-03-02T08:15:00", seit);
  const tag = `${seit.slice(8, 10)}.${seit.slice(5, 7)}.${seit.slice(0, 4)}`;
  assert.match(await kachel("Automatische Verarbeitung").textContent(), new RegExp(`Aus seit ${tag.replace(/\./g, "\\.")}`));
  await kachel("Letzter Lauf").getByText("Noch kein Lauf").waitFor();
  await kachel("Zu prüfen").getByText("Nichts zu prüfen").waitFor();

  const eintraege = karte.locator("ul.protokoll-eintraege > li");
  await eintraege.first().waitFor();
  const arten = await eintraege.evaluateAll((li) => li.map((x) => x.dataset.art));
  assert.equal(arten.length, stand.eintraege.length);
  assert.ok(!arten.includes("gibt_es_nicht"), arten.join(","));
  // Newest first: the account was made after automatic processing was switched off.
  const konto = arten.indexOf("konto_angelegt");
  assert.ok(konto >= 0 && konto < arten.lastIndexOf("automatik_aus"), arten.join(","));
  const zeile = eintraege.nth(konto);
  await zeile.getByText("Konto Girokonto Nord angelegt").waitFor();
  await zeile.getByText("04.03.2026, 10:30 · Konten").waitFor();
  await eintraege.filter({ hasText: "Automatische Verarbeitung ist aus" }).last()
    .getByText("Neue Belege werden erst verarbeitet, wenn jemand den Lauf startet.").waitFor();
  await bilder(seite, "protokoll");
});

// A device name that is no text is refused with a sentence; the name stays.
test("geraetename", "protokoll", ["/api/verbund/name"], async ({ basis }) => {
  const vorher = (await (await json(basis, "/verbund")).json()).ich.name;
  for (const falsch of [["x"], 7, { name: "x" }]) {
    const r = await json(basis, "/verbund/name", { name: falsch });
    assert.equal(r.status, 422, JSON.stringify(falsch));
    assert.equal((await r.json()).detail, "Der Name muss ein Text sein.");
  }
  assert.equal((await (await json(basis, "/verbund")).json()).ich.name, vorher);
  const r = await json(basis, "/verbund/name", { name: "  Büro-Rechner " });
  assert.equal(r.status, 200, await r.text());
  assert.equal((await (await json(basis, "/verbund")).json()).ich.name, "Büro-Rechner");
});

await ausfuehren({
  anlegen: {
    bestand: bestandAnlegen,
    archiv: bestandAnlegen,
    protokoll: async () => {
      const wurzel = neuerOrdner();
      // Automatic processing stays off as written (a file without the marker gets it switched on once).
      writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG + "vorgabe_an = false\n");
      mkdirSync(join(wurzel, "daten", "logs"), { recursive: true });
      const zeilen = PROTOKOLL.map((e) => JSON.stringify(e));
      zeilen.splice(1, 0, '{"zeit": "2026-03-02T');
      writeFileSync(join(wurzel, "daten", "logs", "aktivitaet.jsonl"), zeilen.join("\n") + "\n");
      return wurzel;
    },
    // Set up without documents: the settings file alone.
    zugang: async () => {
      const wurzel = neuerOrdner();
      writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
      return wurzel;
    },
  },
  berichtDatei: "bericht-betrieb.txt",
});
