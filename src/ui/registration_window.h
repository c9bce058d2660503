// The registration window: a small window owned by the main window, with
// account, password and (when the configuration asks for one) invite code,
// a register button and a close button. It disables the main window while it
// is open, registers through a worker the main window owns, and stays open
// after a success so the player reads the reply. Opened by
// nativeGUI::openRegistration; everything but the worker runs on the main
// window's thread.
#pragma once

#include <memory>
#include <string>

#include "base/queue.h"
#include "ui/native_window.h"

namespace ui {

inline constexpr std::string_view kRegistrationTitle = "註冊帳號";

struct nativeRegistration : std::enable_shared_from_this<nativeRegistration> {
  nativeGUI* parent = nullptr;
  nativeForm form;             // its own context (from the main window's), window and texts
  bool requireInvite = false;  // as the page said when the window opened
  bool pending = false;        // a registration request runs
  bool closed = false;         // the window has been torn down
  std::shared_ptr<base::BoundedQueue<std::string>> results;

  // Idle (inputs and both buttons enabled) or pending (all disabled, the
  // register button saying so); the main window follows through its own
  // actionPending.
  void setPending(bool p);
  // Checks the inputs and, when they pass, starts the worker.
  void submit();
  void command(int id, int code);
  void closeRequested();
  // The window is gone: once only.
  void torndown();
  void resultArrived();
};

}  // namespace ui
