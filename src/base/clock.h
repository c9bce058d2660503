// Injectable clocks: code that measures intervals or reads the wall clock
// takes a Clock so tests can drive time by hand.
#pragma once

#include <chrono>
#include <mutex>

namespace base {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual Steady now() const = 0;
  virtual Wall wallNow() const = 0;
};

// The real clocks.
const Clock& systemClock();

// A clock that moves only when told to; safe to share between threads. It
// starts at a fixed steady point and at 2026-01-01T00:00:00Z.
class FakeClock : public Clock {
 public:
  FakeClock();
  Steady now() const override;
  Wall wallNow() const override;
  // Moves both clocks by d, as real time would.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone, as a system clock change would.
  void setWall(Wall w);

 private:
  mutable std::mutex mu_;
  Steady steady_;
  Wall wall_;
};

}  // namespace base
