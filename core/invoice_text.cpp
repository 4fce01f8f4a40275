/*
 * Extracts layout-preserving text from invoices supplied as PDF or image bytes. For a PDF, MuPDF's
 * structured text is split into positioned words, one page at a time; pages without a text layer
 * can be rendered in grey at 300 dpi and read with Tesseract instead. Images are decoded with
 * Leptonica, converted to grey, enlarged when narrow, and passed through OCR. Either way the words
 * go through layout_words, which groups them into rows by vertical position and joins each row's
 * words with spaces or, across wide gaps, with tabs. Each thread keeps its own Tesseract engine,
 * and MuPDF calls are isolated in small functions because of MuPDF's setjmp-based error handling.
 */
#include "invoice_text.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

extern "C" {
#include <mupdf/fitz.h>
}

namespace invoice_text {

namespace {

// Used for both the render scale and the resolution reported to Tesseract.
constexpr float kRenderDpi = 300.0f;

// Encodes one code point as UTF-8. For example, 0xE9 becomes the bytes C3 A9, and negative values
// are dropped.
void append_utf8(std::string& out, int c) {
  if (c < 0) return;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Plain space and tab, plus the no-break (0xA0), en (0x2002), em (0x2003) and thin (0x2009)
// spaces.
bool is_space_char(int c) { return c == ' ' || c == '\t' || c == 0xA0 || c == 0x2002 || c == 0x2003 || c == 0x2009; }

// Tesseract keeps one engine per thread: initialising it costs far more than recognising a page.
tesseract::TessBaseAPI* thread_ocr_engine(std::string& error) {
  // Set once per process; the final 0 argument keeps any limit already set in the environment, so
  // OpenMP within Tesseract runs one thread per engine.
  static std::once_flag env_once;
  std::call_once(env_once, [] { setenv("OMP_THREAD_LIMIT", "1", 0); });
  // The engine lives until its thread exits.
  thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
  // Once initialisation fails on a thread, it is never retried there; each later call just repeats
  // the error.
  thread_local bool failed = false;
  if (failed) {
    error = "OCR engine unavailable (Tesseract 'eng' data not found)";
    return nullptr;
  }
  if (!api) {
    auto a = std::make_unique<tesseract::TessBaseAPI>();
    // A null data path lets Tesseract use its default location for the "eng" data.
    if (a->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
      failed = true;
      error = "OCR engine unavailable (Tesseract 'eng' data not found)";
      return nullptr;
    }
    a->SetPageSegMode(tesseract::PSM_AUTO);
    // Redirects Tesseract's debug output to /dev/null so it does not print.
    a->SetVariable("debug_file", "/dev/null");
    api = std::move(a);
  }
  return api.get();
}

// Runs recognition on the image already set on `api` and collects its words.
std::vector<Word> recognise_words(tesseract::TessBaseAPI* api) {
  // The caller must have set an image; a failed recognition returns an empty list, not an error.
  std::vector<Word> words;
  if (api->Recognize(nullptr) != 0) return words;
  std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
  if (!it) return words;
  // In a do-while loop, continue jumps to the Next() test, so skipped words still advance the
  // iterator.
  do {
    std::unique_ptr<char[]> w(it->GetUTF8Text(tesseract::RIL_WORD));
    // The text is owned by unique_ptr<char[]>, so it is freed with delete[] even when the word is
    // skipped.
    if (!w || !*w.get()) continue;
    // Words with confidence below 20 (out of 100) are dropped as noise.
    if (it->Confidence(tesseract::RIL_WORD) < 20.0f) continue;
    int l, t, r, b;
    if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
    words.push_back(Word{float(l), float(t), float(r), float(b), w.get()});
  } while (it->Next(tesseract::RIL_WORD));
  return words;
}

// Takes a copy because nth_element reorders it. For even sizes this is the upper middle: {2,4,6,8}
// gives 6. An empty list gives 0.
float median(std::vector<float> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Resources are dropped only when a context exists, and the document and stream go before the
// context they were made in.
struct PdfDoc {
  fz_context* ctx = nullptr;
  fz_document* doc = nullptr;
  fz_stream* stm = nullptr;
  // The document and stream are dropped even when opening threw halfway, since open_pdf_pages
  // stores them here as they are created.
  ~PdfDoc() {
    if (ctx) {
      fz_drop_document(ctx, doc);
      fz_drop_stream(ctx, stm);
      fz_drop_context(ctx);
    }
  }
};

// Collects the words of one page's structured text. Plain C structures only: this runs between
// fz_try and fz_catch.
struct RawWord {
  // Union of the word's character boxes in page coordinates.
  float x0, y0, x1, y1;
  // Offsets instead of a std::string, so a RawWord has no destructor to skip when MuPDF jumps out.
  int start, len;  // into the page's character buffer
};

// Words never span lines, and non-text blocks such as images are skipped.
void collect_words(fz_stext_page* page, std::vector<RawWord>& out, std::string& chars) {
  for (fz_stext_block* b = page->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* ln = b->u.t.first_line; ln; ln = ln->next) {
      bool open = false;
      RawWord cur{};
      float last_x1 = 0;
      for (fz_stext_char* ch = ln->first_char; ch; ch = ch->next) {
        fz_rect r = fz_rect_from_quad(ch->quad);
        // A horizontal gap wider than a quarter of the font size also ends a word. At size 10, a
        // character starting at x = 53 after one ending at 50 leaves a gap of 3 > 2.5, so a new
        // word starts.
        bool gap = open && (r.x0 - last_x1) > ch->size * 0.25f;
        if (is_space_char(ch->c) || gap) {
          if (open) {
            cur.len = static_cast<int>(chars.size()) - cur.start;
            out.push_back(cur);
            open = false;
          }
          // A space only ends the current word; a gap character is kept and starts the next word.
          if (is_space_char(ch->c)) continue;
        }
        if (!open) {
          // The start offset is the current buffer length, so the word's bytes are whatever is
          // appended next.
          cur = RawWord{r.x0, r.y0, r.x1, r.y1, static_cast<int>(chars.size()), 0};
          open = true;
        }
        // The box grows to the union of all its characters' boxes.
        cur.x0 = std::min(cur.x0, r.x0);
        cur.y0 = std::min(cur.y0, r.y0);
        cur.x1 = std::max(cur.x1, r.x1);
        cur.y1 = std::max(cur.y1, r.y1);
        last_x1 = r.x1;
        append_utf8(chars, ch->c);
      }
      // Closes the word still open at the end of the line.
      if (open) {
        cur.len = static_cast<int>(chars.size()) - cur.start;
        out.push_back(cur);
      }
    }
  }
}

}  // namespace

// Pages are joined with a form feed on its own line, so the page boundaries survive in the joined
// text.
std::string TextResult::text() const {
  std::string out;
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i) out += "\n\f\n";
    out += pages[i];
  }
  return out;
}

