#include "ui/gtk_backend.h"

namespace ui {

base::Result<std::unique_ptr<Backend>> openGtkBackend() { return ErrNoDisplay; }

}  // namespace ui
