#include "base/clock.h"

namespace base {

namespace {

class SystemClock : public Clock {
 public:
  Steady now() const override { return std::chrono::steady_clock::now(); }
  Wall wallNow() const override { return std::chrono::system_clock::now(); }
};

// 2026-01-01T00:00:00Z: fixed so that tests read the same dates on every run.
constexpr std::chrono::seconds kFakeWallStart{1767225600};
// Well clear of the steady epoch, so that code subtracting intervals from
// now() never goes below it.
constexpr std::chrono::hours kFakeSteadyStart{24 * 365};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock() : steady_(kFakeSteadyStart), wall_(kFakeWallStart) {}

Clock::Steady FakeClock::now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

Clock::Wall FakeClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  wall_ += std::chrono::duration_cast<Wall::duration>(d);
}

void FakeClock::setWall(Wall w) {
  std::lock_guard lock(mu_);
  wall_ = w;
}

}  // namespace base
