// End-to-end tests of the invoice pages and the address book: the real
// server on a fresh data folder with one sender profile, driven in headless
// Chromium. Each test leaves a screenshot of its last page in the build
// folder. A test whose routes the server does not have yet is reported as
// waiting and skipped.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { deflateSync } from "node:zlib";
import { join } from "node:path";
import assert from "node:assert/strict";
import { bilderMacher, neuerOrdner, testlauf } from "./umgebung.mjs";

// All tests run on one server.
const { BILDER, test, ausfuehren } = testlauf({ standard: "rechnungen" });

// The discovery of other instances on a port of this run alone: a first
// installation that hears nobody may issue at once, and other test servers
// on this machine must not count as partners.
process.env.FENDREL_RUNDRUF_PORT = String(40000 + (process.pid % 20000));

const TELEFON = { width: 390, height: 844 };

const KONFIG = `[datenschutz]
zustimmung = "2026-01-01T00:00:00"
fassung = 1

[scheduler]
enabled = false
vorgabe_an = false

[rechnungen]
standard = "standard"

[[rechnungen.profile]]
kennung = "standard"
name = "Fennwerk GmbH"
strasse = "Am Kanal 3"
plz = "04109"
ort = "Leipzig"
email = "buero@fennwerk.example"
telefon = "0341 123456"
steuernummer = "232/118/04321"
ust_id = "DE812345673"
iban = "DE89370400440532013000"
bic = "COBADEFFXXX"
steuerstatus = "regelbesteuerung"
steuerstatus_bestaetigt = true
vorlage_rechnung = "RE-{jahr}-{nummer:04}"
vorlage_storno = "ST-{jahr}-{nummer:04}"
vorlage_angebot = "AN-{jahr}-{nummer:04}"
`;

function anlegen() {
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
  return wurzel;
}

