/*
 * Builds a signed release from a source folder, writes key pairs, and wraps payloads in signed
 * envelopes. A release takes two passes: the first walks, checks and hashes the source into a
 * Manifest, which is signed and verified in memory; the second reads the source again and copies
 * its chunks into the output folder, comparing digests with the first pass. Chunks, manifests, the
 * status and signed documents are written through TempFile and renamed into place, while key files
 * are created outright and never replaced.
 */
#include "publish/publisher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "clientdist/release_status.h"
#include "platform/files.h"
#include "platform/path.h"

namespace publish {

using base::Error;
using base::Result;
using clientdist::Chunk;
using clientdist::File;
using clientdist::Manifest;
using platform::Fd;

namespace {

// A web server running as another user reads the route tree, so what we
// write must be world-readable whatever the operator's umask says.
constexpr uint32_t kServedFileMode = 0644;
constexpr uint32_t kServedDirMode = 0755;
// The most bytes one read handles while hashing or copying, so larger chunks are processed in
// several pieces and memory use does not grow with the chunk size.
constexpr size_t kBufferSize = 1024 * 1024;
constexpr size_t kMaxKeyFileSize = 1024;

Error changedWhilePublishing(std::string_view path) {
  return base::errorf("source file {} changed while publishing", base::quote(path));
}

// The folder holding path, opened, and the last element of path.
struct Placed {
  Fd dir;
  std::string name;
};

// Splits at the last slash: "/srv/route" opens "/srv" and names "route", and "/route" opens "/".
// The last element itself is not looked at, so it need not exist yet; "/" has no last element and
// fails.
Result<Placed> openParent(std::string_view path) {
  Result<std::string> abs = platform::absolutePath(path);
  if (!abs) return abs.error();
  size_t slash = abs->rfind('/');
  std::string name = abs->substr(slash + 1);
  if (name.empty()) return base::errorf("{} names no file", *abs);
  std::string parent = slash == 0 ? "/" : abs->substr(0, slash);
  Result<Fd> dir = platform::openPath(parent, platform::kDirectory | platform::kReadOnly);
  if (!dir) return dir.error();
  return Placed{std::move(*dir), std::move(name)};
}

// Reads an open file to its end; more than cap bytes fails with tooLarge.
Result<std::string> readAll(const Fd& fd, size_t cap, const std::string& tooLarge) {
  std::string data;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = platform::readSome(fd, buf);
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(buf.data(), *n);
    if (data.size() > cap) return base::newError(tooLarge);
  }
}

// Opens a regular file for reading; kNonBlock so that a FIFO put in its place
// cannot hang us before the type check refuses it.
Result<Fd> openRegular(const Fd& dir, std::string_view path) {
  Result<Fd> fd = platform::openBeneath(dir, path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  // The status comes from the open descriptor, so the file that was checked is the one the caller
  // reads, even if the name is replaced meanwhile.
  Result<platform::FileStatus> st = platform::statFd(*fd);
  if (!st) return st.error();
  if (!st->isRegular()) return base::errorf("{} is not a regular file", base::quote(path));
  return std::move(*fd);
}

Result<std::string> readSmallFile(std::string_view path, size_t cap) {
  Result<Placed> placed = openParent(path);
  if (!placed) return placed.error();
  Result<Fd> fd = openRegular(placed->dir, placed->name);
  if (!fd) return platform::withPath(fd.error(), std::string(path));
  return readAll(*fd, cap, fmt::format("{} is larger than {} bytes", path, cap));
}

// A new file in dir under a random name, removed again unless committed.
class TempFile {
 public:
  // Holds a reference, so the folder descriptor has to outlive this object.
  explicit TempFile(const Fd& dir) : dir_(dir) {}
  ~TempFile() {
    // name_ is set only between a successful creation and a successful commit, so there is nothing
    // to remove outside that span.
    if (!name_.empty()) (void)platform::unlinkAt(dir_, name_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Error open() {
    Result<std::string> r = base::randomBytes(8);
    if (!r) return r.error();
    std::string name = ".tmp-" + base::hexEncode(*r);
    Result<Fd> fd = platform::createExclusive(dir_, name, kServedFileMode);
    if (!fd) return fd.error();
    // Recorded only once the file exists by our own hand, so that the destructor cannot delete a
    // file that someone else has under that name.
    name_ = std::move(name);
    fd_ = std::move(*fd);
    // The mode passed at creation is cut by the umask, for example 0644 to 0600 under 077, so it
    // is set again in full.
    if (Error err = platform::setMode(fd_, kServedFileMode)) return platform::withPath(err, name_);
    return {};
  }
  const Fd& fd() const { return fd_; }
  // Syncs the file and renames it to name, replacing what is there.
  Error commit(std::string_view name) {
    if (Error err = platform::renameAt(dir_, name_, dir_, name, &fd_)) return err;
    name_.clear();
    return {};
  }

 private:
  const Fd& dir_;
  std::string name_;
  Fd fd_;
};

// Replaces dir/name with bytes unless it holds exactly them already, so that
// publishing again leaves served files (and caches keyed on them) alone.
Error writeAtomically(const Fd& dir, std::string_view name, std::string_view bytes) {
  Result<platform::FileStatus> st = platform::statAt(dir, name);
  // Comparing sizes first avoids reading a file that must differ anyway. Something other than a
  // regular file also skips the comparison and goes on to the rename below.
  if (st && st->isRegular() && st->size == int64_t(bytes.size())) {
    Result<Fd> fd = openRegular(dir, name);
    if (!fd) return fd.error();
    // A failed read is not an error here: the file is just written anew.
    Result<std::string> old = readAll(*fd, bytes.size(), "file grew while reading");
    if (old && *old == bytes) return {};
  } else if (!st && !platform::isNotFound(st.error())) {
    return st.error();
  }
  // Made in the target folder itself, so the rename stays within one file system and a reader sees
  // either the old content or the new, never part of it.
  TempFile tmp(dir);
  if (Error err = tmp.open()) return err;
  if (Error err = platform::writeAll(tmp.fd(), bytes)) return err;
  return tmp.commit(name);
}

Result<Fd> openOrMakeDir(const Fd& parent, std::string_view name) {
  // Tries to make the folder first and takes "exists" as success, so there is no gap between a
  // check and the creation. mk is kept because its being clear later tells that the folder is new.
  Error mk = platform::mkdirAt(parent, name, kServedDirMode);
  if (mk && !platform::isExists(mk)) return mk;
  Result<Fd> dir = platform::openBeneath(parent, name, platform::kDirectory | platform::kReadOnly);
  if (!dir) return dir.error();
  // Only a folder we made is ours to set; the operator's own stays as it is.
  if (Error err = !mk ? platform::setMode(*dir, kServedDirMode) : Error())
    return platform::withPath(err, std::string(name));
  return dir;
}

// An operator may well pass a link to the folder itself; only what lies
// inside it must be free of links.
Result<std::string> resolve(std::string_view path) {
  std::string p(path);
  char real[PATH_MAX];
  if (::realpath(p.c_str(), real) == nullptr) return base::sysError("resolve", p, errno);
  return std::string(real);
}

// ---- options ---------------------------------------------------------------

bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > clientdist::kMaxVersionLength) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool endsWithExe(std::string_view path) {
  if (path.size() < 4) return false;
  // Lowers a copy of the last four characters, so "Game.EXE" passes while the entry keeps its own
  // spelling in the manifest.
  std::string tail(path.substr(path.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return tail == ".exe";
}

// Runs before any file is touched. Later code relies on it: checkSource divides by chunkSize, and
// hashFile with a chunk size of 0 would ask for no bytes and take that for the end of the file.
Error checkOptions(const ReleaseOptions& o) {
  if (o.chunkSize < 1 || o.chunkSize > clientdist::kMaxChunkSize)
    return base::errorf("invalid chunk size {}: 1 to {} bytes", o.chunkSize,
                        clientdist::kMaxChunkSize);
  if (!validVersion(o.version))
    return base::errorf("invalid version {}: 1 to {} characters from A-Z a-z 0-9 . _ -",
                        base::quote(o.version), clientdist::kMaxVersionLength);
  if (!clientdist::ValidPath(o.entry) || !endsWithExe(o.entry))
    return base::errorf("invalid entry {}: a portable relative path ending in .exe",
                        base::quote(o.entry));
  if (o.notice.size() > clientdist::kMaxNoticeBytes || !base::validUTF8(o.notice))
    return base::errorf("invalid status notice: at most {} bytes of UTF-8",
                        clientdist::kMaxNoticeBytes);
  return {};
}

// ---- reading the source ----------------------------------------------------

struct SourceFile {
  std::string path;
  int64_t size = 0;
};

std::string_view typeName(platform::FileType t) {
  switch (t) {
    case platform::FileType::fifo:
      return "named pipe";
    case platform::FileType::socket:
      return "socket";
    case platform::FileType::charDevice:
      return "character device";
    case platform::FileType::blockDevice:
      return "block device";
    default:
      return "unknown kind";
  }
}

// Goes depth-first: each folder is listed through its own descriptor, and its files are appended
// to the one shared list with paths relative to the source root, such as "data/a.bin". Folders
// leave no entry themselves, so an empty one is not part of the release.
Error walk(const Fd& dir, const std::string& prefix, std::vector<SourceFile>& out) {
  Result<std::vector<std::string>> names = platform::listDir(dir);
  if (!names) return platform::withPath(names.error(), prefix);
  for (const std::string& name : *names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Also bounds the depth, and with it the folders held open at once.
    if (rel.size() > clientdist::kMaxPathBytes)
      return base::errorf("source path {} is longer than {} bytes", base::quote(rel),
                          clientdist::kMaxPathBytes);
    Result<platform::FileStatus> st = platform::statAt(dir, name);
    if (!st) return platform::withPath(st.error(), rel);
    if (st->type == platform::FileType::symlink)
      return base::errorf("source holds a symbolic link: {}", base::quote(rel));
    if (st->isDir()) {
      Result<Fd> sub = platform::openBeneath(dir, name, platform::kDirectory | platform::kReadOnly);
      if (!sub) return platform::withPath(sub.error(), rel);
      if (Error err = walk(*sub, rel, out)) return err;
      continue;
    }
    if (!st->isRegular())
      return base::errorf("source holds a special file ({}): {}", typeName(st->type),
                          base::quote(rel));
    // The size recorded here is what hashFile later holds the file to.
    out.push_back({rel, st->size});
    if (out.size() > clientdist::kMaxFiles)
      return base::errorf("source folder holds more than {} files, the most a release may hold",
                          clientdist::kMaxFiles);
  }
  return {};
}

// The limits that can be checked before hashing a single byte, with texts
// that tell the operator what to change.
Error checkSource(const std::vector<SourceFile>& files, const ReleaseOptions& o) {
  if (files.empty()) return base::newError("source folder holds no files");
  uint64_t chunks = 0;
  bool entry = false;
  for (const SourceFile& f : files) {
    if (!clientdist::ValidPath(f.path))
      return base::errorf("source path {} is not a portable release path", base::quote(f.path));
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3, while an empty file gives 3 / 4 =
    // 0 chunks, matching what hashFile produces.
    chunks += uint64_t((f.size + o.chunkSize - 1) / o.chunkSize);
    entry = entry || (f.path == o.entry && f.size > 0);
  }
  if (chunks > clientdist::kMaxChunks)
    return base::errorf(
        "the release needs {} chunks of {} bytes, more than {}; choose a larger chunk size", chunks,
        o.chunkSize, clientdist::kMaxChunks);
  // Validate would say the same after hashing everything.
  if (!entry) return base::newError("release entry point missing");
  return {};
}

// Streams the file once, hashing each chunk and the whole.
Result<File> hashFile(const Fd& root, const SourceFile& src, int64_t chunkSize,
                      std::vector<char>& buf) {
  Result<Fd> fd = openRegular(root, src.path);
  if (!fd) return platform::withPath(fd.error(), src.path);
  File f;
  f.Path = src.path;
  base::Sha256 whole, piece;
  int64_t inChunk = 0;
  // Closes the current chunk. piece is used again for the next one, so this counts on finish()
  // leaving it ready for fresh input.
  auto endChunk = [&] {
    f.Chunks.push_back(Chunk{.Size = inChunk, .SHA256 = base::sha256Hex(piece.finish())});
    inChunk = 0;
  };
  for (;;) {
    // Never reads across a chunk border, so each read belongs to one chunk: a 10-byte file in
    // chunks of 4 closes them at 4, 8 and 10. inChunk is back at 0 after each full chunk, so want
    // is at least 1 and a read of 0 bytes really means the end.
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), chunkSize - inChunk));
    Result<size_t> n = platform::readSome(*fd, std::span<char>(buf.data(), want));
    if (!n) return platform::withPath(n.error(), src.path);
    if (*n == 0) break;
    whole.update(buf.data(), *n);
    piece.update(buf.data(), *n);
    inChunk += int64_t(*n);
    f.Size += int64_t(*n);
    // Stops as soon as a file outgrows its recorded size; one that keeps growing could otherwise
    // hold the loop forever.
    if (f.Size > src.size) return changedWhilePublishing(src.path);
    if (inChunk == chunkSize) endChunk();
  }
  if (f.Size != src.size) return changedWhilePublishing(src.path);
  // The shorter last chunk. When the size is a multiple of chunkSize, or 0, nothing is left and no
  // empty chunk is added.
  if (inChunk > 0) endChunk();
  f.SHA256 = base::sha256Hex(whole.finish());
  return f;
}

Result<Manifest> readSource(const std::string& sourceRoot, const ReleaseOptions& o) {
  Result<Fd> root = platform::openPath(sourceRoot, platform::kDirectory | platform::kReadOnly);
  if (!root) return root.error();
  std::vector<SourceFile> files;
  if (Error err = walk(*root, "", files)) return err;
  // Listing order can differ between file systems; sorting by path keeps that difference out of
  // the manifest and so out of the signed bytes.
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  if (Error err = checkSource(files, o)) return err;

  Manifest m;
  m.Version = o.version;
  m.Entry = o.entry;
  std::vector<char> buf(kBufferSize);
  for (const SourceFile& src : files) {
    Result<File> f = hashFile(*root, src, o.chunkSize, buf);
    if (!f) return f.error();
    m.Files.push_back(std::move(*f));
  }
  if (Error err = clientdist::Validate(m)) return err;
  return m;
}

// ---- writing the route tree ------------------------------------------------

Result<bool> holdsChunk(const Fd& chunks, const Chunk& c, std::vector<char>& buf) {
  Result<platform::FileStatus> st = platform::statAt(chunks, c.SHA256.hex());
  if (!st) {
    if (platform::isNotFound(st.error())) return false;
    return st.error();
  }
  if (!st->isRegular() || st->size != c.Size) return false;
  Result<Fd> fd = openRegular(chunks, c.SHA256.hex());
  if (!fd) return fd.error();
  // Hashes the stored bytes instead of relying on the file name, so a chunk damaged on disk gives
  // false and storeChunk writes it again.
  base::Sha256 h;
  for (;;) {
    Result<size_t> n = platform::readSome(*fd, buf);
    if (!n) return n.error();
    if (*n == 0) break;
    h.update(buf.data(), *n);
  }
  return base::sha256Hex(h.finish()) == c.SHA256;
}

// Copies the chunk at offset of src into chunks/<digest>, checking on the way
// that the source still holds what was hashed.
Error storeChunk(const Fd& src, int64_t offset, const Chunk& c, std::string_view path,
                 const Fd& chunks, std::vector<char>& buf) {
  Result<bool> held = holdsChunk(chunks, c, buf);
  if (!held) return held.error();
  if (*held) return {};
  TempFile tmp(chunks);
  if (Error err = tmp.open()) return err;
  base::Sha256 h;
  for (int64_t done = 0; done < c.Size;) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), c.Size - done));
    // Reads at an absolute position, since the loop over chunks shares one descriptor and may skip
    // chunks.
    Result<size_t> n = platform::readAt(src, std::span<char>(buf.data(), want), offset + done);
    if (!n) return n.error();
    if (*n == 0) return changedWhilePublishing(path);
    h.update(buf.data(), *n);
    if (Error err = platform::writeAll(tmp.fd(), std::string_view(buf.data(), *n))) return err;
    done += int64_t(*n);
  }
  // Catches edits that keep the length. Leaving before the commit drops the temporary file, so
  // these bytes do not appear under a digest they do not have.
  if (base::sha256Hex(h.finish()) != c.SHA256) return changedWhilePublishing(path);
  return tmp.commit(c.SHA256.hex());
}

