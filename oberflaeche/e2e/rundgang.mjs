// A walk through every page path of the shell, on a fresh data folder and on
// one with documents, at the desktop and the phone width, in every offered
// language: no script error, no request that failed unexpectedly, no sideways
// scrolling on the phone and nothing cut off at its edge, no stored key,
// snake_case word, machine id or ISO date where a person reads the page, and
// on a page in another language no German line outside the documents' data.
// Paths whose page is not in this build are reported as waiting.
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { belegeEinlesen, neuerOrdner, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, test, ausfuehren } = testlauf({ standard: "leer" });

// The page paths and the further paths the shell answers, less those that
// lead elsewhere once the program is set up (the wizard, the login page).
const PFADE = [
  "/uebersicht", "/dokumente", "/belege", "/pruefung", "/chat", "/fragen", "/finanzen", "/finanzplan",
  "/kreditrechner", "/konten", "/konten/stapel", "/kasse", "/rechnungen", "/rechnungen/entwuerfe",
  "/rechnungen/angebote", "/rechnungen/mahnungen", "/kunden", "/berichte", "/anlagen", "/email", "/postfach",
  "/quellordner", "/export", "/buchhaltung", "/backups", "/papierkorb", "/unterlagen", "/hochladen", "/verbund", "/handy",
  "/mehr", "/fehler", "/einsortieren", "/ordner/einsortieren", "/einstellungen",
  "/einrichtung/abhaengigkeiten", "/verbund/bericht", "/unterwegs", "/verbinden",
];

const BREITEN = [
  { width: 1366, height: 768 },
  { width: 390, height: 844 },
];

const KONFIG = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n';

async function bestandAnlegen(modellUrl) {
  return belegeEinlesen(FENDREL, modellUrl, KONFIG, [
    { name: "RE-2026-001.pdf", inhalt: pdfMitText(["Meine Firma", "An Alpha Handel", "Rechnung Nr. RE-2026-001", "Datum 01.03.2026", "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"]) },
    { name: "muster.pdf", inhalt: pdfMitText(["Muster GmbH, Hauptstrasse 1, 10115 Berlin", "Rechnung Nr. M-77", "Rechnungsdatum: 05.03.2026", "An: Meine Firma", "Nettobetrag 50,00 EUR", "USt 19% 9,50 EUR", "Gesamtbetrag 59,50 EUR"]) },
  ]);
}

// What a reader sees of the content area, line by line (each visible text
// and each choice of a select), without what is meant to be technical (file
// names, paths, IBANs and code set in monospace).
async function lesbareZeilen(seite) {
  return seite.evaluate(() => {
    const wurzel = document.querySelector("main") ?? document.body;
    // (the text layer over a document's image is the document's own words)
    const technisch = "code, pre, .mono, script, style, [data-technisch], .textebene";
    const zeilen = [];
    const gang = document.createTreeWalker(wurzel, NodeFilter.SHOW_TEXT);
    for (let k = gang.nextNode(); k; k = gang.nextNode()) {
      const e = k.parentElement;
      if (!e || e.closest(technisch)) continue;
      const text = (k.textContent ?? "").replace(/\s+/g, " ").trim();
      if (!text) continue;
      if (e.closest("option")) zeilen.push(text);
      else if (e.checkVisibility()) zeilen.push(text);
    }
    for (const f of wurzel.querySelectorAll("input[placeholder], textarea[placeholder]"))
      if (!f.closest(technisch) && f.checkVisibility()) zeilen.push(f.getAttribute("placeholder"));
    return zeilen;
  });
}

export function roheSchluessel(text) {
  const funde = [];
  const muster = [
    /\b[a-z]+(?:_[a-z]+)+\b/g, /\b[A-Z]{2,}(?:_[A-Z]+)+\b/g, /\b\d{4}-\d{2}-\d{2}\b/g,
    // a month or quarter as its key ("2026-11", "2026-Q3")
    /(?<![\w-])\d{4}-(?:0[1-9]|1[0-2]|Q[1-4])(?![\w-])/g,
    // machine ids: a random mix of small and capital letters and digits, or a long run of hex digits
    /\b(?=\w*\d)(?=\w*[a-z])(?=\w*[A-Z])\w{10,}\b(?![-.\w])/g, /\b[0-9a-f]{16,}\b/g,
  ];
  for (const m of muster) {
    // An environment variable a sentence tells the user to set is meant to be typed as it stands.
    for (const t of text.matchAll(m)) if (!t[0].startsWith("FENDREL_")) funde.push(t[0]);
  }
  return funde;
}

// Words only German has among the offered languages; with "ä" and "ß" (and
// "ö", "ü" outside Turkish) they tell a German line on a page in another language.
const DEUTSCHE_WOERTER = new Set([
  "und", "nicht", "ist", "für", "noch", "kein", "keine", "keinen", "wird", "werden", "wurde", "sind", "oder",
  "auch", "bitte", "mit", "von", "vom", "der", "das", "dem", "ein", "eine", "einen", "einem", "zum", "zur",
  "über", "bei", "nach", "aus", "gibt", "ihre", "heute", "fällig", "überfällig", "beleg", "belege",
  "belegen", "rechnung", "rechnungen", "tage", "tagen", "einlage", "entnahme", "zahlung", "kontoauszug",
  "gespeichert", "ausgangsrechnung", "eingangsrechnung", "zugeordnet", "eingegangen", "bestätigt", "löschen",
]);

