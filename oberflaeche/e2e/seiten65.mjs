// End-to-end tests of the pages for the accountant's package, the mailbox,
// the device group and the reports: the real server with the scripted model,
// driven in headless Chromium, each leaving screenshots in the build folder.
// A test whose routes the server does not have yet is reported as waiting.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import assert from "node:assert/strict";
import { aufraeumen, belegeEinlesen, bilderMacher, neuerOrdner, testlauf } from "./umgebung.mjs";
import { pdfMitText } from "./pdf.mjs";
import { dovecotDa, dovecotStarten } from "./dovecot.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "leer" });

const HANDY = { width: 390, height: 844 };
const bilder = bilderMacher(BILDER, HANDY, { quer: true });

const KONFIG = '[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[company]\nnames = ["Meine Firma"]\n';

// Two invoices of "Meine Firma" to customers and one supplier's invoice to it,
// all of March 2026, read by the command line.
async function bestandAnlegen(modellUrl, zusatz = "") {
  const ausgang = [
    ["RE-2026-001", "Alpha Handel", "100,00", "19,00", "119,00"],
    ["RE-2026-002", "Beta Werkstatt", "200,00", "38,00", "238,00"],
  ];
  const dateien = ausgang.map(([nr, kunde, netto, ust, brutto]) => ({
    name: `${nr}.pdf`,
    inhalt: pdfMitText(["Meine Firma", `An ${kunde}`, `Rechnung Nr. ${nr}`, "Datum 01.03.2026", `Netto ${netto} EUR`, `USt 19% ${ust} EUR`, `Gesamt ${brutto} EUR`]),
  }));
  dateien.push({
    name: "muster.pdf",
    inhalt: pdfMitText(["Muster GmbH, Hauptstrasse 1, 10115 Berlin", "Rechnung Nr. M-77", "Rechnungsdatum: 05.03.2026", "An: Meine Firma", "Beratung 1 x 50,00 EUR", "Nettobetrag 50,00 EUR", "USt 19% 9,50 EUR", "Gesamtbetrag 59,50 EUR"]),
  });
  return belegeEinlesen(FENDREL, modellUrl, KONFIG + zusatz, dateien);
}

// The local file header of the first entry of a ZIP archive: whether it is
// encrypted, and the AES strength of its 0x9901 extra field (3 is 256 bits).
export function zipEintrag(bytes) {
  assert.equal(bytes.readUInt32LE(0), 0x04034b50, "kein ZIP-Archiv");
  const flags = bytes.readUInt16LE(6);
  const methode = bytes.readUInt16LE(8);
  const namenLaenge = bytes.readUInt16LE(26);
  const extraLaenge = bytes.readUInt16LE(28);
  let aes = null;
  for (let i = 30 + namenLaenge; i < 30 + namenLaenge + extraLaenge; ) {
    const id = bytes.readUInt16LE(i);
    const groesse = bytes.readUInt16LE(i + 2);
    if (id === 0x9901) aes = bytes.readUInt8(i + 8);
    i += 4 + groesse;
  }
  return { verschluesselt: (flags & 1) === 1, methode, aes };
}

// --- the tests ---------------------------------------------------------------------------