async function api(basis, pfad, body) {
  const r = await fetch(basis + "/api" + pfad, body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const d = await r.json();
  if (!r.ok) throw new Error(`${pfad}: ${r.status} ${JSON.stringify(d).slice(0, 300)}`);
  return d;
}

function heute() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// The day `tage` days before today, ISO.
function vorTagen(tage) {
  const d = new Date(Date.now() - tage * 86400000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function entwurf(kunde, preis = "100,00", datum = heute()) {
  return {
    datum, leistungsdatum: datum, absender: "standard",
    empfaenger: { name: kunde, strasse: "Speicherweg 4", plz: "20457", ort: "Hamburg", land: "DE" },
    positionen: [{ bezeichnung: "Beratung", menge: "1", einheit: "HUR", einzelpreis: preis, satz: "19" }],
  };
}

// A document made through the routes: saved, then issued with its base.
async function gestellt(basis, kennung, kunde, art = "rechnung", preis, datum) {
  const s = await api(basis, "/rechnungen/entwurf", { kennung, art, entwurf: entwurf(kunde, preis, datum) });
  const r = await api(basis, `/rechnungen/${s.id}/stellen`, { basis: s.basis });
  return { id: s.id, nummer: r.nummer };
}

// The first read of a new installation waits until the discovery has
// listened long enough; then the issuing right is this device's.
async function ausstellbereit(basis) {
  for (let i = 0; i < 200; i++) {
    const s = await api(basis, "/rechnungen");
    if (s.ausstellrecht.frei) return;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("Ausstellrecht nicht frei");
}

// From the list into the editor of a new invoice, with the recipient's address typed.
async function neueRechnungAn(seite, name) {
  await seite.getByRole("link", { name: "Neue Rechnung" }).click();
  await seite.getByRole("heading", { name: "Neue Rechnung" }).waitFor();
  await seite.getByLabel("Name oder Firma").fill(name);
  await seite.getByLabel("Straße und Hausnummer").fill("Speicherweg 4");
  await seite.getByLabel("PLZ").fill("20457");
  await seite.getByLabel("Ort", { exact: true }).fill("Hamburg");
}

function zeileVon(stand, id) {
  return stand.rechnungen.find((z) => z.id === id);
}

const EURO = (s) => new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" }).format(Number(s));
const gleichVerteilt = (s) => s.replace(/\s/g, " ");

const bilder = bilderMacher(BILDER, TELEFON);
// The same, and the page itself never scrolls sideways at the phone's width.
const bilderQuer = bilderMacher(BILDER, TELEFON, { quer: true });

// A PNG of one colour, made here: the logo upload reads real image bytes.
function png(breite, hoehe) {
  const crcTabelle = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTabelle[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const stueck = (typ, daten) => {
    const laenge = Buffer.alloc(4);
    laenge.writeUInt32BE(daten.length);
    const td = Buffer.concat([Buffer.from(typ, "ascii"), daten]);
    const pruef = Buffer.alloc(4);
    pruef.writeUInt32BE(crc(td));
    return Buffer.concat([laenge, td, pruef]);
  };
  const kopf = Buffer.alloc(13);
  kopf.writeUInt32BE(breite, 0);
  kopf.writeUInt32BE(hoehe, 4);
  kopf[8] = 8;
  kopf[9] = 2;
  const zeile = Buffer.concat([Buffer.from([0]), Buffer.alloc(breite * 3, 0x40)]);
  const roh = Buffer.concat(Array.from({ length: hoehe }, () => zeile));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), stueck("IHDR", kopf), stueck("IDAT", deflateSync(roh)), stueck("IEND", Buffer.alloc(0))]);
}

// --- the tests ---------------------------------------------------------------------------

// Write an invoice in the editor: lines with units, VAT per line and a
// discount, a charge, cash discount; the totals are the server's check;
// the preview is a PDF; issuing asks first; the issued PDF downloads.
test("rechnung-schreiben", ["/api/rechnungen", "/api/rechnungen/pruefen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  await seite.goto(basis + "/rechnungen");
  await seite.getByText("Noch keine Rechnung gestellt.").waitFor();
  await neueRechnungAn(seite, "Kontorhaus Brandt");
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Beratung");
  await p0.getByLabel("Menge").fill("2");
  await p0.getByLabel("Einheit").selectOption("HUR");
  await p0.getByLabel("Einzelpreis netto").fill("80,00");
  await seite.getByRole("button", { name: "Position hinzufügen" }).click();
  const p1 = seite.locator('[data-position="1"]');
  await p1.getByLabel("Bezeichnung").fill("Fachbuch");
  await p1.getByLabel("Einzelpreis netto").fill("50,00");
  await p1.getByLabel("USt %").selectOption("7");
  await p1.getByLabel("Rabatt %").fill("10");
  await seite.getByRole("button", { name: "Nachlass oder Zuschlag hinzufügen" }).click();
  const n0 = seite.locator('[data-nachlass="0"]');
  await n0.getByLabel("Art").selectOption("zuschlag");
  await n0.getByLabel("Grund").fill("Anfahrt");
  await n0.getByLabel("oder Betrag netto").fill("20");
  await seite.getByLabel("Skonto %").fill("2");
  await seite.getByLabel("Skonto binnen Tagen").fill("10");
  // The page shows the server's check, to the cent: 2 × 80 + 20 at 19 %,
  // 50 less 10 % at 7 %: 180 + 34.20 + 45 + 3.15.
  const brutto = seite.locator('[data-summe="brutto"]');
  await seite.waitForFunction((soll) => document.querySelector('[data-summe="brutto"]')?.textContent?.replace(/\s/g, " ") === soll, gleichVerteilt(EURO("262.35")));
  assert.equal(gleichVerteilt(await brutto.textContent()), gleichVerteilt(EURO("262.35")));

  // The preview: the draft is saved and its marked PDF is served.
  await seite.getByRole("button", { name: "Vorschau als PDF" }).click();
  const verweis = seite.getByRole("link", { name: "Vorschau als PDF öffnen" });
  await verweis.waitFor();
  const vorschau = await fetch(new URL(await verweis.getAttribute("href"), basis));
  assert.equal(vorschau.status, 200);
  assert.equal(Buffer.from(await vorschau.arrayBuffer()).subarray(0, 5).toString("latin1"), "%PDF-");
  assert.match(seite.url(), /\?id=\d+$/);

  // Issuing asks first; cancelling the question issues nothing.
  await seite.getByRole("button", { name: "Rechnung stellen …" }).click();
  const frage = seite.getByRole("dialog", { name: "Rechnung jetzt stellen?" });
  await frage.getByText(/RE-\d{4}-0001/).waitFor();
  // The focus goes into the question, and back to its button when it is cancelled.
  assert.equal(await frage.evaluate((d) => d.contains(document.activeElement)), true);
  await frage.getByRole("button", { name: "Abbrechen" }).click();
  assert.equal(await seite.getByRole("button", { name: "Rechnung stellen …" }).evaluate((k) => k === document.activeElement), true);
  assert.equal((await api(basis, "/rechnungen")).zaehler.rechnungen, 0);
  await seite.getByRole("button", { name: "Rechnung stellen …" }).click();
  await seite.getByRole("button", { name: "Verbindlich stellen" }).click();
  await seite.getByRole("heading", { name: /^Rechnung RE-\d{4}-0001$/ }).waitFor();
  await seite.locator("dl.angaben").getByText("Gestellt").waitFor();
  await seite.locator("dl.angaben").getByText("Offen", { exact: true }).first().waitFor();
  // Beside the figures, the issued document's first page as a picture.
  const bild = seite.locator(".rechnung-bild img");
  await bild.waitFor();
  await seite.waitForFunction(() => (document.querySelector(".rechnung-bild img")?.naturalWidth ?? 0) > 0);
  const png = await fetch(new URL(await bild.getAttribute("src"), basis));
  assert.equal(png.headers.get("content-type"), "image/png");
  assert.equal(Buffer.from(await png.arrayBuffer()).subarray(1, 4).toString("latin1"), "PNG");
  const laden = seite.waitForEvent("download");
  await seite.getByRole("link", { name: "PDF herunterladen" }).click();
  const datei = await laden;
  const bytes = readFileSync(await datei.path());
  assert.equal(bytes.subarray(0, 5).toString("latin1"), "%PDF-");
  assert.match(datei.suggestedFilename(), /\.pdf$/);
  // In the list with its state and payment state.
  await seite.getByRole("link", { name: "Zurück zur Liste" }).click();
  const zeile = seite.locator("table.rechnungsliste tbody tr").first();
  await zeile.getByText(/RE-\d{4}-0001/).waitFor();
  assert.match(await zeile.textContent(), /Kontorhaus Brandt/);
  assert.match(await zeile.textContent(), /Gestellt/);
  assert.match(await zeile.textContent(), /Offen/);
  // On the phone the row's last column, its state, stands inside the window.
  await seite.setViewportSize({ width: 390, height: 844 });
  const rand = await zeile.locator("td").last().evaluate((z) => [z.getBoundingClientRect().right, window.innerWidth]);
  assert.ok(rand[0] <= rand[1], `Status endet bei ${rand[0]} px von ${rand[1]}`);
  await seite.setViewportSize({ width: 1280, height: 800 });
  await bilder(seite, "rechnung-geschrieben");
});

// German numbers in the editor, an allowance summed as the PDF shows it, a
// long recipient name wrapped inside its address field, and a reminder that
// waits for the due date.
test("rechnung-zahlen", ["/api/rechnungen", "/api/rechnungen/pruefen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  await seite.goto(basis + "/rechnungen");
  const name = "Kontorhaus Brandt Handelsgesellschaft mbH & Co. KG Niederlassung Speicherstadt";
  await neueRechnungAn(seite, name);
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Beratung");
  await p0.getByLabel("Menge").fill("4,5");
  await p0.getByLabel("Einzelpreis netto").fill("1.200,00");
  // 4.5 × 1200.00 = 5400.00, 19 % = 1026.00: gross 6426.00
  const soll = (betrag) => seite.waitForFunction((s) => document.querySelector('[data-summe="brutto"]')?.textContent?.replace(/\s/g, " ") === s, gleichVerteilt(EURO(betrag)));
  await soll("6426.00");
  await seite.getByRole("button", { name: "Nachlass oder Zuschlag hinzufügen" }).click();
  const n0 = seite.locator('[data-nachlass="0"]');
  await n0.getByLabel("Grund").fill("Treuerabatt");
  await n0.getByLabel("Prozent").fill("10");
  // 10 % of 5400.00 = 540.00 off: net 4860.00, 19 % = 923.40, gross 5783.40
  await soll("5783.40");
  const summen = seite.locator(".summenblock");
  assert.equal(gleichVerteilt(await summen.locator('[data-summe="positionen"]').textContent()), gleichVerteilt(EURO("5400.00")));
  assert.equal(gleichVerteilt(await summen.locator('[data-summe="nachlass"]').textContent()), gleichVerteilt("- " + EURO("540.00")));
  assert.equal(gleichVerteilt(await summen.locator('[data-summe="netto"]').textContent()), gleichVerteilt(EURO("4860.00")));
  await summen.getByText("Treuerabatt 10 %").waitFor();

  await seite.getByRole("button", { name: "Rechnung stellen …" }).click();
  await seite.getByRole("button", { name: "Verbindlich stellen" }).click();
  await seite.getByRole("heading", { name: /^Rechnung RE-\d{4}-\d{4}$/ }).waitFor();
  const id = Number(new URL(seite.url()).searchParams.get("id"));
  const stand = await api(basis, "/rechnungen");
  assert.equal(zeileVon(stand, id).brutto, "5783.40");

  // The issued PDF: the name wraps inside the address field and never reaches the information block.
  const pdf = await fetch(`${basis}/api/rechnungen/${id}/pdf`);
  assert.equal(pdf.status, 200);
  const ordner = mkdtempSync(join(tmpdir(), "fendrel-pdf-"));
  writeFileSync(join(ordner, "r.pdf"), Buffer.from(await pdf.arrayBuffer()));
  const html = execFileSync("pdftotext", ["-f", "1", "-l", "1", "-bbox", join(ordner, "r.pdf"), "-"]).toString();
  const woerter = [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)]
    .map((m) => ({ x0: +m[1], y0: +m[2], x1: +m[3], y1: +m[4], text: m[5] }));
  const label = woerter.find((w) => w.text.startsWith("Rechnungsnummer"));
  assert.ok(label, "the information block has its label");
  const namensteile = new Set(name.split(" ").map((t) => t.replace("&", "&amp;")));
  const imNamen = woerter.filter((w) => namensteile.has(w.text) && w.y0 > label.y0 - 40 && w.y0 < label.y0 + 60);
  assert.ok(imNamen.length >= 6, JSON.stringify(imNamen));
  for (const w of imNamen) assert.ok(w.x1 < label.x0, `${w.text} reaches into the information block`);
  assert.ok(new Set(imNamen.map((w) => Math.round(w.y0))).size >= 2, "the long name wraps");

  // Not due yet: no reminder is offered, the page says from when; the route refuses as well.
  const faellig = zeileVon(stand, id).faellig;
  const tag = `${faellig.slice(8, 10)}.${faellig.slice(5, 7)}.${faellig.slice(0, 4)}`;
  await seite.getByText(`Die Rechnung ist erst am ${tag} fällig; vorher gibt es nichts zu mahnen.`).waitFor();
  assert.equal(await seite.getByRole("button", { name: "Mahnen …" }).count(), 0);
  const vorschau = await fetch(`${basis}/api/rechnungen/${id}/mahnung`);
  assert.equal(vorschau.status, 422, await vorschau.text());
  assert.equal((await api(basis, "/rechnungen")).rechnungen.length, stand.rechnungen.length);
  await bilder(seite, "rechnung-zahlen");
});

// The preview of a draft that cannot be rendered says why in the page
// (never the route's JSON); once the draft reads, the PDF is shown.
test("entwurf-vorschau", ["/api/rechnungen", "/api/rechnungen/pruefen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  await seite.goto(basis + "/rechnungen");
  await neueRechnungAn(seite, "Werft Nord");
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Beratung");
  await p0.getByLabel("Einzelpreis netto").fill("zwölf");
  await seite.getByRole("button", { name: "Vorschau als PDF" }).click();
  const karte = seite.locator(".karte").filter({ has: seite.getByRole("heading", { name: "Vorschau", exact: true }) });
  await karte.getByText("Position 1: Der Einzelpreis ist keine Zahl.").waitFor();
  assert.equal(await karte.locator("iframe").count(), 0);
  assert.equal(await karte.getByRole("link", { name: "Vorschau als PDF öffnen" }).count(), 0);
  assert.doesNotMatch(await karte.textContent(), /detail/);

  await p0.getByLabel("Einzelpreis netto").fill("12,00");
  await seite.getByRole("button", { name: "Vorschau als PDF" }).click();
  await karte.locator("iframe.pdf-vorschau").waitFor();
  const verweis = karte.getByRole("link", { name: "Vorschau als PDF öffnen" });
  const pdf = await fetch(new URL(await verweis.getAttribute("href"), basis));
  assert.equal(pdf.status, 200);
  await bilder(seite, "entwurf-vorschau");
});

// The document list names the customer of an issued invoice and of its
// cancellation in the column "Lieferant oder Kunde", not the own firm.
test("belegliste-kunde", ["/api/belege", "/api/rechnungen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  const r = await gestellt(basis, "kunde-1", "Reederei Ost");
  const storno = await api(basis, `/rechnungen/${r.id}/stornieren`, { kennung: "kunde-1-storno", grund: "Doppelt berechnet" });
  await seite.goto(basis + "/dokumente");
  for (const nummer of [r.nummer, storno.nummer]) {
    const zeile = seite.locator("table tbody tr").filter({ hasText: nummer });
    await zeile.waitFor();
    const text = await zeile.textContent();
    assert.match(text, /Reederei Ost/, nummer);
    assert.doesNotMatch(text, /Fennwerk/, nummer);
  }
  await bilder(seite, "belegliste-kunde");
});

// The four views filter one list; the sidebar badge of drafts counts them.
test("rechnungsliste", ["/api/rechnungen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  await gestellt(basis, "liste-1", "Anna Alt");
  const angebot = await gestellt(basis, "liste-2", "Bert Bau", "angebot");
  await api(basis, "/rechnungen/entwurf", { kennung: "liste-3", art: "rechnung", entwurf: entwurf("Clara Entwurf") });
  const faelle = [
    ["/rechnungen", "Anna Alt", ["Bert Bau", "Clara Entwurf"]],
    ["/rechnungen/angebote", "Bert Bau", ["Anna Alt", "Clara Entwurf"]],
    ["/rechnungen/entwuerfe", "Clara Entwurf", ["Anna Alt", "Bert Bau"]],
  ];
  for (const [pfad, da, nicht] of faelle) {
    await seite.goto(basis + pfad);
    const tabelle = seite.locator("table.rechnungsliste");
    await tabelle.getByText(da).waitFor();
    for (const n of nicht) assert.equal(await tabelle.getByText(n).count(), 0, `${n} auf ${pfad}`);
  }
  await seite.goto(basis + "/rechnungen/mahnungen");
  await seite.getByText("Noch keine Mahnung geschrieben.").waitFor();
  // The search narrows the list.
  await seite.goto(basis + "/rechnungen");
  await seite.getByLabel("Suchen").fill("anna");
  await seite.locator("table.rechnungsliste").getByText("Anna Alt").waitFor();
  assert.equal(await seite.getByText("Kontorhaus Brandt").count(), 0);
  await seite.getByLabel("Suchen").fill("");
  assert.ok(angebot.nummer.startsWith("AN-"));
  await bilder(seite, "rechnungsliste");
});

// A draft saved in another tab: the form says so and keeps what was typed;
// the user may write over it or take the other version.
test("entwurf-veraltet", ["/api/rechnungen"], async ({ seite, basis }) => {
  const s = await api(basis, "/rechnungen/entwurf", { kennung: "tab-1", art: "rechnung", entwurf: entwurf("Dora Doppel") });
  await seite.goto(`${basis}/rechnungen/entwuerfe?id=${s.id}`);
  const name = seite.getByLabel("Name oder Firma");
  await name.waitFor();
  assert.equal(await name.inputValue(), "Dora Doppel");
  // The other tab saves first.
  const anders = { ...entwurf("Dora aus Tab zwei") };
  await api(basis, "/rechnungen/entwurf", { kennung: "tab-1", art: "rechnung", entwurf: anders, basis: s.basis });
  await seite.locator('[data-position="0"]').getByLabel("Bezeichnung").fill("Beratung hier getippt");
  await seite.getByRole("button", { name: "Entwurf speichern" }).click();
  const warnung = seite.locator(".veraltet");
  await warnung.getByText(/Ihre Eingaben bleiben erhalten/).waitFor();
  assert.equal(await seite.locator('[data-position="0"]').getByLabel("Bezeichnung").inputValue(), "Beratung hier getippt");
  assert.equal(await name.inputValue(), "Dora Doppel");
  assert.equal(await seite.getByRole("button", { name: "Rechnung stellen …" }).isDisabled(), true);
  assert.equal(zeileVon(await api(basis, "/rechnungen"), s.id).entwurf.empfaenger.name, "Dora aus Tab zwei");
  await bilder(seite, "entwurf-veraltet");
  await warnung.getByRole("button", { name: "Meine Eingaben darüber speichern" }).click();
  await seite.getByText("Entwurf gespeichert.").waitFor().catch(() => undefined);
  await warnung.waitFor({ state: "detached" });
  const jetzt = zeileVon(await api(basis, "/rechnungen"), s.id).entwurf;
  assert.equal(jetzt.empfaenger.name, "Dora Doppel");
  assert.equal(jetzt.positionen[0].bezeichnung, "Beratung hier getippt");
});

// From an issued invoice's page: dun, credit, cancel; an offer becomes an
// invoice draft.
test("rechnung-folgen", ["/api/rechnungen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  // Dated six weeks ago: due, so a reminder may be written.
  const r = await gestellt(basis, "folge-1", "Emil Ernst", "rechnung", "300,00", vorTagen(42));
  await seite.goto(`${basis}/rechnungen?id=${r.id}`);
  await seite.getByRole("heading", { name: `Rechnung ${r.nummer}` }).waitFor();

  // The dialog shows the letter before it is written: level, amounts, the new deadline and its text.
  await seite.getByRole("button", { name: "Mahnen …" }).click();
  const dialog = seite.getByRole("dialog", { name: `Zahlung zu ${r.nummer} anmahnen?` });
  const angaben = dialog.locator("dl.mahnvorschau");
  await angaben.waitFor();
  const vorschau = await api(basis, `/rechnungen/${r.id}/mahnung`);
  // 300.00 net with 19 % VAT: 357.00, nothing paid yet, so all of it is open.
  const brutto = ((30000 * 119) / 100 / 100).toFixed(2);
  assert.equal(vorschau.brutto, brutto);
  assert.equal(vorschau.offen, brutto);
  assert.equal(vorschau.mahnstufe, 1);
  const text = gleichVerteilt(await angaben.textContent());
  for (const teil of ["Zahlungserinnerung", "Rechnungsbetrag", "Offen", "Neue Zahlungsfrist"]) assert.ok(text.includes(teil), `${teil} fehlt: ${text}`);
  assert.ok(text.includes(gleichVerteilt(EURO(brutto))), text);
  const frist = vorschau.faellig;
  assert.ok(text.includes(`${frist.slice(8, 10)}.${frist.slice(5, 7)}.${frist.slice(0, 4)}`), text);
  assert.ok(frist >= vorTagen(-7), `die neue Frist ${frist} lässt keine sieben Tage`);
  await dialog.getByText(vorschau.text_vorschlag).waitFor();
  await bilderQuer(seite, "mahnvorschau");
  await dialog.getByRole("button", { name: "Mahnung schreiben" }).click();
  await seite.waitForURL(/\/rechnungen\/mahnungen\?id=\d+$/);
  await seite.getByRole("heading", { name: "Mahnung", exact: true }).waitFor();
  await seite.locator("dl.angaben").getByRole("link", { name: r.nummer }).click();
  await seite.getByRole("heading", { name: `Rechnung ${r.nummer}` }).waitFor();
  await seite.locator(".folgedokumente").getByText(/Mahnung/).waitFor();
  // The letter's state in the list of follow-ups is the letter's own.
  assert.match(await seite.locator(".folgedokumente li").first().textContent(), /Gestellt/);

  await seite.getByRole("button", { name: "Gutschrift …" }).click();
  const gs = seite.getByRole("dialog", { name: `Gutschrift zu ${r.nummer}` });
  await gs.getByLabel("Bezeichnung").fill("Nachlass für Verzug");
  await gs.getByLabel("Einzelpreis netto").fill("50,00");
  await gs.getByLabel("Grund").fill("Verspätet geliefert");
  await gs.getByRole("button", { name: "Gutschrift stellen" }).click();
  await seite.getByText(/^Gutschrift ST-\d{4}-\d{4} gestellt\.$/).waitFor();
  await seite.locator("dl.angaben").getByText("Gutgeschrieben").waitFor();

  // A second invoice is cancelled whole.
  const r2 = await gestellt(basis, "folge-3", "Emil Ernst", "rechnung", "120,00");
  await seite.goto(`${basis}/rechnungen?id=${r2.id}`);
  await seite.getByRole("heading", { name: `Rechnung ${r2.nummer}` }).waitFor();
  await seite.getByRole("button", { name: "Stornieren …" }).click();
  const st = seite.getByRole("dialog", { name: `Rechnung ${r2.nummer} stornieren?` });
  await st.getByLabel("Grund").fill("Doppelt berechnet");
  await st.getByRole("button", { name: "Storno stellen" }).click();
  await seite.getByText(/^Storno ST-\d{4}-\d{4} gestellt\.$/).waitFor();
  await seite.locator("dl.angaben").getByText("Storniert durch").waitFor();
  assert.equal(await seite.getByRole("button", { name: "Stornieren …" }).count(), 0);
  assert.equal(zeileVon(await api(basis, "/rechnungen"), r2.id).dokumentstatus, "storniert");

  const a = await gestellt(basis, "folge-2", "Frieda Fuchs", "angebot");
  await seite.goto(`${basis}/rechnungen/angebote?id=${a.id}`);
  await seite.getByRole("button", { name: "In Rechnung umwandeln" }).click();
  await seite.getByRole("heading", { name: "Rechnungsentwurf" }).waitFor();
  assert.equal(await seite.getByLabel("Name oder Firma").inputValue(), "Frieda Fuchs");
  assert.match(seite.url(), /\/rechnungen\/entwuerfe\?id=\d+$/);
  await bilder(seite, "rechnung-folgen");
});

// The address book: add, change, remove; the editor offers its contacts.
test("adressbuch", ["/api/rechnungen/kontakte"], async ({ seite, basis }) => {
  await seite.goto(basis + "/kunden");
  await seite.getByRole("heading", { name: "Adressbuch" }).waitFor();
  await seite.getByRole("button", { name: "Kontakt anlegen" }).click();
  const form = seite.getByRole("form", { name: "Neuer Kontakt" });
  await form.getByLabel("Name oder Firma").fill("Gustav Gärtner");
  await form.getByLabel("Straße und Hausnummer").fill("Rosenweg 1");
  await form.getByLabel("PLZ").fill("01067");
  await form.getByLabel("Ort", { exact: true }).fill("Dresden");
  await form.getByRole("button", { name: "Speichern" }).click();
  const karte = seite.locator(".kontaktliste li", { hasText: "Gustav Gärtner" });
  await karte.getByText("Rosenweg 1, 01067 Dresden, DE").waitFor();
  // The same name twice is refused with the server's sentence.
  await seite.getByRole("button", { name: "Kontakt anlegen" }).click();
  await seite.getByRole("form", { name: "Neuer Kontakt" }).getByLabel("Name oder Firma").fill("Gustav Gärtner");
  await seite.getByRole("form", { name: "Neuer Kontakt" }).getByRole("button", { name: "Speichern" }).click();
  await seite.getByRole("form", { name: "Neuer Kontakt" }).locator(".meldung.fehler").waitFor();
  await seite.getByRole("button", { name: "Abbrechen" }).click();
  await karte.getByRole("button", { name: "Ändern" }).click();
  await seite.getByRole("form", { name: "Kontakt ändern" }).getByLabel("E-Mail").fill("gustav@garten.example");
  await seite.getByRole("form", { name: "Kontakt ändern" }).getByRole("button", { name: "Speichern" }).click();
  await karte.getByText("gustav@garten.example").waitFor();
  // The editor fills the address from the contact.
  await seite.goto(basis + "/rechnungen/entwuerfe?neu=rechnung");
  await seite.getByLabel("Name oder Firma").fill("Gustav Gärtner");
  assert.equal(await seite.getByLabel("Ort", { exact: true }).inputValue(), "Dresden");
  await seite.goto(basis + "/kunden");
  await bilder(seite, "adressbuch");
  seite.once("dialog", (d) => d.accept());
  await karte.getByRole("button", { name: "Löschen" }).click();
  await seite.getByText("Gustav Gärtner gelöscht.").waitFor();
  assert.equal((await api(basis, "/rechnungen")).kontakte.some((k) => k.name === "Gustav Gärtner"), false);
});

// Sender profiles with their logo, the document language, the number series.
test("absender", ["/api/rechnungen/nummernstand"], async ({ seite, basis }) => {
  await seite.goto(basis + "/rechnungen?absender=1");
  const profil = seite.locator('[data-profil="standard"]');
  await profil.getByText("Fennwerk GmbH").waitFor();
  await profil.getByText("Kein Logo.").waitFor();
  // Not an image: refused with the server's sentence, nothing stored.
  await profil.locator('input[type="file"]').setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: Buffer.from("kein Bild") });
  await profil.getByText("Das Logo muss PNG, JPEG oder WebP sein.").waitFor();
  await profil.locator('input[type="file"]').setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: png(40, 20) });
  await profil.getByText("Logo gespeichert.").waitFor();
  await seite.waitForFunction(() => {
    const b = document.querySelector('[data-profil="standard"] img.logo');
    return b && b.complete && b.naturalWidth === 40;
  });
  const tabelle = seite.locator("table.nummernstand");
  await tabelle.getByText("RE-{jahr}-{nummer:04}").waitFor();
  assert.match(await tabelle.textContent(), /RE-\d{4}-\d{4}/);
  await seite.getByLabel("Rechnungen und Angebote schreiben auf").selectOption("en");
  await seite.waitForFunction(async () => (await (await fetch("/api/rechnungen")).json()).sprache === "en");
  await seite.getByLabel("Rechnungen und Angebote schreiben auf").selectOption("de");
  await seite.waitForFunction(async () => (await (await fetch("/api/rechnungen")).json()).sprache === "de");
  await bilder(seite, "absender");
});

