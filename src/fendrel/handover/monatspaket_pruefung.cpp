// The cross-check of the company accounts, the review list and the points
// for the accountant: arithmetic over the package, no database.
#include <map>
#include <set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/handover/monatspaket.hpp"

#include <algorithm>

namespace fendrel::monatspaket {

using i18n::formatieren;
using i18n::gettext;
using util::Json;

// Sums up the month's company debits from two sides, statement and documents, and turns the
// outcome and the open points into text. gegenprobe sorts each debit into the fields of a
// Gegenprobe; links, rechts and the difference are worked out from those fields on demand, so they
// cannot drift apart. pruefliste writes the long list from an already computed result, while
// punkte and gegenprobe_zeile read the one stored in the Paket. The bank-line status strings drive
// all of it. Texts follow the current language, which punkte and gegenprobe_zeile set themselves
// and gegenprobe and pruefliste take from their caller.
std::int64_t Gegenprobe::links() const { return soll_auszug - vorperiode - umbuchung - erstattung + ausserhalb; }
// ausserhalb stands on both sides and cancels out of the difference; it is there so that both
// totals show the period's expense. A debit of 105.00 on a 100.00 document balances as belegt
// 100.00 plus aufschlag 5.00, one of 98.00 as belegt 100.00 minus abzug 2.00.
std::int64_t Gegenprobe::rechts() const {
  return belegt + fremdwaehrung + sammelzahlung + ausserhalb + gebuehr + behoerde + beleg_fehlt + unklar + aufschlag -
         abzug;
}

namespace {

std::int64_t absolut(std::int64_t v) { return v < 0 ? -v : v; }

// Decides what the cross-check accepts as an expense document. A debit linked to an outgoing
// invoice or a payment receipt therefore finds no match in gegenprobe and ends up among the
// explanations.
bool ausgabe(const Posten& p) { return p.typ_kennung != "OUTGOING_INVOICE" && !p.zahlungsbeleg(); }

// Code points, not bytes.
std::size_t laenge(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "Gebühr" counts 6 although
  // it has 7 bytes. Padding by bytes would shift every row with an umlaut or a euro sign.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string links_buendig(const std::string& s, std::size_t breite) {
  const auto n = laenge(s);
  // Text that is too long is kept whole, never cut. The test also keeps the unsigned subtraction
  // from wrapping round to a huge padding.
  return n >= breite ? s : s + std::string(breite - n, ' ');
}
std::string rechts_buendig(const std::string& s, std::size_t breite) {
  const auto n = laenge(s);
  return n >= breite ? s : std::string(breite - n, ' ') + s;
}

std::string wer(const Bewegung& b) {
  std::string s = b.gegenpartei;
  // Counterparty and purpose are joined by a comma only when both exist; with neither, a fixed
  // phrase keeps the sentence readable.
  if (!b.zweck.empty()) s += (s.empty() ? "" : ", ") + b.zweck;
  return s.empty() ? gettext("ohne Text") : s;
}

std::string offen_betrag(const Posten& p) {
  // For an expense somebody paid privately, what is open is the rest owed to the supplier, not the
  // gross amount. If the chosen value is missing, the text is empty.
  return betrag(p.auslage() ? p.lieferantenrest : p.brutto, p.waehrung);
}

}  // namespace

std::optional<Gegenprobe> gegenprobe(const std::vector<Posten>& posten, const std::vector<Bewegung>& bewegungen,
                                     const std::string& waehrung) {
  // Credits and private accounts stay out of the whole calculation. The pointers refer into the
  // caller's vector, which outlives this call.
  std::vector<const Bewegung*> abgaenge;
  for (const auto& b : bewegungen)
    if (b.betrag < 0 && b.firma()) abgaenge.push_back(&b);
  // No result is different from a result of zero: callers leave the sentence out, or say that
  // there was nothing to check.
  if (abgaenge.empty()) return std::nullopt;
  std::map<std::int64_t, const Posten*> ausgaben;
  for (const auto& p : posten)
    if (ausgabe(p)) ausgaben[p.id] = &p;
  Gegenprobe g;
  std::map<std::string, std::int64_t> je_status;
  for (const auto* b : abgaenge) {
    // Each debit enters the statement side here, whatever its status. Whatever the loop below does
    // not place in a right-hand field, and the statuses at the end do not pick up, shows as a
    // difference.
    g.soll_auszug += absolut(b->betrag);
    je_status[b->status] += absolut(b->betrag);
    // Refund and remainder are taken from the line itself, not from its status. A debit of 100.00
    // with 80.00 refunded and 20.00 left leaves 20.00 on the left and puts 20.00 into beleg_fehlt
    // on the right.
    g.beleg_fehlt += b->erstattungsrest();
    g.erstattung += b->erstattung;
  }
  // Documents already matched to a debit of their own. It catches a second debit on the same
  // document and keeps matched documents out of ausserhalb further down.
  std::set<std::int64_t> getroffen;
  std::map<std::int64_t, std::int64_t> gedeckt;  // company-covered cents per expense document
  for (const auto* b : abgaenge) {
    if (b->status != "belegt") continue;
    const auto it = b->document_id ? ausgaben.find(*b->document_id) : ausgaben.end();
    const Posten* p = it == ausgaben.end() ? nullptr : it->second;
    // Must come before the test for a missing document, because a payment split over several
    // documents need not have a single linked one. The full statement amount counts, so such a
    // line balances by itself.
    if (b->anteile > 0 || (p && p->auslage())) {
      g.sammelzahlung += absolut(b->betrag);
      for (const auto& [doc, cents] : b->beleganteile) {
        auto a = ausgaben.find(doc);
        // Shares are recorded only for expense documents in the package currency, since they are
        // later subtracted from a gross amount in that currency.
        if (a != ausgaben.end() && a->second->waehrung == waehrung) gedeckt[doc] += cents;
      }
      continue;
    }
    // The debit stays in the statement total but reaches no right-hand field, so the difference
    // grows by its amount and this sentence gives the reason. The two cases below, a repeated
    // document and one without an amount, work the same way.
    if (!p) {
      g.erklaerung.push_back(formatieren(gettext("Abbuchung an einem Beleg, der keine Ausgabe ist: %(was)s"),
                                         Json{{"was", tag(b->datum) + " " + b->gegenpartei + ", " +
                                                          betrag(absolut(b->betrag))}}));
      continue;
    }
    if (getroffen.count(p->id)) {
      g.erklaerung.push_back(
          formatieren(gettext("Beleg mit mehreren Buchungen im Monat: %(datei)s"), Json{{"datei", p->name}}));
      continue;
    }
    // Marked before the amount and currency are checked, so a second debit on the same document is
    // reported as a repeat even if the first could not be added up.
    getroffen.insert(p->id);
    if (!p->brutto) {
      g.erklaerung.push_back(formatieren(gettext("Beleg ohne Betrag: %(datei)s"), Json{{"datei", p->name}}));
      continue;
    }
    // A gross amount in another currency cannot be added to these cents, so the amount from the
    // statement stands in for it. Surcharge and deduction are left out, as the statement amount
    // already contains them.
    if (p->waehrung != waehrung) {
      g.fremdwaehrung += absolut(b->betrag);
      continue;
    }
    g.belegt += *p->brutto;
    g.aufschlag += b->aufschlag;
    g.abzug += b->abzug;
  }
  // Collects expenses without a debit of their own this month, which needs the complete getroffen
  // and gedeckt from the loop above.
  for (const auto& [id, p] : ausgaben) {
    if (p->waehrung != waehrung || !p->brutto || getroffen.count(id)) continue;
    // Credit notes go in whole, because the limit at zero below would swallow them. Otherwise only
    // the part not covered by shares counts: an invoice of 100.00 with a 40.00 share adds 60.00,
    // and an overpaid one adds nothing.
    if (*p->brutto <= 0)
      g.ausserhalb += *p->brutto;
    else
      g.ausserhalb += std::max<std::int64_t>(0, *p->brutto - gedeckt[id]);
  }
  // Both kinds belong to another month's expense and share one field. A status that did not occur
  // reads as zero from the map.
  g.vorperiode = je_status["vorperiode"] + je_status["folgeperiode"];
  g.umbuchung = je_status["umbuchung"];
  g.gebuehr = je_status["gebuehr"];
  g.behoerde = je_status["behoerde"];
  g.unklar = je_status["unklar"];
  // Added to, not assigned, because the refund remainders are already in this field.
  g.beleg_fehlt += je_status["beleg_fehlt"];
  return g;
}

namespace {

void gegenprobe_block(std::vector<std::string>& z, const std::optional<Gegenprobe>& gp,
                      const std::vector<Bewegung>& bewegungen) {
  z.push_back(gettext("Gegenprobe Firmenkonten (nur Abgänge)"));
  if (!gp) {
    // Bookings on a company account that are all credits leave nothing to
    // check against, but the month has bookings there all the same.
    const bool firma = std::any_of(bewegungen.begin(), bewegungen.end(), [](const Bewegung& b) { return b.firma(); });
    z.push_back("  " + (firma ? gettext("Nur Eingänge auf den Firmenkonten in diesem Monat, keine Abgänge zu prüfen.")
                              : gettext("Kein Firmenkonto mit Buchungen in diesem Monat, nichts zu prüfen.")));
    z.push_back("");
    return;
  }
  // The label is translated before it is measured, so the columns hold in every language. "-
  // Erstattung" has 12 characters and gets 34 spaces to reach 46; the amount is then right-aligned
  // in 16.
  auto zeile = [&](const std::string& vor, std::string_view label, std::int64_t cents) {
    z.push_back("  " + links_buendig(vor + gettext(label), 46) + rechts_buendig(betrag(cents), 16));
  };
  const auto& g = *gp;
  zeile("", i18n::vormerken("Soll laut Auszug"), g.soll_auszug);
  zeile("- ", i18n::vormerken("Vorperiode und Folgeperiode"), g.vorperiode);
  zeile("- ", i18n::vormerken("Umbuchung auf eigene Konten"), g.umbuchung);
  // The only row that is dropped when zero; the others are printed even at 0 so the calculation
  // can be followed line by line.
  if (g.erstattung != 0) zeile("- ", i18n::vormerken("Erstattung"), g.erstattung);
  zeile("+ ", i18n::vormerken("Belege ohne Buchung in diesem Monat"), g.ausserhalb);
  zeile("= ", i18n::vormerken("Periodenaufwand vom Konto her"), g.links());
  z.push_back("");
  zeile("", i18n::vormerken("Belege mit Buchung"), g.belegt);
  zeile("+ ", i18n::vormerken("Fremdwährung (Betrag laut Auszug)"), g.fremdwaehrung);
  zeile("+ ", i18n::vormerken("Sammel- und Teilzahlungen"), g.sammelzahlung);
  zeile("+ ", i18n::vormerken("Belege ohne Buchung in diesem Monat"), g.ausserhalb);
  zeile("+ ", i18n::vormerken("Gebühren"), g.gebuehr);
  zeile("+ ", i18n::vormerken("Behörde"), g.behoerde);
  zeile("+ ", i18n::vormerken("Beleg fehlt"), g.beleg_fehlt);
  zeile("+ ", i18n::vormerken("unklar"), g.unklar);
  zeile("+ ", i18n::vormerken("nicht buchbar (Trinkgeld, Rundung)"), g.aufschlag);
  zeile("- ", i18n::vormerken("Skonto und Teilbetrag"), g.abzug);
  zeile("= ", i18n::vormerken("Periodenaufwand von den Belegen her"), g.rechts());
  z.push_back("");
  if (g.geht_auf()) {
    z.push_back("  " + formatieren(gettext("Differenz %(betrag)s, geht auf."), Json{{"betrag", betrag(0)}}));
  } else {
    // The sign is kept: positive means the statement shows more than the documents explain,
    // negative the reverse.
    z.push_back("  " + formatieren(gettext("Differenz %(betrag)s, geht nicht auf."),
                                   Json{{"betrag", betrag(g.differenz())}}));
    if (g.erklaerung.empty()) {
      z.push_back("  " + gettext("Ohne erkannten Grund, bitte prüfen."));
    } else {
      z.push_back("  " + gettext("Gründe:"));
      for (const auto& e : g.erklaerung) z.push_back("  - " + e);
    }
  }
  z.push_back("");
}

}  // namespace

std::string pruefliste(const std::vector<Posten>& posten, const std::vector<Ausgeschlossen>& ausgeschlossen,
                       const std::vector<std::string>& fehlend, const std::vector<Bewegung>& bewegungen,
                       const std::optional<Gegenprobe>& gp) {
  std::vector<std::string> z;
  const std::string titel = gettext("Zur Prüfung");
  z.push_back(titel);
  z.push_back(std::string(laenge(titel), '='));
  z.push_back("");
  // Without a single bank line the block is left out entirely; with lines but no result it still
  // appears and says why there is nothing to check.
  if (!bewegungen.empty()) gegenprobe_block(z, gp, bewegungen);
  // Marks where the findings start. A new section has to be added after this point, or the closing
  // "Nichts" sentence would appear despite it.
  const auto nach_block = z.size();
  // Writes one section for the bank lines the predicate accepts, and no heading if there are none.
  // Unlike punkte it covers private accounts too, which is why each line names its account.
  auto abschnitt = [&](std::string_view kopf, auto&& gehoert, bool mit_hinweis) {
    std::vector<std::string> zeilen;
    for (const auto& b : bewegungen) {
      if (!gehoert(b)) continue;
      const std::string was = !b.gegenpartei.empty() ? b.gegenpartei : !b.zweck.empty() ? b.zweck : gettext("ohne Text");
      std::string s = "- " + tag(b.datum) + " " + was + ", " + betrag(absolut(b.betrag)) + " (" + b.konto + ")";
      if (mit_hinweis && !b.hinweis.empty()) s += ": " + b.hinweis;
      zeilen.push_back(s);
    }
    if (zeilen.empty()) return;
    z.push_back(gettext(kopf));
    z.insert(z.end(), zeilen.begin(), zeilen.end());
    z.push_back("");
  };
  // The same status means two things depending on the sign: a debit lacks its receipt, a credit
  // lacks its outgoing invoice. An amount of zero falls into the second section.
  abschnitt(i18n::vormerken("Ohne Beleg (Ausgabe auf dem Konto, kein Dokument):"),
            [](const Bewegung& b) { return b.status == "beleg_fehlt" && b.betrag < 0; }, false);
  abschnitt(i18n::vormerken("Eingang ohne Ausgangsrechnung:"),
            [](const Bewegung& b) { return b.status == "beleg_fehlt" && b.betrag >= 0; }, false);
  abschnitt(i18n::vormerken("Unklar (die Buchung hängt an einem Beleg, der nicht im Paket liegt):"),
            [](const Bewegung& b) { return b.status == "unklar"; }, true);
  abschnitt(i18n::vormerken("Vorperiode (der Beleg liegt in einem früheren Paket, nicht nochmal buchen):"),
            [](const Bewegung& b) { return b.status == "vorperiode"; }, true);
  abschnitt(i18n::vormerken("Folgeperiode (der Beleg kommt im nächsten Paket):"),
            [](const Bewegung& b) { return b.status == "folgeperiode"; }, true);
  abschnitt(i18n::vormerken("Gebühren (kein Fremdbeleg, der Auszug ist der Beleg):"),
            [](const Bewegung& b) { return b.status == "gebuehr"; }, false);
  abschnitt(i18n::vormerken("Behörde (Bescheid statt Rechnung):"), [](const Bewegung& b) { return b.status == "behoerde"; }, false);

  // Goes by the remainder alone, whatever the status, so a line listed in a section above can turn
  // up here again.
  std::vector<std::string> reste;
  for (const auto& b : bewegungen)
    if (b.erstattungsrest() > 0)
      reste.push_back("- " + tag(b.datum) + " " + b.konto + ", #" + std::to_string(b.buchung_id) + ": " +
                      betrag(b.erstattungsrest()) + "; " + b.hinweis);
  if (!reste.empty()) {
    z.push_back(gettext("Erstattung") + ": " + gettext("Beleg fehlt"));
    z.insert(z.end(), reste.begin(), reste.end());
    z.push_back("");
  }
  // The four lists are independent, so one document may stand in several, for example unclear
  // payment method and unpaid.
  std::vector<std::string> pruefung, offen, storniert, umgekehrt;
  for (const auto& p : posten) {
    if (p.ordner == ORDNER_PRUEFUNG) pruefung.push_back("- " + p.name);
    if (p.offen) offen.push_back("- " + p.name + ": " + p.partei + ", " + offen_betrag(p));
    if (p.storniert) storniert.push_back("- " + p.name + ": " + p.partei);
    if (p.reverse_charge) umgekehrt.push_back("- " + p.name + ": " + p.partei);
  }
  if (!storniert.empty()) {
    z.push_back(gettext("Storniert, nicht zu zahlen (Rechnung und Storno liegen im Paket):"));
    z.insert(z.end(), storniert.begin(), storniert.end());
    z.push_back("");
  }
  if (!umgekehrt.empty()) {
    z.push_back(gettext("Reverse Charge (§ 13b UStG), die Umsatzsteuer schuldet der Leistungsempfänger:"));
    z.insert(z.end(), umgekehrt.begin(), umgekehrt.end());
    z.push_back("");
  }
  if (!pruefung.empty()) {
    z.push_back(gettext("Zahlungsart unklar (liegen in diesem Ordner):"));
    z.insert(z.end(), pruefung.begin(), pruefung.end());
    z.push_back("");
  }
  if (!offen.empty()) {
    z.push_back(gettext("Noch nicht bezahlt (liegen bei ihrem Konto bzw. ohne Zuordnung):"));
    z.insert(z.end(), offen.begin(), offen.end());
    z.push_back("");
  }
  if (!ausgeschlossen.empty()) {
    z.push_back(gettext("Nicht im Paket, kommt noch oder ist kein Beleg:"));
    // The reason is stored untranslated and only put into the current language here.
    for (const auto& a : ausgeschlossen)
      z.push_back("- " + a.datei + " (#" + std::to_string(a.id) + "): " + gettext(a.grund));
    z.push_back("");
  }
  if (!fehlend.empty()) {
    z.push_back(gettext("Datei fehlt im Datenordner:"));
    for (const auto& f : fehlend) z.push_back("- " + f);
    z.push_back("");
  }
  if (z.size() == nach_block)
    z.push_back(gettext("Nichts. Alle Belege des Monats sind zugeordnet und bezahlt, jede Kontobewegung hat einen Beleg."));
  std::string text;
  for (const auto& s : z) text += s + "\n";
  return text;
}

std::vector<std::string> Paket::punkte() const {
  // Has to stand before the first gettext, so that the points come out in the package's language
  // and not the caller's. Amounts and dates follow it too.
  i18n::SpracheGuard g(sprache.empty() ? "de" : sprache);
  std::vector<std::string> out;
  // One set of values serves all sentences, each using only the placeholders it names. The hint is
  // passed twice because the surcharge sentence expects it as the document's name. The cents come
  // separately, since that sentence reports the surcharge and not the whole debit.
  auto satz = [&](std::string_view text, const Bewegung& b, std::int64_t cents) {
    return formatieren(gettext(text), Json{{"betrag", betrag(cents)},
                                           {"tag", tag(b.datum)},
                                           {"wer", wer(b)},
                                           {"hinweis", b.hinweis},
                                           {"datei", b.hinweis}});
  };
  // Each call walks the company accounts once, so points are ordered by kind first and by bank
  // line within a kind. Changing the order of the calls changes the order the accountant reads.
  auto gruppe = [&](auto&& fn) {
    for (const auto& b : bewegungen)
      if (b.firma()) fn(b);
  };
  gruppe([&](const Bewegung& b) {
    if (b.status == "gebuehr")
      out.push_back(satz(i18n::vormerken("Gebühr %(betrag)s am %(tag)s, %(wer)s. Kein Fremdbeleg, der Auszug ist der Beleg."), b,
                         absolut(b.betrag)));
  });
  gruppe([&](const Bewegung& b) {
    if (b.status != "behoerde") return;
    out.push_back(b.betrag < 0 ? satz(i18n::vormerken("Behörde %(betrag)s am %(tag)s, %(wer)s. Bescheid statt Rechnung."), b,
                                      absolut(b.betrag))
                               : satz(i18n::vormerken("Erstattung einer Behörde %(betrag)s am %(tag)s, %(wer)s. Bescheid statt "
                                      "Rechnung."),
                                      b, absolut(b.betrag)));
  });
  // For a debit of 52.00 on a 50.00 document this reports 2.00. Deductions get no point of their
  // own.
  gruppe([&](const Bewegung& b) {
    if (b.status == "belegt" && b.aufschlag > 0)
      out.push_back(satz(i18n::vormerken("Nicht buchbar: %(betrag)s über dem Beleg %(datei)s, Trinkgeld oder Rundung."), b, b.aufschlag));
  });
  // Earlier and later periods share one pass, so they stay mixed in the order of the bank lines.
  gruppe([&](const Bewegung& b) {
    if (b.status == "vorperiode")
      out.push_back(satz(i18n::vormerken("Vorperiode: %(betrag)s am %(tag)s, %(wer)s. %(hinweis)s, nicht nochmal buchen."), b,
                         absolut(b.betrag)));
    else if (b.status == "folgeperiode")
      out.push_back(satz(i18n::vormerken("Folgeperiode: %(betrag)s am %(tag)s, %(wer)s. %(hinweis)s."), b, absolut(b.betrag)));
  });
  gruppe([&](const Bewegung& b) {
    if (b.status != "beleg_fehlt") return;
    out.push_back(b.betrag < 0 ? satz(i18n::vormerken("Beleg fehlt: %(betrag)s am %(tag)s, %(wer)s. Ausgabe erkennbar, kein Dokument, "
                                      "wird nachgereicht."),
                                      b, absolut(b.betrag))
                               : satz(i18n::vormerken("Eingang ohne Ausgangsrechnung: %(betrag)s am %(tag)s, %(wer)s."), b,
                                      absolut(b.betrag)));
  });
  gruppe([&](const Bewegung& b) {
    if (b.status == "unklar")
      out.push_back(satz(i18n::vormerken("Unklar: %(betrag)s am %(tag)s, %(wer)s. %(hinweis)s."), b, absolut(b.betrag)));
  });
  for (const auto& a : ausgeschlossen)
    out.push_back(formatieren(gettext("Nicht im Paket: %(datei)s, %(grund)s."),
                              Json{{"datei", a.datei}, {"grund", gettext(a.grund)}}));
  for (const auto& p : posten)
    if (p.offen)
      out.push_back(formatieren(gettext("Noch nicht bezahlt: %(datei)s, %(partei)s, %(betrag)s."),
                                Json{{"datei", p.name}, {"partei", p.partei}, {"betrag", offen_betrag(p)}}));
  // Inside the struct, gegenprobe is the stored result, not the free function of that name. Its
  // explanations are finished sentences and are only joined here, with "; " between them.
  if (gegenprobe && !gegenprobe->geht_auf()) {
    std::string gruende;
    for (const auto& e : gegenprobe->erklaerung) gruende += (gruende.empty() ? "" : "; ") + e;
    if (gruende.empty()) gruende = gettext("ohne erkannten Grund");
    out.push_back(formatieren(gettext("Die Gegenprobe geht nicht auf, Differenz %(betrag)s: %(gruende)s"),
                              Json{{"betrag", betrag(gegenprobe->differenz())}, {"gruende", gruende}}));
  }
  return out;
}

std::optional<std::string> gegenprobe_zeile(const Paket& paket) {
  // Without a company debit there is nothing to state, so the mail gets no sentence at all rather
  // than one claiming a match.
  if (!paket.gegenprobe) return std::nullopt;
  i18n::SpracheGuard g(paket.sprache.empty() ? "de" : paket.sprache);
  if (paket.gegenprobe->geht_auf()) return gettext("Gegenprobe Firmenkonten: geht auf");
  return formatieren(gettext("Gegenprobe Firmenkonten: Differenz %(betrag)s, siehe 90_Zur_Pruefung/Liste.txt"),
                     Json{{"betrag", betrag(paket.gegenprobe->differenz())}});
}

}  // namespace fendrel::monatspaket