test("buchhaltung-paket", "bestand", ["/api/email", "/api/email/paket"], async ({ seite, basis }) => {
  await seite.goto(basis + "/buchhaltung");
  await seite.getByRole("heading", { name: "Für die Buchhaltung" }).waitFor();
  const monat = seite.locator(".filterleiste select");
  await monat.waitFor();
  assert.equal(await monat.inputValue(), "2026-03");
  // The counts, the cross-check and the review points are the server's preview.
  const api = await fetch(basis + "/api/email?monat=2026-03").then((r) => r.json());
  assert.ok(api.vorschau.belege >= 1, JSON.stringify(api.vorschau));
  const vorschau = seite.locator("section", { has: seite.getByRole("heading", { name: "Vorschau für März 2026" }) });
  await vorschau.getByText(api.vorschau.belege === 1 ? "1 Beleg kommt ins Paket." : `${api.vorschau.belege} Belege kommen ins Paket.`).waitFor();
  if (api.vorschau.gegenprobe === null) await vorschau.getByText("Keine Kontobewegungen in diesem Monat: keine Gegenprobe.").waitFor();
  if (api.vorschau.pruefen > 0) await vorschau.getByRole("link", { name: /wartet? auf Prüfung/ }).waitFor();
  if (!api.vorschau.kasse_abgeschlossen) await vorschau.getByRole("link", { name: "Das Kassenbuch dieses Monats ist noch nicht abgeschlossen." }).waitFor();
  // Without a recipient, sending is not offered and the reason is named.
  assert.equal(await seite.getByRole("button", { name: "An die Buchhaltung senden" }).isDisabled(), true);
  await seite.getByText(api.versand_grund).waitFor();

  await seite.getByLabel("Passwort für das Paket (freiwillig)").fill("kanzlei-2026");
  await seite.getByRole("button", { name: "Paket bauen" }).click();
  const paket = seite.locator("section.paket");
  await paket.getByText("mit Passwort geschützt (AES-256)").waitFor();
  assert.equal(await seite.getByLabel("Passwort für das Paket (freiwillig)").inputValue(), "");
  const [laden] = await Promise.all([seite.waitForEvent("download"), paket.getByRole("link", { name: "Paket herunterladen" }).click()]);
  assert.match(laden.suggestedFilename(), /^buchhaltung_2026-03(_\d+)?\.zip$/);
  const eintrag = zipEintrag(readFileSync(await laden.path()));
  assert.deepEqual(eintrag, { verschluesselt: true, methode: 99, aes: 3 });
  // Building is no hand-over.
  await seite.getByText("Noch nichts übergeben.").waitFor();
  await bilder(seite, "buchhaltung");
});

// The test mail: text and HTML, with a PDF attached.
function testMail(pdf) {
  const b64 = pdf.toString("base64").replace(/.{76}/g, "$&\r\n");
  return [
    "From: Lieferant <rechnung@lieferant.example>",
    "To: Meine Firma <buero@meine-firma.example>",
    "Subject: Ihre Rechnung M-88",
    "Date: Tue, 03 Mar 2026 10:00:00 +0100",
    "Message-ID: <m88@lieferant.example>",
    "MIME-Version: 1.0",
    'Content-Type: multipart/mixed; boundary="aussen"',
    "",
    "--aussen",
    'Content-Type: multipart/alternative; boundary="innen"',
    "",
    "--innen",
    "Content-Type: text/plain; charset=utf-8",
    "",
    "Guten Tag, anbei die Rechnung M-88.",
    "--innen",
    "Content-Type: text/html; charset=utf-8",
    "",
    '<html><body><p id="gruss">Guten Tag, anbei die <b>Rechnung M-88</b>.</p><script>document.title="lief"</script></body></html>',
    "--innen--",
    "--aussen",
    'Content-Type: application/pdf; name="M-88.pdf"',
    'Content-Disposition: attachment; filename="M-88.pdf"',
    "Content-Transfer-Encoding: base64",
    "",
    b64,
    "--aussen--",
    "",
  ].join("\r\n");
}

let dovecot = null;
async function postfachAnlegen() {
  dovecot = await dovecotStarten();
  // The server trusts the test certificate and keeps the password in the
  // encrypted file of its data folder.
  process.env.SSL_CERT_FILE = dovecot.zertifikat;
  process.env.FENDREL_MASTER_PASSWORD = "haupt-geheim-123";
  dovecot.zustellen(
    testMail(pdfMitText(["Lieferant GmbH", "Rechnung Nr. M-88", "Rechnungsdatum: 03.03.2026", "An: Meine Firma", "Gesamtbetrag 11,90 EUR"])),
  );
  const wurzel = neuerOrdner();
  writeFileSync(
    join(wurzel, "daten", "config.toml"),
    KONFIG + `\n[mail]\nenabled = true\n\n[[mail.accounts]]\nname = "Buero"\nhost = "127.0.0.1"\nport = ${dovecot.port}\nuser = "${dovecot.user}"\n`,
  );
  return wurzel;
}

