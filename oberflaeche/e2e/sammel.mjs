// End-to-end tests of the actions that work on several things at once: the
// list's release from a folder, the trash's restore and final delete, the
// removal of sample data, and what came in from the phone. The real server
// with the scripted model in headless Chromium; each case checks what the
// route stored, not only what the page says.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, neuerOrdner, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "bestand" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

// A port of its own, away from the program's usual ones where a running copy may listen.
const PORT = 20000 + Math.floor(Math.random() * 20000);
const konfig = (port) => `[netz]\nport = ${port}\n\n` + '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n[scheduler]\nenabled = false\n';
const KONFIG = konfig(PORT);

async function bestandAnlegen(modellUrl) {
  const wurzel = await belegeEinlesen(FENDREL, modellUrl, KONFIG, [
    { name: "a.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. A-1", "Datum 05.03.2026", "Gesamt 11,00 EUR"]) },
    { name: "b.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. B-2", "Datum 06.03.2026", "Gesamt 22,00 EUR"]) },
    { name: "c.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. C-3", "Datum 07.03.2026", "Gesamt 33,00 EUR"]) },
    { name: "d.pdf", inhalt: pdfMitText(["Muster GmbH", "Rechnung Nr. D-4", "Datum 08.03.2026", "Gesamt 44,00 EUR"]) },
  ]);
  sql(join(wurzel, "daten"), "UPDATE documents SET status = 'PROCESSED', review_reasons = '[]'");
  return wurzel;
}

// A data folder marked as holding samples, with an own installation set
// aside that must come back; none of its documents is an own one.
function beispieleAnlegen() {
  const wurzel = neuerOrdner();
  const daten = join(wurzel, "daten");
  const port = 20000 + Math.floor(Math.random() * 20000);
  writeFileSync(join(daten, "config.toml"), konfig(port) + "# erfunden\n");
  writeFileSync(join(daten, "beispiele.json"), "{}\n");
  mkdirSync(join(daten, "beispiele-sicherung"));
  writeFileSync(join(daten, "beispiele-sicherung", "config.toml"), konfig(port) + '# eigene\n');
  return wurzel;
}

// Another process holds the database's write lock, as a long import would:
// a job that writes waits behind it until the returned function lets go
// (once, however often it is called).
async function sperren(daten) {
  const p = spawn("sqlite3", [join(daten, "database", "fendrel.sqlite")], { stdio: ["pipe", "pipe", "inherit"] });
  await new Promise((ok, nein) => {
    let aus = "";
    p.stdout.on("data", (d) => { aus += d; if (aus.includes("gesperrt")) ok(); });
    p.on("exit", () => nein(new Error("sqlite3 endete, bevor die Sperre stand")));
    p.stdin.write("BEGIN IMMEDIATE;\nSELECT 'gesperrt';\n");
  });
  let frei;
  return () => (frei ??= new Promise((ok) => { p.on("exit", ok); p.stdin.end("COMMIT;\n"); }));
}

const kennung = (daten, name) => Number(sql(daten, `SELECT id FROM documents WHERE original_path LIKE '%/${name}'`));
const lesen = (basis, id) => fetch(`${basis}/api/belege/${id}`).then((r) => r.json());
const schicken = (seite, pfad, body) =>
  seite.evaluate(async ([p, b]) => (await fetch("/api" + p, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(b) })).json(), [pfad, body]);