// "%PDF-" may appear anywhere in the first 1024 bytes, which allows for junk before the header.
bool looks_like_pdf(const std::string& bytes) {
  size_t limit = std::min<size_t>(bytes.size(), 1024);
  // A string_view avoids copying the prefix.
  return std::string_view(bytes.data(), limit).find("%PDF-") != std::string_view::npos;
}

// Takes the words by value because it filters, sorts and moves them.
std::string layout_words(std::vector<Word> words, float cell_gap) {
  // Empty words are removed so they cannot stretch rows or add separators.
  words.erase(std::remove_if(words.begin(), words.end(), [](const Word& w) { return w.text.empty(); }), words.end());
  if (words.empty()) return {};
  // Sorts by vertical centre; comparing y0 + y1 avoids dividing by two. Stable, so words at equal
  // height keep their input order.
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return (a.y0 + a.y1) < (b.y0 + b.y1); });
  struct Row {
    float y0, y1;
    std::vector<Word> words;
  };
  // Rows come out in top-to-bottom order and are never merged afterwards.
  std::vector<Row> rows;
  for (auto& w : words) {
    float cy = (w.y0 + w.y1) / 2, h = std::max(w.y1 - w.y0, 1.0f);
    if (!rows.empty()) {
      Row& r = rows.back();
      float rcy = (r.y0 + r.y1) / 2, rh = std::max(r.y1 - r.y0, 1.0f);
      // A word joins the last row when the centres differ by less than half the smaller height.
      // For a row spanning 100–120 and a word at 105–125, the centres are 110 and 115, and 5 < 10,
      // so the word joins and the row grows to 100–125. Only the last row is compared, which works
      // because the words are sorted.
      if (std::fabs(cy - rcy) < 0.5f * std::min(h, rh)) {
        r.y0 = std::min(r.y0, w.y0);
        r.y1 = std::max(r.y1, w.y1);
        r.words.push_back(std::move(w));
        continue;
      }
    }
    rows.push_back(Row{w.y0, w.y1, {}});
    rows.back().words.push_back(std::move(w));
  }
  std::string out;
  for (auto& r : rows) {
    // Left to right within the row.
    std::sort(r.words.begin(), r.words.end(), [](const Word& a, const Word& b) { return a.x0 < b.x0; });
    std::vector<float> heights;
    for (auto& w : r.words)
      heights.push_back(w.y1 - w.y0);
    // The median height makes the gap threshold scale with the row's text size; 1 is the floor.
    float h = std::max(median(heights), 1.0f);
    std::string line;
    float last_x1 = 0;
    for (size_t i = 0; i < r.words.size(); ++i) {
      // A gap wider than cell_gap × height becomes a tab. With 0.9 and a 20-pixel height, gaps
      // over 18 become tabs and smaller gaps become spaces.
      if (i) line += (r.words[i].x0 - last_x1) > cell_gap * h ? "\t" : " ";
      line += r.words[i].text;
      // Taking the maximum keeps an overlapping word from shrinking the reference edge.
      last_x1 = std::max(last_x1, r.words[i].x1);
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Always produces at most one page, and failures come back in res.error rather than being thrown.
TextResult image_text(const std::string& bytes) {
  static std::once_flag quiet;
  // Silences Leptonica's messages once for the whole process.
  std::call_once(quiet, [] { setMsgSeverity(L_SEVERITY_NONE); });  // failures are returned, not printed
  TextResult res;
  if (bytes.empty()) {
    res.error = "Image is empty";
    return res;
  }
  // Leptonica detects the image format from the bytes.
  PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (!pix) {
    res.error = "Image could not be decoded";
    return res;
  }
  // Converts to 8-bit grey; the colour original is freed right after.
  PIX* gray = pixConvertTo8(pix, 0);
  pixDestroy(&pix);
  if (!gray) {
    res.error = "Image could not be converted for OCR";
    return res;
  }
  // Small screenshots read far better when enlarged to about print resolution.
  int w = pixGetWidth(gray);
  // Images 1600 pixels wide or more are left at their size.
  if (w < 1600) {
    // Aims for about 2000 pixels of width, with at most 4×: 800 becomes 2.5× (2000 px) and 400
    // becomes 4× (1600 px).
    float scale = std::min(4.0f, 2000.0f / static_cast<float>(w));
    PIX* big = pixScaleGrayLI(gray, scale, scale);
    // If scaling fails, OCR proceeds on the unscaled grey image.
    if (big) {
      pixDestroy(&gray);
      gray = big;
    }
  }
  std::string err;
  tesseract::TessBaseAPI* api = thread_ocr_engine(err);
  if (!api) {
    pixDestroy(&gray);
    res.error = err;
    return res;
  }
  // Every image is reported as 300 dpi, whatever its real resolution.
  api->SetImage(gray);
  // Matches the resolution assumed after the enlargement above.
  api->SetSourceResolution(300);
  std::vector<Word> words = recognise_words(api);
  // Clear drops the image and results from the per-thread engine before the grey image is
  // destroyed.
  api->Clear();
  pixDestroy(&gray);
  // OCR output uses a 0.9 height tab threshold rather than layout_words' default.
  res.pages.push_back(layout_words(std::move(words), 0.9f));
  res.ocr_pages = 1;
  res.ok = true;
  return res;
}

// The MuPDF steps live in their own small functions, so no local of the caller is live across a
// setjmp and no C++ object with a destructor sits inside fz_try.

// Opens the document; its page count, or -1 with the error text in errbuf.
int open_pdf_pages(PdfDoc& d, const std::string& bytes, char* errbuf, size_t errlen) {
  // volatile so its value survives the longjmp that MuPDF uses to reach fz_catch.
  volatile int page_count = -1;
  // The stream and document are stored in d as soon as they exist, so PdfDoc frees them even if a
  // later step throws.
  fz_try(d.ctx) {
    d.stm = fz_open_memory(d.ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    d.doc = fz_open_document_with_stream(d.ctx, "application/pdf", d.stm);
    page_count = fz_count_pages(d.ctx, d.doc);
  }
  // The message is copied into the caller's buffer and truncated to errlen.
  fz_catch(d.ctx) {
    snprintf(errbuf, errlen, "%s", fz_caught_message(d.ctx));
    page_count = -1;
  }
  return page_count;
}

// Collects the words of one page; false when the page could not be read.
bool page_words(PdfDoc& d, int page, std::vector<RawWord>& raw, std::string& chars) {
  // Any words or characters added before a throw stay in raw and chars; the caller discards them
  // on false.
  fz_stext_page* stext = nullptr;
  bool ok = true;
  // fz_var keeps stext readable in fz_always after a longjmp.
  fz_var(stext);
  fz_try(d.ctx) {
    fz_stext_options opts{};
    stext = fz_new_stext_page_from_page_number(d.ctx, d.doc, page, &opts);
    collect_words(stext, raw, chars);
  }
  // Runs on success and failure alike, so the text page is always dropped.
  fz_always(d.ctx) { fz_drop_stext_page(d.ctx, stext); }
  // An unreadable page is reported as false rather than ending the document.
  fz_catch(d.ctx) { ok = false; }
  return ok;
}

// Renders one page in grey at the OCR resolution; nullptr on failure.
fz_pixmap* render_gray(PdfDoc& d, int page) {
  // The caller owns a non-null result and must drop it.
  fz_pixmap* pix = nullptr;
  fz_var(pix);
  fz_try(d.ctx) {
    // PDF units are 1/72 inch, so the scale is 300/72 ≈ 4.17; an A4 page (595 × 842 pt) renders to
    // about 2479 × 3508 pixels.
    fz_matrix m = fz_scale(kRenderDpi / 72.0f, kRenderDpi / 72.0f);
    // A grey colourspace with no alpha gives one byte per pixel, which matches the bytes-per-pixel
    // value passed to Tesseract.
    pix = fz_new_pixmap_from_page_number(d.ctx, d.doc, page, m, fz_device_gray(d.ctx), 0);
  }
  // Any render failure is reported as nullptr.
  fz_catch(d.ctx) { pix = nullptr; }
  return pix;
}

// Failures on individual pages leave empty page text but do not clear ok; only opening the
// document can fail the whole call.
TextResult pdf_text(const std::string& bytes, bool ocr_empty_pages, int max_pages) {
  TextResult res;
  if (!looks_like_pdf(bytes)) {
    res.error = "Document is not a PDF file";
    return res;
  }
  PdfDoc d;
  // Uses default allocators and locks with the default store size; the context is freed by PdfDoc
  // on every return.
  d.ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!d.ctx) {
    res.error = "PDF engine could not start";
    return res;
  }
  // Needed so the document can be opened from a stream with a MIME type.
  fz_register_document_handlers(d.ctx);
  // Silences MuPDF's warning and error printing; errors are reported through the returned result
  // instead.
  fz_set_warning_callback(d.ctx, nullptr, nullptr);
  fz_set_error_callback(d.ctx, nullptr, nullptr);
  char errbuf[256] = {0};
  // Returns -1 on an open failure and 0 for a document with no pages, which the two checks below
  // tell apart.
  int page_count = open_pdf_pages(d, bytes, errbuf, sizeof errbuf);
  if (page_count < 0) {
    res.error = std::string("PDF could not be opened: ") + errbuf;
    return res;
  }
  if (page_count <= 0) {
    res.error = "PDF has no pages";
    return res;
  }
  // Pages beyond max_pages are ignored; a max_pages of 0 or less leaves the page list empty while
  // ok is still true.
  page_count = std::min(page_count, max_pages);
  // Each page adds exactly one entry to res.pages, so entry i is always page i.
  for (int p = 0; p < page_count; ++p) {
    std::vector<RawWord> raw;
    std::string chars;
    raw.reserve(512);
    chars.reserve(8192);
    // An unreadable page becomes an empty entry.
    if (!page_words(d, p, raw, chars)) {
      res.pages.emplace_back();
      continue;
    }
    std::vector<Word> words;
    words.reserve(raw.size());
    for (auto& r : raw)
      words.push_back(Word{r.x0, r.y0, r.x1, r.y1, chars.substr(r.start, r.len)});
    // A page with a text layer, or any page when OCR is off, goes through layout with the default
    // cell gap.
    if (!words.empty() || !ocr_empty_pages) {
      res.pages.push_back(layout_words(std::move(words)));
      continue;
    }
    // No text layer: render the page and read it with OCR.
    fz_pixmap* pix = render_gray(d, p);
    // A render failure leaves an empty entry and moves on.
    if (!pix) {
      res.pages.emplace_back();
      continue;
    }
    // An engine error is not stored in the result; the page just stays empty.
    std::string err;
    tesseract::TessBaseAPI* api = thread_ocr_engine(err);
    if (!api) {
      fz_drop_pixmap(d.ctx, pix);
      res.pages.emplace_back();
      continue;
    }
    // Points Tesseract at MuPDF's pixel buffer directly, so the pixmap must outlive recognition.
    api->SetImage(fz_pixmap_samples(d.ctx, pix), fz_pixmap_width(d.ctx, pix), fz_pixmap_height(d.ctx, pix), 1,
                  fz_pixmap_stride(d.ctx, pix));
    // Matches the resolution the page was rendered at.
    api->SetSourceResolution(static_cast<int>(kRenderDpi));
    std::vector<Word> ocr_words = recognise_words(api);
    // Cleared before the pixmap is dropped, so the engine releases the image before its pixels are
    // freed.
    api->Clear();
    fz_drop_pixmap(d.ctx, pix);
    // OCR pages use the 0.9 height tab threshold, the same as images.
    res.pages.push_back(layout_words(std::move(ocr_words), 0.9f));
    ++res.ocr_pages;
  }
  // Reached even when every page came out empty.
  res.ok = true;
  return res;
}

}  // namespace invoice_text