test("postfach-nachricht", "postfach", ["/api/postfach", "/api/postfach/abrufen"], async ({ seite, basis }) => {
  await seite.goto(basis + "/postfach");
  const konto = seite.locator("li.konto", { hasText: "Buero" });
  await konto.getByText("kein Passwort hinterlegt").waitFor();
  await konto.getByLabel("Passwort für Buero").fill(dovecot.passwort);
  await konto.getByRole("button", { name: "Passwort hinterlegen" }).click();
  await seite.getByText("Passwort hinterlegt.").waitFor();
  await konto.getByText("noch nie abgerufen").first().waitFor();
  // The password never comes back to the page.
  assert.equal((await seite.content()).includes(dovecot.passwort), false);

  await seite.getByRole("button", { name: "Jetzt abrufen" }).click();
  await seite.getByText("1 Nachrichten gesehen, 1 passend: 1 neue Belege", { exact: false }).waitFor({ timeout: 60000 });
  await konto.getByText("bereit").waitFor();
  await seite.locator(".regeln").getByText("Alle unterstützten Anhänge").waitFor();
  const nachricht = seite.locator("ul.nachrichten li").first();
  await nachricht.getByRole("link", { name: "M-88.pdf" }).waitFor();
  await nachricht.getByRole("button", { name: "Ihre Rechnung M-88" }).click();

  const ansicht = seite.locator("section.nachricht");
  await ansicht.getByRole("heading", { name: "Ihre Rechnung M-88" }).waitFor();
  await ansicht.getByText("rechnung@lieferant.example", { exact: false }).waitFor();
  const rahmen = ansicht.locator("iframe.mailrahmen");
  const sandbox = await rahmen.getAttribute("sandbox");
  assert.ok(!/allow-scripts|allow-same-origin/.test(sandbox ?? "x"), `Rahmen zu offen: ${sandbox}`);
  await seite.frameLocator("section.nachricht iframe.mailrahmen").locator("#gruss").getByText("Rechnung M-88").waitFor();
  // The message's script did not run inside the frame.
  const titel = await seite.frames().find((f) => f !== seite.mainFrame())?.evaluate(() => document.title).catch(() => "");
  assert.notEqual(titel, "lief");
  await bilder(seite, "postfach");
});

test("verbund", "bestand", ["/api/verbund", "/api/verbund/code"], async ({ seite, basis }) => {
  await seite.goto(basis + "/verbund");
  await seite.getByRole("heading", { name: "Dieser Rechner" }).waitFor();
  await seite.getByText("Dieser Rechner gehört noch zu keinem Verbund.").waitFor();
  await seite.getByLabel("Name im Verbund").fill("Büro-Rechner");
  await seite.getByRole("button", { name: "Namen speichern" }).click();
  await seite.getByText("Name gemerkt.").waitFor();
  assert.equal((await fetch(basis + "/api/verbund").then((r) => r.json())).ich.name, "Büro-Rechner");

  // With sharing off no other device gets here: no code is offered, and one
  // the server holds is not shown (showing the code with sharing on is the
  // device-group test's).
  await seite.getByText("Die Heimnetz-Freigabe ist aus: andere Geräte erreichen diesen Rechner nicht.").waitFor();
  assert.equal(await seite.getByRole("button", { name: "Code zeigen" }).count(), 0);
  const code = await fetch(basis + "/api/verbund/code", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }).then((r) => r.json());
  assert.match(code.code.ziffern, /^\d{6}$/);
  await seite.reload();
  await seite.getByRole("heading", { name: "Dieser Rechner" }).waitFor();
  assert.equal(await seite.locator("p.code").count(), 0);

  // As guest: a plain http address is refused with the server's sentence.
  await seite.getByLabel("Adresse des anderen Geräts").fill("http://127.0.0.1:9");
  await seite.getByLabel("Code von dort").fill("123456");
  await seite.getByRole("button", { name: "Koppeln" }).click();
  await seite.getByText("Bitte die Adresse mit https:// angeben; der Verbund spricht nur verschlüsselt.").waitFor();
  await seite.getByText("Noch kein anderes Gerät gekoppelt.").waitFor();
  await bilder(seite, "verbund");
});