Error storeChunks(const std::string& sourceRoot, const Manifest& m, const Fd& chunks) {
  Result<Fd> root = platform::openPath(sourceRoot, platform::kDirectory | platform::kReadOnly);
  if (!root) return root.error();
  std::vector<char> buf(kBufferSize);
  // Digests dealt with in this run, so that content repeated in a file or across files is checked
  // and copied once.
  std::unordered_set<std::string> stored;
  for (const File& f : m.Files) {
    if (f.Chunks.empty()) continue;
    Result<Fd> src = openRegular(*root, f.Path);
    if (!src) return platform::withPath(src.error(), f.Path);
    int64_t offset = 0;
    for (const Chunk& c : f.Chunks) {
      if (stored.insert(c.SHA256.hex()).second) {
        if (Error err = storeChunk(*src, offset, c, f.Path, chunks, buf)) return err;
      }
      // Moves on even for a chunk that was skipped: with chunks A, A, B of 4 bytes each, B has to
      // be read at 8.
      offset += c.Size;
    }
  }
  return {};
}

Result<Fd> openOutRoot(std::string_view out) {
  // An existing folder is followed to its real place, links included. When the path cannot be
  // resolved, as when the folder does not exist yet, it is taken as given and its last element is
  // made; the folder above it has to exist.
  Result<std::string> real = resolve(out);
  Result<Placed> placed = openParent(real ? *real : std::string(out));
  if (!placed) return placed.error();
  return openOrMakeDir(placed->dir, placed->name);
}

