/*
 * Opens a registration form over the main window, checks what was typed and sends one request at a
 * time from a worker. openRegistration builds the form and stores it in the main window; submit
 * validates, locks the form and starts the worker, which queues the reply and posts resultArrived
 * to unlock it. Closing is refused while a request runs, and torndown hands control back to the
 * main window. The form's pending flag is mirrored in the main window's actionPending, so the two
 * must change together.
 */
#include "ui/registration_window.h"

#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "duskgate179/session/realm_api.h"
#include "ui/theme.h"

namespace ui {

namespace {

constexpr std::string_view kLengthRule = "帳號和密碼都需要 3–11 個字元。";
constexpr std::string_view kInviteNeeded = "本次測試需要填寫邀請碼。";
constexpr std::string_view kRegistering = "正在註冊帳號，請稍候…";
constexpr std::string_view kStillSubmitting = "正在提交註冊，請稍候…";

// Counts code points, not bytes: three Chinese characters pass although they take 9 bytes, while
// twelve ASCII letters fail.
bool registrationLength(const std::string& s) {
  const size_t n = base::codePointCount(s);
  return n >= 3 && n <= 11;
}

std::string trimmed(const std::string& s) {
  return std::string(base::validUTF8(s) ? base::trimUnicodeSpace(s) : base::trimSpace(s));
}

WindowSpec registrationSpec(nativeRegistration& reg) {
  const double scale = reg.form.scale;
  WindowSpec spec;
  spec.title = std::string(kRegistrationTitle);
  spec.clientWidth = px(scale, 440);
  spec.clientHeight = px(scale, reg.requireInvite ? 418 : 348);
  spec.placement = Placement::CentreOverOwner;
  spec.owner = reg.parent->window.get();
  spec.background = kThemeBackground;
  spec.controlText = kThemeText;
  spec.controlBackground = kThemeField;
  // The window's events end with its teardown, and the object lives on in
  // the main window's retired list until a later timer tick.
  nativeRegistration* self = &reg;
  spec.events.command = [self](int id, int code) { self->command(id, code); };
  spec.events.close = [self] { self->closeRequested(); };
  spec.events.destroyed = [self] { self->torndown(); };
  spec.events.drawItem = [self](const DrawItem& item) {
    drawThemeItem208(&item, ThemeTarget{false, self->form.scale, false});
  };
  return spec;
}

// With an invite row, d moves the result text from 204 to 274 and the buttons from 281 to 351.
// registrationSpec adds the same 70 to the height (348 to 418), so 29 units stay free below the
// buttons either way; change both together.
void buildRegistration(nativeRegistration& reg) {
  nativeForm& f = reg.form;
  const std::optional<Font> body = f.font(15, 400), emphasis = f.font(16, 600);
  const unsigned edit = kAutoHScroll | kTabStop | kClientEdge;
  const double d = reg.requireInvite ? 70 : 0;
  using C = ControlClass;
  f.control(C::Static, "帳號和密碼各 3–11 個字元", 0, 24, 22, 392, 24, 0, emphasis);
  f.control(C::Static, "帳號", 0, 24, 60, 392, 22, 0, body);
  f.control(C::Edit, "", kIdAccount, 24, 85, 392, 31, edit, body);
  f.control(C::Static, "密碼", 0, 24, 130, 392, 22, 0, body);
  f.control(C::Edit, "", kIdPassword, 24, 155, 392, 31, edit | kPassword, body);
  if (reg.requireInvite) {
    f.control(C::Static, "邀請碼", 0, 24, 200, 392, 22, 0, body);
    f.control(C::Edit, "", kIdInvite, 24, 225, 392, 31, edit, body);
  }
  f.control(C::Static, "填寫帳號和密碼後按下註冊。", kIdResult, 24, 204 + d, 392, 58, 0, body);
  f.control(C::Button, "註冊帳號", kIdRegister, 24, 281 + d, 188, 38, kTabStop, emphasis);
  f.control(C::Button, "關閉", kIdCloseForm, 228, 281 + d, 188, 38, kTabStop, body);
}

}  // namespace

void nativeGUI::openRegistration() {
  if (registration) {
    registration->form.window->focus(kIdAccount);
    return;
  }
  if (actionPending || l->uiSnapshot().Running) return;
  auto reg = std::make_shared<nativeRegistration>();
  reg->parent = this;
  reg->form.l = l;
  reg->form.backend = backend;
  reg->form.scale = scale;
  reg->form.ctx = ctx.withCancel();
  reg->form.cancel = [c = reg->form.ctx] { c.cancel(); };
  // Read once, so the height, the layout and the check in submit agree even if the setting changes
  // while the form is open.
  reg->requireInvite = l->uiSnapshot().RequireInvite;
  reg->results = std::make_shared<base::BoundedQueue<std::string>>(1);

  auto created = backend->createWindow(registrationSpec(*reg));
  if (!created) {
    reg->form.cancel();
    text(kIdResult, fmt::format("無法開啟註冊視窗: {}", created.error().message()));
    return;
  }
  reg->form.window = *created;
  // Stored before the controls are made: if one fails, the destroy() below leads to torndown,
  // which looks for the form here in order to retire it.
  registration = reg;
  buildRegistration(*reg);
  if (reg->form.controlError) {
    text(kIdResult, reg->form.controlError.message());
    reg->form.window->destroy();
    return;
  }
  window->setWindowEnabled(false);
  reg->form.window->show();
  reg->form.window->focus(kIdAccount);
  refresh();
}

void nativeRegistration::setPending(bool p) {
  pending = p;
  parent->actionPending = p;
  for (int id : {kIdAccount, kIdPassword, kIdRegister, kIdCloseForm})
    form.window->setEnabled(id, !p);
  if (requireInvite) form.window->setEnabled(kIdInvite, !p);
  form.text(kIdRegister, p ? "正在註冊…" : "註冊帳號");
  parent->refresh();
}

void nativeRegistration::submit() {
  if (pending || closed || form.l->uiSnapshot().Running) return;
  duskgate::loginInput input;
  input.Username = form.input(kIdAccount);
  input.Password = form.input(kIdPassword);
  if (!registrationLength(input.Username) || !registrationLength(input.Password)) {
    form.text(kIdResult, kLengthRule);
    return;
  }
  if (requireInvite) {
    // Only the invite code is trimmed; spaces in the account and password are kept and count
    // towards their length. A code made of spaces alone becomes empty and is refused.
    input.Invite = trimmed(form.input(kIdInvite));
    if (input.Invite.empty()) {
      form.text(kIdResult, kInviteNeeded);
      return;
    }
  }
  form.text(kIdResult, kRegistering);
  setPending(true);
  // The posted closure holds the form weakly, so a reply that comes after the form is freed is
  // dropped. The worker shares the queue itself and can still push to it by then.
  std::weak_ptr<nativeRegistration> self = weak_from_this();
  parent->startWorker([l = form.l, ctx = form.ctx, results = results, backend = form.backend, self,
                       input = std::move(input)] {
    std::string reply = l->register_(ctx, input);
    // A failed push leaves nothing to collect, so resultArrived is not posted.
    if (results->push(ctx, std::move(reply))) return;
    backend->post([self] {
      if (auto reg = self.lock()) reg->resultArrived();
    });
  });
}

void nativeRegistration::command(int id, int code) {
  if (code != kClicked) return;
  // Both ids go through close() rather than destroy(), which lets closeRequested refuse while a
  // request is pending.
  if (id == kIdCancel || id == kIdCloseForm) {
    form.window->close();
  } else if (id == kIdRegister) {
    submit();
  }
}

void nativeRegistration::closeRequested() {
  if (pending) {
    form.text(kIdResult, kStillSubmitting);
    return;
  }
  form.window->destroy();
}

void nativeRegistration::torndown() {
  if (closed) return;
  closed = true;
  form.cancel();
  // Moved to the retired list, not released, because this method is still running on the object.
  if (parent->registration.get() == this) {
    parent->retired.push_back(std::move(parent->registration));
    parent->registration.reset();
  }
  // Cleared here as well as in setPending: once closed is set, resultArrived returns early and
  // would leave the main window pending.
  parent->actionPending = false;
  if (parent->ctx.done()) return;
  parent->window->setWindowEnabled(true);
  parent->window->focus(kIdAccount);
  parent->refresh();
}

void nativeRegistration::resultArrived() {
  if (closed) return;
  std::optional<std::string> reply = results->tryPop();
  if (!reply) return;
  setPending(false);
  form.text(kIdResult, *reply);
  // Shown in the main window too, so the reply remains readable after the form is closed.
  parent->text(kIdResult, *reply);
}

}  // namespace ui