// What the documents of the fixture say themselves (names, numbers, what the
// model read from them), and the German tax form's name, which stays German:
// shown as it stands in every language.
const DATEN_DER_BELEGE = ["Meine Firma", "Alpha Handel", "Muster GmbH", "Hauptstrasse", "Papierhaus", "Bürobedarf"];
const EIGENNAMEN = ["Einnahmen-Überschuss-Rechnung", "Einnahmenüberschussrechnung", "EÜR"];

// `namen`: the languages' own names, each written in its language.
export function deutscheZeilen(zeilen, sprache, namen = []) {
  const umlaute = sprache === "tr" ? /[äß]/i : /[äöüß]/i;
  return zeilen.filter((zeile) => {
    let rest = zeile;
    for (const d of [...DATEN_DER_BELEGE, ...EIGENNAMEN, ...namen]) rest = rest.split(d).join(" ");
    // a folder or file name set in a sentence ("_zum_loeschen")
    rest = rest.replace(/\S*_\S*/g, " ");
    if (umlaute.test(rest)) return true;
    return (rest.toLowerCase().match(/\p{L}+/gu) ?? []).some((w) => DEUTSCHE_WOERTER.has(w));
  });
}

// Text that runs past the right edge of the phone's window without a
// container that scrolls it: cut off, although the page does not scroll.
async function abgeschnitten(seite) {
  return seite.evaluate(() => {
    const breite = window.innerWidth;
    const funde = [];
    const gang = document.createTreeWalker(document.querySelector("main") ?? document.body, NodeFilter.SHOW_TEXT);
    for (let k = gang.nextNode(); k && funde.length < 5; k = gang.nextNode()) {
      const e = k.parentElement;
      const text = (k.textContent ?? "").trim();
      if (!e || !text || !e.checkVisibility()) continue;
      const bereich = document.createRange();
      bereich.selectNodeContents(k);
      const r = bereich.getBoundingClientRect();
      if (r.width === 0 || r.right <= breite + 1) continue;
      let rollt = false;
      for (let a = e; a && a !== document.body; a = a.parentElement) {
        const ox = getComputedStyle(a).overflowX;
        if (ox === "auto" || ox === "scroll") rollt = true;
      }
      if (!rollt) funde.push(text.slice(0, 40));
    }
    return funde;
  });
}

async function rundgang(seite, basis, warten, { sprache = "de", pfade = PFADE, namen = [] } = {}) {
  const probleme = [];
  const fehlgeschlagen = [];
  seite.on("requestfailed", (r) => {
    // A page left for the next aborts its own open requests; only real failures count.
    if (!/ERR_ABORTED/.test(r.failure()?.errorText ?? "")) fehlgeschlagen.push(`${r.url()} ${r.failure()?.errorText}`);
  });
  seite.on("response", (r) => {
    if (r.status() >= 500 || (r.status() === 404 && !r.url().includes("/api/"))) fehlgeschlagen.push(`${r.status()} ${r.url()}`);
  });
  for (const pfad of pfade) {
    for (const mass of BREITEN) {
      await seite.setViewportSize(mass);
      await seite.goto(basis + pfad);
      await seite.locator("main h1, main h2").first().waitFor();
      await seite.waitForLoadState("networkidle");
      if (await seite.locator('main [data-fehlt="bau"]').count()) {
        if (mass.width > 400) warten.push(pfad);
        continue;
      }
      const ort = `${pfad} (${sprache}, ${mass.width} px)`;
      if (mass.width < 400) {
        const breite = await seite.evaluate(() => {
          // the innermost elements that reach past the window, to find the culprit
          const zu = [...document.querySelectorAll("main *")].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 1);
          const innen = zu.filter((e) => !zu.some((a) => a !== e && e.contains(a)));
          const name = (e) => e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : "");
          return { inhalt: document.documentElement.scrollWidth, fenster: window.innerWidth, wer: innen.slice(0, 3).map(name) };
        });
        if (breite.inhalt > breite.fenster) probleme.push(`${ort}: scrollt quer (${breite.inhalt} px: ${breite.wer.join(", ")})`);
        else {
          const ab = await abgeschnitten(seite);
          if (ab.length) probleme.push(`${ort}: abgeschnitten: ${ab.join(" | ")}`);
        }
      }
      const zeilen = await lesbareZeilen(seite);
      const roh = roheSchluessel(zeilen.join("\n"));
      if (roh.length) probleme.push(`${ort}: ${[...new Set(roh)].join(", ")}`);
      if (sprache !== "de") {
        const deutsch = deutscheZeilen(zeilen, sprache, namen);
        if (deutsch.length) probleme.push(`${ort}: deutsch: ${[...new Set(deutsch)].join(" | ")}`);
      }
      // English writes a decimal point: an amount with a comma there kept the German format.
      if (sprache === "en") {
        const betraege = zeilen.filter((z) => /\d,\d{2}\s?€/.test(z));
        if (betraege.length) probleme.push(`${ort}: deutscher Betrag: ${[...new Set(betraege)].join(" | ")}`);
      }
    }
  }
  probleme.push(...[...new Set(fehlgeschlagen)].map((f) => `Anfrage fehlgeschlagen: ${f}`));
  return probleme;
}