std::string statusDocument(const ReleaseOptions& o, const std::string& identity) {
  clientdist::Status s{.Release = identity,
                       .PreDownload = o.preDownload,
                       .Login = o.login,
                       .Admission = o.admission,
                       .Notice = o.notice};
  return base::json::encode(s);
}

// ---- key files -------------------------------------------------------------

bool isKeyHex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), base::isHexDigit);
}

// The key in a file keygen wrote, which must be of the wanted kind.
Result<std::string> readKeyFile(std::string_view path, bool wantPrivate) {
  Result<std::string> text = readSmallFile(path, kMaxKeyFileSize);
  if (!text) return text.error();
  const std::string_view want = wantPrivate ? kPrivateKeyKind : kPublicKeyKind;
  const std::string_view wantName = wantPrivate ? "private" : "public";
  std::string_view rest = *text;
  // Drops one newline, the one keygen ends the file with, then splits at the first that is left:
  // the kind above, the hex below. Any further line ends up in hex and fails isKeyHex, since a
  // newline is no hex digit.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  size_t newline = rest.find('\n');
  std::string_view kind = rest.substr(0, newline);
  // Asked first so that swapped key files get a message of their own; the hex alone cannot tell
  // the two kinds apart.
  if (kind == (wantPrivate ? kPublicKeyKind : kPrivateKeyKind))
    return base::errorf("{} holds a {} key; give the {} key file that publish keygen wrote with it",
                        path, wantPrivate ? "public" : "private", wantName);
  if (kind != want) {
    if (isKeyHex(rest))
      return base::errorf(
          "{} does not say which key it holds, so a public key cannot be told from a private "
          "one; make a new pair with \"publish keygen <private-key-file> <public-key-file>\", "
          "or, if this file certainly holds the {} key, put the line \"{}\" above its hex",
          path, wantName, want);
    return base::errorf("invalid {} key file {}", wantName, path);
  }
  std::string_view hex = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
  if (!isKeyHex(hex)) return base::errorf("invalid {} key file {}", wantName, path);
  return base::hexDecode(hex);
}

}  // namespace