// Sender profiles written on the page: a refusal keeps the form and stores
// nothing; a saved profile becomes the default, loses its logo, and goes;
// a profile with issued documents stays, with the server's sentence.
test("absender-bearbeiten", ["/api/rechnungen/profil"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  await gestellt(basis, "profil-1", "Hanna Hof");
  await seite.goto(basis + "/rechnungen?absender=1");
  await seite.locator('[data-profil="standard"]').waitFor();
  await seite.getByRole("button", { name: "Absender anlegen" }).click();
  const form = seite.getByRole("form", { name: "Neuer Absender" });
  await form.getByLabel("Name oder Firma").fill("Zweitbüro Rau");
  await form.getByLabel("Ort", { exact: true }).fill("Halle");
  await form.getByLabel("IBAN").fill("DE00 1234 5678");
  await form.getByRole("button", { name: "Speichern" }).click();
  await form.getByText("Die IBAN ist ungültig.").waitFor();
  await bilderQuer(seite, "absender-formular");
  assert.equal((await api(basis, "/rechnungen")).profile.some((p) => p.name === "Zweitbüro Rau"), false);
  assert.equal(await form.getByLabel("Ort", { exact: true }).inputValue(), "Halle");
  await form.getByLabel("IBAN").fill("DE02 1203 0000 0000 2020 51");
  await form.getByRole("button", { name: "Speichern" }).click();
  await seite.getByText("Absender Zweitbüro Rau gespeichert.").waitFor();
  const neu = (await api(basis, "/rechnungen")).profile.find((p) => p.name === "Zweitbüro Rau");
  assert.ok(neu, "das Profil fehlt");
  assert.equal(neu.iban, "DE02120300000000202051");
  const karte = seite.locator(`[data-profil="${neu.kennung}"]`);
  await karte.getByText("Halle").waitFor();

  // Changed: the form starts from what is stored.
  await karte.getByRole("button", { name: "Ändern" }).click();
  const aendern = seite.getByRole("form", { name: "Absender Zweitbüro Rau ändern" });
  assert.equal(await aendern.getByLabel("IBAN").inputValue(), "DE02120300000000202051");
  await aendern.getByLabel("Ort", { exact: true }).fill("Halle (Saale)");
  await aendern.getByRole("button", { name: "Speichern" }).click();
  await karte.getByText("Halle (Saale)").waitFor();

  await karte.getByRole("button", { name: "Als Standard nehmen" }).click();
  await karte.getByText("Neue Dokumente nehmen jetzt diesen Absender.").waitFor();
  assert.equal((await api(basis, "/rechnungen")).standard, neu.kennung);
  await karte.locator('input[type="file"]').setInputFiles({ name: "logo.png", mimeType: "image/png", buffer: png(30, 30) });
  await karte.getByText("Logo gespeichert.").waitFor();
  await karte.getByRole("button", { name: "Logo entfernen" }).click();
  await karte.getByText("Kein Logo.").waitFor();
  assert.equal((await api(basis, "/rechnungen")).profile.find((p) => p.kennung === neu.kennung).logo, "");
  await bilderQuer(seite, "absender-bearbeiten");

  // The profile with an issued invoice stays.
  const standard = seite.locator('[data-profil="standard"]');
  seite.once("dialog", (d) => d.accept());
  await standard.getByRole("button", { name: "Löschen" }).click();
  await standard.getByText("Dieses Profil hat gestellte Dokumente und bleibt deshalb; Sie können es umbenennen.").waitFor();
  await standard.getByRole("button", { name: "Als Standard nehmen" }).click();
  await standard.getByText("Neue Dokumente nehmen jetzt diesen Absender.").waitFor();
  seite.once("dialog", (d) => d.accept());
  await karte.getByRole("button", { name: "Löschen" }).click();
  await seite.getByText("Absender Zweitbüro Rau gelöscht.").waitFor();
  await karte.waitFor({ state: "detached" });
  const danach = await api(basis, "/rechnungen");
  assert.equal(danach.standard, "standard");
  assert.equal(danach.profile.some((p) => p.kennung === neu.kennung), false);
});