// The loan calculator with German input: 10.000,00 at 6 % over 12 months is
// 860,66 a month (10000 * 0,005 * 1,005^12 / (1,005^12 - 1) = 860,6643), the
// last payment 860,70 settles the rounding, 11 * 860,66 + 860,70 - 10.000 = 327,96 interest.
test("kreditrechner", "leer", ["/api/rahmen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/kreditrechner");
  await seite.getByLabel("Kreditbetrag (€)").fill("10.000,00");
  await seite.getByLabel("Sollzins pro Jahr (%)").fill("6");
  await seite.getByLabel("Laufzeit (Monate)").fill("12");
  await seite.getByRole("button", { name: "Berechnen" }).click();
  const ergebnis = seite.locator(".kredit-ergebnis");
  await ergebnis.waitFor();
  const text = (await ergebnis.textContent()).replace(/\s+/g, " ");
  for (const teil of ["Monatliche Rate860,66 €", "Letzte Rate860,70 €", "Laufzeit12 Monate", "Zinsen insgesamt327,96 €", "Zurückgezahlt insgesamt10.327,96 €"])
    assert.ok(text.replace(/\u00a0/g, " ").includes(teil.replace(/\u00a0/g, " ")), `${teil} fehlt in: ${text}`);
  assert.equal(await seite.locator("table.tilgungsplan tbody tr").count(), 12);
  // A rate that does not even cover the interest is refused with the reason.
  await seite.getByLabel("die Monatsrate").check();
  await seite.getByLabel("Monatsrate (€)").fill("50,00");
  await seite.getByRole("button", { name: "Berechnen" }).click();
  await seite.getByText("Die Monatsrate deckt nicht einmal die Zinsen; so wird der Kredit nie getilgt.").waitFor();
  await seite.setViewportSize({ width: 390, height: 844 });
  const breite = await seite.evaluate(() => ({ inhalt: document.documentElement.scrollWidth, fenster: window.innerWidth }));
  assert.ok(breite.inhalt <= breite.fenster, `scrollt quer: ${breite.inhalt} px`);
});

// The document package from its page: March with its documents, built,
// listed and downloaded as the ZIP the server wrote; a wrong password field
// is no reason to refuse, an encrypted one carries the warning.
test("export", "bestand", ["/api/export"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/export");
  await seite.getByRole("heading", { name: "Belegpaket" }).waitFor();
  await seite.getByLabel("Zeitraum").selectOption("2026-03");
  await seite.getByRole("button", { name: "Belegpaket erstellen" }).click();
  const ergebnis = seite.locator(".export-ergebnis");
  await ergebnis.getByText(/^\d+ Belege? in .+\.zip \(\d+ KB\)\. Das Archiv wurde nach dem Schreiben wieder geöffnet und geprüft\.$/).waitFor();
  const link = ergebnis.getByRole("link", { name: /herunterladen$/ });
  const name = (await link.textContent()).replace(/ herunterladen$/, "");
  const [laden] = await Promise.all([seite.waitForEvent("download"), link.click()]);
  const pfad = await laden.path();
  assert.deepEqual(readFileSync(pfad), readFileSync(join(daten, "output", "export", name)));
  assert.equal(readFileSync(pfad).readUInt32LE(0), 0x04034b50);
  await seite.locator("table.archive").getByText(name).waitFor();
  // With a password: AES-256, the warning for the recipient, and the password field emptied.
  await seite.getByLabel("Passwort (freiwillig)").fill("geheim-123");
  await seite.getByRole("button", { name: "Belegpaket erstellen" }).click();
  await ergebnis.getByText("Der Empfänger braucht", { exact: false }).waitFor();
  assert.equal(await seite.getByLabel("Passwort (freiwillig)").inputValue(), "");
  assert.equal(await seite.locator("table.archive tbody tr", { hasText: ".zip" }).count(), 2);
});

