// The content server: the publisher's route tree (what "publish release"
// wrote: chunks/, manifests/, status.json, and launchers/ for launcher
// packages) under the route prefix, and the regional answers beside it:
//
//   <prefix>/<path in the tree>          the tree's file, ranges honoured
//   <prefix>/channel.json                the tree's own, else its status.json
//   <prefix>/launcher/v2/policy.json     the control-v2 document, else the tree's
//   /regional/policy.json                the regional document
//   /regional/region                     {"region":"<code>"}, JSON, no-store
//
// Files are opened beneath the tree's handle, so neither "..", an encoded
// separator nor a symbolic link inside the tree can reach anything outside
// it; such requests get 400 or 404 and a log line.
#pragma once

#include <string>

#include "devserver/control_world.h"
#include "devserver/http_server.h"
#include "platform/files.h"

namespace devserver {

struct ContentSettings {
  std::string prefix = "/webroot";  // route root path; "" serves the tree at "/"
  std::string region = "TW";
};

class ContentRouter : public Router {
 public:
  // tree may be an invalid Fd: no tree, every tree path is 404.
  ContentRouter(platform::Fd tree, ContentSettings settings, const ControlWorld& world)
      : tree_(std::move(tree)), settings_(std::move(settings)), world_(world) {}
  Reply route(const Request& req) override;

 private:
  Reply treeFile(const Request& req, const std::string& rel);

  platform::Fd tree_;
  ContentSettings settings_;
  const ControlWorld& world_;
};

}  // namespace devserver
