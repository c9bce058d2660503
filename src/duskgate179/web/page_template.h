// The local web page as a logic-less template, and the values it is given:
// the page model plus the few show and disable conditions a template cannot
// compute. Every value is HTML-escaped; the template uses no unescaped tag.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "duskgate179/launcher.h"

namespace duskgate {

// The page's template, embedded in the program.
extern const std::string_view kLauncherPageTemplate;

class PageTemplate {
 public:
  // Parses text; "page template <name>: <the parser's complaint>" on failure.
  static base::Result<std::shared_ptr<const PageTemplate>> parse(std::string_view name,
                                                                 std::string_view text);
  ~PageTemplate();

  // The page for the model. Safe from several threads at once.
  std::string render(const launcherPage& page) const;

  struct Impl;
  explicit PageTemplate(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace duskgate
