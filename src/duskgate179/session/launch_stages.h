// How far the last launch attempt got (native mode) and the plain-text
// diagnostic summary a player copies for support: the launcher's state, that
// attempt, and what the install and game records in the user data folder
// say. The record files are read leniently and within bounds; a bad one
// only drops its line. The launcher's methods (advanceNativeLaunch,
// nativeDiagnosticSummary) are declared in launcher.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "duskgate179/launcher.h"
#include "platform/files.h"

namespace duskgate {

// A record file larger than this is ignored.
inline constexpr size_t kDiagnosticEvidenceMaxBytes = 16384;

// The stage's label; "尚無啟動記錄" for none or an unknown value.
std::string_view label(nativeLaunchStage stage);

// text (RFC 3339, a fraction allowed) as UTC with whole seconds and "Z";
// empty when it does not parse or is the zero time.
std::string diagnosticUTCTime(std::string_view text);

// Appends the local-record lines for userDir to out, each ended by CR LF:
// the latest install check and install failure when their records are
// usable, then the game record line; or the one line saying no record can
// be read when userDir is empty, not secure or cannot be opened.
void writeNativeDiagnosticHistory(std::string& out, std::string_view userDir);

// The parts of the install check record the summary shows.
struct installCheckEvidence {
  std::string Time;
  bool Ready = false;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Time", &installCheckEvidence::Time),
                      field("Ready", &installCheckEvidence::Ready)};
  }
};

// The parts of the install failure record the summary shows.
struct installFailureEvidence {
  std::string Time;
  std::string LastProgressPhase;
  std::string Cause;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("Time", &installFailureEvidence::Time),
                      field("LastProgressPhase", &installFailureEvidence::LastProgressPhase),
                      field("Cause", &installFailureEvidence::Cause)};
  }
};

// The record named name inside dir, when it is a regular file (a final link
// is not followed) of at most kDiagnosticEvidenceMaxBytes holding exactly one
// JSON value of the shape (other keys ignored); none otherwise. Defined for
// installCheckEvidence, installFailureEvidence and gameExitRecord213. Blocks
// on the file system.
template <class Record>
std::optional<Record> readNativeDiagnosticEvidence(const platform::Fd& dir, std::string_view name);

}  // namespace duskgate
