// The end-to-end set-up: the scripted model server, the real fendrel server
// on a fresh data folder, and headless Chromium from the system.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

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
    const zeit = setTimeout(() => fehler(new Error(`${programm}: keine Zeile ${muster}`)), 20000);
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