test("berichte", "bestand", ["/api/berichte", "/api/berichte/inhalt", "/api/berichte/euer"], async ({ seite, basis }) => {
  await seite.goto(basis + "/berichte");
  await seite.getByRole("heading", { name: "Berichte", exact: true }).waitFor();
  await seite.getByLabel("Zeitraum").selectOption("2026");
  await seite.getByRole("button", { name: "Bericht erzeugen" }).click();
  await seite.getByText("Bericht für 2026 erzeugt.", { exact: false }).waitFor();
  const liste = await fetch(basis + "/api/berichte").then((r) => r.json());
  const jahr = liste.zeitraeume.find((b) => b.zeitraum === "2026");
  assert.ok(jahr, JSON.stringify(liste));
  await seite.locator("ul.berichte").getByRole("button", { name: jahr.titel }).click();
  const ansicht = seite.locator(".bericht");
  await ansicht.waitFor();
  // The server's rendering is shown as HTML: headings and tables, no raw tags as text.
  const inhalt = await fetch(`${basis}/api/berichte/inhalt?name=${encodeURIComponent(jahr.name)}`).then((r) => r.json());
  assert.match(inhalt.html, /<h[1-3]>/);
  assert.ok((await ansicht.locator("h1, h2, h3").count()) > 0);
  assert.doesNotMatch(await ansicht.innerText(), /<h[1-3]>|<table>/);
  await bilder(seite, "berichte");

  // The EÜR of the year: the sums are the server's, the month chart and the documents behind a block.
  // The ids from the server itself: another process on its database file is no part of this test.
  const belege = (await fetch(basis + "/api/belege?alle_zeiten=1").then((r) => r.json())).belege;
  for (const nr of ["RE-2026-001", "RE-2026-002"]) {
    const id = belege.find((b) => b.nummer === nr)?.id;
    assert.ok(id, `${nr} fehlt: ${JSON.stringify(belege.map((b) => b.nummer))}`);
    await fetch(`${basis}/api/belege/${id}/richtung`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ wahl: "ausgang" }) });
  }
  await seite.goto(basis + "/berichte/euer?jahr=2026");
  await seite.getByRole("heading", { name: "Einnahmenüberschussrechnung" }).waitFor();
  const euer = await fetch(basis + "/api/berichte/euer?jahr=2026").then((r) => r.json());
  const summen = seite.locator(".euer-summen dd");
  await summen.first().waitFor();
  const euro = (c) => new Intl.NumberFormat("de-DE", { style: "currency", currency: "EUR" }).format(c / 100).replace(/\s/g, " ");
  assert.equal((await summen.nth(0).textContent()).replace(/\s/g, " "), euro(euer.einnahmen_cents));
  assert.equal((await summen.nth(1).textContent()).replace(/\s/g, " "), euro(euer.ausgaben_cents));
  // The month chart plots payments as the lines count them; invoices nobody paid stand in no month.
  const geflossen = euer.monate.some((m) => m.ein || m.aus);
  if (geflossen) await seite.getByRole("img", { name: "Einnahmen und Ausgaben je Monat" }).waitFor();
  else assert.equal(await seite.getByRole("img", { name: "Einnahmen und Ausgaben je Monat" }).count(), 0);
  const block = seite.getByRole("region", { name: "Betriebseinnahmen" });
  await block.getByText("Belege dahinter").click();
  const verweis = block.getByRole("link", { name: /Alpha Handel|RE-2026-001/ });
  await verweis.waitFor();
  await seite.getByRole("heading", { name: "Abgleich mit der Bank" }).waitFor();
  await bilder(seite, "euer-jahr");
  await verweis.click();
  await seite.waitForURL(/\/dokumente\/\d+$/);

  // Unpaid invoices count in no year: the figure leads to the open-invoices report
  // (written with the year's report above; built on request otherwise).
  assert.equal(euer.offene_belege, 2);
  await seite.goto(basis + "/berichte/euer?jahr=2026");
  await seite.getByRole("link", { name: "2 Rechnungen des Jahres sind noch nicht bezahlt" }).click();
  await seite.waitForURL(/\/berichte\?name=offene-rechnungen\.md$/);
  const erzeugen = seite.getByRole("button", { name: "Jetzt erzeugen" });
  await seite.locator(".bericht").or(erzeugen).first().waitFor();
  if (await erzeugen.count()) await erzeugen.click();
  await seite.locator(".bericht").getByText("Beta Werkstatt", { exact: false }).first().waitFor();
});

