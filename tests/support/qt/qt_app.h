#pragma once
// One QApplication for a Qt test process, on the offscreen platform.

class QApplication;

namespace tc_test {

QApplication& qt_app();

}  // namespace tc_test