// The issuing right: the last number counted elsewhere is taken over;
// handed to another device, this one is blocked and may take the right
// back only with the exact sentence, then counting in a new circle.
test("ausstellrecht", ["/api/rechnungen/ausstellrecht/uebergeben", "/api/rechnungen/nummernstand"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  const stand = await api(basis, "/rechnungen");
  await seite.goto(basis + "/rechnungen?absender=1");
  const recht = seite.locator("section.ausstellrecht");
  await recht.getByText("auf diesem Gerät frei").waitFor();
  // The card is this device's, whose key it keeps out of the text.
  assert.equal(await recht.getAttribute("data-geraet"), stand.ausstellrecht.geraet);
  assert.ok(!(await recht.textContent()).includes(stand.ausstellrecht.geraet));

  const jahr = (await api(basis, "/rechnungen/nummernstand")).jahr;
  const angebot = recht.locator('[data-reihe="standard|angebot"]');
  await angebot.getByRole("textbox").fill("AN-41");
  await recht.getByRole("button", { name: "Nummern übernehmen" }).click();
  await recht.getByText("AN-41 passt nicht zur Vorlage AN-{jahr}-{nummer:04}.").waitFor();
  await angebot.getByRole("textbox").fill(`AN-${jahr}-0041`);
  await recht.getByRole("button", { name: "Nummern übernehmen" }).click();
  await recht.getByText("Nummernstand übernommen.").waitFor();
  await seite.locator("table.nummernstand").getByText(`AN-${jahr}-0041`).waitFor();
  assert.equal(await angebot.getByRole("textbox").inputValue(), "");

  const ziel = "b".repeat(32);
  await recht.getByLabel("Kennung des anderen Geräts").fill(ziel);
  seite.once("dialog", (d) => d.accept());
  await recht.getByRole("button", { name: "Übergeben" }).click();
  await recht.getByText("gesperrt", { exact: true }).waitFor();
  const weg = (await api(basis, "/rechnungen")).ausstellrecht;
  assert.equal(weg.frei, false);
  await recht.getByText(weg.grund).waitFor();
  assert.equal(await recht.getByRole("button", { name: "Übergeben" }).count(), 0);

  // Taking it back: the sentence as the page shows it, any other spelling refused.
  await recht.getByText("Das Gerät, das bisher ausstellt, ist verloren oder kaputt").click();
  const satz = await recht.locator(".bestaetigungssatz").textContent();
  assert.equal(satz, weg.bestaetigung);
  await recht.getByLabel("Satz zur Bestätigung").fill(satz.toLowerCase());
  await recht.getByRole("button", { name: "Gerät ersetzen" }).click();
  await recht.getByText("Bitte den Satz genau so eintippen.").waitFor();
  assert.equal((await api(basis, "/rechnungen")).ausstellrecht.frei, false);
  await recht.getByLabel("Satz zur Bestätigung").fill(satz);
  await recht.getByRole("button", { name: "Gerät ersetzen" }).click();
  await recht.getByText("Dieses Gerät stellt jetzt die Rechnungen aus, in einem neuen Nummernkreis.").waitFor();
  await recht.getByText("auf diesem Gerät frei").waitFor();
  const zurueck = (await api(basis, "/rechnungen")).ausstellrecht;
  assert.equal(zurueck.frei, true);
  assert.equal(zurueck.kreis, true);
  await bilderQuer(seite, "ausstellrecht");
});