// The filing scheme: a suggestion shown as its plan of moves, nothing moved
// until "Übernehmen", then the files where the plan said and the plan empty.
test("einsortieren", "bestand", ["/api/einsortieren"], async ({ seite, basis, daten }) => {
  const vorher = sql(daten, "SELECT group_concat(stored_path, '|') FROM documents ORDER BY id");
  await seite.goto(basis + "/einsortieren");
  await seite.getByRole("heading", { name: "Ablageschema" }).waitFor();
  await seite.getByLabel("Vorschlag").selectOption("{jahr}/{typ}");
  await seite.getByRole("heading", { name: "So würde sortiert" }).waitFor();
  const zeilen = await seite.locator("table.einsortierplan tbody tr").count();
  assert.ok(zeilen > 0);
  const ziele = await seite.locator("table.einsortierplan tbody tr td:last-child").allTextContents();
  assert.ok(ziele.every((z) => /^20\d\d\/\S/.test(z)), ziele.join(", "));
  assert.equal(sql(daten, "SELECT group_concat(stored_path, '|') FROM documents ORDER BY id"), vorher);
  await seite.getByRole("button", { name: "Übernehmen" }).click();
  await seite.getByText(zeilen === 1 ? "1 Beleg verschoben." : `${zeilen} Belege verschoben.`).waitFor();
  await seite.getByText("0 Belege würden verschoben.").waitFor();
  const pfade = sql(daten, "SELECT group_concat(stored_path, '|') FROM documents");
  for (const z of ziele) assert.ok(pfade.includes(`/${z}/`), `${z} fehlt in ${pfade}`);
});

// The fault report: what goes is shown first, and the button sends the
// description, the reply address and a screenshot to the report address (here
// a stand-in of the vendor's service on this machine).
const berichte = [];
let berichtDienst = null;
async function meldeordnerAnlegen() {
  berichtDienst = createServer((q, a) => {
    const teile = [];
    q.on("data", (d) => teile.push(d));
    q.on("end", () => {
      berichte.push({ pfad: q.url, inhalt: Buffer.concat(teile).toString("latin1") });
      if (q.url !== "/api/fehlerbericht") return a.writeHead(404).end();
      a.writeHead(201, { "Content-Type": "application/json" }).end(JSON.stringify({ ok: true, nummer: 7 }));
    });
  });
  await new Promise((r) => berichtDienst.listen(0, "127.0.0.1", r));
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG + `\n[updates]\nfeed_url = "http://127.0.0.1:${berichtDienst.address().port}/feed.json"\n`);
  return wurzel;
}

test("fehlerbericht", "melden", ["/api/fehler"], async ({ seite, basis }) => {
  await seite.goto(basis + "/fehler");
  await seite.getByRole("heading", { name: "Fehler melden" }).waitFor();
  await seite.getByText(`Der Bericht geht an http://127.0.0.1:${berichtDienst.address().port}/api/fehlerbericht.`, { exact: false }).waitFor();
  // The same address also serves the update feed, which the program asks by itself.
  const gesendet = () => berichte.filter((b) => b.pfad === "/api/fehlerbericht");
  assert.equal(gesendet().length, 0, "vor dem Knopf geht nichts weg");
  await seite.getByLabel("Was ist passiert?").fill("Beim Hochladen eines Fotos bleibt die Seite stehen, seit gestern.");
  await seite.getByLabel("E-Mail für Rückfragen (freiwillig)").fill("erika@example.org");
  await seite.getByLabel("Bildschirmfotos (höchstens 5)").setInputFiles([{ name: "bild.png", mimeType: "image/png", buffer: Buffer.from("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a4c50000000049454e44ae426082", "hex") }]);
  await seite.getByRole("button", { name: "Bericht senden" }).click();
  await seite.getByText("Der Bericht ist angekommen. Danke!").waitFor();
  assert.equal(gesendet().length, 1);
  const [bericht] = gesendet();
  assert.match(bericht.inhalt, /Beim Hochladen eines Fotos bleibt die Seite stehen/);
  assert.match(bericht.inhalt, /erika@example\.org/);
  assert.match(bericht.inhalt, /filename="bild\.png"/);
});

// The danger zone says what it would delete, refuses a wrong word and
// deletes everything with the right one (in any case), keeping the backups.
// (A stock with documents is protected by the retention rules; this folder is set up and empty.)
async function leerAnlegen() {
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
  return wurzel;
}

test("alles-loeschen", "loeschen", ["/api/betrieb"], async ({ seite, basis, daten }) => {
  seite.on("dialog", (d) => d.accept());
  await seite.goto(basis + "/einstellungen#a-gefahr");
  const zone = seite.locator("section.gefahrenzone");
  await zone.getByText(/^Gelöscht würden 0 Belege, 0 Belege im Papierkorb und 0 Kontoauszüge im Datenordner /).waitFor();
  await zone.getByLabel("Zur Bestätigung „ALLES LÖSCHEN“ eintippen").fill("alles weg");
  await zone.getByRole("button", { name: "Alle Daten löschen" }).click();
  await zone.getByText("Zur Bestätigung bitte genau „ALLES LÖSCHEN“ eintippen.").waitFor();
  assert.ok(existsSync(join(daten, "config.toml")), "ein falsches Wort löscht nichts");
  // On an English page the word and the sentence refusing another are English.
  const sprache = (s) => fetch(basis + "/api/einstellungen/sprache", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ oberflaeche: { sprache: s } }),
  });
  assert.equal((await sprache("en")).status, 200);
  await seite.reload();
  await zone.getByLabel("Type “DELETE EVERYTHING” to confirm").fill("ALLES LOESCHEN");
  await zone.getByRole("button", { name: "Delete all data" }).click();
  await zone.getByText("To confirm, please type exactly “DELETE EVERYTHING”.").waitFor();
  assert.ok(existsSync(join(daten, "config.toml")), "ein falsches Wort löscht nichts");
  assert.equal((await sprache("de")).status, 200);
  await seite.reload();
  await zone.getByLabel("Zur Bestätigung „ALLES LÖSCHEN“ eintippen").fill(" alles löschen ");
  await zone.getByRole("button", { name: "Alle Daten löschen" }).click();
  await seite.waitForURL(basis + "/einrichtung");
  assert.ok(!existsSync(join(daten, "config.toml")));
  assert.ok(!existsSync(join(daten, "fendrel.db")));
});

