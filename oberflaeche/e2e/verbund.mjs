// End-to-end test of pairing two installations from their device-group
// pages: two real servers on 127.0.0.1, each on its own data folder. The
// host has an access password, its certificate and the home-network
// sharing (its TLS port is the address the guest types); the guest shows no
// code and needs none of that. Screenshots of both pages land in the build
// folder.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import assert from "node:assert/strict";
import { bilderMacher, neuerOrdner, testlauf } from "./umgebung.mjs";

const { FENDREL, BILDER, test, ausfuehren } = testlauf({ standard: "gastgeber" });
const bilder = bilderMacher(BILDER, { width: 390, height: 844 }, { quer: true });

// The discovery on a port of this run alone: installations of other runs on
// this machine must not show up as found devices.
process.env.FENDREL_RUNDRUF_PORT = String(40000 + (process.pid % 20000));
// The group secret is kept in the file store of the credentials, which
// needs a master password where no system keyring runs.
process.env.FENDREL_MASTER_PASSWORD = "e2e-verbund-hauptpasswort";

const PASSWORT = "Kranich und Kiebitz 7";

function freierPort() {
  return new Promise((fertig, fehler) => {
    const s = createServer();
    s.once("error", fehler);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => fertig(port));
    });
  });
}

async function konfig(port) {
  return `[datenschutz]\nzustimmung = "2026-01-01T00:00:00"\nfassung = 1\n\n[scheduler]\nenabled = false\nvorgabe_an = false\n\n[netz]\nport = ${port}\n`;
}

// The host: access password and sharing at the terminal, as the page's own
// hints tell a person to do; the certificate comes with the sharing.
async function gastgeberAnlegen() {
  const wurzel = neuerOrdner();
  const daten = join(wurzel, "daten");
  writeFileSync(join(daten, "config.toml"), await konfig(await freierPort()));
  const env = { ...process.env, HOME: join(wurzel, "heim") };
  execFileSync(FENDREL, ["--data-dir", daten, "passwort"], { input: `${PASSWORT}\n${PASSWORT}\n`, encoding: "utf8", env });
  execFileSync(FENDREL, ["--data-dir", daten, "heimnetz"], { encoding: "utf8", env });
  return wurzel;
}

async function gastAnlegen() {
  const wurzel = neuerOrdner();
  writeFileSync(join(wurzel, "daten", "config.toml"), await konfig(await freierPort()));
  return wurzel;
}

async function benennen(seite, name) {
  const feld = seite.getByLabel("Name im Verbund");
  await feld.fill(name);
  await seite.getByRole("button", { name: "Namen speichern" }).click();
  await seite.getByText("Name gemerkt.").waitFor();
}

function lage(seite) {
  return seite.evaluate(async () => (await fetch("/api/verbund")).json());
}

// --- the test ----------------------------------------------------------------------------

