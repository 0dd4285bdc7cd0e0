/*
 * Creates the application on first use and returns that same one afterwards; argc and argv are
 * static because QApplication keeps referring to them.
 */
#include "support/qt/qt_app.h"

#include <QApplication>

namespace tc_test {

QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "trellicast-test";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);  // lives until the process ends
  return *app;
}

}  // namespace tc_test
