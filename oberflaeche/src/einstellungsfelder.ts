// The settings fields as the page shows them: a German label, help where the
// name alone does not say enough, the fixed choices of a field, and the
// fields that hold the program's own state (never shown, sent back as read).
import { t } from "./sprache";

export type Art = "text" | "zahl" | "schalter" | "liste" | "auswahl" | "uhrzeit" | "datum";

export interface Feld {
  name: string;
  hilfe?: string;
  art?: Art;
  auswahl?: { kennung: string; name: string }[];
}

// Fields the page leaves out: the key that checks updates, the answers of
// the pairing with the connection service, one-time acknowledgements, the
// mailboxes and their rules (records kept by the mailbox routes), and the
// cash-discount keys that old files still carry but nothing reads.
const VERBORGEN = new Set([
  "updates.pruefschluessel", "paths.altwert_hinweis_bestaetigt", "oberflaeche.ausgeblendete_hinweise",
  "connect.kennung", "connect.gekoppelt_am", "connect.bezahlt_bis", "connect.versand_gesetzt",
  "mail.konten_uebernommen", "mail.accounts", "mail.rules",
  "skonto.bezug", "skonto.bankvorlauf_tage", "skonto.region", "skonto.warnung_tage", "skonto.zahlungsziel_tage",
]);

export function verborgen(pfad: string, k: string): boolean {
  return VERBORGEN.has(`${pfad}.${k}`);
}

function wahl(...paare: [string, string][]) {
  return paare.map(([kennung, name]) => ({ kennung, name }));
}

let tabelle: Record<string, Feld> | null = null;
let tabelleSprache = "";

