// End-to-end tests of setting up intake from the pages alone: a mail account
// on a machine without a desktop credential store (the page asks for the
// master password of the encrypted file), fetched from a real Dovecot with
// an invoice mail of last week; and the source-folders page with a folder
// that does not exist.
import { mkdirSync, readdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { beenden, bilderMacher, neuerOrdner, serverStarten, sql, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";
import { dovecotDa, dovecotStarten } from "./dovecot.mjs";

// No credential store of a desktop session and no master password from the
// environment: what a fresh Linux server or a plain terminal session has.
delete process.env.FENDREL_MASTER_PASSWORD;
delete process.env.DBUS_SESSION_BUS_ADDRESS;
delete process.env.XDG_RUNTIME_DIR;

const { BILDER, test, ausfuehren } = testlauf({ standard: "leer" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

const KONFIG = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n\n[scheduler]\nenabled = false\n';
const HAUPTPASSWORT = "haupt-nur-im-speicher-31";

// An invoice mail sent a week ago, with its PDF attached.
function rechnungsMail(gesendet) {
  const pdf = pdfMitText(["Lieferant GmbH", "Rechnung Nr. R-2026-77", "An: Meine Firma", "Gesamtbetrag 23,80 EUR"]);
  const b64 = pdf.toString("base64").replace(/(.{76})/g, "$1\r\n");
  return [
    "From: Lieferant <rechnung@lieferant.example>",
    "To: Meine Firma <buero@meine-firma.example>",
    "Subject: Ihre Rechnung R-2026-77",
    `Date: ${gesendet.toUTCString().replace("GMT", "+0000")}`,
    "Message-ID: <r77@lieferant.example>",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="teil"',
    "",
    "--teil",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Guten Tag, anbei die Rechnung R-2026-77.",
    "--teil",
    'Content-Type: application/pdf; name="R-2026-77.pdf"',
    'Content-Disposition: attachment; filename="R-2026-77.pdf"',
    "Content-Transfer-Encoding: base64",
    "",
    b64,
    "--teil--",
    "",
  ].join("\r\n");
}

// A reminder whose PDF arrived empty: the rule takes it, no document comes of it.
function leereMail(gesendet) {
  return [
    "From: Lieferant <rechnung@lieferant.example>",
    "To: Meine Firma <buero@meine-firma.example>",
    "Subject: Erinnerung R-2026-78",
    `Date: ${gesendet.toUTCString().replace("GMT", "+0000")}`,
    "Message-ID: <r78@lieferant.example>",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="teil"',
    "",
    "--teil",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Guten Tag, anbei die Rechnung R-2026-78.",
    "--teil",
    'Content-Type: application/pdf; name="R-2026-78.pdf"',
    'Content-Disposition: attachment; filename="R-2026-78.pdf"',
    "Content-Transfer-Encoding: base64",
    "",
    "",
    "--teil--",
    "",
  ].join("\r\n");
}

let dovecot = null;
async function postfachAnlegen() {
  dovecot = await dovecotStarten();
  process.env.SSL_CERT_FILE = dovecot.zertifikat;
  dovecot.zustellen(rechnungsMail(new Date(Date.now() - 7 * 24 * 3600 * 1000)));
  dovecot.zustellen(leereMail(new Date(Date.now() - 6 * 24 * 3600 * 1000)));
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
  return wurzel;
}

// Every file below a folder, for looking for a secret in the clear.
function alleDateien(ordner) {
  const out = [];
  for (const e of readdirSync(ordner, { withFileTypes: true })) {
    const p = join(ordner, e.name);
    if (e.isDirectory()) out.push(...alleDateien(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

test("postfach-einrichten", "postfach", ["/api/hauptpasswort", "/api/email-konten"], async ({ seite, basis, daten, modellUrl }) => {
  let neu = null;
  try {
    await postfachEinrichten({ seite, basis, daten, modellUrl, gestartet: (s) => (neu = s) });
  } finally {
    if (neu) await beenden(neu.kind);
  }
});

async function postfachEinrichten({ seite, basis, daten, modellUrl, gestartet }) {
  let neu = null;
  await seite.goto(basis + "/postfach");
  const karte = seite.locator("section.emailkonten");
  // No credential store here: the page asks for a master password first and says why.
  await karte.getByText("Auf diesem Rechner gibt es keinen Schlüsselbund des Systems.", { exact: false }).waitFor();
  // A body whose password is no plain text is refused with a sentence and sets nothing.
  for (const falsch of [123, ["x"], "\u0000", "ab\ncd"]) {
    const r = await fetch(basis + "/api/hauptpasswort", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ passwort: falsch }),
    });
    assert.equal(r.status, 422, JSON.stringify(falsch));
    assert.equal((await r.json()).detail, "Das Hauptpasswort muss Text sein, ohne Steuerzeichen.");
  }
  assert.equal((await (await fetch(basis + "/api/hauptpasswort")).json()).gesetzt, false);
  const wahl = karte.getByRole("form", { name: "Hauptpasswort wählen" });
  await wahl.getByLabel("Hauptpasswort", { exact: true }).fill(HAUPTPASSWORT);
  await wahl.getByLabel("Hauptpasswort wiederholen").fill(HAUPTPASSWORT + "x");
  await wahl.getByRole("button", { name: "Hauptpasswort setzen" }).click();
  await karte.getByText("Die beiden Eingaben stimmen nicht überein.").waitFor();
  await wahl.getByLabel("Hauptpasswort wiederholen").fill(HAUPTPASSWORT);
  await wahl.getByRole("button", { name: "Hauptpasswort setzen" }).click();
  await karte.getByText("Hauptpasswort gesetzt. Es gilt, bis fendrel beendet wird.").waitFor();
  // said once, not again as the state below it
  assert.equal(await karte.getByText(/^Hauptpasswort gesetzt/).count(), 1);

  await karte.getByRole("button", { name: "Konto hinzufügen" }).click();
  const form = karte.getByRole("form", { name: "Neues E-Mail-Konto" });
  // A new mailbox starts 90 days back, so last week's invoice comes in.
  const ab = await form.getByLabel("Nachrichten ab (Datum)").inputValue();
  const erwartet = new Date(Date.now() - 90 * 24 * 3600 * 1000);
  assert.ok(Math.abs(new Date(ab + "T12:00:00Z") - erwartet) < 2 * 24 * 3600 * 1000, `Beginn ${ab}`);
  await form.getByLabel("E-Mail-Adresse").fill("buero@meine-firma.example");
  await form.getByLabel("IMAP-Server").fill("127.0.0.1");
  await form.getByLabel("IMAP-Port").fill(String(dovecot.port));
  await form.getByLabel("IMAP-Benutzer (leer: die Adresse)").fill(dovecot.user);
  await form.getByLabel("Passwort", { exact: true }).fill(dovecot.passwort);
  await form.getByRole("button", { name: "Speichern" }).click();
  await karte.getByText("Konto buero@meine-firma.example angelegt.").waitFor();
  await karte.locator("li[data-emailkonto]").getByText("Passwort hinterlegt").waitFor();
  await bilder(seite, "postfach-einrichten");

  await seite.getByRole("button", { name: "Jetzt abrufen" }).click();
  await seite.getByText("2 Nachrichten gesehen, 2 passend: 1 neue Belege", { exact: false }).waitFor({ timeout: 60000 });
  // The message that gave no document is not passed over: the result says why, the list marks it.
  await seite.getByText("Passend, aber kein Beleg übernommen: „Erinnerung R-2026-78“ (R-2026-78.pdf ist leer).", { exact: false }).waitFor();
  await seite.locator("ul.nachrichten li", { hasText: "Erinnerung R-2026-78" }).getByText("kein Beleg übernommen: kein passender Anhang").waitFor();
  const link = seite.locator("ul.nachrichten li").getByRole("link", { name: "R-2026-77.pdf" });
  await link.click();
  const id = sql(daten, "SELECT id FROM documents WHERE source = 'mail'");
  await seite.waitForURL(new RegExp(`/dokumente/${id}$`));
  await seite.getByRole("heading", { level: 1, name: /R-2026-77|\.pdf$/ }).waitFor();

  // The password went into the encrypted file; the master password is nowhere on disk.
  assert.ok(existsSync(join(daten, "zugangsdaten.zip")));
  for (const datei of alleDateien(daten)) {
    const inhalt = readFileSync(datei);
    assert.equal(inhalt.includes(HAUPTPASSWORT), false, `Hauptpasswort im Klartext in ${datei}`);
    assert.equal(inhalt.includes(dovecot.passwort + "\n") || inhalt.includes(`"${dovecot.passwort}"`), false, `Postfachpasswort im Klartext in ${datei}`);
  }

  // The master password lives in the running program only: after a restart
  // the page asks for it again and says why, and the same one opens the file.
  const { pid } = JSON.parse(readFileSync(join(daten, "laeuft.json"), "utf8"));
  process.kill(pid, "SIGTERM");
  for (let i = 0; i < 200 && existsSync(join(daten, "laeuft.json")); i++) await new Promise((r) => setTimeout(r, 100));
  neu = await serverStarten(process.env.FENDREL_BIN, modellUrl, dirname(daten));
  gestartet(neu);
  basis = neu.basis;
  // The stored password is locked, not missing: the overview and the top of
  // the mailbox say so, each with the field for the master password.
  const GESPERRT = "Passwort gespeichert, gesperrt bis zur Eingabe des Hauptpassworts";
  const SPERRE = "Nach dem Start von fendrel bitte einmal das Hauptpasswort eingeben.";
  await seite.goto(basis + "/");
  await seite.getByRole("form", { name: "Hauptpasswort eingeben" }).getByText(SPERRE).waitFor();
  await seite.getByRole("form", { name: "Hauptpasswort eingeben" }).getByLabel("Hauptpasswort", { exact: true }).waitFor();
  await seite.goto(basis + "/postfach");
  const eingabe = seite.getByRole("form", { name: "Hauptpasswort eingeben" });
  await eingabe.getByText(SPERRE).waitFor();
  await seite.getByText("Der Abruf aus dem Postfach ist eingeschaltet.", { exact: false }).waitFor();
  await karte.locator("li[data-emailkonto]").first().waitFor();
  await seite.locator("li[data-konto]").getByText(GESPERRT).waitFor();
  await karte.locator("li[data-emailkonto]").getByText(GESPERRT).first().waitFor();
  assert.equal(await seite.getByText("kein Passwort hinterlegt").count(), 0, "a locked password is no missing one");
  assert.equal(await eingabe.count(), 1, "one field for the master password on the page");
  await bilder(seite, "postfach-gesperrt");
  await eingabe.getByLabel("Hauptpasswort", { exact: true }).fill(HAUPTPASSWORT + "x");
  await eingabe.getByRole("button", { name: "Entsperren" }).click();
  await eingabe.getByText("Dieses Hauptpasswort öffnet zugangsdaten.zip nicht.").waitFor();
  await eingabe.getByLabel("Hauptpasswort", { exact: true }).fill(HAUPTPASSWORT);
  await eingabe.getByRole("button", { name: "Entsperren" }).click();
  await seite.getByText("Hauptpasswort angenommen. Es gilt, bis fendrel beendet wird.").waitFor();
  await eingabe.waitFor({ state: "detached" });
  await karte.locator("li[data-emailkonto]").getByText("Passwort hinterlegt").waitFor();
  assert.equal(await seite.getByText(GESPERRT).count(), 0);
  await seite.goto(basis + "/");
  await seite.getByRole("heading", { level: 1, name: "Übersicht" }).waitFor();
  assert.equal(await seite.getByRole("form", { name: "Hauptpasswort eingeben" }).count(), 0, "the overview asks no more");

  // Forgetting warns first; afterwards the page asks for a new master password.
  await seite.goto(basis + "/postfach");
  seite.once("dialog", (d) => {
    assert.match(d.message(), /gehen verloren/);
    d.accept();
  });
  await karte.getByRole("button", { name: "Hauptpasswort vergessen" }).click();
  await karte.getByText("Hauptpasswort vergessen und zugangsdaten.zip gelöscht.", { exact: false }).waitFor();
  await karte.getByRole("form", { name: "Hauptpasswort wählen" }).waitFor();
  assert.equal(existsSync(join(daten, "zugangsdaten.zip")), false);
  await karte.locator("li[data-emailkonto]").getByText("kein Passwort hinterlegt").first().waitFor();
}

let quellen = null;
async function quellenAnlegen() {
  const wurzel = neuerOrdner();
  quellen = { da: join(wurzel, "belege"), fehlt: join(wurzel, "nas", "belege") };
  mkdirSync(quellen.da);
  writeFileSync(join(quellen.da, "quittung.pdf"), pdfMitText(["Bäckerei Korn", "Summe 4,20 EUR"]));
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG + `\n[paths]\ninbox = [${JSON.stringify(quellen.fehlt)}]\n`);
  return wurzel;
}

test("quellordner-fehlt", "quellen", ["/api/quellordner", "/api/quellumfang/pruefen"], async ({ seite, basis }) => {
  const SATZ = "Ordner nicht gefunden. Umbenannt, verschoben oder gelöscht?";
  await seite.goto(basis + "/quellordner");
  const zeile = seite.locator(`li[data-quellordner="${quellen.fehlt}"]`);
  await zeile.getByText(SATZ, { exact: false }).waitFor();
  await zeile.getByText(/Seit \d{2}\.\d{2}\.\d{4}/).waitFor();

  // The overview names it too, with the same sentence.
  await seite.goto(basis + "/");
  const warnung = seite.getByRole("region", { name: "Quellordner nicht lesbar" });
  await warnung.getByText(SATZ, { exact: false }).waitFor();
  await warnung.getByText(quellen.fehlt).waitFor();

  // Saving a folder that does not exist says so and saves it only when insisted on.
  await seite.goto(basis + "/quellordner");
  const form = seite.getByRole("form", { name: "Quellordner hinzufügen" });
  const zweiter = quellen.fehlt + "-2";
  await form.getByLabel("Ordner").fill(zweiter);
  await form.getByRole("button", { name: "Ohne Vorschau eintragen" }).click();
  await seite.getByText(`${zweiter} ist gerade nicht lesbar: ${SATZ}`, { exact: false }).waitFor();
  assert.equal((await fetch(basis + "/api/quellordner").then((r) => r.json())).ordner.length, 1);
  await seite.getByRole("button", { name: "Trotzdem eintragen" }).click();
  await seite.locator(`li[data-quellordner="${zweiter}"]`).getByText(SATZ, { exact: false }).waitFor();

  // A readable folder: the preview counts what it would bring, then it is taken in.
  await form.getByLabel("Ordner").fill(quellen.da);
  await form.getByRole("button", { name: "Vorschau", exact: true }).click();
  const vorschau = seite.getByRole("region", { name: `Vorschau von ${quellen.da}` });
  await vorschau.getByText("1 neue Dateien zum Einlesen", { exact: false }).waitFor();
  await vorschau.getByRole("button", { name: "Übernehmen und einlesen" }).click();
  await seite.getByText(`Quellordner ${quellen.da} eingetragen`, { exact: false }).waitFor();
  await seite.locator(`li[data-quellordner="${quellen.da}"]`).getByText("lesbar").waitFor();
  await bilder(seite, "quellordner");

  // Removing leaves the folder itself alone.
  seite.once("dialog", (d) => d.accept());
  await seite.locator(`li[data-quellordner="${zweiter}"]`).getByRole("button", { name: "Entfernen" }).click();
  await seite.locator(`li[data-quellordner="${zweiter}"]`).waitFor({ state: "detached" });
  assert.ok(existsSync(join(quellen.da, "quittung.pdf")));
});

// A source whose subfolder "privat" brought in files before it was left
// out: the documents it brought are held back, brought back, held back
// again and sorted out to the trash, each from the page and each checked
// in the database.
let umfang = null;
async function umfangAnlegen() {
  const wurzel = neuerOrdner();
  const quelle = join(wurzel, "scans");
  umfang = { quelle, privat: join(quelle, "privat") };
  mkdirSync(umfang.privat, { recursive: true });
  writeFileSync(join(quelle, "rechnung.pdf"), pdfMitText(["Druckerei Lang", "Summe 11,90 EUR"]));
  writeFileSync(join(umfang.privat, "brief-1.pdf"), pdfMitText(["Liebe Oma"]));
  writeFileSync(join(umfang.privat, "brief-2.pdf"), pdfMitText(["Lieber Opa"]));
  mkdirSync(join(umfang.privat, "alt"));
  writeFileSync(join(umfang.privat, "alt", "brief-3.pdf"), pdfMitText(["Liebe Tante"]));
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
  return wurzel;
}

// A document row as intake leaves it, for a file of the subfolder.
function dokument(daten, name, status, gespeichert) {
  const pfad = join(umfang.privat, name);
  sql(daten, `INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) VALUES ('${name}-sha', '${name}', '${gespeichert ?? pfad}', '${pfad}', 10, '2026-12-01T10:00:00', '${status}')`);
}

test(
  "quellumfang-warteschlange",
  "umfang",
  ["/api/quellumfang/warteschlange/1", "/api/quellumfang/entscheidungen/1/aufheben", "/api/quellumfang/pruefen/x/ordner"],
  async ({ seite, basis, daten }) => {
    dokument(daten, "brief-1.pdf", "PENDING");
    dokument(daten, "brief-2.pdf", "PENDING");
    const zurueckgestellt = () => Number(sql(daten, "SELECT count(*) FROM documents WHERE zurueckgestellt IS NOT NULL"));

    await seite.goto(basis + "/quellordner");
    const form = seite.getByRole("form", { name: "Quellordner hinzufügen" });
    // A folder that is not there is named before any preview starts.
    await form.getByLabel("Ordner").fill(umfang.quelle + "-fehlt");
    await form.getByRole("button", { name: "Vorschau", exact: true }).click();
    await seite.getByText(`${umfang.quelle}-fehlt: Ordner nicht gefunden.`, { exact: false }).waitFor();
    assert.equal(await seite.getByRole("region", { name: /^Vorschau von / }).count(), 0);
    await form.getByLabel("Ordner").fill(umfang.quelle);
    await form.getByRole("button", { name: "Vorschau", exact: true }).click();
    const vorschau = seite.getByRole("region", { name: `Vorschau von ${umfang.quelle}` });
    // Four PDFs: rechnung, brief-1, brief-2, alt/brief-3.
    await vorschau.getByText("4 neue Dateien zum Einlesen", { exact: false }).waitFor();
    // The nested folder opens from its parent.
    await vorschau.getByRole("button", { name: "Unterordner zeigen" }).click();
    await vorschau.getByLabel("alt (1 Dateien)").waitFor();
    // Leaving out privat spares its three files: 4 − 3 = 1 remains.
    await vorschau.getByLabel("privat (3 Dateien)").check();
    await vorschau.getByText("1 neue Dateien zum Einlesen", { exact: false }).waitFor();
    await vorschau.getByRole("button", { name: "Übernehmen und einlesen" }).click();
    await seite.getByText(`Quellordner ${umfang.quelle} eingetragen`, { exact: false }).waitFor();

    // Both waiting letters were held back at once, as one undoable step.
    const karte = seite.getByRole("region", { name: "Zurückgestellt und aussortiert" });
    const halt = karte.getByText(`${umfang.privat}: 2 Dateien zurückgestellt`);
    await halt.waitFor();
    assert.equal(zurueckgestellt(), 2);
    await karte.getByRole("button", { name: "Zurücknehmen" }).click();
    await seite.getByText("2 Belege zurückgeholt.").waitFor();
    await halt.waitFor({ state: "detached" });
    assert.equal(zurueckgestellt(), 0);

    // The exclusion's own view offers them again; holding back takes both.
    const zeile = seite.locator(`li[data-ausschluss="${umfang.privat}"]`);
    await zeile.getByRole("button", { name: "Schon eingelesene Belege" }).click();
    const sicht = seite.getByRole("region", { name: `Schon eingelesene Belege aus ${umfang.privat}` });
    await sicht.getByText("2 Dateien aus diesem Ordner warten noch auf die Verarbeitung.").waitFor();
    await sicht.getByRole("button", { name: "Zurückstellen" }).click();
    await seite.getByText("2 Dateien zurückgestellt.", { exact: true }).waitFor();
    await sicht.getByText("2 Dateien sind zurückgestellt.").waitFor();
    assert.equal(zurueckgestellt(), 2);

    // A processed document of the subfolder that nobody touched goes to the
    // trash only after the question; the original stays in the source.
    const ablage = join(daten, "ablage-brief-3.pdf");
    writeFileSync(ablage, pdfMitText(["Liebe Tante"]));
    dokument(daten, "alt/brief-3.pdf", "PROCESSED", ablage);
    await zeile.getByRole("button", { name: "Schon eingelesene Belege" }).click();
    await zeile.getByRole("button", { name: "Schon eingelesene Belege" }).click();
    await sicht.getByText("1 verarbeiteter Beleg aus diesem Ordner, an dem niemand gearbeitet hat.").waitFor();
    let frage = "";
    seite.once("dialog", (d) => {
      frage = d.message();
      d.dismiss();
    });
    await sicht.getByRole("button", { name: "In den Papierkorb" }).click();
    await seite.waitForTimeout(200);
    assert.equal(frage, "1 Beleg in den Papierkorb legen? Die Datei im Quellordner bleibt unberührt.");
    assert.equal(sql(daten, "SELECT count(*) FROM documents WHERE deleted_at IS NOT NULL"), "0");
    seite.once("dialog", (d) => d.accept());
    await sicht.getByRole("button", { name: "In den Papierkorb" }).click();
    await seite.getByText("1 Beleg in den Papierkorb gelegt.").waitFor();
    assert.equal(sql(daten, "SELECT file_name FROM documents WHERE deleted_at IS NOT NULL"), "alt/brief-3.pdf");
    assert.ok(existsSync(join(umfang.privat, "alt", "brief-3.pdf")));
    await karte.getByText(`${umfang.privat}: 1 Beleg im Papierkorb`).waitFor();

    // A photo that intake skipped is taken in on request, its original left in place.
    const foto = join(umfang.quelle, "urlaub.jpg");
    writeFileSync(foto, readFileSync(join(umfang.privat, "brief-1.pdf")));
    sql(daten, `INSERT INTO import_entscheidungen (geraet, herkunft, pfad, sha256, groesse, mtime, entscheidung, grund) SELECT COALESCE((SELECT wert FROM verbund_stand WHERE schluessel = 'geraet'), ''), 'ordner', '${foto}', 'foto-sha', 10, '2026-12-01T10:00:00', 'uebersprungen', 'bild_motiv'`);
    await seite.reload();
    const uebersprungen = seite.locator('li[data-uebersprungen="urlaub.jpg"]');
    await uebersprungen.getByText("Foto", { exact: false }).waitFor();
    await bilder(seite, "quellumfang");
    await uebersprungen.getByRole("button", { name: "Doch einlesen" }).click();
    await seite.getByText("Aufgenommen, die Verarbeitung läuft.").waitFor();
    await uebersprungen.waitFor({ state: "detached" });
    assert.equal(sql(daten, `SELECT entscheidung FROM import_entscheidungen WHERE pfad = '${foto}'`), "importiert");
    assert.equal(sql(daten, "SELECT count(*) FROM documents WHERE file_name = 'urlaub.jpg'"), "1");
    assert.ok(existsSync(foto));

    // A run over the readable folders, asked for from the page.
    await seite.getByRole("button", { name: "Jetzt einlesen" }).click();
    await seite.getByText("Verarbeitung läuft", { exact: true }).waitFor();
  },
);

// Stock documents whose kind is open: the review page previews them with
// what the text rules would make of each, and changes nothing.
test("einordnung-vorschau", "einordnung", ["/api/kategorie/vorschau"], async ({ seite, basis, daten }) => {
  const zeile = (name, spalten, werte) =>
    sql(daten, `INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status, ${spalten}) VALUES ('${name}-sha', '${name}', '/x/${name}', '/x/${name}', 10, '2026-12-01T10:00:00', ${werte})`);
  zeile("notiz.pdf", "beleg_art, ocr_text", "'PROCESSED', 'KEIN_BELEG', 'Einkaufsliste Milch Brot'");
  zeile("scan.pdf", "review_reasons", "'NEEDS_REVIEW', '[\"empty_ocr_text\"]'");
  zeile("rechnung.pdf", "ocr_text", "'PROCESSED', 'Rechnung Nr. 5 Summe 11,90 EUR'");
  const vorher = sql(daten, "SELECT group_concat(id || ':' || COALESCE(kategorie, ''), ',') FROM documents");
  await seite.goto(basis + "/pruefung");
  const karte = seite.locator("section", { has: seite.getByRole("heading", { name: "Offene Einordnungen" }) });
  await karte.locator("li", { hasText: "notiz.pdf" }).getByText("Von Hand als kein Beleg markiert").waitFor();
  await karte.locator("li", { hasText: "scan.pdf" }).getByText("In der Prüfung, ohne lesbare Zahlen").waitFor();
  // An ordinary processed document is not disputed.
  assert.equal(await karte.locator("li", { hasText: "rechnung.pdf" }).count(), 0);
  assert.equal(await karte.locator("li").count(), 2);
  assert.equal(sql(daten, "SELECT group_concat(id || ':' || COALESCE(kategorie, ''), ',') FROM documents"), vorher);
  await bilder(seite, "einordnung");
});

// Folders of the store made and removed from the documents page, on disk.
test("ablageordner", "ordner", ["/api/ordner/anlegen", "/api/ordner/loeschen"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/dokumente");
  const neu = seite.locator("form.ordner-anlegen");
  await neu.getByLabel("Name des neuen Ordners").fill("Steuer 2026");
  await neu.getByRole("button", { name: "Ordner anlegen" }).click();
  const wahl = seite.getByRole("search").getByLabel("Ordner");
  await seite.waitForFunction(() => [...document.querySelectorAll("form.filterleiste select option")].some((o) => o.textContent.includes("Steuer 2026")));
  assert.equal(await wahl.inputValue(), "Steuer 2026");
  assert.ok(existsSync(join(daten, "dokumente", "Steuer 2026")));
  // A second one below the chosen folder.
  await neu.getByLabel("Name des neuen Ordners").fill("Belege");
  await neu.getByRole("button", { name: "Ordner anlegen" }).click();
  await seite.waitForFunction(() => [...document.querySelectorAll("form.filterleiste select")].some((w) => w.value === "Steuer 2026/Belege"));
  assert.ok(existsSync(join(daten, "dokumente", "Steuer 2026", "Belege")));
  let frage = "";
  seite.once("dialog", (d) => {
    frage = d.message();
    d.accept();
  });
  await neu.getByRole("button", { name: "Ordner löschen" }).click();
  await seite.getByText("Ordner gelöscht.").waitFor();
  assert.equal(frage, "Den leeren Ordner Steuer 2026/Belege löschen?");
  assert.equal(existsSync(join(daten, "dokumente", "Steuer 2026", "Belege")), false);
  assert.ok(existsSync(join(daten, "dokumente", "Steuer 2026")));
});

await ausfuehren({
  anlegen: {
    postfach: async () => {
      if (!dovecotDa()) return { fehlt: "dovecot ist nicht installiert (scripts/install-deps)" };
      return postfachAnlegen();
    },
    quellen: quellenAnlegen,
    umfang: umfangAnlegen,
    ordner: async () => {
      const wurzel = neuerOrdner();
      writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
      return wurzel;
    },
    einordnung: async () => {
      const wurzel = neuerOrdner();
      writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG);
      return wurzel;
    },
  },
  berichtDatei: "bericht-einrichten.txt",
  nachher: async ({ fehlgeschlagen, bericht }) => {
    if (!dovecot) return;
    if (fehlgeschlagen) bericht.push("--- dovecot ---\n" + dovecot.protokoll().slice(-2000));
    await dovecot.beenden();
  },
});
