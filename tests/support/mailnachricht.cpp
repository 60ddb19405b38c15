/*
 * Builds raw mails and small files to attach to them, all in memory. test_mail() joins headers, a
 * fixed text part and one part per attachment, whose bytes pass through base64(). test_pdf() and
 * test_jpeg() return file contents as strings, the form in which an attachment holds its content.
 */
#include "support/mailnachricht.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fendrel::test {

namespace {

// Packs three bytes into 24 bits and writes them as four characters, with "=" for missing bytes:
// "Ma" becomes "TWE=". A line break follows every 76 characters, the MIME limit, which is 57 input
// bytes.
std::string base64(const std::string& in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t zeile = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and spill ones into the
    // higher bits.
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += T[(v >> 18) & 63];
    out += T[(v >> 12) & 63];
    out += i + 1 < in.size() ? T[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? T[v & 63] : '=';
    if ((zeile += 4) >= 76) {
      out += "\r\n";
      zeile = 0;
    }
  }
  return out + "\r\n";
}

}  // namespace

std::string test_mail(const std::string& betreff, const std::string& von, const std::vector<TestAnhang>& anhaenge,
                      const std::string& message_id, const std::string& datum) {
  // The base64 alphabet has no hyphen, so an encoded attachment cannot contain this boundary.
  const std::string grenze = "==grenze-4711==";
  std::string m = "From: " + von + "\r\nTo: belege@example.org\r\nSubject: " + betreff + "\r\n";
  if (!datum.empty()) m += "Date: " + datum + "\r\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\r\n";
  m += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + grenze + "\"\r\n\r\n";
  m += "--" + grenze + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  m += "Guten Tag,\r\nanbei die Unterlagen.\r\n";
  for (const auto& a : anhaenge) {
    m += "--" + grenze + "\r\nContent-Type: " + a.content_type;
    if (!a.name.empty()) m += "; name=\"" + a.name + "\"";
    m += "\r\nContent-Transfer-Encoding: base64\r\n";
    // A content id marks a part shown inside the message, such as an embedded picture; parts
    // without one are ordinary attachments.
    if (!a.content_id.empty()) {
      m += "Content-ID: <" + a.content_id + ">\r\nContent-Disposition: inline";
    } else {
      m += "Content-Disposition: attachment";
    }
    if (!a.name.empty()) m += "; filename=\"" + a.name + "\"";
    m += "\r\n\r\n" + base64(a.inhalt);
  }
  m += "--" + grenze + "--\r\n";
  return m;
}

std::string test_pdf(const std::string& text) {
  const std::string strom = "BT /F1 18 Tf 72 720 Td (" + text + ") Tj ET";
  // Entry i becomes object i + 1, and references such as "4 0 R" rely on this order.
  std::vector<std::string> obj = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
      ">> >>",
      "<< /Length " + std::to_string(strom.size()) + " >>\nstream\n" + strom + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> lagen;
  for (std::size_t i = 0; i < obj.size(); ++i) {
    // Taken before the object is appended, as the table needs the offset of its first byte; the
    // first is 9, the length of the header line.
    lagen.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + obj[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count includes the free entry 0, so five objects give 6.
  pdf += "xref\n0 " + std::to_string(obj.size() + 1) + "\n0000000000 65535 f \n";
  for (auto l : lagen) {
    char buf[32];
    // Each entry must be exactly 20 bytes, including the blank before the newline, because readers
    // compute its position.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", l);
    pdf += buf;
  }
  pdf += "trailer\n<< /Size " + std::to_string(obj.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string test_jpeg() {
  // OpenCV takes rows first: the picture is 160 wide and 120 high.
  cv::Mat bild(120, 160, CV_8UC3, cv::Scalar(200, 220, 240));
  cv::rectangle(bild, {20, 20}, {140, 100}, cv::Scalar(30, 30, 30), 2);
  std::vector<unsigned char> out;
  cv::imencode(".jpg", bild, out);
  return std::string(out.begin(), out.end());
}

}  // namespace fendrel::test
