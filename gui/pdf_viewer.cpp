/*
 * Shows invoice documents in a zoomable Qt graphics view. PDFs go through MuPDF: render_c does all
 * MuPDF work in plain C state and hands back a malloc'ed RGB buffer, which render_pdf_first_page
 * checks and deep-copies into a QImage. render_document_preview picks a path by file extension and
 * puts an image, the Excel note or nothing into ZoomableView. Each of the view's setters clears
 * the scene and resets the zoom before adding content, and the mouse wheel steps the scale up or
 * down around the cursor.
 */
#include "pdf_viewer.h"

#include <QFile>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QPixmap>
#include <QWheelEvent>

extern "C" {
#include <mupdf/fitz.h>
}

#include "log.h"

namespace {
const Logger _log("CustomsLog");

// MuPDF's own messages are dropped: the caught error is logged once by the caller.
void quiet(void*, const char*) {}

// The MuPDF part: plain C state only, since fz_try is setjmp-based.
struct RenderOut {
  int w = 0, h = 0, stride = 0, n = 0;
  unsigned char* samples = nullptr;  // malloc'ed copy, freed by the caller
  // Filled only when render_c returns -1; snprintf cuts longer MuPDF messages to 511 characters
  // plus the terminator.
  char message[512] = {0};
};

// Returns 0 with the size fields and samples filled, or -1 with out->message set. A fresh context
// is made and dropped on every call, so no MuPDF state outlives the call.
int render_c(const char* path, RenderOut* out) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) {
    snprintf(out->message, sizeof(out->message), "cannot create MuPDF context");
    return -1;
  }
  fz_set_error_callback(ctx, quiet, nullptr);
  fz_set_warning_callback(ctx, quiet, nullptr);
  // volatile keeps these pointers valid in fz_always after a longjmp out of fz_try, so a throw
  // after the document is opened still drops whatever was already made.
  fz_document* volatile doc = nullptr;
  fz_pixmap* volatile pix = nullptr;
  int rc = 0;
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    doc = fz_open_document(ctx, path);
    // An empty document is turned into an ordinary MuPDF error, so the caller sees a single
    // failure path.
    if (fz_count_pages(ctx, doc) < 1) fz_throw(ctx, FZ_ERROR_GENERIC, "document has no pages");
    // Zoom 2 doubles the point size: a 612×792-point page renders at about 1224×1584 pixels.
    fz_matrix m = fz_scale(PDF_RENDER_ZOOM, PDF_RENDER_ZOOM);
    // The last argument 0 asks for no alpha channel, so the component count should be 3 for RGB;
    // render_pdf_first_page rejects any other count.
    pix = fz_new_pixmap_from_page_number(ctx, doc, 0, m, fz_device_rgb(ctx), 0);
    out->w = fz_pixmap_width(ctx, pix);
    out->h = fz_pixmap_height(ctx, pix);
    out->stride = static_cast<int>(fz_pixmap_stride(ctx, pix));
    out->n = fz_pixmap_components(ctx, pix);
    // Stride times height covers any row padding in the pixmap, and the size_t casts keep large
    // pages from overflowing int.
    size_t size = static_cast<size_t>(out->stride) * static_cast<size_t>(out->h);
    // Asking for at least one byte stops a zero size from returning a null pointer that would then
    // be reported as out of memory.
    out->samples = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (!out->samples) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
    memcpy(out->samples, fz_pixmap_samples(ctx, pix), size);
  }
  fz_always(ctx) {
    // MuPDF drop functions accept null, so this cleanup runs whether or not opening or rendering
    // got that far.
    fz_drop_pixmap(ctx, pix);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    snprintf(out->message, sizeof(out->message), "%s", fz_caught_message(ctx));
    rc = -1;
  }
  // The context is dropped last, after the document and pixmap that were made with it.
  fz_drop_context(ctx);
  return rc;
}

}  // namespace