// The lists of the settings page through their cards: a person, an own
// document type, the base rate and the dated tax status, each as the server
// stored it.
test("einstellungen-listen", "listen", ["/api/personen", "/api/basiszins"], async ({ seite, basis }) => {
  seite.on("dialog", (d) => d.accept());
  const json = (pfad) => fetch(basis + pfad).then((r) => r.json());
  await seite.goto(basis + "/einstellungen#a-personen");
  const personen = seite.locator("#a-personen");
  await personen.getByText("Noch keine Person angelegt.").waitFor();
  await personen.getByLabel("Name", { exact: true }).fill("  Erika   Muster ");
  await personen.getByLabel("Vorgabe für Belege ohne Empfänger").check();
  await personen.getByRole("button", { name: "Person anlegen" }).click();
  // exact: "Noch keine Person angelegt." contains the word too, in any case
  await personen.getByText("Angelegt.", { exact: true }).waitFor();
  assert.deepEqual((await json("/api/personen")).personen.map((p) => [p.name, p.vorgabe]), [["Erika Muster", true]]);
  // The same name again is refused with the server's sentence.
  await personen.getByLabel("Name", { exact: true }).fill("Erika Muster");
  await personen.getByRole("button", { name: "Person anlegen" }).click();
  await personen.getByText("„Erika Muster“ gibt es schon.").waitFor();

  const typen = seite.locator("#a-belegtypen");
  await typen.getByLabel("Name des neuen Typs").fill("Bewirtung");
  await typen.getByRole("button", { name: "Typ anlegen" }).click();
  await typen.getByText("Bewirtung").waitFor();
  const eigen = (await json("/api/belegtypen")).typen.filter((x) => !x.fest);
  assert.deepEqual(eigen.map((x) => [x.kennung, x.richtung]), [["EIGEN_BEWIRTUNG", "AUSGABE"]]);
  await typen.getByRole("button", { name: "Bewirtung entfernen" }).click();
  await typen.getByText("Entfernt.").waitFor();
  assert.equal((await json("/api/belegtypen")).typen.filter((x) => !x.fest).length, 0);

  // The rate in German notation, stored with a decimal point under its ISO date.
  const zins = seite.locator("#a-basiszins");
  await zins.getByLabel("Gilt ab").fill("2026-01-01");
  await zins.getByLabel("Satz in Prozent").fill("-0,88");
  await zins.getByRole("button", { name: "Satz eintragen" }).click();
  await zins.locator("table.basiszins").getByText("01.01.2026").waitFor();
  assert.ok((await zins.locator("table.basiszins").textContent()).replace(/\s/g, " ").includes("-0,88 %"));
  assert.ok((await json("/api/basiszins")).saetze.some((r) => r.gueltig_ab === "2026-01-01" && r.satz === "-0.88"));
  await zins.getByLabel("Satz in Prozent").fill("1,2x7");
  await zins.getByRole("button", { name: "Satz eintragen" }).click();
  await zins.getByText("Der Basiszins braucht ein Datum und einen Satz in Prozent.").waitFor();

  const status = seite.locator("#a-steuerstatus");
  await status.getByLabel("Status").selectOption("regelbesteuerung");
  await status.getByLabel("Gilt ab").fill("2026-01-01");
  await status.getByRole("button", { name: "Steuerstatus speichern" }).click();
  await status.getByText("Regelbesteuerung seit 01.01.2026").waitFor();
  // A change must lie after the last entry: the refusal names that entry's day.
  await status.getByLabel("Status").selectOption("kleinunternehmer");
  await status.getByLabel("Gilt ab").fill("2026-07-01");
  await status.getByRole("button", { name: "Steuerstatus speichern" }).click();
  await status.getByText("Kleinunternehmer (§ 19 UStG) seit 01.07.2026").waitFor();
  await status.getByLabel("Status").selectOption("regelbesteuerung");
  await status.getByLabel("Gilt ab").fill("2026-03-01");
  await status.getByRole("button", { name: "Steuerstatus speichern" }).click();
  await status.getByText("Ein Wechsel muss nach dem letzten Eintrag liegen, dem 01.07.2026.").waitFor();
  assert.deepEqual((await json("/api/steuerstatus")).verlauf, [
    { ab: "2026-01-01", status: "regelbesteuerung" },
    { ab: "2026-07-01", status: "kleinunternehmer" },
  ]);
});

