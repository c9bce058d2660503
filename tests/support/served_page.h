// The launcher's local web page served on a thread of its own, for the page
// tests, the browser test's page program and the page benchmark. The
// launcher's root context becomes a cancellable one; interrupt() ends it as
// the interrupt signal would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "duskgate179/launcher.h"
#include "duskgate179/web/web_page.h"

namespace testsupport {

class ServedPage {
 public:
  // Starts serving and waits until the address lines are printed or set-up
  // has failed (then setupError() holds why).
  explicit ServedPage(duskgate::launcher& l, duskgate::PageServerLimits limits = {})
      : l_(l), printer_(*this) {
    root_ = base::Context::background().withCancel();
    l_.ctx = root_;
    duskgate::WebPageOptions opts;
    opts.limits = limits;
    opts.out = &printer_;
    thread_ = std::thread([this, opts] {
      base::Error err = duskgate::serveWebPage(l_, opts);
      std::lock_guard lock(mu_);
      result_ = err;
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ || !printed_.empty(); });
  }
  ~ServedPage() { (void)interrupt(); }
  ServedPage(const ServedPage&) = delete;
  ServedPage& operator=(const ServedPage&) = delete;

  // Set-up's failure, once serving has ended before it printed anything.
  base::Error setupError() {
    std::lock_guard lock(mu_);
    return printed_.empty() ? result_ : base::Error{};
  }
  // What the page printed on its standard output.
  std::string printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  uint16_t port() const {
    const size_t colon = l_.host.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<uint16_t>(std::stoi(l_.host.substr(colon + 1)));
  }
  std::string url() const { return "http://" + l_.host + l_.path; }

  // Cancels the root context and waits for serving to end; its result.
  // Idempotent.
  base::Error interrupt() {
    root_.cancel();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  class Printer : public base::Writer {
   public:
    explicit Printer(ServedPage& page) : page_(page) {}
    base::Error write(std::string_view bytes) override {
      std::lock_guard lock(page_.mu_);
      page_.printed_.append(bytes);
      page_.cv_.notify_all();
      return {};
    }

   private:
    ServedPage& page_;
  };

  duskgate::launcher& l_;
  base::Context root_ = base::Context::background();
  Printer printer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string printed_;
  base::Error result_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace testsupport