// Documents moved by hand into a folder follow the filing scheme again once
// released from the list; the page says so in the route's words.
test("loesen", ["/api/belege/loesen"], async ({ seite, basis, daten }) => {
  const a = kennung(daten, "a.pdf");
  const b = kennung(daten, "b.pdf");
  const c = kennung(daten, "c.pdf");
  await seite.goto(`${basis}/dokumente`);
  await schicken(seite, "/ordner/anlegen", { pfad: "Handablage", unter: "" });
  await schicken(seite, "/belege/verschieben", { ids: [a, b, c], ziel: "Handablage" });
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE folder_pinned = 1`), "3");
  await seite.reload();
  await seite.locator(`tbody tr[data-id="${a}"] input[type="checkbox"]`).check();
  await seite.locator(`tbody tr[data-id="${b}"] input[type="checkbox"]`).check();
  await seite.getByLabel("Aktion für die gewählten Belege").selectOption("loesen");
  await bilder(seite, "belege-loesen");
  await seite.getByRole("button", { name: "Ausführen" }).click();
  await seite.getByText("2 Belege folgen wieder dem Ablageschema.").waitFor();
  // only the chosen two are released; the third keeps its place by hand
  assert.equal(sql(daten, `SELECT group_concat(id) FROM (SELECT id FROM documents WHERE folder_pinned = 1 ORDER BY id)`), String(c));
  assert.equal(await seite.locator('tbody input[type="checkbox"]:checked').count(), 0);
  // a request without a chosen document writes nothing
  const leer = await seite.evaluate(async () => (await fetch("/api/belege/loesen", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ ids: [] }) })).status);
  assert.equal(leer, 422);
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE folder_pinned = 1`), "1");
  await schicken(seite, "/belege/loesen", { ids: [c] });
});

