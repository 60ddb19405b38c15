// A small PDF with one page of text lines (Helvetica), as a scanner-free
// invoice the server can read.
export function pdfMitText(zeilen) {
  const esc = (s) => s.replace(/[\\()]/g, (c) => "\\" + c);
  let inhalt = "BT /F1 12 Tf 50 790 Td 16 TL\n";
  for (const z of zeilen) inhalt += `(${esc(z)}) Tj T*\n`;
  inhalt += "ET";
  const objekte = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${Buffer.byteLength(inhalt, "latin1")} >>\nstream\n${inhalt}\nendstream`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
  ];
  let text = "%PDF-1.4\n";
  const stellen = [];
  objekte.forEach((o, i) => {
    stellen.push(Buffer.byteLength(text, "latin1"));
    text += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = Buffer.byteLength(text, "latin1");
  text += `xref\n0 ${objekte.length + 1}\n0000000000 65535 f \n`;
  for (const s of stellen) text += `${String(s).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objekte.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, "latin1");
}