// A stand-in for xdg-email on the server's PATH: it keeps its arguments and
// ends with the code in its folder's file "code".
const MAILPROGRAMM = join(neuerOrdner(), "bin");
mkdirSync(MAILPROGRAMM, { recursive: true });
writeFileSync(join(MAILPROGRAMM, "code"), "1");
writeFileSync(join(MAILPROGRAMM, "xdg-email"), `#!/bin/sh\nprintf '%s\\n' "$@" > "${MAILPROGRAMM}/argumente.txt"\nexit $(cat "${MAILPROGRAMM}/code")\n`, { mode: 0o755 });
process.env.PATH = `${MAILPROGRAMM}:${process.env.PATH}`;

// The mail draft of a month: written, handed to the mail program (recorded
// only when it opened), and the test mail refused with the server's reason.
test("buchhaltung-entwurf", "bestand", ["/api/email/entwurf", "/api/email/uebergeben", "/api/email/probe"], async ({ seite, basis }) => {
  await seite.goto(basis + "/buchhaltung?monat=2026-03");
  const karte = seite.locator("section.entwurf");
  await karte.getByText("Noch kein Entwurf für diesen Monat.").waitFor();
  await karte.getByRole("button", { name: "Entwurf schreiben" }).click();
  await karte.getByRole("button", { name: "Entwurf neu schreiben" }).waitFor();
  const entwurf = (await fetch(basis + "/api/email?monat=2026-03").then((r) => r.json())).entwurf;
  assert.ok(entwurf && entwurf.betreff, JSON.stringify(entwurf));
  await karte.getByText(entwurf.betreff, { exact: true }).waitFor();
  assert.equal((await karte.locator("pre.mailtext").textContent()).trim(), entwurf.text.trim());

  // The test mail needs a recipient: refused, the draft stays on the page.
  await karte.getByRole("button", { name: "Probe-Mail senden" }).click();
  await karte.getByText("Keine Empfängeradresse eingetragen (Einstellungen → E-Mail).").waitFor();
  await karte.getByText(entwurf.betreff, { exact: true }).waitFor();

  // The mail program did not open: said so, nothing recorded.
  await karte.getByRole("button", { name: "Im Mailprogramm öffnen" }).click();
  await karte.getByText("xdg-email nicht verfügbar, Entwurf liegt in output/emails/.").waitFor();
  await seite.getByText("Noch nichts übergeben.").waitFor();
  writeFileSync(join(MAILPROGRAMM, "code"), "0");
  await karte.getByRole("button", { name: "Im Mailprogramm öffnen" }).click();
  await karte.getByText("Mail-Programm geöffnet.").waitFor();
  const verlauf = seite.locator("ul.verlauf li").first();
  await verlauf.getByText("im Mailprogramm geöffnet", { exact: false }).waitFor();
  assert.match(await verlauf.textContent(), /März 2026/);
  const argumente = readFileSync(join(MAILPROGRAMM, "argumente.txt"), "utf8");
  assert.ok(argumente.includes(entwurf.betreff), argumente);
  await bilder(seite, "buchhaltung-entwurf");
});

