#include "app_main.h"

#include <QApplication>

int app_main(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