// ---- public ----------------------------------------------------------------

Error keygen(std::string_view privatePath, std::string_view publicPath) {
  Result<base::Ed25519KeyPair> keys = base::ed25519Generate();
  if (!keys) return keys.error();
  // Both folders are opened before either file is created, so a bad public path does not leave a
  // private key behind.
  Result<Placed> priv = openParent(privatePath);
  if (!priv) return priv.error();
  Result<Placed> pub = openParent(publicPath);
  if (!pub) return pub.error();

  auto create = [](const Placed& at, std::string_view path, std::string_view kind,
                   std::string_view key, uint32_t mode) -> Error {
    // Creating the file with its final mode means the private key is at no moment readable by
    // other users, and exclusive creation means an existing key is never replaced.
    Result<Fd> fd = platform::createExclusive(at.dir, at.name, mode);
    if (!fd) {
      if (platform::isExists(fd.error()))
        return base::withCause(fmt::format("{} exists; refusing to overwrite it", path),
                               fd.error());
      return platform::withPath(fd.error(), std::string(path));
    }
    Error err = platform::writeAll(*fd, std::string(kind) + "\n" + base::hexEncode(key) + "\n");
    // File first, then folder: the first makes the bytes last through a crash, the second the
    // name.
    if (!err) err = platform::syncFile(*fd);
    if (!err) err = platform::syncDir(at.dir);
    // Reached only for a file created above, so a half-written key goes and a file that was there
    // before stays.
    if (err) (void)platform::unlinkAt(at.dir, at.name);
    return err;
  };
  if (Error err = create(*priv, privatePath, kPrivateKeyKind, keys->privateKey, 0600)) return err;
  // A pair is kept whole or not at all. Giving one path for both keys also ends here: the second
  // creation finds the first file, and that one is then removed.
  if (Error err = create(*pub, publicPath, kPublicKeyKind, keys->publicKey, 0644)) {
    (void)platform::unlinkAt(priv->dir, priv->name);
    return err;
  }
  return {};
}