// The operations cards: the sending password only goes in (refused before
// the mailbox user is known, then stored, never shown, and removed again),
// the version and what removing the own model service would free.
async function betriebAnlegen() {
  // Without a keyring the credential store is the encrypted file, which needs the master password.
  process.env.FENDREL_MASTER_PASSWORD = "rundgang-hauptpasswort";
  return leerAnlegen();
}

test("betrieb", "betrieb", ["/api/betrieb/smtp-passwort"], async ({ seite, basis }) => {
  const json = (pfad) => fetch(basis + pfad).then((r) => r.json());
  await seite.goto(basis + "/einstellungen#a-versandpasswort");
  const karte = seite.locator("#a-versandpasswort");
  await karte.getByText("Für das Postfach, das an die Buchhaltung sendet, ist kein Passwort gespeichert.").waitFor();
  await karte.getByLabel("Passwort", { exact: true }).fill("geheim-smtp-1");
  await karte.getByRole("button", { name: "Passwort speichern" }).click();
  await karte.getByText("Erst den Benutzer des Postfachs eintragen, dann das Passwort.").waitFor();
  assert.equal((await json("/api/einstellungen")).smtp_passwort_da, false);
  const email = seite.locator('form[data-abschnitt="email"]');
  await email.getByLabel("SMTP-Benutzer").fill("erika@example.org");
  await email.getByRole("button", { name: "Speichern" }).click();
  await email.getByText("Gespeichert.").waitFor();
  await karte.getByRole("button", { name: "Passwort speichern" }).click();
  await karte.getByText("Ein Passwort für das Postfach, das an die Buchhaltung sendet, ist gespeichert.").waitFor();
  assert.equal(await karte.getByLabel("Neues Passwort").inputValue(), "");
  const stand = await json("/api/einstellungen");
  assert.equal(stand.smtp_passwort_da, true);
  assert.ok(!JSON.stringify(stand).includes("geheim-smtp-1"));
  await karte.getByRole("button", { name: "Passwort entfernen" }).click();
  await karte.getByText("Für das Postfach, das an die Buchhaltung sendet, ist kein Passwort gespeichert.").waitFor();
  assert.equal((await json("/api/einstellungen")).smtp_passwort_da, false);

  const version = seite.locator("#a-aktualisieren");
  await version.getByText(/^Sie arbeiten mit Version \S+ vom \d\d\.\d\d\.\d{4}\.$/).waitFor();
  await seite.locator("#a-gefahr").getByText("fendrel hat keinen eigenen Modelldienst eingerichtet.").waitFor();

  // An explanation put away comes back from the settings page.
  await fetch(basis + "/api/hinweise/aus", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ id: "konten" }) });
  await seite.goto(basis + "/einstellungen");
  await seite.getByText("1 Hinweis ist ausgeblendet.").waitFor();
  await seite.getByRole("button", { name: "Alle wieder zeigen" }).click();
  await seite.getByText("1 Hinweis ist ausgeblendet.").waitFor({ state: "detached" });
  assert.deepEqual((await json("/api/rahmen")).hinweise_aus, []);
});

// Files shared from the phone's share menu: the upload page the server sends
// the browser to says what became of each file, once.
test("geteilt", "listen", ["/api/geteilt/x"], async ({ seite, basis }) => {
  const inhalt = pdfMitText(["Papierhaus", "Quittung Q-78", "Datum 02.03.2026", "Gesamt 23,80 EUR"]);
  const datei = { name: "quittung-geteilt.pdf", mimeType: "application/pdf", buffer: Buffer.from(inhalt) };
  const antwort = await seite.request.post(basis + "/teilen", { multipart: { dateien: datei }, maxRedirects: 0 });
  assert.equal(antwort.status(), 303);
  const ziel = antwort.headers()["location"];
  assert.match(ziel, /^\/hochladen\?geteilt=/);
  await seite.goto(basis + ziel);
  await seite.locator('li[data-stand="neu"]', { hasText: "quittung-geteilt.pdf" }).waitFor();
  assert.equal(new URL(seite.url()).search, "");
  // The same file again is named as already there.
  const zweite = await seite.request.post(basis + "/teilen", { multipart: { dateien: datei }, maxRedirects: 0 });
  await seite.goto(basis + zweite.headers()["location"]);
  await seite.locator('li[data-stand="doppelt"]', { hasText: "quittung-geteilt.pdf" }).waitFor();
});

