#pragma once
// Failures of reading a file. NichtLesbar is permanent: the file will not
// become readable on a later attempt, so the run puts it on the review list
// with `grund` and never retries it. Everything else may be retried.
#include <stdexcept>
#include <string>

#include "fendrel/util/fehler.hpp"

namespace fendrel::ocr {

// Base of every failure of the reading layer; an invalid-value failure in
// the sense that the input, not the program, is at fault.
class OcrError : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

class NichtLesbar : public OcrError {
 public:
  explicit NichtLesbar(const std::string& message, std::string grund = "nicht_lesbar")
      : OcrError(message), grund_(std::move(grund)) {}
  // Short lowercase code stored as the document's review reason.
  const std::string& grund() const noexcept { return grund_; }

 private:
  std::string grund_;
};

// An Office container that cannot be read; retried like any document failure.
class OfficeError : public OcrError {
 public:
  using OcrError::OcrError;
};

// The Tesseract program failed or is missing (not a time-out: that is NichtLesbar "ocr_zeit").
class TesseractError : public OcrError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using OcrError::OcrError;
};

// An engine that cannot run on this machine (Apple Vision, system HEIC decoders).
class EngineUnavailable : public OcrError {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using OcrError::OcrError;
};

}  // namespace fendrel::ocr