function felder(): Record<string, Feld> {
  return {
    "oberflaeche.sprache": { name: t("Sprache der Oberfläche") },
    "updates.pruefen": { name: t("Nach Updates suchen") },
    "updates.feed_url": { name: t("Adresse der Update-Liste") },
    "updates.automatisch": { name: t("Updates automatisch einspielen") },
    "netz.freigabe": { name: t("Im Heimnetz freigeben"), hilfe: t("Andere Geräte im Heimnetz, etwa ein Telefon, erreichen fendrel dann über diesen Computer.") },
    "netz.port": { name: t("Port") },
    "netz.erlaubte_namen": { name: t("Erlaubte Rechnernamen"), hilfe: t("Ein Name je Zeile.") },
    "paths.inbox": { name: t("Quellordner"), hilfe: t("Ordner, aus denen fendrel neue Belege holt; einer je Zeile.") },
    "paths.ablage_modus": {
      name: t("Ablage"),
      auswahl: wahl(["einsortieren", t("Belege in die Ablage im Datenordner einsortieren")], ["nur_datenbank", t("Belege nur in der Datenbank führen")]),
    },
    "paths.nach_aufnahme": {
      name: t("Nach der Aufnahme"),
      hilfe: t("Was mit der Datei im Quellordner geschieht, wenn fendrel den Beleg aufgenommen hat."),
      auswahl: wahl(["behalten", t("Datei liegen lassen")], ["erledigt", t("In den Unterordner „_erledigt“ des Quellordners verschieben")], ["entfernen", t("Datei entfernen")]),
    },
    "paths.ablage_spiegel": { name: t("Spiegel der Ablage"), hilfe: t("Ein Ordner, in dem fendrel die Ablage als Verknüpfungen nachbildet; leer lassen für keinen.") },
    "paths.sonstige_ueberspringen": { name: t("Sonstige Dateien überspringen") },
    "llm.base_url": { name: t("Adresse des Modelldienstes"), hilfe: t("Der Ollama-Dienst auf diesem Computer, meist http://127.0.0.1:11434.") },
    "llm.model": { name: t("Sprachmodell") },
    "llm.chat_model": { name: t("Modell für Fragen"), hilfe: t("Leer: dasselbe wie das Sprachmodell.") },
    "llm.embedding_model": { name: t("Modell für die Suche") },
    "llm.confidence_threshold": { name: t("Sicherheitsschwelle"), hilfe: t("Zwischen 0 und 1: darunter legt fendrel einen Beleg zur Prüfung vor.") },
    "llm.timeout_seconds": { name: t("Wartezeit des Modells in Sekunden") },
    "llm.num_ctx": { name: t("Kontextgröße des Modells") },
    "company.names": { name: t("Eigene Namen"), hilfe: t("Ihre Firmen- und Personennamen, einer je Zeile: so erkennt fendrel, ob ein Beleg an Sie gerichtet ist.") },
    "company.vat_id": { name: t("Eigene USt-IdNr.") },
    "company.iban": { name: t("Eigene IBAN") },
    "processing.max_attempts": { name: t("Versuche je Beleg") },
    "processing.ocr_workers": { name: t("Parallele Texterkennungen"), hilfe: t("0: so viele, wie der Computer Kerne hat.") },
    "processing.default_currency": { name: t("Vorgabewährung") },
    "processing.suggest_tags": { name: t("Schlagworte vorschlagen") },
    "processing.parteien_lesen": { name: t("Beteiligte erkennen") },
    "processing.vorpruefung": { name: t("Vorprüfung") },
    "processing.use_correction_hints": { name: t("Aus Korrekturen lernen") },
    "ocr.languages": { name: t("Sprachen der Texterkennung"), hilfe: t("Leer: nach der Sprache der Oberfläche; sonst Kürzel wie deu+eng.") },
    "ocr.dpi": { name: t("Auflösung der Texterkennung (DPI)"), hilfe: t("Von 72 bis 600.") },
    "ocr.min_text_layer_chars": { name: t("Mindestzeichen einer Textebene") },
    "ocr.timeout_seconds": { name: t("Wartezeit der Texterkennung in Sekunden") },
    "validation.known_vat_rates": { name: t("Bekannte Steuersätze"), hilfe: t("Ein Satz je Zeile.") },
    "validation.line_tolerance_cents": { name: t("Toleranz je Position (Cent)") },
    "validation.total_tolerance_cents": { name: t("Toleranz der Summe (Cent)") },
    "validation.min_date": { name: t("Frühestes Belegdatum"), art: "datum" },
    "validation.currencies": { name: t("Bekannte Währungen"), hilfe: t("Ein Kürzel je Zeile.") },
    "scheduler.enabled": { name: t("Regelmäßig verarbeiten") },
    "scheduler.vorgabe_an": { name: t("Beim Start eingeschaltet") },
    "scheduler.process_interval_minutes": { name: t("Abstand der Läufe in Minuten") },
    "scheduler.backup_time": { name: t("Uhrzeit der Sicherung"), art: "uhrzeit" },
    "backup.target_dir": { name: t("Zielordner der Sicherungen"), hilfe: t("Leer: im Datenordner.") },
    "backup.keep": { name: t("Aufbewahrte Sicherungen") },
    "erfassung.erfassung_automatisch": { name: t("Erfassungsgrenze automatisch"), hilfe: t("Belege zählen ab dem frühesten geprüften Kontoauszug eines Geschäftskontos.") },
    "erfassung.erfassung_ab": { name: t("Erfassung ab"), hilfe: t("Gilt, wenn die automatische Grenze ausgeschaltet ist; leer: keine Grenze."), art: "datum" },
    "zahlungen.land": { name: t("Land für Feiertage") },
    "zahlungen.faelligkeit_tage": { name: t("Zahlungsziel ohne Angabe (Tage)") },
    "zahlungen.karenz_tage": { name: t("Karenz nach Fälligkeit (Tage)") },
    "zahlungen.ausbleiben_tage": { name: t("Zahlung bleibt aus nach (Tagen)") },
    "zahlungen.toleranz_prozent": { name: t("Toleranz beim Abgleich (Prozent)") },
    "zahlungen.toleranz_euro": { name: t("Toleranz beim Abgleich (Euro)") },
    "zahlungen.zins_aufschlag_privat": { name: t("Verzugszins über Basiszins, privat (Prozentpunkte)") },
    "zahlungen.zins_aufschlag_geschaeft": { name: t("Verzugszins über Basiszins, geschäftlich (Prozentpunkte)") },
    "zahlungen.meldung_desktop": { name: t("Meldung auf dem Desktop") },
    "zahlungen.meldung_mail": { name: t("Meldung per E-Mail") },
    "zahlungen.meldung_an": { name: t("E-Mail-Adresse für Meldungen") },
    "zahlungen.meldung_uhrzeit": { name: t("Uhrzeit der Meldung"), art: "uhrzeit" },
    "zahlungen.stichtag": { name: t("Stichtag"), hilfe: t("Unbezahlte Rechnungen mit einem Datum davor ruhen; leer: keiner."), art: "datum" },
    "zahlungen.ruhen_nach_monaten": { name: t("Offene Rechnungen ruhen nach (Monaten)"), hilfe: t("0: nie.") },
    "email.to_name": { name: t("Name der Buchhaltung") },
    "email.to_address": { name: t("E-Mail-Adresse der Buchhaltung") },
    "email.greeting": { name: t("Anrede") },
    "email.closing": { name: t("Grußformel") },
    "email.sprache": {
      name: t("Sprache der E-Mail"),
      auswahl: wahl(["de", "Deutsch"], ["en", "English"], ["pl", "Polski"], ["tr", "Türkçe"], ["fr", "Français"], ["es", "Español"], ["it", "Italiano"], ["ru", "Русский"], ["el", "Ελληνικά"]),
    },
    "email.smtp_host": { name: t("SMTP-Server") },
    "email.smtp_port": { name: t("SMTP-Port") },
    "email.smtp_user": { name: t("SMTP-Benutzer") },
    "email.smtp_from": { name: t("Absenderadresse") },
    "email.smtp_verschluesselung": {
      name: t("Verschlüsselung"),
      auswahl: wahl(["starttls", "STARTTLS"], ["ssl", "SSL/TLS"], ["keine", t("keine")]),
    },
    "email.google_konto": { name: t("Google-Konto") },
    "email.automatisch": { name: t("Monatlich automatisch senden") },
    "email.tag": { name: t("Tag des Monats") },
    "email.uhrzeit": { name: t("Uhrzeit des Versands"), art: "uhrzeit" },
    "connect.dienst": { name: t("Adresse des Verbindungsdienstes") },
    "connect.adresse": { name: t("E-Mail-Adresse beim Verbindungsdienst") },
    "connect.imap_host": { name: t("IMAP-Server des Verbindungsdienstes") },
    "connect.smtp_host": { name: t("SMTP-Server des Verbindungsdienstes") },
    "connect.tunnel_host": { name: t("Tunnel-Server des Verbindungsdienstes") },
    "mail.enabled": { name: t("Postfächer abrufen") },
    "mail.max_messages_per_run": { name: t("Nachrichten je Abruf höchstens") },
    "mail.min_image_bytes": { name: t("Kleinste Bildgröße (Bytes)") },
    "mail.skip_inline_images": { name: t("Eingebettete Bilder überspringen") },
    "mail.timeout_seconds": { name: t("Wartezeit des Abrufs in Sekunden") },
    "mail.versand_konto": { name: t("Postfach für den Versand") },
    "finanzplan.bank_name": { name: t("Name der Bank") },
    "finanzplan.bank_anschrift": { name: t("Anschrift der Bank") },
    "finanzplan.bank_empfaenger": { name: t("Empfänger bei der Bank") },
    "finanzplan.bank_zweck": { name: t("Zweck") },
    "storage.scheme": { name: t("Namensschema der Ablage") },
    "storage.auto_file": { name: t("Automatisch einsortieren") },
    "storage.inbox_folder": { name: t("Eingangsordner der Ablage") },
    "storage.struktur": {
      name: t("Aufbau der Ablage"),
      auswahl: wahl(["auto", t("automatisch")], ["klassisch", t("klassisch")], ["unterlagen", t("mit Unterlagen")]),
    },
  };
}

export function feld(pfad: string, k: string, sprache: string): Feld | undefined {
  if (!tabelle || tabelleSprache !== sprache) {
    tabelle = felder();
    tabelleSprache = sprache;
  }
  return tabelle[`${pfad}.${k}`];
}