// Several entries of the trash restored at once, others deleted for good
// only after the question was answered yes. A batch still going on shows
// its progress line and the page asks again until the job is through.
test("papierkorb", ["/api/papierkorb/sammel"], async ({ seite, basis, daten }) => {
  const ids = ["a.pdf", "b.pdf", "c.pdf"].map((n) => kennung(daten, n));
  await seite.goto(`${basis}/dokumente`);
  await schicken(seite, "/belege/sammelaktion", { aktion: "loeschen", ids });
  const kopien = Object.fromEntries(ids.map((id) => [id, sql(daten, `SELECT stored_path FROM documents WHERE id = ${id}`)]));
  await seite.goto(`${basis}/papierkorb`);
  await seite.getByText("3 Belege im Papierkorb").waitFor();

  await seite.locator(`tr[data-id="${ids[0]}"] input[type="checkbox"]`).check();
  await seite.locator(`tr[data-id="${ids[1]}"] input[type="checkbox"]`).check();
  await seite.getByText("2 gewählt").waitFor();
  await bilder(seite, "papierkorb-sammel");
  // The lock goes as soon as the route has answered that the job goes on in
  // the background, before the page shows that answer: the job never waits
  // longer than the route does, however slowly the page follows.
  const freigeben = await sperren(daten);
  const SAMMEL = "**/api/papierkorb/sammel";
  let gesperrt;
  await seite.route(SAMMEL, async (route) => {
    try {
      const antwort = await route.fetch();
      gesperrt = sql(daten, `SELECT COUNT(*) FROM documents WHERE deleted_at IS NULL AND id IN (${ids[0]}, ${ids[1]})`);
      await freigeben();
      await route.fulfill({ response: antwort });
    } finally {
      await freigeben();
    }
  });
  try {
    await seite.getByRole("button", { name: "Wiederherstellen", exact: true }).first().click();
    await seite.locator('[data-auftrag="laeuft"]').getByText("Wird im Hintergrund bearbeitet …").waitFor();
    assert.equal(gesperrt, "0");
  } finally {
    await freigeben();
    await seite.unroute(SAMMEL);
  }
  await seite.getByText("2 Belege wiederhergestellt.").waitFor();
  await seite.locator('[data-auftrag="laeuft"]').waitFor({ state: "detached" });
  await seite.getByText("1 Beleg im Papierkorb").waitFor();
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE deleted_at IS NULL AND id IN (${ids[0]}, ${ids[1]})`), "2");
  const korb = await fetch(`${basis}/api/papierkorb`).then((r) => r.json());
  assert.deepEqual(korb.belege.map((z) => z.id), [ids[2]]);
  assert.equal(korb.auftrag.laeuft, false);
  assert.equal(korb.auftrag.aktion, "wiederherstellen");

  // Said no to, the final delete leaves entry and copy alone.
  const fragen = [];
  seite.once("dialog", (d) => { fragen.push(d.message()); d.dismiss(); });
  await seite.getByRole("checkbox", { name: "Alle wählen" }).check();
  await seite.getByRole("button", { name: "Endgültig löschen" }).click();
  await seite.waitForTimeout(300);
  assert.deepEqual(fragen, ["1 Beleg endgültig löschen? Das lässt sich nicht zurücknehmen."]);
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE id = ${ids[2]}`), "1");
  assert.ok(existsSync(join(daten, kopien[ids[2]])) || existsSync(kopien[ids[2]]));

  seite.once("dialog", (d) => d.accept());
  await seite.getByRole("button", { name: "Endgültig löschen" }).click();
  await seite.getByText(/^1 Beleg aus fendrel entfernt\./).waitFor();
  await seite.getByText("Der Papierkorb ist leer.").waitFor();
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE id = ${ids[2]}`), "0");
  assert.ok(!existsSync(join(daten, kopien[ids[2]])) && !existsSync(kopien[ids[2]]));
  assert.equal(sql(daten, `SELECT COUNT(*) FROM documents WHERE deleted_at IS NULL AND id IN (${ids[0]}, ${ids[1]})`), "2");
});

// What the phone sent in the last hours shows on the phone page, named by
// file and reading state; what came another way or long ago does not.
test("handy-eingang", ["/api/handy/eingang"], async ({ seite, basis, daten }) => {
  const d = kennung(daten, "d.pdf");
  const b = kennung(daten, "b.pdf");
  await seite.goto(`${basis}/handy`);
  await seite.getByText("In den letzten zwei Stunden kam nichts vom Handy an.").waitFor();
  sql(daten, `UPDATE documents SET source = 'handy', created_at = datetime('now', '-5 minutes') WHERE id = ${d}`);
  sql(daten, `UPDATE documents SET source = 'handy', created_at = datetime('now', '-3 hours') WHERE id = ${b}`);
  const eingang = await fetch(`${basis}/api/handy/eingang`).then((r) => r.json());
  assert.deepEqual(eingang.belege.map((x) => x.id), [d]);
  await seite.reload();
  const karte = seite.getByRole("region", { name: "Vom Handy angekommen" });
  const zeile = karte.locator(`li[data-id="${d}"]`);
  await zeile.getByText("Verarbeitet", { exact: false }).waitFor();
  assert.equal(await zeile.getByRole("link").getAttribute("href"), `/dokumente/${d}`);
  assert.equal(await zeile.getByRole("link").innerText(), eingang.belege[0].datei);
  assert.equal(await karte.locator("li").count(), 1);
  await bilder(seite, "handy-eingang");
});

// Removing the samples asks first, also without own documents among them;
// said yes to, the invented stock goes and the own settings come back.
test("beispiele", "beispiele", ["/api/betrieb/beispiele/entfernen"], async ({ seite, basis, daten }) => {
  await seite.goto(`${basis}/`);
  const band = seite.locator(".band.beispiele");
  await band.getByText("Sie arbeiten mit Beispieldaten.").waitFor();
  await bilder(seite, "beispiele-band");
  const fragen = [];
  seite.once("dialog", (d) => { fragen.push(d.message()); d.dismiss(); });
  await band.getByRole("button", { name: "Beispieldaten entfernen" }).click();
  await seite.waitForTimeout(300);
  assert.deepEqual(fragen, ["Die Beispieldaten entfernen? Der erfundene Bestand wird gelöscht."]);
  assert.ok(existsSync(join(daten, "beispiele.json")));
  assert.match(readFileSync(join(daten, "config.toml"), "utf8"), /# erfunden/);

  seite.once("dialog", (d) => d.accept());
  await band.getByRole("button", { name: "Beispieldaten entfernen" }).click();
  await seite.waitForURL(`${basis}/`);
  await band.waitFor({ state: "detached" });
  assert.ok(!existsSync(join(daten, "beispiele.json")));
  assert.ok(!existsSync(join(daten, "beispiele-sicherung")));
  assert.match(readFileSync(join(daten, "config.toml"), "utf8"), /# eigene/);
  const rahmen = await fetch(`${basis}/api/rahmen`).then((r) => r.json());
  assert.equal(rahmen.baender.filter((x) => x.art === "beispiele").length, 0);
});

await ausfuehren({ anlegen: { bestand: bestandAnlegen, beispiele: async () => beispieleAnlegen() }, modellSkript: "beleg_modell.json", berichtDatei: "bericht-sammel.txt" });
