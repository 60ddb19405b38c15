// A real Dovecot for the end-to-end tests: IMAP over implicit TLS only on a
// free loopback port, one passwd-file user, Maildir in a temporary folder,
// and a self-signed certificate for 127.0.0.1 the server under test trusts
// through SSL_CERT_FILE.
import { spawn, execFileSync } from "node:child_process";
import { accessSync, chmodSync, chownSync, constants, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { aufraeumen, beenden } from "./umgebung.mjs";

const DOVECOT = "/usr/sbin/dovecot";
const DOVEADM = "/usr/bin/doveadm";

export function dovecotDa() {
  try {
    accessSync(DOVECOT, constants.X_OK);
    accessSync(DOVEADM, constants.X_OK);
    execFileSync("openssl", ["version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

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

function erreichbar(port) {
  return new Promise((fertig) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      fertig(true);
    });
    c.once("error", () => fertig(false));
  });
}

export async function dovecotStarten(user = "tester", passwort = "geheim") {
  const d = mkdtempSync(join(tmpdir(), "fendrel-dovecot-"));
  chmodSync(d, 0o755);
  // Run as root, Dovecot refuses mail as uid 0: the mail then belongs to nobody.
  const root = process.getuid() === 0;
  const uid = root ? 65534 : process.getuid();
  const gid = root ? 65534 : process.getgid();
  for (const sub of ["mail", "home", "run", "state"]) mkdirSync(join(d, sub));
  if (root) for (const sub of ["mail", "home"]) chownSync(join(d, sub), uid, gid);
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
    "-keyout", join(d, "key.pem"), "-out", join(d, "cert.pem"),
  ], { stdio: "ignore" });
  writeFileSync(join(d, "users"), `${user}:{PLAIN}${passwort}::::\n`);
  const port = await freierPort();
  const conf = join(d, "dovecot.conf");
  writeFileSync(conf, [
    `base_dir = ${join(d, "run")}`,
    `state_dir = ${join(d, "state")}`,
    `log_path = ${join(d, "dovecot.log")}`,
    "protocols = imap",
    "listen = 127.0.0.1",
    "ssl = required",
    `ssl_cert = <${join(d, "cert.pem")}`,
    `ssl_key = <${join(d, "key.pem")}`,
    "disable_plaintext_auth = yes",
    "auth_mechanisms = plain login",
    `passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u ${join(d, "users")}\n}`,
    `userdb {\n  driver = static\n  args = uid=${uid} gid=${gid} home=${join(d, "home")}\n}`,
    `mail_location = maildir:${join(d, "mail")}`,
    "first_valid_uid = 1",
    `service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = ${port}\n    ssl = yes\n  }\n  chroot =\n}`,
    "service anvil {\n  chroot =\n}",
    "",
  ].join("\n"));
  const kind = spawn(DOVECOT, ["-F", "-c", conf], { stdio: ["ignore", "pipe", "pipe"], detached: true });
  let ausgabe = "";
  kind.stdout.on("data", (x) => (ausgabe += x));
  kind.stderr.on("data", (x) => (ausgabe += x));
  const protokoll = () => {
    let log = "";
    try {
      log = readFileSync(join(d, "dovecot.log"), "utf8");
    } catch {
      /* not written yet */
    }
    return ausgabe + log;
  };
  for (let i = 0; i < 200 && !(await erreichbar(port)); i++) {
    if (kind.exitCode !== null) throw new Error("dovecot startete nicht: " + protokoll());
    await new Promise((r) => setTimeout(r, 25));
  }
  if (!(await erreichbar(port))) throw new Error("dovecot öffnete seinen Port nicht: " + protokoll());
  return {
    port,
    user,
    passwort,
    zertifikat: join(d, "cert.pem"),
    protokoll,
    // Delivers one raw message into INBOX.
    zustellen(roh) {
      execFileSync(DOVEADM, ["-c", conf, "save", "-u", user, "-m", "INBOX"], { input: roh });
    },
    async beenden() {
      await beenden(kind);
      aufraeumen(d);
    },
  };
}