// Partial cancellation by line: more than the invoice's quantity is refused
// with the server's sentence, a part is taken back and the rest stays open.
// A final invoice deducts the interim invoice chosen in the editor; the sum
// to pay is the server's, and the deducted invoice is offered no more.
test("teilstorno-schlussrechnung", ["/api/rechnungen", "/api/rechnungen/pruefen"], async ({ seite, basis }) => {
  await ausstellbereit(basis);
  const zwei = entwurf("Ida Iske", "100,00");
  zwei.positionen[0].menge = "4";
  zwei.positionen.push({ bezeichnung: "Reisekosten", menge: "1", einheit: "C62", einzelpreis: "50,00", satz: "19" });
  const s0 = await api(basis, "/rechnungen/entwurf", { kennung: "teil-1", art: "rechnung", entwurf: zwei });
  const r = await api(basis, `/rechnungen/${s0.id}/stellen`, { basis: s0.basis });
  await seite.goto(`${basis}/rechnungen?id=${s0.id}`);
  await seite.getByRole("heading", { name: `Rechnung ${r.nummer}` }).waitFor();
  await seite.getByRole("button", { name: "Teilstorno …" }).click();
  const dialog = seite.getByRole("dialog", { name: `Teilstorno zu ${r.nummer}` });
  const beratung = dialog.locator('[data-teil="0"]');
  await beratung.getByText("Beratung").waitFor();
  await beratung.getByLabel("Zurücknehmen").fill("5");
  await dialog.getByLabel("Grund").fill("Eine Stunde zu viel");
  await dialog.getByRole("button", { name: "Teilstorno stellen" }).click();
  await seite.getByText("Ein Teilstorno nimmt höchstens die Menge der Rechnung zurück.").waitFor();
  await beratung.getByLabel("Zurücknehmen").fill("1");
  await dialog.getByRole("button", { name: "Teilstorno stellen" }).click();
  // After the device was replaced, the numbers carry the new circle in front.
  await seite.getByText(/^Teilstorno \S*ST-\d{4}-\d{4} gestellt\.$/).waitFor();
  await seite.locator(".folgedokumente").getByText(/ST-\d{4}-\d{4}/).waitFor();
  const rahmen = await api(basis, `/rechnungen/${s0.id}/korrektur`);
  assert.equal(Number(rahmen.positionen[0].offen), 3);
  assert.equal(Number(rahmen.positionen[1].offen), 1);
  // Opened again: what was taken back is no longer offered.
  await seite.getByRole("button", { name: "Teilstorno …" }).click();
  await seite.getByRole("dialog", { name: `Teilstorno zu ${r.nummer}` }).locator('[data-teil="0"]').getByText(`noch zurückzunehmen: ${rahmen.positionen[0].offen}`, { exact: false }).waitFor();
  await bilderQuer(seite, "teilstorno");

  // Two interim invoices of 1,000 net; the final one of 3,000 deducts one.
  const abschlag = async (kennung) => {
    const e = entwurf("Jakob Jansen", "1000,00");
    e.rechnungsart = "abschlag";
    e.positionen[0].bezeichnung = "Abschlag Rohbau";
    e.positionen[0].einheit = "C62";
    const s = await api(basis, "/rechnungen/entwurf", { kennung, art: "rechnung", entwurf: e });
    return { id: s.id, nummer: (await api(basis, `/rechnungen/${s.id}/stellen`, { basis: s.basis })).nummer };
  };
  const a1 = await abschlag("abschlag-1");
  const a2 = await abschlag("abschlag-2");
  await seite.goto(basis + "/rechnungen/entwuerfe?neu=rechnung");
  await seite.getByLabel("Name oder Firma").fill("Jakob Jansen");
  await seite.getByLabel("Straße und Hausnummer").fill("Werftstraße 9");
  await seite.getByLabel("PLZ").fill("24103");
  await seite.getByLabel("Ort", { exact: true }).fill("Kiel");
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Rohbau gesamt");
  await p0.getByLabel("Einzelpreis netto").fill("3000,00");
  await seite.getByLabel("Rechnungsart").selectOption("schluss");
  const liste = seite.locator("fieldset.abschlaege");
  await liste.locator(`[data-abschlag="${a2.id}"]`).getByText(a2.nummer, { exact: false }).waitFor();
  await liste.locator(`[data-abschlag="${a1.id}"] input`).check();
  // 3,570 gross less the interim invoice's 1,190: the server's figure.
  await seite.waitForFunction((soll) => document.querySelector('[data-summe="zahlbetrag"]')?.textContent?.replace(/\s/g, " ") === soll, gleichVerteilt(EURO("2380.00")));
  assert.equal(gleichVerteilt(await seite.locator('[data-summe="brutto"]').textContent()), gleichVerteilt(EURO("3570.00")));
  await bilderQuer(seite, "schlussrechnung");
  await seite.getByRole("button", { name: "Rechnung stellen …" }).click();
  await seite.getByRole("button", { name: "Verbindlich stellen" }).click();
  await seite.getByRole("heading", { name: /^Rechnung \S*RE-\d{4}-\d{4}$/ }).waitFor();
  await bilderQuer(seite, "schlussrechnung-gestellt");
  const frei = (await api(basis, "/rechnungen")).abschlaege_frei.map((a) => a.id);
  assert.equal(frei.includes(a1.id), false);
  assert.equal(frei.includes(a2.id), true);
});