QImage render_pdf_first_page(const QString& path, QString* error) {
  RenderOut out;
  // encodeName gives the file-system byte encoding that MuPDF's C path argument expects.
  const QByteArray native = QFile::encodeName(path);
  if (render_c(native.constData(), &out) != 0) {
    if (error) *error = QString::fromUtf8(out.message);
    return QImage();
  }
  // Format_RGB888 below reads exactly three bytes per pixel, so any other component count is
  // refused.
  if (out.n != 3) {
    free(out.samples);
    if (error) *error = QString("unexpected pixel format (%1 components)").arg(out.n);
    return QImage();
  }
  // The picture owns a deep copy; the MuPDF buffer is released here.
  QImage image = QImage(out.samples, out.w, out.h, out.stride, QImage::Format_RGB888).copy();
  free(out.samples);
  return image;
}

// The scene is parented to the view, so it is freed with the view. Anchoring both transforms under
// the mouse keeps the point under the cursor fixed while zooming.
ZoomableView::ZoomableView(QWidget* parent) : QGraphicsView(parent), scene_(new QGraphicsScene(this)) {
  setScene(scene_);
  setDragMode(QGraphicsView::ScrollHandDrag);
  setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
  setResizeAnchor(QGraphicsView::AnchorUnderMouse);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setStyleSheet("background-color: #1e1e1e; border: none;");
}

void ZoomableView::set_image(const QImage& image) {
  // Clearing deletes the previous items, and resetTransform drops any wheel zoom so fitInView
  // starts from scale 1.
  scene_->clear();
  resetTransform();
  auto* item = scene_->addPixmap(QPixmap::fromImage(image));
  // Without an explicit rect, the scene would keep the largest bounds it ever had and leave scroll
  // room from an earlier, bigger page.
  scene_->setSceneRect(item->boundingRect());
  fitInView(item, Qt::KeepAspectRatio);
}

void ZoomableView::set_excel_text() {
  scene_->clear();
  resetTransform();
  auto* text = scene_->addText("Excel files cannot be visually previewed.\nPlease refer to the AI parsed data.");
  text->setDefaultTextColor(Qt::white);
  // The scene is sized to the text so the scroll bars match it; there is no fitInView, so the note
  // shows at normal size.
  scene_->setSceneRect(text->boundingRect());
}

void ZoomableView::safe_clear() {
  scene_->clear();
  resetTransform();
}

// Returns true only when a pixmap item is present, so after set_excel_text or a clear it returns
// false.
bool ZoomableView::has_picture() const {
  for (QGraphicsItem* item : scene_->items())
    if (item->type() == QGraphicsPixmapItem::Type) return true;
  return false;
}

void ZoomableView::wheelEvent(QWheelEvent* event) {
  // Each event is one step whatever the size of the delta. Since 1.25 × 0.8 = 1.0, one notch in
  // then one notch out restores the scale. A zero vertical delta counts as zoom out. The base
  // class is not called, so the wheel does not scroll.
  const double factor = event->angleDelta().y() > 0 ? ZOOM_IN_FACTOR : ZOOM_OUT_FACTOR;
  scale(factor, factor);
  event->accept();
}

void render_document_preview(ZoomableView* viewer, const QString& path) {
  if (!viewer) return;
  // The extension is the text after the last dot, lower-cased: "scan.PDF" gives "pdf". A path with
  // no dot gives an empty string and falls through to the clear branch.
  const QString ext = path.contains('.') ? path.mid(path.lastIndexOf('.') + 1).toLower() : QString();
  if (ext == "jpg" || ext == "jpeg" || ext == "png") {
    QImage image(path);
    // An unreadable image clears the view without logging; only PDF failures are logged.
    if (image.isNull()) {
      viewer->safe_clear();
      return;
    }
    viewer->set_image(image);
  } else if (ext == "pdf") {
    QString error;
    QImage image = render_pdf_first_page(path, &error);
    if (image.isNull()) {
      _log.error("Failed to render document preview: " + error.toStdString());
      viewer->safe_clear();
      return;
    }
    viewer->set_image(image);
  } else if (ext == "xlsx" || ext == "xls") {
    viewer->set_excel_text();
  } else {
    viewer->safe_clear();
  }
}
