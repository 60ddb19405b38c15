// The end-to-end set-up: the scripted model server, the real fendrel server
// on a fresh data folder, and headless Chromium from the system.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const hier = dirname(fileURLToPath(import.meta.url));

// How long a page may take to show what a test waits for; the sanitizer
// build's server is several times slower.
const WARTEZEIT = Number(process.env.E2E_WARTEZEIT) || 20000;

export const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

function warte(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Starts a program and resolves with the first stdout line that matches.
function starteMitZeile(programm, args, muster, env) {
  return new Promise((fertig, fehler) => {
    const kind = spawn(programm, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let puffer = "";
    const zeit = setTimeout(() => fehler(new Error(`${programm}: keine Zeile ${muster}`)), WARTEZEIT);
    kind.stdout.on("data", (d) => {
      puffer += d.toString();
      const m = muster.exec(puffer);
      if (m) {
        clearTimeout(zeit);
        fertig({ kind, treffer: m });
      }
    });
    kind.on("exit", (code) => fehler(new Error(`${programm} endete mit ${code}: ${puffer}`)));
  });
}

export async function modellStarten(fake, skript) {
  const { kind, treffer } = await starteMitZeile(fake, ["--port", "0", "--script", skript], /listening on (\S+)/, process.env);
  return { kind, url: treffer[1].replace(/\/$/, "") };
}

// A fresh folder with an empty data folder and a home folder.
export function neuerOrdner() {
  const wurzel = mkdtempSync(join(tmpdir(), "fendrel-e2e-"));
  mkdirSync(join(wurzel, "daten"));
  mkdirSync(join(wurzel, "heim"));
  return wurzel;
}

function umgebung(wurzel, modellUrl) {
  const env = {
    ...process.env, HOME: join(wurzel, "heim"), FENDREL_DATA_DIR: join(wurzel, "daten"),
    FENDREL_LLM_BASE_URL: modellUrl, FENDREL_FENSTER: "0",
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Runs a verb of the command line on the folder's data folder.
export function befehl(fendrel, wurzel, modellUrl, args) {
  return new Promise((fertig, fehler) => {
    const kind = spawn(fendrel, args, { env: umgebung(wurzel, modellUrl), stdio: ["ignore", "pipe", "pipe"] });
    let ausgabe = "";
    kind.stdout.on("data", (d) => (ausgabe += d.toString()));
    kind.stderr.on("data", (d) => (ausgabe += d.toString()));
    kind.on("exit", (code) => (code === 0 ? fertig(ausgabe) : fehler(new Error(`fendrel ${args.join(" ")}: ${code}\n${ausgabe}`))));
  });
}

// The desktop start of the program on the folder's data folder, without a window.
export async function serverStarten(fendrel, modellUrl, wurzel = neuerOrdner()) {
  const daten = join(wurzel, "daten");
  const env = umgebung(wurzel, modellUrl);
  const kind = spawn(fendrel, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let ausgabe = "";
  kind.stdout.on("data", (d) => (ausgabe += d.toString()));
  kind.stderr.on("data", (d) => (ausgabe += d.toString()));
  let endete = null;
  kind.on("exit", (c) => (endete = c));
  for (let i = 0; i < 300; i++) {
    if (endete !== null) throw new Error(`fendrel endete mit ${endete}: ${ausgabe}`);
    const marke = join(daten, "laeuft.json");
    if (existsSync(marke)) {
      try {
        const { port, schema } = JSON.parse(readFileSync(marke, "utf8"));
        const basis = `${schema || "http"}://127.0.0.1:${port}`;
        const r = await fetch(basis + "/gesundheit");
        if (r.ok) return { kind, basis, daten, wurzel, ausgabe: () => ausgabe };
      } catch {
        /* not yet */
      }
    }
    await warte(100);
  }
  kind.kill("SIGTERM");
  throw new Error("fendrel antwortet nicht: " + ausgabe);
}

export async function browserStarten() {
  const profil = mkdtempSync(join(tmpdir(), "fendrel-chromium-"));
  const kontext = await chromium.launchPersistentContext(profil, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    locale: "de-DE",
    timezoneId: "Europe/Berlin",
    viewport: { width: 1280, height: 800 },
  });
  return { kontext, profil };
}

export async function beenden(kind, signal = "SIGTERM") {
  if (!kind || kind.exitCode !== null) return;
  const ende = new Promise((r) => kind.once("exit", r));
  kind.kill(signal);
  const zeit = setTimeout(() => kind.kill("SIGKILL"), 8000);
  await ende;
  clearTimeout(zeit);
}

export function aufraeumen(pfad) {
  try {
    rmSync(pfad, { recursive: true, force: true });
  } catch {
    /* left for the system's temp cleaning */
  }
}

// A statement on the data folder's database, with the command-line client;
// the running server may hold the write lock for a moment, so it waits.
export function sql(daten, abfrage) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(daten, "database", "fendrel.sqlite"), abfrage], { encoding: "utf8" }).trim();
}

// Whether the server has a route: an unknown path answers 404 "Not Found",
// a known path with another method 405, a route before set-up 409.
export async function hatRoute(basis, pfad) {
  const r = await fetch(basis + pfad, { redirect: "manual" });
  if (r.status !== 404) return true;
  try {
    const d = await r.json();
    return d.detail !== "Not Found";
  } catch {
    return false;
  }
}

// A data folder whose documents the command line has read: the settings
// file, then the files in a source folder, processed with the model at
// modellUrl. With fehlerErlaubt a failing run still leaves the folder.
export async function belegeEinlesen(fendrel, modellUrl, konfig, dateien, { fehlerErlaubt = false } = {}) {
  const wurzel = neuerOrdner();
  const quelle = join(wurzel, "quelle");
  mkdirSync(quelle);
  writeFileSync(join(wurzel, "daten", "config.toml"), konfig);
  for (const d of dateien) writeFileSync(join(quelle, d.name), d.inhalt);
  // The source walk leaves files alone that changed in the last five
  // seconds (they may still be written).
  await warte(6000);
  const lauf = befehl(fendrel, wurzel, modellUrl, ["process", quelle]);
  await (fehlerErlaubt ? lauf.catch(() => undefined) : lauf);
  return wurzel;
}

// Screenshots at both widths. With quer, the page itself must not scroll
// sideways at the phone's width (a wide table may scroll inside its own frame).
export function bilderMacher(ordner, telefon, { quer = false } = {}) {
  const BREIT = { width: 1280, height: 800 };
  const mass = `${telefon.width}x${telefon.height}`;
  return async function bilder(seite, name) {
    await seite.setViewportSize(BREIT);
    await seite.screenshot({ path: join(ordner, `${name}-1280x800.png`), fullPage: true });
    await seite.setViewportSize(telefon);
    if (quer) {
      await seite.waitForTimeout(100);
      const breite = await seite.evaluate(() => ({ inhalt: document.documentElement.scrollWidth, fenster: window.innerWidth }));
      await seite.screenshot({ path: join(ordner, `${name}-${mass}.png`), fullPage: true });
      assert.ok(breite.inhalt <= breite.fenster, `${name}: die Seite scrollt bei ${telefon.width} px quer (${breite.inhalt} px breit)`);
    } else {
      await seite.screenshot({ path: join(ordner, `${name}-${mass}.png`), fullPage: true });
    }
    await seite.setViewportSize(BREIT);
  };
}

// One run of end-to-end tests: the scripted model, one browser, and servers
// started when a test first needs them. Each test names its server (or runs
// on the standard one), the routes it needs and its body; a test whose routes
// the probe server lacks is reported as waiting and skipped. Each test leaves
// a screenshot of its last page; the report goes to the console and a file.
export function testlauf({ standard = "leer", probe = standard } = {}) {
  const FENDREL = process.env.FENDREL_BIN;
  const FAKE = process.env.FAKE_OLLAMA;
  const BILDER = process.env.BILDSCHIRM || join(hier, "..", "..", "build", "oberflaeche-bilder");
  const NUR = process.env.E2E_NUR || "";
  if (!FENDREL || !FAKE) {
    console.error("FENDREL_BIN und FAKE_OLLAMA fehlen");
    process.exit(2);
  }
  mkdirSync(BILDER, { recursive: true });
  const tests = [];

  // test(name, [server,] braucht, fn)
  function test(name, ...rest) {
    const server = typeof rest[0] === "string" ? rest.shift() : standard;
    const [braucht, fn] = rest;
    tests.push({ name, server, braucht, fn });
  }

  // anlegen: server name -> async (modellUrl) => data folder, { wurzel,
  // modellUrl } for a server that asks another model address, or { fehlt }
  // with the reason the server cannot be had here (its tests are skipped);
  // a name without an entry starts on an empty folder. modellSkript: the
  // scripted model's rules; berichtDatei: the report's file in BILDER;
  // nachher: cleaning up before the model stops.
  async function ausfuehren({ anlegen = {}, modellSkript = "modell.json", berichtDatei = "bericht.txt", nachher } = {}) {
    const modell = await modellStarten(FAKE, join(hier, modellSkript));
    const server = {};
    const fehlt = {};
    let browser;
    let fehlgeschlagen = 0;
    const bericht = [];
    const serverVon = async (name) => {
      if (!(name in server) && !(name in fehlt)) {
        const ordner = anlegen[name] ? await anlegen[name](modell.url) : neuerOrdner();
        if (typeof ordner === "string") server[name] = await serverStarten(FENDREL, modell.url, ordner);
        else if (ordner.wurzel) server[name] = await serverStarten(FENDREL, ordner.modellUrl, ordner.wurzel);
        else fehlt[name] = ordner.fehlt;
      }
      return server[name];
    };
    try {
      browser = await browserStarten();
      for (const tf of tests) {
        if (NUR && !NUR.split(",").includes(tf.name)) continue;
        // All servers are the same program: the probe tells which routes it has.
        const sonde = await serverVon(probe);
        const fehlend = [];
        for (const p of tf.braucht) if (!(await hatRoute(sonde.basis, p))) fehlend.push(p);
        if (fehlend.length) {
          bericht.push(`WARTET ${tf.name}: ${fehlend.join(", ")} fehlt noch`);
          continue;
        }
        const sv = await serverVon(tf.server);
        if (!sv) {
          bericht.push(`FEHLT  ${tf.name}: ${fehlt[tf.server]}`);
          continue;
        }
        const seite = await browser.kontext.newPage();
        await seite.setViewportSize({ width: 1280, height: 800 });
        seite.setDefaultTimeout(WARTEZEIT);
        const konsole = [];
        seite.on("pageerror", (e) => konsole.push(String(e)));
        try {
          await tf.fn({ seite, basis: sv.basis, daten: sv.daten, kontext: browser.kontext, modellUrl: modell.url, serverVon });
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
        if (fehlgeschlagen) {
          bericht.push(`--- Server ${name} ---\n` + sv.ausgabe().slice(-4000));
          // Why a route answered 500: the server's own log of the data folder.
          try {
            bericht.push(readFileSync(join(sv.daten, "logs", "processing.log"), "utf8").split("\n").filter((z) => /ERROR|CRITICAL/.test(z)).slice(-20).join("\n"));
          } catch {
            /* no log written */
          }
        }
        aufraeumen(sv.wurzel);
      }
      if (nachher) await nachher({ fehlgeschlagen, bericht });
      await beenden(modell.kind);
    }
    writeFileSync(join(BILDER, berichtDatei), bericht.join("\n") + "\n");
    console.log(bericht.join("\n"));
    console.log(`Bildschirmfotos: ${BILDER}`);
    process.exit(fehlgeschlagen ? 1 : 0);
  }

  return { FENDREL, FAKE, BILDER, test, ausfuehren };
}
