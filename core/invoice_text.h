// Text of an invoice document for the backend's offline engine: PDF text through MuPDF's
// structured text, images (and PDF pages without a text layer) through Tesseract.
//
// The text keeps the visual layout in a simple form: one output line per visual row (words whose
// vertical centres line up), the row's cells separated by a tab where the gap between two words
// is wider than ordinary word spacing. Table rows of an invoice therefore arrive as one line with
// their columns tab-separated, whatever order the PDF drew them in.
#pragma once
#include <string>
#include <vector>

namespace invoice_text {

// One word with its box in page units (points for PDF, pixels for images).
struct Word {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
};

struct TextResult {
  bool ok = false;
  std::string error;               // set when ok is false
  std::vector<std::string> pages;  // one laid-out text per page
  int ocr_pages = 0;               // pages whose text came from OCR
  std::string text() const;        // the pages joined by a form feed line
};

// True when the bytes start (within the first 1024 bytes) with the PDF signature.
bool looks_like_pdf(const std::string& bytes);

// Groups words into visual rows and cells (see above). `cell_gap` is the gap, in multiples of the
// row's median word height, beyond which a tab is written instead of a space.
std::string layout_words(std::vector<Word> words, float cell_gap = 0.8f);

// Text of every page of a PDF. Pages without any text layer are rendered at 300 dpi and read with
// OCR when `ocr_empty_pages` is set. A document MuPDF cannot open gives ok = false and an error.
TextResult pdf_text(const std::string& bytes, bool ocr_empty_pages = true, int max_pages = 50);

// OCR of one image file (PNG, JPEG, TIFF, BMP, WebP as Leptonica reads them).
TextResult image_text(const std::string& bytes);

}  // namespace invoice_text