// At phone width every invoice page fits: the page itself never scrolls sideways.
test("rechnungen-telefon", ["/api/rechnungen"], async ({ seite, basis }) => {
  const stand = await api(basis, "/rechnungen");
  const gestellte = stand.rechnungen.find((z) => z.art === "rechnung" && z.dokumentstatus !== "entwurf");
  const entwurfszeile = stand.rechnungen.find((z) => z.dokumentstatus === "entwurf");
  const seiten = ["/rechnungen", "/rechnungen/entwuerfe", "/rechnungen/angebote", "/rechnungen/mahnungen", "/kunden",
    "/rechnungen/entwuerfe?neu=rechnung", "/rechnungen?absender=1"];
  if (gestellte) seiten.push(`/rechnungen?id=${gestellte.id}`);
  if (entwurfszeile) seiten.push(`/rechnungen/entwuerfe?id=${entwurfszeile.id}`);
  await seite.setViewportSize(TELEFON);
  for (const pfad of seiten) {
    await seite.goto(basis + pfad);
    await seite.locator("h1").first().waitFor();
    await seite.waitForLoadState("networkidle");
    const { breite, fenster } = await seite.evaluate(() => ({ breite: document.documentElement.scrollWidth, fenster: window.innerWidth }));
    assert.ok(breite <= fenster, `${pfad}: ${breite} px breit bei ${fenster} px`);
    const name = pfad.replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "");
    await seite.screenshot({ path: join(BILDER, `telefon-${name}.png`), fullPage: true });
  }
});