// A decided direction corrected from the document page, and back: the type
// the finance figures count by follows the choice.
test("beleg-richtung", "bestand", ["/api/belege/1/richtung"], async ({ seite, basis, daten }) => {
  const id = sql(daten, "SELECT document_id FROM extractions WHERE supplier LIKE 'Muster GmbH%'");
  const typ = () => sql(daten, `SELECT document_type FROM extractions WHERE document_id = ${id}`);
  assert.equal(typ(), "INCOMING_INVOICE");
  await seite.goto(`${basis}/dokumente/${id}`);
  const karte = seite.locator("section", { has: seite.getByRole("heading", { name: "Richtung" }) });
  await karte.getByText("Geführt unter: Eingangsrechnungen").waitFor();
  // A document's own page does not open with the explanation of the list.
  assert.equal(await seite.locator("main details.erklaerung").count(), 0);
  await karte.getByRole("button", { name: "Ist eine Ausgangsrechnung" }).click();
  await karte.getByText("Geführt unter: Ausgangsrechnungen").waitFor();
  assert.equal(typ(), "OUTGOING_INVOICE");
  await karte.getByRole("button", { name: "Ist eine Eingangsrechnung" }).click();
  await karte.getByText("Geführt unter: Eingangsrechnungen").waitFor();
  assert.equal(typ(), "INCOMING_INVOICE");

  // Its accounting period by hand, and back to the document date.
  const zustaende = () => fetch(`${basis}/api/ablage/zustaende/${id}`).then((r) => r.json());
  const ablage = seite.locator("section", { has: seite.getByRole("heading", { name: "In der Ablage" }) });
  await ablage.getByText(/, nach dem Belegdatum\.$/).waitFor();
  await ablage.getByLabel("Anderer Zeitraum").fill("2026-05");
  await ablage.getByRole("button", { name: "Zeitraum setzen" }).click();
  await ablage.getByText("Zeitraum Mai 2026, von Hand gesetzt.").waitFor();
  assert.deepEqual([(await zustaende()).periode, (await zustaende()).periode_quelle], ["2026-05", "hand"]);
  await ablage.getByRole("button", { name: "Wieder nach dem Belegdatum" }).click();
  await ablage.getByText(/, nach dem Belegdatum\.$/).waitFor();
  assert.equal((await zustaende()).periode_quelle, "beleg");
});

// A statement whose account does not exist yet: the sentence says so, the
// form to create the account holds the statement's IBAN, and once the account
// exists the statement is read and the card shows its closing balance:
// 1.000,00 + 119,00 + 100,00 + 138,00 + 59,50 - 12,90 = 1.403,60 on 28.03.2026.
const AUSZUG =
  ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n" +
  ":61:2603100310C119,00NTRFNONREF\n:86:166?20SVWZ+Rechnung RE-2026-001?32Alpha Handel\n" +
  ":61:2603120312C100,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Teil 1?32Beta Werkstatt\n" +
  ":61:2603200320C138,00NTRFNONREF\n:86:166?20SVWZ+RE-2026-002 Rest?32Beta Werkstatt\n" +
  ":61:2603250325C59,50NTRFNONREF\n:86:166?20SVWZ+Danke?32Gamma Studio\n" +
  ":61:2603280328D12,90NTRFNONREF\n:86:805?20SVWZ+Kontofuehrung Maerz?32Testbank\n" +
  ":62F:C260328EUR1403,60\n-\n";

test("konto-aus-auszug", "listen", ["/api/konten/datei"], async ({ seite, basis }) => {
  await seite.goto(basis + "/konten");
  const datei = { name: "auszug-maerz.sta", mimeType: "text/plain", buffer: Buffer.from(AUSZUG, "latin1") };
  await seite.getByLabel("Auszugsdatei").setInputFiles(datei);
  await seite.getByRole("button", { name: "Einlesen", exact: true }).click();
  await seite.getByText("Kein Konto zu", { exact: false }).waitFor();
  const neu = seite.locator("form", { has: seite.getByRole("heading", { name: "Konto anlegen" }) });
  assert.equal((await neu.getByLabel("IBAN").inputValue()).replace(/\s/g, ""), "DE89370400440532013000");
  await neu.getByLabel("Bank").fill("Testbank");
  await neu.getByLabel("Bezeichnung").fill("Geschäftskonto");
  await neu.getByRole("button", { name: "Konto anlegen" }).click();
  await seite.getByRole("heading", { name: "Geschäftskonto" }).waitFor();
  await seite.getByLabel("Auszugsdatei").setInputFiles(datei);
  await seite.getByRole("button", { name: "Einlesen", exact: true }).click();
  await seite.locator(".ergebnis").waitFor();
  const stand = (await seite.locator("article.konto .kontostand").textContent()).replace(/\s/g, " ");
  assert.equal(stand, "Kontostand am 28.03.2026: 1.403,60 €");
});

// The store views over a stock with documents: all of them under "Alle", and
// a hand-over for March shown before it is made, then made and tested.
test("unterlagen", "bestand", ["/api/ablage/stand"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/unterlagen");
  await seite.getByRole("heading", { name: "Unterlagen" }).waitFor();
  await seite.getByRole("button", { name: /^Alle/ }).click();
  await seite.locator("table.ablage tbody tr").first().waitFor();
  assert.equal(await seite.locator("table.ablage tbody tr").count(), Number(sql(daten, "SELECT count(*) FROM documents WHERE deleted_at IS NULL")));
  await seite.getByRole("button", { name: /^Übergaben/ }).click();
  await seite.getByLabel("Monat").fill("2026-03");
  await seite.getByRole("button", { name: "Zeigen, was hineinkäme" }).click();
  await seite.getByText(/Belege? kämen? hinein\./).waitFor();
  await seite.getByRole("button", { name: "Übergabe anlegen" }).click();
  const satz = seite.locator(".meldung.gut");
  await satz.waitFor();
  assert.match(await satz.textContent(), /^Übergabe mit \d+ Beleg(?:en)? angelegt in \S*2026-03_U\d+\.$/);
  await seite.getByRole("button", { name: "Paket prüfen" }).first().click();
  await seite.getByText("Alle Dateien unverändert.").waitFor();
});

