// The unsigned release status document: which release is current and what
// the test server currently allows. Pure parsing; never blocks.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace clientdist {

// Largest status document ParseStatus reads, checked before any parsing.
inline constexpr size_t kMaxStatusSize = 4096;
inline constexpr size_t kMaxNoticeBytes = 512;

struct Status {
  std::string Release;       // identity of the current release, a digest
  bool PreDownload = false;  // downloading the client is allowed
  bool Login = false;        // login is open
  bool Admission = false;    // entering the game is open
  std::string Notice;        // for the player; valid UTF-8, at most 512 bytes

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("release", &Status::Release),
                      base::json::field("preDownload", &Status::PreDownload),
                      base::json::field("login", &Status::Login),
                      base::json::field("admission", &Status::Admission),
                      base::json::field("notice", &Status::Notice)};
  }
  bool operator==(const Status&) const = default;

  // 503 when login is closed; else 200 when release is exactly Release, else
  // 426 (the client must update first).
  int LoginCode(std::string_view release) const;
  // The same rule with Admission.
  int AdmissionCode(std::string_view release) const;
};

// Reads a status document strictly; missing keys keep their zero values.
// Errors: "release status exceeds size limit" (above kMaxStatusSize), the
// JSON reader's own error unchanged, or "invalid release identity or notice".
base::Result<Status> ParseStatus(std::string_view data);

}  // namespace clientdist