function sql(daten, abfrage) {
  // The running server may hold the write lock for a moment: wait for it.
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(daten, "database", "fendrel.sqlite"), abfrage], { encoding: "utf8" }).trim();
}

// A value a partner's newer change replaced here, as a run with a partner
// records it; the page brings it back and the document has it again.
test("verbund-ersetzt", "bestand", ["/api/verbund/bericht", "/api/verbund/zurueckholen"], async ({ seite, basis, daten }) => {
  await seite.goto(basis + "/verbund");
  const karte = seite.locator("section.ersetzt");
  await karte.getByText("Kein Wert wurde ersetzt.").waitFor();
  const [sha, art] = sql(daten, "SELECT sha256, coalesce(beleg_art, '') FROM documents ORDER BY id LIMIT 1").split("|");
  assert.notEqual(art, "KEIN_BELEG");
  const neu = art ? `'"${art}"'` : "'null'";
  sql(daten, `INSERT INTO verbund_ersetzt (lauf, tabelle, schluessel, feld, alt_json, neu_json, neu_zeit, neu_geraet) VALUES ('2026-03-10T10:00:00.000', 'dokument', '${sha}', 'beleg_art', '"KEIN_BELEG"', ${neu}, '2026-03-10T09:00:00.000', 'geraet-laptop')`);
  await seite.reload();
  const zeile = karte.locator("li[data-ersetzt]").first();
  await zeile.getByText("Belegart").waitFor();
  await zeile.locator(".alt").getByText("Kein Beleg").waitFor();
  await karte.getByLabel("Abgleich").selectOption("2026-03-10T10:00:00.000");
  await zeile.getByRole("button", { name: "Zurückholen" }).click();
  await karte.getByText("„Belegart“ zurückgeholt: steht wieder auf „Kein Beleg“.").waitFor();
  await zeile.getByText("zurückgeholt", { exact: true }).waitFor();
  assert.equal(sql(daten, `SELECT beleg_art FROM documents WHERE sha256 = '${sha}'`), "KEIN_BELEG");
  assert.equal(await zeile.getByRole("button", { name: "Zurückholen" }).count(), 0);
  await bilder(seite, "verbund-ersetzt");
});

// A small Google of our own on the loopback address: its sign-in page sends
// the browser straight back with a code, its token host trades the code for
// a grant of the scopes asked for (taking its time), and its Gmail profile names the address
// the sign-in was started with.
async function googleStarten() {
  const vergeben = new Map();
  const widerrufen = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let body = "";
    for await (const stueck of req) body += stueck;
    const json = (status, d) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(d));
    };
    if (req.method === "GET" && url.pathname === "/o/oauth2/v2/auth") {
      const code = "code-" + (vergeben.size + 1);
      vergeben.set(code, { scope: url.searchParams.get("scope"), email: url.searchParams.get("login_hint") });
      const ziel = new URL(url.searchParams.get("redirect_uri"));
      ziel.searchParams.set("code", code);
      ziel.searchParams.set("state", url.searchParams.get("state"));
      res.writeHead(302, { Location: ziel.toString() });
      return res.end();
    }
    const form = new URLSearchParams(body);
    if (req.method === "POST" && url.pathname === "/token") {
      if (form.get("grant_type") === "authorization_code") {
        const g = vergeben.get(form.get("code"));
        if (!g || !form.get("code_verifier")) return json(400, { error: "invalid_grant" });
        // Slow on purpose: the page must wait while the server trades the code.
        await new Promise((r) => setTimeout(r, 1500));
        return json(200, { access_token: "zugang:" + g.email, refresh_token: "dauer:" + g.email, scope: g.scope });
      }
      return json(200, { access_token: "zugang:" + (form.get("refresh_token") || "").slice(6) });
    }
    if (req.method === "POST" && url.pathname === "/revoke") {
      widerrufen.push(form.get("token"));
      return json(200, {});
    }
    if (req.method === "GET" && url.pathname === "/gmail/v1/users/me/profile") {
      const zugang = (req.headers.authorization || "").replace(/^Bearer zugang:/, "");
      return json(200, { emailAddress: zugang });
    }
    json(404, { error: { message: "unbekannt" } });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, widerrufen, beenden: () => new Promise((r) => server.close(r)) };
}

