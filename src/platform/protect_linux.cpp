/*
 * Encrypts and decrypts data under a random 32-byte key kept in one file in a per-user folder.
 * protectData and unprotectData check sizes, let userKey find the folder and fill a Key, then pass
 * it to seal or unseal. The folder is opened and checked first and the key file is reached through
 * that descriptor, so the checks apply to the objects really used. Only protectData creates the
 * folder or key; unprotectData reports ErrNoKey when either is absent. A blob is laid out as
 * version byte, nonce, ciphertext and tag.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/files.h"
#include "platform/path.h"
#include "platform/protect.h"

namespace platform {

EnvReader processEnv() {
  // The name is copied because getenv needs a terminating NUL, which a string_view does not
  // promise. A variable set to nothing yields an empty string, not nullopt.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<std::string> localAppDataDir(const EnvReader& env) {
  std::optional<std::string> xdg = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over without an error and HOME decides instead, whereas a
  // bad HOME fails because nothing is left to fall back on.
  if (xdg && isAbsolutePath(*xdg) && !hasNul(*xdg)) return cleanPath(*xdg);
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) return base::newError("local application data: HOME is not set");
  if (!isAbsolutePath(*home) || hasNul(*home))
    return base::newError("local application data: HOME is not an absolute path");
  return joinPath(*home, ".local/share");
}

base::Result<std::string> localAppDataDir() { return localAppDataDir(processEnv()); }

namespace {

constexpr uint8_t kBlobVersion = 1;

// Wiped on destruction so the key does not linger in freed memory.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

base::Error unsafe(std::string_view what, const std::string& path, std::string_view reason) {
  return base::withCause(fmt::format("data protection: unsafe key {} {}: {}", what, path, reason),
                         ErrUnsafeKey);
}

// ---- the key folder ---------------------------------------------------------

base::Result<std::string> keyDirOf(const ProtectionOptions& opts) {
  if (opts.keyDir.empty()) {
    base::Result<std::string> app = localAppDataDir();
    if (!app) return base::wrap(app.error(), "data protection");
    return joinPath(*app, kKeyFolderName);
  }
  if (!isAbsolutePath(opts.keyDir) || hasNul(opts.keyDir))
    return base::newError("data protection: key folder is not an absolute path");
  return cleanPath(opts.keyDir);
}

// mkdir -p with mode 0700. Links among the ancestors are the user's own
// arrangement and are followed; the key folder itself is checked on open.
base::Error makeDirs(const std::string& path) {
  // EEXIST counts as done even when the name is not a folder; openKeyDir finds that out when it
  // opens the path.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || path == "/") return base::sysError("mkdir", path, errno);
  // With only /a present, /a/b/c fails with ENOENT, the recursion makes /a/b, and the second mkdir
  // makes c. That second call accepts EEXIST too, as another process may have made the folder in
  // between.
  if (base::Error err = makeDirs(cleanPath(path + "/.."))) return err;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return base::sysError("mkdir", path, errno);
}

// Someone who can write the folder could swap or delete the key.
base::Error checkKeyDir(const Fd& dir, const std::string& path) {
  struct stat st {};
  if (::fstat(dir.get(), &st)) return base::sysError("stat", path, errno);
  if (st.st_uid != ::geteuid()) return unsafe("folder", path, "is not owned by this user");
  // Only write bits matter here: 0755 passes, while 0775 leaves 020 after the mask and is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return unsafe("folder", path,
                  fmt::format("mode {:04o} lets group or others write", st.st_mode & 07777));
  return {};
}

base::Result<Fd> openKeyDir(const std::string& path, bool create) {
  if (create)
    if (base::Error err = makeDirs(path)) return base::wrap(err, "data protection: key folder");
  base::Result<Fd> dir = openPath(path, kDirectory | kPathOnly);
  if (!dir) {
    int e = base::errnoOf(dir.error());
    if (e == ENOTDIR || e == ELOOP)
      return unsafe("folder", path, "is a symbolic link or not a folder");
    return base::wrap(dir.error(), "data protection: key folder");
  }
  if (base::Error err = checkKeyDir(*dir, path)) return err;
  return dir;
}

// ---- the key file -----------------------------------------------------------

base::Error checkKeyFile(const Fd& fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st)) return base::sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return unsafe("file", path, "is not a regular file");
  if (st.st_uid != ::geteuid()) return unsafe("file", path, "is not owned by this user");
  // Stricter than the folder test, because reading the key is enough to decrypt: 0600 passes, 0640
  // leaves 040 and is refused.
  if (st.st_mode & 077)
    return unsafe("file", path,
                  fmt::format("mode {:04o} lets group or others in", st.st_mode & 07777));
  return {};
}

// Reads one byte past the key size so a longer file shows.
base::Result<size_t> readKeyBytes(const Fd& fd, Key& key, const std::string& path) {
  std::array<char, kKeySize + 1> buf{};
  size_t n = 0;
  while (n < buf.size()) {
    base::Result<size_t> got = readSome(fd, std::span<char>(buf).subspan(n));
    if (!got) return base::wrap(withPath(got.error(), path), "data protection: read key");
    if (*got == 0) break;
    n += *got;
  }
  // For a longer file n is 33 while key holds 32, so the copy is capped. A shorter file leaves the
  // tail of key unchanged, so the caller must compare n with kKeySize before using it.
  std::copy_n(buf.begin(), std::min(n, kKeySize), key.bytes.begin());
  OPENSSL_cleanse(buf.data(), buf.size());
  return n;
}

// A missing key file gives the open error unchanged (ENOENT) for the caller
// to tell apart.
base::Error loadKey(const Fd& dir, const std::string& dirPath, Key& key) {
  std::string path = joinPath(dirPath, kKeyFileName);
  // Opening a FIFO for reading could block without kNonBlock; this way checkKeyFile gets to see it
  // and refuse it.
  base::Result<Fd> fd = openBeneath(dir, kKeyFileName, kReadOnly | kNonBlock);
  if (!fd) {
    if (isNotFound(fd.error())) return fd.error();
    if (base::errnoOf(fd.error()) == ELOOP) return unsafe("file", path, "is a symbolic link");
    return base::wrap(withPath(fd.error(), path), "data protection: open key");
  }
  if (base::Error err = checkKeyFile(*fd, path)) return err;
  base::Result<size_t> n = readKeyBytes(*fd, key, path);
  if (!n) return n.error();
  if (*n != kKeySize)
    return unsafe(
        "file", path,
        *n > kKeySize ? "holds more than 32 bytes" : fmt::format("holds {} bytes, not 32", *n));
  return {};
}

// For file systems without RENAME_NOREPLACE (NFS): a hard link never
// replaces either. The temporary name is removed by the caller.
base::Error linkNoReplace(const Fd& dir, const std::string& tmp) {
  std::string key(kKeyFileName);
  if (::linkat(dir.get(), tmp.c_str(), dir.get(), key.c_str(), 0))
    return base::sysError("link", key, errno);
  // The sync makes the new name durable. After success placeKey no longer unlinks, so the
  // temporary name goes here.
  base::Error err = syncDir(dir);
  (void)unlinkAt(dir, tmp);
  return err;
}

// Puts a complete, synced key in place under a name no other process can
// take, so racing processes never see a partial key and exactly one wins.
// EEXIST when another key is already there.
base::Error placeKey(const Fd& dir, const std::string& dirPath, const Key& key) {
  base::Result<std::string> tag = base::randomBytes(8);
  if (!tag) return tag.error();
  std::string tmp = fmt::format(".{}.{}.tmp", kKeyFileName, base::hexEncode(*tag));
  base::Result<Fd> fd = createExclusive(dir, tmp, 0600);
  if (!fd)
    return base::wrap(withPath(fd.error(), joinPath(dirPath, tmp)), "data protection: create key");
  base::Error err =
      writeAll(*fd, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), kKeySize));
  // Content must reach the disk before the name does; otherwise a crash could leave the final name
  // on an empty or partial key, which loadKey would then refuse.
  if (!err) err = syncFile(*fd);
  if (!err) err = renameNoReplaceAt(dir, tmp, dir, kKeyFileName, &*fd);
  // EINVAL is how renameat2 reports a file system that lacks the no-replace flag.
  if (base::errnoOf(err) == EINVAL) err = linkNoReplace(dir, tmp);
  if (err) (void)unlinkAt(dir, tmp);
  if (isExists(err)) return err;
  return base::wrap(err, "data protection: create key");
}

base::Error loadOrCreateKey(const Fd& dir, const std::string& dirPath, Key& key) {
  base::Error err = loadKey(dir, dirPath, key);
  // Only a missing file leads to a new key. An unsafe or wrongly sized one is reported and left
  // alone, since a new key could not open blobs sealed under the old one.
  if (!err || !isNotFound(err)) return err;
  base::Result<std::string> fresh = base::randomBytes(kKeySize);
  if (!fresh) return fresh.error();
  std::copy(fresh->begin(), fresh->end(), key.bytes.begin());
  OPENSSL_cleanse(fresh->data(), fresh->size());
  err = placeKey(dir, dirPath, key);
  if (!isExists(err)) return err;
  // Another process got there first: theirs is the key.
  return loadKey(dir, dirPath, key);
}

base::Error userKey(const ProtectionOptions& opts, bool create, Key& key) {
  base::Result<std::string> dirPath = keyDirOf(opts);
  if (!dirPath) return dirPath.error();
  base::Result<Fd> dir = openKeyDir(*dirPath, create);
  if (!dir) {
    if (!create && isNotFound(dir.error()))
      return base::withCause(fmt::format("data protection: no key folder {}", *dirPath), ErrNoKey);
    return dir.error();
  }
  if (create) return loadOrCreateKey(*dir, *dirPath, key);
  base::Error err = loadKey(*dir, *dirPath, key);
  if (isNotFound(err))
    return base::withCause(
        fmt::format("data protection: no key file {}", joinPath(*dirPath, kKeyFileName)), ErrNoKey);
  return err;
}

// ---- the cipher ---------------------------------------------------------------

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

base::Error cipherFailed() {
  // OpenSSL queues errors per thread; entries left behind could be taken for the failure of a
  // later, unrelated call.
  ERR_clear_error();
  return base::newError("data protection: cipher failed");
}

// The AES-256-GCM context, keyed, with the nonce set and purpose fed as
// associated data.
CtxPtr gcmContext(bool encrypt, const Key& key, std::string_view nonce, std::string_view purpose) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  int len = 0;
  // The order matters: the cipher is chosen without a key, then the nonce length is set, and only
  // then are key and nonce loaded, as the nonce is read with the length in force. The update with
  // a null output takes purpose as associated data, which is authenticated but not stored in the
  // blob.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytesOf(nonce), encrypt) !=
          1 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &len, bytesOf(purpose), int(purpose.size())) != 1)
    return nullptr;
  return ctx;
}

base::Result<std::string> seal(const Key& key, std::string_view plaintext,
                               std::string_view purpose) {
  // A fresh nonce per call is essential: repeating one under the same key breaks GCM's secrecy and
  // its tags. It also makes two seals of equal plaintext differ.
  base::Result<std::string> nonce = base::randomBytes(kProtectNonceSize);
  if (!nonce) return nonce.error();
  CtxPtr ctx = gcmContext(true, key, *nonce, purpose);
  if (!ctx) return cipherFailed();
  std::string out(kProtectOverhead + plaintext.size(), '\0');
  out[0] = char(kBlobVersion);
  std::copy(nonce->begin(), nonce->end(), out.begin() + 1);
  unsigned char* body = bytesOf(out) + 1 + kProtectNonceSize;
  int len = 0, fin = 0;
  // GCM ciphertext is as long as the plaintext, so the tag goes straight after it; it can be
  // fetched only once the final call has run. The casts to int rely on checkSizes having run.
  if (EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      size_t(len + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kProtectTagSize),
                          body + plaintext.size()) != 1)
    return cipherFailed();
  return out;
}

base::Result<std::string> unseal(const Key& key, std::string_view blob, std::string_view purpose) {
  // The length test comes first because blob[0] and the substr calls below need it. A blob of
  // exactly kProtectOverhead bytes passes and stands for an empty plaintext.
  if (blob.size() < kProtectOverhead || uint8_t(blob[0]) != kBlobVersion)
    return ErrAuthenticationFailed;
  std::string_view nonce = blob.substr(1, kProtectNonceSize);
  std::string_view body = blob.substr(1 + kProtectNonceSize, blob.size() - kProtectOverhead);
  std::string tag(blob.substr(blob.size() - kProtectTagSize));
  CtxPtr ctx = gcmContext(false, key, nonce, purpose);
  if (!ctx) return cipherFailed();
  std::string out(body.size(), '\0');
  int len = 0, fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), bytesOf(out), &len, bytesOf(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) != 1)
    return cipherFailed();
  // The final call compares the tag, so until it succeeds out is unverified, and on failure it is
  // wiped. A different key, another purpose or a changed byte in nonce, ciphertext or tag all end
  // here with the same error.
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(out) + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    ERR_clear_error();
    return ErrAuthenticationFailed;
  }
  return out;
}

base::Error checkSizes(size_t data, std::string_view purpose) {
  if (data > kMaxProtectedSize || purpose.size() > kMaxProtectedSize)
    return base::newError("data protection: data too large");
  return {};
}

}  // namespace

base::Result<std::string> protectData(std::string_view plaintext, std::string_view purpose,
                                      const ProtectionOptions& opts) {
  if (base::Error err = checkSizes(plaintext.size(), purpose)) return err;
  Key key;
  if (base::Error err = userKey(opts, true, key)) return err;
  return seal(key, plaintext, purpose);
}

base::Result<std::string> unprotectData(std::string_view blob, std::string_view purpose,
                                        const ProtectionOptions& opts) {
  // The limit applies to the payload, so the overhead is taken off first. The min keeps the
  // unsigned subtraction from wrapping: an empty blob gives 0 - 0 = 0 and is left for unseal to
  // refuse.
  if (base::Error err = checkSizes(blob.size() - std::min(blob.size(), kProtectOverhead), purpose))
    return err;
  Key key;
  if (base::Error err = userKey(opts, false, key)) return err;
  return unseal(key, blob, purpose);
}

}  // namespace platform
