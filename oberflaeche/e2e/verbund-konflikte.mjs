// A real finance conflict decided on the devices page: this device set an
// invoice to "submitted", a partner set the same invoice, from the same
// base, to "done" and its manifest waits here. The page shows both versions;
// a view that went stale meanwhile decides nothing and says so; keeping the
// own version settles the partner's manifest and records the decision.
// Then the partner is seen holding the issuing right beside this device: the
// page says so, and keeping it here needs the typed sentence.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { belegeEinlesen, bilderMacher, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "konflikt" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

const PARTNER = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

// Keys sorted, no whitespace, non-ASCII as itself: the form every finance
// state is hashed in.
function kanonisch(v) {
  if (Array.isArray(v)) return "[" + v.map(kanonisch).join(",") + "]";
  if (v && typeof v === "object") return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + kanonisch(v[k])).join(",") + "}";
  return JSON.stringify(v);
}
const hash = (v) => createHash("sha256").update(kanonisch(v), "utf8").digest("hex");
const entscheidung = () => randomBytes(16).toString("hex");

// The next revision record of a document's state on top of `kopf` (null: the first).
function naechste(key, wert, kopf) {
  const basis = kopf ? kopf.revision : null;
  const e = entscheidung();
  let geschichte = [];
  if (kopf) {
    const { geschichte: frueher = [], ...ohne } = kopf;
    geschichte = [...frueher, ohne];
  }
  return { art: "beleg", key, wert, basis, entscheidung: e, revision: hash(["beleg", key, basis, e, wert]), geschichte };
}