// --- running ----------------------------------------------------------------------------

// A new user on a fresh folder: the wizard asks for the tax status with the
// use, the sender gets its address, and the first invoice is issued with no
// detour through the settings. A second sender of the same name is refused.
test("erste-rechnung", "frisch", ["/api/einrichtung", "/api/rechnungen"], async ({ seite, basis, daten }) => {
  const FIRMA = "Jana Beispiel Webdesign";
  await seite.goto(basis + "/");
  await seite.waitForURL(basis + "/einrichtung");
  await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByRole("heading", { name: "Wofür nutzen Sie fendrel?" }).waitFor();
  await seite.getByRole("radio", { name: /^Geschäftlich/ }).check();
  await seite.getByLabel("Firma").fill(FIRMA);
  // Business use is left only with a tax status chosen.
  await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByText("Bitte wählen Sie Ihren Steuerstatus.").waitFor();
  await seite.getByRole("heading", { name: "Wofür nutzen Sie fendrel?" }).waitFor();
  await seite.getByRole("group", { name: "Steuerstatus" }).getByRole("radio", { name: "Regelbesteuerung" }).check();
  await bilderQuer(seite, "einrichtung-steuerstatus");
  for (let i = 0; i < 3; i++) await seite.getByRole("button", { name: "Weiter" }).click();
  await seite.getByLabel("Ich bin einverstanden, dass fendrel meine Belege so verarbeitet.").check();
  await seite.getByRole("button", { name: "Einrichtung abschließen" }).click();
  await seite.waitForURL(basis + "/");
  const toml = readFileSync(join(daten, "config.toml"), "utf8");
  assert.match(toml, /steuerstatus\s*=\s*"regelbesteuerung"/);

  // The sender the wizard made gets its address; its tax status follows the settings.
  await seite.goto(basis + "/rechnungen?absender=1");
  const karte = seite.locator('article.profil[data-profil="standard"]');
  await karte.getByRole("heading", { name: FIRMA }).waitFor();
  await karte.getByRole("button", { name: "Ändern" }).click();
  const form = seite.getByRole("form", { name: `Absender ${FIRMA} ändern` });
  await form.getByLabel("Straße und Hausnummer").fill("Lindenweg 7");
  await form.getByLabel("PLZ").fill("04109");
  await form.getByLabel("Ort", { exact: true }).fill("Leipzig");
  await form.getByLabel("Steuernummer").fill("232/118/04321");
  assert.equal(await form.locator("select").inputValue(), "einstellungen", "the only select of the form is the tax status");
  assert.equal(await form.getByText("In den Einstellungen ist noch kein Steuerstatus gewählt", { exact: false }).count(), 0);
  await form.getByRole("button", { name: "Speichern" }).click();
  await seite.getByText(`Absender ${FIRMA} gespeichert.`).waitFor();
  await karte.waitFor();
  assert.equal(await karte.locator(".meldung.hinweis").count(), 0, await karte.textContent());

  // "Absender anlegen" with the same name, in other case and spacing, is refused in the form.
  await seite.getByRole("button", { name: "Absender anlegen" }).click();
  const neu = seite.getByRole("form", { name: "Neuer Absender" });
  await neu.getByLabel("Name oder Firma").fill("  jana beispiel  WEBDESIGN ");
  await neu.getByRole("button", { name: "Speichern" }).click();
  await neu.getByText(`Es gibt schon einen Absender namens ${FIRMA}. Bitte wählen Sie einen anderen Namen.`).waitFor();
  await bilderQuer(seite, "absender-doppelt");
  await neu.getByRole("button", { name: "Abbrechen" }).click();
  const stand = await api(basis, "/rechnungen");
  // the private profile carries the own name too; among the firms it is there once
  const gleich = (p) => p.name.toLowerCase().replace(/\s+/g, " ").trim() === FIRMA.toLowerCase();
  assert.equal(stand.profile.filter((p) => p.art !== "privat" && gleich(p)).length, 1);

  // The first invoice: 3 hours at 150,00 = 450,00 net, 19 % = 85,50, gross 535,50.
  await ausstellbereit(basis);
  await seite.goto(basis + "/rechnungen");
  await neueRechnungAn(seite, "Kontorhaus Brandt");
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Gestaltung der Startseite");
  await p0.getByLabel("Menge").fill("3");
  await p0.getByLabel("Einzelpreis netto").fill("150,00");
  await seite.waitForFunction((soll) => document.querySelector('[data-summe="brutto"]')?.textContent?.replace(/\s/g, " ") === soll, gleichVerteilt(EURO("535.50")));
  const stellen = seite.getByRole("button", { name: "Rechnung stellen …" });
  await seite.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Rechnung stellen …" && !b.disabled));
  assert.equal(await seite.getByText("Bitte wählen Sie zuerst Ihren Steuerstatus in den Einstellungen.").count(), 0);
  await stellen.click();
  await seite.getByRole("button", { name: "Verbindlich stellen" }).click();
  await seite.getByRole("heading", { name: /^Rechnung RE-\d{4}-000001$/ }).waitFor();
  assert.equal((await api(basis, "/rechnungen")).zaehler.rechnungen, 1);
  await bilderQuer(seite, "erste-rechnung");
});

