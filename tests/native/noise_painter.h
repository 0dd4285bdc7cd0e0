#pragma once
// Paints moving noise over a whole X screen from a thread of its own, so that the encoder
// has more to say than its rate allows, at any rate a test sets.

#include <string>
#include <thread>

namespace tc_test {

class NoisePainter {
 public:
  // Starts painting `display`'s root window `hz` times a second; throws when it cannot.
  NoisePainter(const std::string& display, int hz);
  ~NoisePainter();  // stops painting
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tc_test