Result<std::string> readPrivateKey(std::string_view path) { return readKeyFile(path, true); }

Result<std::string> readPublicKey(std::string_view path) { return readKeyFile(path, false); }

Result<std::string> envelope(std::string_view seed, std::string_view payload) {
  // The signature covers the payload bytes themselves, not their base64 form, so a reader has to
  // decode Payload before checking it.
  Result<std::string> sig = base::ed25519Sign(seed, payload);
  if (!sig) return sig.error();
  return base::json::encode(clientdist::envelope{.Payload = base::base64Encode(payload),
                                                 .Signature = base::base64Encode(*sig)});
}

Result<Manifest> publishRelease(const ReleaseOptions& o) {
  if (Error err = checkOptions(o)) return err;
  Result<base::Ed25519KeyPair> keys = base::ed25519FromSeed(o.seed);
  if (!keys) return keys.error();
  Result<std::string> sourceRoot = resolve(o.source);
  if (!sourceRoot) return sourceRoot.error();
  Result<Manifest> m = readSource(*sourceRoot, o);
  if (!m) return m.error();

  Result<std::string> env = envelope(o.seed, base::json::encode(*m));
  if (!env) return env.error();
  if (env->size() > clientdist::kMaxEnvelopeSize)
    return base::errorf("the signed manifest is {} bytes, more than the {} a release may have",
                        env->size(), clientdist::kMaxEnvelopeSize);
  // What we serve must pass the very check the launcher makes.
  Result<Manifest> verified = clientdist::Verify(*env, keys->publicKey);
  if (!verified) return verified.error();
  std::string status = statusDocument(o, verified->Identity);
  if (Result<clientdist::Status> s = clientdist::ParseStatus(status); !s) return s.error();

  // Nothing has been written up to here, so a failure in the checks above leaves the output folder
  // as it was.
  Result<Fd> out = openOutRoot(o.out);
  if (!out) return out.error();
  Result<Fd> chunks = openOrMakeDir(*out, "chunks");
  if (!chunks) return chunks.error();
  Result<Fd> manifests = openOrMakeDir(*out, "manifests");
  if (!manifests) return manifests.error();
  // status.json goes last: once it names the release, everything the release
  // refers to must already be in place.
  if (Error err = storeChunks(*sourceRoot, *verified, *chunks)) return err;
  if (Error err = writeAtomically(*manifests, verified->Identity + ".json", *env)) return err;
  if (Error err = writeAtomically(*out, "status.json", status)) return err;
  return verified;
}

// Signs the bytes as read, with no parsing, so even a trailing newline in the file is part of what
// is signed.
Error signFile(std::string_view seed, std::string_view payloadPath, std::string_view outPath) {
  Result<std::string> payload = readSmallFile(payloadPath, clientdist::kMaxEnvelopeSize);
  if (!payload) return payload.error();
  Result<std::string> env = envelope(seed, *payload);
  if (!env) return env.error();
  Result<Placed> out = openParent(outPath);
  if (!out) return out.error();
  return writeAtomically(out->dir, out->name, *env);
}

Error signDocumentFile(DocumentKind kind, std::string_view seed, std::string_view payloadPath,
                       std::string_view outPath) {
  Result<std::string> payload = readSmallFile(payloadPath, clientdist::kMaxEnvelopeSize);
  if (!payload) return payload.error();
  // Unlike signFile, this hands over the document kind and the current time along with the payload
  // text.
  Result<std::string> env =
      signDocument(kind, seed, *payload, base::Time::fromSystem(std::chrono::system_clock::now()));
  if (!env) return env.error();
  Result<Placed> out = openParent(outPath);
  if (!out) return out.error();
  return writeAtomically(out->dir, out->name, *env);
}

}  // namespace publish