let google = null;
async function kontenAnlegen() {
  google = await googleStarten();
  process.env.FENDREL_MASTER_PASSWORD = "haupt-geheim-123";
  process.env.FENDREL_GOOGLE_ANMELDUNG = google.url;
  process.env.FENDREL_GOOGLE_TOKEN = google.url;
  process.env.FENDREL_GOOGLE_GMAIL = google.url;
  process.env.FENDREL_GOOGLE_CLIENT_SECRET = "geheim-der-tests";
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), KONFIG + "\n[scheduler]\nenabled = false\n");
  return wurzel;
}

// Mail accounts on the mailbox page: a refused server name keeps the form,
// the password goes in and never comes back, a check names its failure, a
// Google account connects through the sign-in page, both are removed.
test("postfach-konten", "konten", ["/api/email-konten", "/api/postfach/google"], async ({ seite, basis }) => {
  const PASSWORT = "postfach-geheim-4711";
  await seite.goto(basis + "/postfach");
  const karte = seite.locator("section.emailkonten");
  await karte.getByText("Noch kein E-Mail-Konto eingetragen.").waitFor();
  await karte.getByRole("button", { name: "Konto hinzufügen" }).click();
  const form = karte.getByRole("form", { name: "Neues E-Mail-Konto" });
  await form.getByLabel("E-Mail-Adresse").fill("buero@meine-firma.example");
  await form.getByLabel("IMAP-Server").fill("imap server");
  await form.getByLabel("IMAP-Port").fill("1");
  await form.getByLabel("Passwort", { exact: true }).fill(PASSWORT);
  await form.getByRole("button", { name: "Speichern" }).click();
  await form.getByText("Der IMAP-Server imap server ist ungültig, etwa imap.example.org.").waitFor();
  await form.getByLabel("Über dieses Konto senden", { exact: true }).check();
  await bilder(seite, "postfach-kontoformular");
  await form.getByLabel("Über dieses Konto senden", { exact: true }).uncheck();
  assert.equal((await fetch(basis + "/api/email-konten").then((r) => r.json())).konten.length, 0);
  await form.getByLabel("IMAP-Server").fill("127.0.0.1");
  await form.getByRole("button", { name: "Speichern" }).click();
  await karte.getByText("Konto buero@meine-firma.example angelegt.").waitFor();
  const konto = karte.locator("li[data-emailkonto]", { hasText: "buero@meine-firma.example" });
  await konto.getByText("Passwort hinterlegt").waitFor();
  await konto.locator('[data-funktion="empfang"] .zustand').getByText("noch nicht geprüft", { exact: true }).waitFor();
  // The account also shows among the mailbox's receiving accounts.
  await seite.locator("li.konto").first().waitFor();

  // Changing it: the password field starts empty and stays so; the stored one is kept.
  await konto.getByRole("button", { name: "Ändern" }).click();
  const aendern = karte.getByRole("form", { name: /^Konto .* ändern$/ });
  assert.equal(await aendern.getByLabel(/Neues Passwort/).inputValue(), "");
  await aendern.getByLabel("Anzeigename").fill("Büro");
  await aendern.getByRole("button", { name: "Speichern" }).click();
  await karte.getByText("Konto Büro gespeichert.").waitFor();
  await konto.getByText("Passwort hinterlegt").waitFor();
  assert.equal((await seite.content()).includes(PASSWORT), false);
  assert.equal(JSON.stringify(await fetch(basis + "/api/email-konten").then((r) => r.json())).includes(PASSWORT), false);

  // Nothing answers on port 1: the check says so and marks the receiving side.
  await konto.getByRole("button", { name: "Prüfen" }).click();
  await karte.locator(".meldung.fehler").getByText(/^Büro: Empfang: /).waitFor({ timeout: 40000 });
  await konto.locator('[data-funktion="empfang"] .zustand').getByText("Fehler", { exact: true }).waitFor();

  // Google: the sign-in page sends the browser back; the page learns the end.
  // While it waits it says what the server could do: this server has no
  // desktop to open a browser on, so the page opens the sign-in itself.
  const [fenster] = await Promise.all([
    seite.waitForEvent("popup"),
    (async () => {
      await karte.getByLabel("Gmail-Adresse").fill("anna.beispiel@gmail.example");
      await karte.getByRole("button", { name: "Mit Google verbinden" }).click();
      await karte.locator("p.google-meldung").getByText("Der Browser ließ sich nicht öffnen. Bitte den Link unten öffnen.", { exact: true }).waitFor();
      await karte.locator("p.google-meldung + .knopfreihe").getByRole("link", { name: "Google-Anmeldung öffnen" }).waitFor();
    })(),
  ]);
  await fenster.getByText("anna.beispiel@gmail.example ist mit fendrel verbunden.").waitFor();
  await fenster.close();
  await karte.getByText("anna.beispiel@gmail.example ist mit fendrel verbunden.").waitFor();
  assert.equal(await karte.locator("p.google-meldung").count(), 0);
  const gkonto = karte.locator("li[data-emailkonto]", { hasText: "anna.beispiel@gmail.example" });
  await gkonto.getByText("Google", { exact: true }).waitFor();
  const stand = await fetch(basis + "/api/email-konten").then((r) => r.json());
  assert.equal(stand.konten.find((k) => k.auth === "google")?.adresse, "anna.beispiel@gmail.example");
  assert.equal(JSON.stringify(stand).includes("dauer:"), false);
  await bilder(seite, "postfach-konten");

  for (const [zeile, titel] of [[gkonto, "anna.beispiel@gmail.example"], [konto, "Büro"]]) {
    seite.once("dialog", (d) => d.accept());
    await zeile.getByRole("button", { name: "Entfernen" }).click();
    await zeile.waitFor({ state: "detached" });
    assert.equal((await fetch(basis + "/api/email-konten").then((r) => r.json())).konten.some((k) => k.titel === titel), false);
  }
  await karte.getByText("Konto entfernt. Bereits importierte Belege bleiben erhalten.").waitFor();
  assert.deepEqual(google.widerrufen, ["dauer:anna.beispiel@gmail.example"]);
});

// --- running ----------------------------------------------------------------------------

const ANLEGEN = {
  bestand: bestandAnlegen,
  konten: kontenAnlegen,
  postfach: async () => {
    if (!dovecotDa()) return { fehlt: "dovecot ist nicht installiert (scripts/install-deps)" };
    return postfachAnlegen();
  },
};

await ausfuehren({
  anlegen: ANLEGEN,
  berichtDatei: "bericht65.txt",
  nachher: async ({ fehlgeschlagen, bericht }) => {
    if (google) await google.beenden();
    aufraeumen(dirname(MAILPROGRAMM));
    if (!dovecot) return;
    if (fehlgeschlagen) bericht.push("--- dovecot ---\n" + dovecot.protokoll().slice(-2000));
    await dovecot.beenden();
  },
});
