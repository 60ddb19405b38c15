/*
 * Assembles a share workflow as a tree of Wert values and turns that tree into binary property
 * list bytes. workflow() builds the tree with small helpers for the nested dictionaries, and
 * binaer() hands it to a fresh Schreiber. The writer needs two passes: the first numbers the
 * objects, the second writes them with references to those numbers, whose width depends on the
 * object count. unsigniert() joins both halves and fingerabdruck() hashes the result, so changed
 * content shows in the fingerprint.
 */
#include "fendrel/filing/kurzbefehl.hpp"

#include <algorithm>
#include <memory>

#include "fendrel/util/hash.hpp"

namespace fendrel::kurzbefehl {

Wert Wert::d(std::map<std::string, Wert> m) {
  Wert w;
  w.art = Art::dict;
  w.dict = std::move(m);
  return w;
}
Wert Wert::a(std::vector<Wert> v) {
  Wert w;
  w.art = Art::array;
  w.array = std::move(v);
  return w;
}
Wert Wert::t(std::string s) {
  Wert w;
  w.text = std::move(s);
  return w;
}
Wert Wert::z(std::int64_t n) {
  Wert w;
  w.art = Art::zahl;
  w.zahl = n;
  return w;
}
Wert Wert::b(bool v) {
  Wert w;
  w.art = Art::wahr;
  w.wahr = v;
  return w;
}

namespace {

// --- binary property list ------------------------------------------------------------

int bytes_fuer(std::uint64_t n) {
  if (n <= 0xFF) return 1;
  if (n <= 0xFFFF) return 2;
  if (n <= 0xFFFFFFFFull) return 4;
  return 8;
}

// Appends the low n bytes of v, highest first: 300 with n = 2 becomes 01 2C. Higher bytes are
// dropped, so n has to be wide enough.
void gross_endian(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Decodes UTF-8 by hand: the lead byte gives the sequence length and its own payload bits, each
// further byte adds six. For "ü" (C3 BC) that is 3 << 6 | 0x3C = 0xFC.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    int n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, whose upper ten
      // bits give D83D and lower ten DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Serves one tree per instance, since the tables below are filled and never cleared. The tree has
// to stay alive and unmoved during bauen, because nodes are recognised by address.
class Schreiber {
 public:
  // {"a": 1} becomes objects 0 (dictionary), 1 (key) and 2 (number), written as D1 01 02, 51 61
  // and 10 01. They start at offsets 8, 11 and 13 after the eight header bytes, and the offset
  // table follows at 15.
  std::string bauen(const Wert& wurzel) {
    sammeln(wurzel);
    ref_ = bytes_fuer(objekte_.size());
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto* o : objekte_) {
      offsets.push_back(out.size());
      schreiben(out, *o);
    }
    const std::uint64_t tabelle = out.size();
    int off = bytes_fuer(tabelle);
    for (auto o : offsets) gross_endian(out, o, off);
    // The trailer has a fixed 32 bytes, which readers locate from the end of the data: six zeros,
    // the two widths, then three 8-byte numbers.
    out += std::string(6, '\0');
    out += static_cast<char>(off);
    out += static_cast<char>(ref_);
    gross_endian(out, objekte_.size(), 8);
    gross_endian(out, 0, 8);
    gross_endian(out, tabelle, 8);
    return out;
  }

 private:
  // Every value and every dictionary key becomes one object, depth first.
  std::size_t sammeln(const Wert& w) {
    auto nr = objekte_.size();
    objekte_.push_back(&w);
    // The reference stays valid while the recursion adds entries, because std::map does not move
    // its nodes.
    auto& kinder = kinder_[&w];
    if (w.art == Wert::Art::array)
      for (const auto& v : w.array) kinder.push_back(sammeln(v));
    if (w.art == Wert::Art::dict) {
      std::vector<std::size_t> keys, werte;
      for (const auto& [k, v] : w.dict) {
        // Keys are plain strings in the map, so each gets a Wert of its own here; the unique_ptr
        // keeps its address fixed when the vector grows.
        schluesselobjekte_.push_back(std::make_unique<Wert>(Wert::t(k)));
        keys.push_back(objekte_.size());
        objekte_.push_back(schluesselobjekte_.back().get());
      }
      // Values are collected in a second round since the format wants the references of the keys
      // first, then those of the values in the same order.
      for (const auto& [k, v] : w.dict) werte.push_back(sammeln(v));
      kinder = keys;
      kinder.insert(kinder.end(), werte.begin(), werte.end());
    }
    return nr;
  }

  // Counts up to 14 fit into the low half of the marker. From 15 on that half is F and an integer
  // object with the count follows: an array of 20 starts AF 10 14.
  void kopf(std::string& out, int art, std::size_t n) {
    if (n < 15) {
      out += static_cast<char>((art << 4) | static_cast<int>(n));
    } else {
      out += static_cast<char>((art << 4) | 0xF);
      int b = bytes_fuer(n);
      out += static_cast<char>(0x10 | (b == 1 ? 0 : b == 2 ? 1 : b == 4 ? 2 : 3));
      gross_endian(out, n, b);
    }
  }

  void schreiben(std::string& out, const Wert& w) {
    switch (w.art) {
      case Wert::Art::wahr:
        out += static_cast<char>(w.wahr ? 0x09 : 0x08);
        break;
      case Wert::Art::zahl: {
        auto u = static_cast<std::uint64_t>(w.zahl);
        // Widths below 8 are read as unsigned, so a negative number needs the full 8-byte two's
        // complement form. 4282601983 still fits into four bytes.
        int b = w.zahl < 0 ? 8 : bytes_fuer(u);
        out += static_cast<char>(0x10 | (b == 1 ? 0 : b == 2 ? 1 : b == 4 ? 2 : 3));
        gross_endian(out, u, b);
        break;
      }
      case Wert::Art::text: {
        bool ascii = std::all_of(w.text.begin(), w.text.end(), [](char c) { return (c & 0x80) == 0; });
        if (ascii) {
          kopf(out, 0x5, w.text.size());
          out += w.text;
        } else {
          auto u = utf16(w.text);
          kopf(out, 0x6, u.size());
          for (char16_t c : u) gross_endian(out, c, 2);
        }
        break;
      }
      case Wert::Art::array:
      case Wert::Art::dict: {
        const auto& k = kinder_.at(&w);
        // A dictionary's list holds keys and values together, so its entry count is half the
        // length.
        kopf(out, w.art == Wert::Art::array ? 0xA : 0xD, w.art == Wert::Art::array ? k.size() : k.size() / 2);
        for (auto r : k) gross_endian(out, r, ref_);
        break;
      }
    }
  }

  // The position in this list is the object number used in references and in the offset table. The
  // pointers own nothing.
  std::vector<const Wert*> objekte_;
  std::map<const Wert*, std::vector<std::size_t>> kinder_;
  std::vector<std::unique_ptr<Wert>> schluesselobjekte_;
  int ref_ = 1;
};

// --- the workflow -----------------------------------------------------------------------

const std::string OBJ = "\xEF\xBF\xBC";  // U+FFFC, where an output is inserted

// Builds a text that consists only of another action's output: the placeholder character marks the
// place and "{0, 1}" names its position and length. OBJ is three bytes in UTF-8 but one UTF-16
// unit, hence the length 1.
Wert ausgabe(const std::string& uuid, const std::string& name) {
  return Wert::d({{"Value", Wert::d({{"string", Wert::t(OBJ)},
                                      {"attachmentsByRange",
                                       Wert::d({{"{0, 1}", Wert::d({{"OutputUUID", Wert::t(uuid)},
                                                                    {"OutputName", Wert::t(name)},
                                                                    {"Type", Wert::t("ActionOutput")}})}})}})},
                  {"WFSerializationType", Wert::t("WFTextTokenString")}});
}

Wert klartext(const std::string& s) {
  return Wert::d({{"Value", Wert::d({{"string", Wert::t(s)}})}, {"WFSerializationType", Wert::t("WFTextTokenString")}});
}

Wert woerterbuch(std::vector<Wert> eintraege) {
  return Wert::d({{"Value", Wert::d({{"WFDictionaryFieldValueItems", Wert::a(std::move(eintraege))}})},
                  {"WFSerializationType", Wert::t("WFDictionaryFieldValue")}});
}

Wert aktion(const std::string& id, std::map<std::string, Wert> parameter) {
  return Wert::d({{"WFWorkflowActionIdentifier", Wert::t(id)},
                  {"WFWorkflowActionParameters", Wert::d(std::move(parameter))}});
}

// The identifiers are fixed instead of generated, as fresh ones would alter the bytes and the
// fingerprint on each run. An action and the places that use its output have to name the same
// constant.
const std::string U1 = "A1B2C3D4-0001-4000-8000-000000000001";
const std::string U2 = "A1B2C3D4-0002-4000-8000-000000000002";
const std::string GRUPPE = "A1B2C3D4-0003-4000-8000-000000000003";
const std::string U4 = "A1B2C3D4-0004-4000-8000-000000000004";
const std::string U5 = "A1B2C3D4-0005-4000-8000-000000000005";
const std::string U6 = "A1B2C3D4-0006-4000-8000-000000000006";

// index is the position in the action list, counted from 0, and the answer goes into that action's
// WFTextActionText.
Wert frage(int index, const std::string& text) {
  return Wert::d({{"ActionIndex", Wert::z(index)},
                  {"Category", Wert::t("Parameter")},
                  {"DefaultValue", Wert::t("")},
                  {"ParameterKey", Wert::t("WFTextActionText")},
                  {"Text", Wert::t(text)}});
}

}  // namespace

std::string binaer(const Wert& wurzel) { return Schreiber().bauen(wurzel); }

Wert workflow() {
  auto schleifenwert = Wert::d(
      {{"Value", Wert::d({{"Value", Wert::d({{"Type", Wert::t("Variable")}, {"VariableName", Wert::t("Repeat Item")}})},
                          {"WFSerializationType", Wert::t("WFTextTokenAttachment")}})},
       {"WFSerializationType", Wert::t("WFTokenAttachmentParameterState")}});
  // Order matters: the import questions address the first two actions by position, so nothing may
  // be put in front of them. The two repeat actions share GRUPPE and enclose the upload, which
  // therefore runs once per shared file.
  std::vector<Wert> aktionen = {
      aktion("is.workflow.actions.gettext", {{"UUID", Wert::t(U1)}, {"WFTextActionText", Wert::t("")}}),
      aktion("is.workflow.actions.gettext", {{"UUID", Wert::t(U2)}, {"WFTextActionText", Wert::t("")}}),
      aktion("is.workflow.actions.repeat.each",
             {{"GroupingIdentifier", Wert::t(GRUPPE)},
              {"UUID", Wert::t(U6)},
              {"WFControlFlowMode", Wert::z(0)},
              {"WFInput", Wert::d({{"Value", Wert::d({{"Type", Wert::t("ExtensionInput")}})},
                                   {"WFSerializationType", Wert::t("WFTextTokenAttachment")}})}}),
      aktion("is.workflow.actions.downloadurl",
             {{"UUID", Wert::t(U4)},
              {"WFURL", ausgabe(U1, "Text")},
              {"WFHTTPMethod", Wert::t("POST")},
              {"WFHTTPBodyType", Wert::t("Form")},
              {"WFFormValues", woerterbuch({Wert::d({{"WFItemType", Wert::z(5)},
                                                      {"WFKey", klartext("dateien")},
                                                      {"WFValue", schleifenwert}})})},
              {"ShowHeaders", Wert::b(true)},
              {"WFHTTPHeaders", woerterbuch({Wert::d({{"WFItemType", Wert::z(0)},
                                                       {"WFKey", klartext("X-Fendrel-Schluessel")},
                                                       {"WFValue", ausgabe(U2, "Text")}})})}}),
      aktion("is.workflow.actions.repeat.each",
             {{"GroupingIdentifier", Wert::t(GRUPPE)}, {"UUID", Wert::t(U5)}, {"WFControlFlowMode", Wert::z(2)}}),
      aktion("is.workflow.actions.notification",
             {{"WFNotificationActionTitle", Wert::t("fendrel")},
              {"WFNotificationActionBody", ausgabe(U5, "Repeat Results")}}),
  };
  return Wert::d({
      {"WFWorkflowActions", Wert::a(std::move(aktionen))},
      {"WFWorkflowClientVersion", Wert::t("2607.0.2")},
      {"WFWorkflowMinimumClientVersion", Wert::z(900)},
      {"WFWorkflowMinimumClientVersionString", Wert::t("900")},
      {"WFWorkflowIcon",
       Wert::d({{"WFWorkflowIconGlyphNumber", Wert::z(59446)}, {"WFWorkflowIconStartColor", Wert::z(4282601983)}})},
      {"WFWorkflowImportQuestions",
       Wert::a({frage(0, "Adresse aus fendrel (Seite Handy, Abschnitt Teilen)"),
                frage(1, "Schlüssel aus fendrel (Seite Handy, Abschnitt Teilen)")})},
      {"WFWorkflowInputContentItemClasses",
       Wert::a({Wert::t("WFGenericFileContentItem"), Wert::t("WFPDFContentItem"), Wert::t("WFImageContentItem")})},
      {"WFWorkflowTypes", Wert::a({Wert::t("ActionExtension")})},
      {"WFWorkflowHasShortcutInputVariables", Wert::b(true)},
      {"WFWorkflowNoInputBehavior",
       Wert::d({{"Name", Wert::t("WFWorkflowNoInputBehaviorAskForInput")},
                {"Parameters", Wert::d({{"ItemClass", Wert::t("WFGenericFileContentItem")}})}})},
  });
}

std::string unsigniert() { return binaer(workflow()); }

std::string fingerabdruck() { return util::sha256_hex(unsigniert()); }

void bauen(const std::filesystem::path& ziel) {
  // Signing runs Apple's `shortcuts sign`, which exists on macOS only.
  (void)ziel;
  throw KurzbefehlFehler("Signieren geht nur auf einem Mac (shortcuts sign).");
}

}  // namespace fendrel::kurzbefehl