test("verbund-koppeln", "gastgeber", ["/api/verbund", "/api/verbund/code", "/api/verbund/beitreten", "/api/verbund/lage"], async ({ seite, basis, kontext, serverVon }) => {
  // The host's page asks for the access password first.
  await seite.goto(basis + "/verbund");
  await seite.waitForURL(/\/anmelden/);
  await seite.getByLabel("Passwort").fill(PASSWORT);
  await seite.getByRole("button", { name: "Anmelden" }).click();
  await seite.waitForURL(basis + "/verbund");
  await seite.getByRole("heading", { name: "Verbund", level: 1 }).waitFor();
  await benennen(seite, "Büro-Rechner");
  const gastgeber = await lage(seite);
  assert.equal(gastgeber.freigabe, true, JSON.stringify(gastgeber));
  assert.equal(await seite.getByText("Die Heimnetz-Freigabe ist aus").count(), 0);
  await seite.getByRole("button", { name: "Code zeigen" }).click();
  const codeFeld = seite.locator('.karte[aria-labelledby="gastgeber-titel"] .code');
  await codeFeld.waitFor();
  let code = (await codeFeld.textContent()).trim();
  assert.match(code, /^\d{3} \d{3}$/);

  const gast = await serverVon("gast");
  const gastSeite = await kontext.newPage();
  try {
    gastSeite.setDefaultTimeout(Number(process.env.E2E_WARTEZEIT) || 20000);
    await gastSeite.goto(gast.basis + "/verbund");
    await gastSeite.getByRole("heading", { name: "Verbund", level: 1 }).waitFor();
    await benennen(gastSeite, "Laptop");
    const ich = await lage(gastSeite);
    await gastSeite.getByText("Noch kein anderes Gerät gekoppelt.").waitFor();
    // The address of the host in the home network is its TLS port; on this
    // machine it is reached on the loopback address.
    await gastSeite.getByLabel("Adresse des anderen Geräts").fill(`https://127.0.0.1:${gastgeber.port}`);
    // Three wrong codes use the shown one up: the host's open page says so
    // by itself, and the code shown next pairs.
    const falsch = code.replace(/\s/g, "") === "000000" ? "111111" : "000000";
    for (let i = 0; i < 3; i++) {
      await gastSeite.getByLabel("Code von dort").fill(falsch);
      await Promise.all([
        gastSeite.waitForResponse((r) => r.url().endsWith("/api/verbund/beitreten")),
        gastSeite.getByRole("button", { name: "Koppeln" }).click(),
      ]);
      await gastSeite.getByText(/^Der Code stimmt nicht, oder unter /).waitFor();
    }
    const verbraucht = seite.getByText("Der Code wurde nach drei Versuchen ungültig, ohne dass ein Gerät gekoppelt wurde.", { exact: false });
    await verbraucht.waitFor();
    assert.equal(await codeFeld.count(), 0);
    await seite.getByRole("button", { name: "Code zeigen" }).click();
    await codeFeld.waitFor();
    await verbraucht.waitFor({ state: "detached" });
    code = (await codeFeld.textContent()).trim();
    await gastSeite.getByLabel("Adresse des anderen Geräts").fill(`https://127.0.0.1:${gastgeber.port}`);
    await gastSeite.getByLabel("Code von dort").fill(code);
    await gastSeite.getByRole("button", { name: "Koppeln" }).click();
    await gastSeite.getByText("Verbunden mit Büro-Rechner.").waitFor();

    // Both pages list the other device as partner.
    const beimGast = gastSeite.locator(`.partner li[data-partner="${gastgeber.ich.kennung}"]`);
    await beimGast.getByText("Büro-Rechner", { exact: true }).waitFor();
    assert.equal((await lage(gastSeite)).ich.im_verbund, true);
    // A pull started from the page says what it brought.
    await gastSeite.getByRole("button", { name: "Jetzt abgleichen" }).click();
    await gastSeite.getByText(/Belege übernommen\./).waitFor();
    // The run from the button is recorded like a scheduled one, and the page
    // shows it with the partner's reachability and what waits here.
    await gastSeite.locator(".letzter-lauf").getByText(/Letzter Abgleich: .*Belege? übernommen/).waitFor();
    await beimGast.getByText("erreichbar", { exact: true }).waitFor();
    await gastSeite.getByRole("heading", { name: "Wartet auf diesem Gerät" }).waitFor();
    await gastSeite.getByText("Nichts wartet: alles, was die Partner geschickt haben, ist übernommen.").waitFor();
    await seite.reload();
    const beimGastgeber = seite.locator(`.partner li[data-partner="${ich.ich.kennung}"]`);
    await beimGastgeber.getByText("Laptop", { exact: true }).waitFor();
    assert.deepEqual((await lage(seite)).partner.filter((p) => !p.selbst).map((p) => p.kennung), [ich.ich.kennung]);
    // The code was used up by the pairing.
    assert.equal((await lage(seite)).code, null);
    // A change made here after the guest's pull waits until the guest fetches it.
    const gesichert = await seite.evaluate(async () =>
      (await fetch("/api/finanzplan", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ plan: { version: 1, budget: [{ text: "Miete", betrag: 40000, art: "ausgabe" }], sonderposten: [] } }),
      })).status);
    assert.equal(gesichert, 200);
    await beimGastgeber.getByText("1 Änderung wartet, bis Laptop sie abholt", { exact: false }).waitFor();
    await gastSeite.getByRole("button", { name: "Jetzt abgleichen" }).click();
    await gastSeite.locator(".letzter-lauf").getByText(/Letzter Abgleich:/).waitFor();
    await seite.reload();
    await beimGastgeber.getByText("Laptop", { exact: true }).waitFor();
    await beimGastgeber.getByText("wartet, bis Laptop", { exact: false }).waitFor({ state: "detached" });
    await bilder(seite, "verbund-gastgeber");
    await bilder(gastSeite, "verbund-gast");
  } finally {
    await gastSeite.screenshot({ path: join(BILDER, "verbund-koppeln-gast.png"), fullPage: true }).catch(() => undefined);
    await gastSeite.close();
  }
});

// --- running ----------------------------------------------------------------------------

await ausfuehren({ anlegen: { gastgeber: gastgeberAnlegen, gast: gastAnlegen }, berichtDatei: "bericht-verbund.txt" });