// A sender that follows the settings while none is chosen there: the sender
// form says so, and the editor's sentence leads to the settings card; once the
// status is chosen there, the invoice is issued.
test("steuerstatus-verweis", "ohne-status", ["/api/rechnungen", "/api/steuerstatus"], async ({ seite, basis }) => {
  await seite.goto(basis + "/rechnungen?absender=1");
  await seite.locator('article.profil[data-profil="standard"]').getByRole("button", { name: "Ändern" }).click();
  const form = seite.getByRole("form", { name: "Absender Fennwerk GmbH ändern" });
  await form.getByText("In den Einstellungen ist noch kein Steuerstatus gewählt; ohne ihn lässt sich mit diesem Absender keine Rechnung stellen.").waitFor();
  await form.getByRole("button", { name: "Abbrechen" }).click();

  await ausstellbereit(basis);
  await seite.goto(basis + "/rechnungen");
  await neueRechnungAn(seite, "Werft Nord");
  const p0 = seite.locator('[data-position="0"]');
  await p0.getByLabel("Bezeichnung").fill("Beratung");
  await p0.getByLabel("Einzelpreis netto").fill("100,00");
  await seite.getByText("Bitte wählen Sie zuerst Ihren Steuerstatus in den Einstellungen.").first().waitFor();
  assert.equal(await seite.getByRole("button", { name: "Rechnung stellen …" }).isDisabled(), true);
  // the draft is saved with the preview, so it can be opened again afterwards
  await seite.getByRole("button", { name: "Vorschau als PDF" }).click();
  await seite.waitForURL(/\?id=\d+$/);
  const entwurf = seite.url();
  await seite.getByRole("link", { name: "Steuerstatus in den Einstellungen wählen" }).first().click();
  await seite.waitForURL(basis + "/einstellungen#a-steuerstatus");
  const karte = seite.locator("#a-steuerstatus");
  await karte.getByLabel("Status").selectOption("kleinunternehmer");
  await karte.getByRole("button", { name: "Steuerstatus speichern" }).click();
  await karte.getByText(/^Kleinunternehmer \(§ 19 UStG\) seit /).waitFor();

  // Back in the draft: as a small business 100,00 is also the gross amount.
  await seite.goto(entwurf);
  await seite.waitForFunction((soll) => document.querySelector('[data-summe="brutto"]')?.textContent?.replace(/\s/g, " ") === soll, gleichVerteilt(EURO("100.00")));
  await seite.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Rechnung stellen …" && !b.disabled));
  await seite.getByRole("button", { name: "Rechnung stellen …" }).click();
  await seite.getByRole("button", { name: "Verbindlich stellen" }).click();
  await seite.getByRole("heading", { name: /^Rechnung RE-\d{4}-\d{4}$/ }).waitFor();
});

// The sender of the invoice tests, following a settings status never chosen.
function ohneStatusAnlegen() {
  const wurzel = neuerOrdner();
  const konfig = KONFIG.replace('steuerstatus = "regelbesteuerung"', 'steuerstatus = "einstellungen"');
  assert.notEqual(konfig, KONFIG);
  writeFileSync(join(wurzel, "daten", "config.toml"), konfig);
  return wurzel;
}

await ausfuehren({
  anlegen: { rechnungen: async () => anlegen(), "ohne-status": async () => ohneStatusAnlegen() },
  berichtDatei: "bericht-rechnungen.txt",
});