// The wizard on a fresh folder: choosing another language in its first step
// turns the wizard into that language, and choosing German turns it back.
test("assistent-sprache", "assistent", ["/api/einrichtung"], async ({ seite, basis }) => {
  await seite.goto(basis + "/einrichtung");
  await seite.getByRole("heading", { name: "Willkommen bei fendrel" }).waitFor();
  await seite.getByLabel("Sprache").selectOption("fr");
  await seite.getByRole("heading", { name: "Bienvenue dans fendrel" }).waitFor();
  assert.equal(await seite.getByLabel("Langue").inputValue(), "fr");
  assert.equal(await seite.evaluate(() => document.documentElement.lang), "fr");
  assert.equal((await (await seite.request.get(basis + "/api/einrichtung")).json()).vor.sprache, "fr");
  await seite.getByRole("button", { name: "Suivant" }).click();
  assert.deepEqual(deutscheZeilen(await lesbareZeilen(seite), "fr"), []);
  // And back: German again.
  await seite.goto(basis + "/einrichtung");
  await seite.getByLabel("Langue").selectOption("de");
  await seite.getByRole("heading", { name: "Willkommen bei fendrel" }).waitFor();
});

// "/" outside a field goes to the list's search.
test("liste-suchtaste", "bestand", ["/api/belege"], async ({ seite, basis }) => {
  await seite.goto(basis + "/dokumente");
  await seite.locator("table.tabelle tbody tr").first().waitFor();
  await seite.locator("main h1").click();
  await seite.keyboard.press("/");
  const suche = seite.getByLabel("Suche", { exact: true });
  assert.equal(await suche.evaluate((e) => e === document.activeElement), true);
  await seite.keyboard.type("Muster");
  await seite.waitForURL(/q=Muster/);
  assert.equal(await suche.inputValue(), "Muster");
});

const warten = new Set();

// Each offered language in turn (the setting is the folder's), its paths
// shared among a few pages side by side so the walk stays short; the fresh
// folder, whose language the wizard asks, in German.
const NEBENEINANDER = 4;
for (const bestand of ["leer", "bestand"]) {
  test(`rundgang-${bestand}`, bestand, ["/api/rahmen"], async ({ seite, basis, kontext }) => {
    const angebot = bestand === "leer" ? [{ kennung: "de", name: "Deutsch" }] : (await (await fetch(basis + "/api/einstellungen")).json()).sprachen;
    const sprachen = angebot.map((s) => s.kennung);
    const namen = angebot.map((s) => s.name);
    // A document's own page beside the lists, when there are documents.
    const belege = (await (await fetch(basis + "/api/belege")).json()).belege ?? [];
    const pfade = belege.length ? [...PFADE, `/dokumente/${belege[0].id}`] : PFADE;
    assert.ok(sprachen[0] === "de" && (bestand === "leer" || sprachen.length >= 2), sprachen.join(","));
    const setzen = (s) => fetch(basis + "/api/einstellungen/sprache", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ oberflaeche: { sprache: s } }),
    });
    const seiten = [seite];
    for (let i = 1; i < NEBENEINANDER; i++) seiten.push(await kontext.newPage());
    const fehler = [];
    for (const s of seiten.slice(1)) s.on("pageerror", (e) => fehler.push(String(e)));
    const probleme = [];
    try {
      for (const sprache of sprachen) {
        if (sprachen.length > 1) assert.equal((await setzen(sprache)).status, 200);
        const w = [];
        const teile = await Promise.all(seiten.map((s, i) => rundgang(s, basis, w, { sprache, namen, pfade: pfade.filter((_, j) => j % seiten.length === i) })));
        probleme.push(...teile.flat());
        for (const p of w) warten.add(p);
      }
    } finally {
      if (sprachen.length > 1) await setzen("de");
      for (const s of seiten.slice(1)) await s.close();
    }
    const alle = [...probleme, ...fehler];
    assert.deepEqual(alle, [], alle.join("\n"));
  });
}

await ausfuehren({
  anlegen: { bestand: bestandAnlegen, melden: meldeordnerAnlegen, loeschen: leerAnlegen, listen: leerAnlegen, betrieb: betriebAnlegen },
  berichtDatei: "rundgang.txt",
  nachher: ({ bericht }) => {
    berichtDienst?.close();
    if (warten.size) bericht.push(`WARTET Seiten ohne Inhalt in diesem Bau: ${[...warten].join(", ")}`);
  },
});
