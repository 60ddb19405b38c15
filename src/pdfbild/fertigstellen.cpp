// The finishing of a drawn PDF through qpdf, inside the reading module:
// output intent, XMP, language, info dictionary and an attachment with its
// relationship, written with a document id from the content. A file of its
// own: qpdf's headers need C++17 under clang.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>

#include "pdfbild/modul.hpp"

namespace fendrel::pdfbild_modul {

namespace {

QPDFObjectHandle text(const std::string& s) { return QPDFObjectHandle::newUnicodeString(s); }

}  // namespace

// Each optional piece is skipped when its field is empty. Nothing is caught here, so an exception
// from qpdf, such as for an unreadable input, reaches the caller.
std::string fertigstellen(const ocr::pdfbild::Fertigstellung& a) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  // qpdf reads from this memory without copying it, so a.pdf must stay alive and unchanged until
  // the writer is done. The file name only serves as a label in qpdf's messages.
  pdf.processMemoryFile("rechnung.pdf", a.pdf.data(), a.pdf.size());
  QPDFObjectHandle wurzel = pdf.getRoot();

  if (!a.icc_profil.empty()) {
    QPDFObjectHandle profil = QPDFObjectHandle::newStream(&pdf, a.icc_profil);
    // The number of colour components, which must match the profile: 3 stands for RGB, as the sRGB
    // entries below state.
    profil.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
    QPDFObjectHandle absicht = QPDFObjectHandle::newDictionary();
    absicht.replaceKey("/Type", QPDFObjectHandle::newName("/OutputIntent"));
    absicht.replaceKey("/S", QPDFObjectHandle::newName("/GTS_PDFA1"));
    absicht.replaceKey("/OutputConditionIdentifier", text("sRGB"));
    absicht.replaceKey("/Info", text("sRGB IEC61966-2.1"));
    absicht.replaceKey("/DestOutputProfile", profil);
    QPDFObjectHandle liste = QPDFObjectHandle::newArray();
    liste.appendItem(pdf.makeIndirectObject(absicht));
    // Replaces any list of output intents the drawn file already had.
    wurzel.replaceKey("/OutputIntents", liste);
  }
  if (!a.xmp.empty()) {
    QPDFObjectHandle meta = QPDFObjectHandle::newStream(&pdf, a.xmp);
    meta.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    meta.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    wurzel.replaceKey("/Metadata", meta);
  }
  if (!a.sprache.empty()) wurzel.replaceKey("/Lang", text(a.sprache));

  // Starts from an empty dictionary that replaces the old one whole, so entries of the drawn file
  // do not survive. Fields without a value get no key.
  QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
  auto eintrag = [&](const char* schluessel, const std::string& wert) {
    if (!wert.empty()) info.replaceKey(schluessel, text(wert));
  };
  eintrag("/Title", a.titel);
  eintrag("/Author", a.autor);
  eintrag("/Creator", a.ersteller);
  eintrag("/Producer", a.hersteller);
  eintrag("/CreationDate", a.datum);
  // Creation and modification carry the same given date; no clock is read, which keeps the output
  // repeatable.
  eintrag("/ModDate", a.datum);
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(info));

  // The attachment is reachable in two ways: by name in the embedded files, and through the
  // catalog's /AF array, which ties it to the document as a whole. Both lead to the same file
  // specification.
  if (!a.anhang_name.empty()) {
    QPDFEFStreamObjectHelper strom = QPDFEFStreamObjectHelper::createEFStream(pdf, a.anhang_daten);
    if (!a.anhang_typ.empty()) strom.setSubtype(a.anhang_typ);
    if (!a.datum.empty()) strom.setModDate(a.datum);
    QPDFFileSpecObjectHelper spec = QPDFFileSpecObjectHelper::createFileSpec(pdf, a.anhang_name, strom);
    if (!a.anhang_beschreibung.empty()) spec.setDescription(a.anhang_beschreibung);
    // The handle refers to the same object as spec, so the relationship key added through it also
    // appears in the embedded entry.
    QPDFObjectHandle spec_obj = spec.getObjectHandle();
    // qpdf expects names with their leading slash: a value of "Data" becomes /Data.
    if (!a.anhang_beziehung.empty())
      spec_obj.replaceKey("/AFRelationship", QPDFObjectHandle::newName("/" + a.anhang_beziehung));
    QPDFEmbeddedFileDocumentHelper anhaenge(pdf);
    anhaenge.replaceEmbeddedFile(a.anhang_name, spec);
    QPDFObjectHandle af = QPDFObjectHandle::newArray();
    af.appendItem(spec_obj);
    wurzel.replaceKey("/AF", af);
  }

  QPDFWriter w(pdf);
  w.setOutputMemory();
  // The id is derived from the written content instead of time and file name, so equal input gives
  // an equal id. It has to be set before write().
  w.setDeterministicID(true);
  // Raises an older version to 1.7 but leaves a newer one alone.
  w.setMinimumPDFVersion("1.7");
  w.setObjectStreamMode(qpdf_o_disable);  // PDF/A readers expect plain objects and cross-reference table
  w.write();
  // The buffer is available only after write(), and ownership passes to the caller, hence the
  // unique_ptr. Its bytes are copied with their length, as a PDF may contain zero bytes.
  std::unique_ptr<Buffer> puffer(w.getBuffer());
  return std::string(reinterpret_cast<const char*>(puffer->getBuffer()), puffer->getSize());
}

}  // namespace fendrel::pdfbild_modul