const text = (s) => "'" + s.replace(/'/g, "''") + "'";

// One invoice read by the command line; then, before the server starts, the
// invoice's own head "submitted" with this device's journal row of it, and
// the partner's waiting manifest "done", both on the invoice's first state,
// and the partner in the device list.
async function konfliktAnlegen(modellUrl) {
  const konfig = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n[scheduler]\nenabled = false\n';
  const wurzel = await belegeEinlesen(FENDREL, modellUrl, konfig, [
    { name: "RE-2026-001.pdf", inhalt: pdfMitText(["Meine Firma", "An Alpha Handel", "Rechnung Nr. RE-2026-001", "Datum 01.03.2026", "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"]) },
  ]);
  const daten = join(wurzel, "daten");
  const sha = sql(daten, "SELECT d.sha256 FROM documents d JOIN extractions e ON e.document_id = d.id WHERE e.invoice_number = 'RE-2026-001'");
  assert.match(sha, /^[0-9a-f]{64}$/);
  const vorhanden = sql(daten, `SELECT wert_json FROM finanzrelationen_stand WHERE art = 'beleg' AND key = '${sha}'`);
  // The invoice's first state as this device wrote it, or one on its behalf.
  const start = vorhanden
    ? JSON.parse(vorhanden)
    : naechste(sha, {
        auslage: null, buchungen: [], forderungsbasis: { mahnkosten_cents: 0, privatkunde: 0, tilgung: "gesetzlich", zinsen_cents: 0 },
        fristen: [], grundlage: null, kategorie: null, nutzung: "betrieblich", skonto: null, skonto_positionen: [], status: "OPEN",
        zahldatum: null, zahldatum_entscheidung: null,
      }, null);
  const eigen = naechste(sha, { ...start.wert, status: "SUBMITTED" }, start);
  const fremd = naechste(sha, { ...start.wert, status: "DONE", zahldatum: "2026-03-12" }, start);
  const manifest = { format: 1, objekte: [fremd] };
  sql(daten, `UPDATE documents SET workflow_status = 'SUBMITTED' WHERE sha256 = '${sha}';
    INSERT OR REPLACE INTO finanzrelationen_stand (art, key, wert_json) VALUES ('beleg', '${sha}', ${text(kanonisch(eigen))});
    INSERT INTO verbund_geraete (kennung, name, adresse, selbst) VALUES ('${PARTNER}', 'Laptop', 'https://127.0.0.1:9', 0);
    INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet)
      VALUES ('finanzrelation', '${entscheidung()}', 'zustand', ${text(kanonisch({ format: 1, objekte: [eigen] }))}, '2026-03-10T09:30:00.000', 900001,
              COALESCE((SELECT wert FROM verbund_stand WHERE schluessel = 'geraet'), ''), 1),
             ('finanzrelation', '${entscheidung()}', 'zustand', ${text(kanonisch(manifest))}, '2026-03-10T10:00:00.000', 1, '${PARTNER}', 0);`);
  return wurzel;
}

test("verbund-konflikte", ["/api/verbund/konflikte"], async ({ seite, basis, daten }) => {
  const stand = await fetch(basis + "/api/verbund/konflikte").then((r) => r.json());
  assert.equal(stand.konflikte.length, 1, JSON.stringify(stand));
  const k = stand.konflikte[0];
  assert.equal(k.partner, "Laptop");

  await seite.goto(basis + "/verbund");
  const karte = seite.locator(`section.konflikte li[data-konflikt="${k.id}"]`);
  await karte.getByText("Mit Laptop").waitFor();
  assert.equal(k.zeit_eigen, "2026-03-10T09:30:00.000");
  await karte.getByText("hier geändert 10.03.2026", { exact: false }).waitFor();
  const status = karte.locator('tr[data-feld="status"]');
  assert.equal((await status.locator(".eigen").textContent()).trim(), "Eingereicht");
  assert.equal((await status.locator(".fremd").textContent()).trim(), "Erledigt");
  assert.equal((await karte.locator('tr[data-feld="zahldatum"] .fremd').textContent()).trim(), "12.03.2026");
  const fremdKnopf = karte.getByRole("button", { name: "Fassung von Laptop übernehmen" });
  assert.equal(await fremdKnopf.isDisabled(), !k.fremd_zulaessig.zulaessig);
  await bilder(seite, "verbund-konflikte");

  // Meanwhile this device changes the invoice again: the view shown is stale
  // and deciding on it changes nothing.
  const sha = sql(daten, "SELECT key FROM finanzrelationen_stand WHERE art = 'beleg'").split("\n")[0];
  const kopf = JSON.parse(sql(daten, `SELECT wert_json FROM finanzrelationen_stand WHERE art = 'beleg' AND key = '${sha}'`));
  const weiter = naechste(sha, kopf.wert, kopf);
  sql(daten, `UPDATE finanzrelationen_stand SET wert_json = ${text(kanonisch(weiter))} WHERE art = 'beleg' AND key = '${sha}'`);
  await karte.getByRole("button", { name: "Eigene Fassung behalten" }).click();
  await seite.locator("section.konflikte").getByText("Inzwischen hat sich etwas geändert. Die Ansicht ist neu geladen.").waitFor();
  assert.equal(sql(daten, `SELECT angewendet FROM verbund_journal WHERE id = ${k.id}`), "0");
  const neu = await fetch(basis + "/api/verbund/konflikte").then((r) => r.json());
  assert.equal(neu.konflikte.length, 1);
  assert.notEqual(neu.konflikte[0].token, k.token);

  // On the view as it is now, keeping the own version decides the conflict.
  await seite.locator(`section.konflikte li[data-konflikt="${k.id}"][data-token="${neu.konflikte[0].token}"]`).waitFor();
  await karte.getByRole("button", { name: "Eigene Fassung behalten" }).click();
  await seite.getByText("Entschieden: Die eigene Fassung bleibt.").waitFor();
  await karte.waitFor({ state: "detached" });
  const danach = await fetch(basis + "/api/verbund/konflikte").then((r) => r.json());
  assert.deepEqual(danach.konflikte, []);
  assert.equal(sql(daten, `SELECT angewendet FROM verbund_journal WHERE id = ${k.id}`), "1");
  assert.equal(sql(daten, "SELECT wahl || '|' || partner FROM finanzkonflikt_entscheidungen"), `eigen|${PARTNER}`);
  if (danach.entscheidungen) {
    assert.equal(danach.entscheidungen[0].wahl, "eigen");
    await seite.locator("ul.entscheidungen li[data-wahl=eigen]").getByText("Eigene Fassung behalten, gegen Laptop").waitFor();
  }
  await bilder(seite, "verbund-konflikt-entschieden");
});

test("verbund-ausstellrecht", ["/api/verbund/ausstellrecht/behalten"], async ({ seite, basis, daten }) => {
  // This device's id from the device store the server uses, the right in its
  // name, and the partner seen holding the same generation.
  const zustand = process.env.XDG_STATE_HOME || join(daten, "..", "heim", ".local", "state");
  const datei = join(zustand, "fendrel-geraet", "geraet.json");
  if (!existsSync(datei)) {
    mkdirSync(join(zustand, "fendrel-geraet"), { recursive: true });
    writeFileSync(datei, JSON.stringify({ kennung: randomBytes(16).toString("hex") }));
  }
  const ich = JSON.parse(readFileSync(datei, "utf8")).kennung;
  sql(daten, `INSERT OR REPLACE INTO ausstellrecht (id, geraet, generation, kreis, uebergabe_offen) VALUES (1, '${ich}', 1, '', 0);
    INSERT OR REPLACE INTO verbund_stand (schluessel, wert) VALUES ('ausstellrecht:streit', '${PARTNER} 1'), ('ausstellgeraet:${PARTNER}', 'Laptop');`);

  await seite.goto(basis + "/verbund");
  const karte = seite.locator("section.ausstellrecht-doppelt");
  await karte.getByText("Zwei Geräte halten das Ausstellrecht für Rechnungen: dieses und „Laptop“.", { exact: false }).waitFor();
  const satz = (await fetch(basis + "/api/verbund").then((r) => r.json())).ausstellrecht.bestaetigung;
  await karte.getByText(satz, { exact: true }).waitFor();
  await bilder(seite, "verbund-ausstellrecht");

  // A sentence typed otherwise keeps nothing; the exact one keeps the right here.
  const feld = karte.getByLabel("Satz zur Bestätigung");
  await feld.fill(satz.toLowerCase());
  await karte.getByRole("button", { name: "Dieses Gerät behält das Ausstellrecht" }).click();
  await seite.getByText("Bitte den Satz genau so eintippen.").waitFor();
  assert.equal(sql(daten, "SELECT generation FROM ausstellrecht"), "1");
  await feld.fill(satz);
  await karte.getByRole("button", { name: "Dieses Gerät behält das Ausstellrecht" }).click();
  await seite.getByText("Dieses Gerät behält das Ausstellrecht und stellt in einem neuen Nummernkreis aus.", { exact: false }).waitFor();
  await karte.waitFor({ state: "detached" });
  assert.equal(sql(daten, "SELECT geraet || '|' || generation || '|' || length(kreis) FROM ausstellrecht"), `${ich}|2|52`);
  await bilder(seite, "verbund-ausstellrecht-behalten");
});

await ausfuehren({ anlegen: { konflikt: konfliktAnlegen }, berichtDatei: "verbund-konflikte.txt" });
