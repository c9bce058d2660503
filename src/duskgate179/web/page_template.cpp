/*
 * Turns a launcherPage into HTML with a mustache template that is parsed once and then rendered
 * for each page. parse() hands out a PageTemplate only if the text is valid, so render() has no
 * parse error to deal with. render() first copies the model into mustache data, with the show and
 * disable flags worked out, and then renders under a lock.
 */
#include "duskgate179/web/page_template.h"

#include <kainjow/mustache.hpp>

namespace duskgate {

namespace mustache = kainjow::mustache;

namespace {

// What the template shows and disables, beside the model's own members.
mustache::data pageData(const launcherPage& p) {
  const releaseView& r = p.Release;
  mustache::data release;
  release.set("Busy", r.Busy);
  release.set("Ready", r.Ready);
  release.set("Version", r.Version);
  release.set("HasVersion", !r.Version.empty());
  release.set("Message", r.Message);
  release.set("Notice", r.Notice);
  release.set("HasNotice", !r.Notice.empty());
  release.set("Progress", r.Progress);
  release.set("HasProgress", !r.Progress.empty());
  release.set("ProgressKnown", r.ProgressKnown);
  // Mustache data holds strings, booleans, lists and objects but no numbers, hence the conversion.
  release.set("ProgressPercent", std::to_string(r.ProgressPercent));

  // The type is given because default data is an object, which push_back() cannot extend.
  mustache::data options{mustache::data::type::list};
  for (const downloadOption& o : p.DownloadOptions) {
    mustache::data option;
    option.set("Value", o.Value);
    option.set("Label", o.Label);
    option.set("Selected", o.Selected);
    options.push_back(option);
  }

  mustache::data d;
  d.set("Path", p.Path);
  d.set("Server", p.Server);
  d.set("Message", p.Message);
  d.set("HasMessage", !p.Message.empty());
  d.set("Running", p.Running);
  d.set("InstallRoot", p.InstallRoot);
  d.set("Release", release);
  d.set("DownloadOptions", options);
  d.set("HasDownloadOptions", !p.DownloadOptions.empty());
  d.set("RequireInvite", p.RequireInvite);
  d.set("RecentAccount", p.RecentAccount);
  d.set("HasRecentAccount", !p.RecentAccount.empty());
  // The release buttons: confirm first; while work runs only pause.
  d.set("ShowConfirm", !p.InstallConfirmed);
  // Once the install is confirmed, Busy picks either pause or work, never both. Resume comes on
  // top of work while the release is not ready: confirmed, idle and not ready shows work and
  // resume.
  d.set("ShowPause", p.InstallConfirmed && r.Busy);
  d.set("ShowWork", p.InstallConfirmed && !r.Busy);
  d.set("ShowResume", p.InstallConfirmed && !r.Busy && !r.Ready);
  d.set("WorkDisabled", !r.PreDownload || p.Running);
  d.set("ShowBusyBar", !r.ProgressKnown && r.Busy);
  // Login needs all of Ready, Login and Admission, and nothing running.
  d.set("LoginDisabled", p.Running || !(r.Ready && r.Login && r.Admission));
  return d;
}

}  // namespace

struct PageTemplate::Impl {
  explicit Impl(const std::string& text) : view(text) {}
  // Rendering walks the parsed tree with state of its own: one at a time.
  std::mutex mu;
  mustache::mustache view;
};

PageTemplate::PageTemplate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
PageTemplate::~PageTemplate() = default;

base::Result<std::shared_ptr<const PageTemplate>> PageTemplate::parse(std::string_view name,
                                                                      std::string_view text) {
  auto impl = std::make_unique<Impl>(std::string(text));
  if (!impl->view.is_valid())
    return base::errorf("page template {}: {}", name, impl->view.error_message());
  return std::make_shared<const PageTemplate>(std::move(impl));
}

std::string PageTemplate::render(const launcherPage& page) const {
  // Built before the lock is taken, so concurrent callers wait only for the rendering.
  const mustache::data d = pageData(page);
  std::lock_guard lock(impl_->mu);
  return impl_->view.render(d);
}

}  // namespace duskgate
