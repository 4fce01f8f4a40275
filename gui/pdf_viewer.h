// The document preview: a zoomable graphics view and the renderer that puts an invoice document
// (first PDF page, an image, or the Excel note) into it.
#pragma once

#include <QGraphicsView>
#include <QImage>
#include <QString>

class QGraphicsScene;

inline constexpr double ZOOM_IN_FACTOR = 1.25;
inline constexpr double ZOOM_OUT_FACTOR = 0.8;
inline constexpr float PDF_RENDER_ZOOM = 2.0f;

class ZoomableView : public QGraphicsView {
  Q_OBJECT
 public:
  explicit ZoomableView(QWidget* parent = nullptr);
  // Replaces the content by the picture, the scene exactly its size, fitted into the view.
  void set_image(const QImage& image);
  void set_excel_text();
  void safe_clear();
  bool has_picture() const;
  QGraphicsScene* view_scene() const { return scene_; }

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  QGraphicsScene* scene_;
};

// Page 1 of a PDF at zoom 2.0 as an RGB picture (no alpha). On failure returns a null image and
// sets `error`.
QImage render_pdf_first_page(const QString& path, QString* error);

// Shows a document in the viewer by its extension; never fails towards the caller.
void render_document_preview(ZoomableView* viewer, const QString& path);
