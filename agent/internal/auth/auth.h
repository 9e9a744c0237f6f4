// The router credential file (YAML list "routers") and its sealed form.
//
// Credentials never leave the host. The plain file is read and written here; the sealed copy (the
// plain path + ".encrypted", AES-256-GCM under a key derived from the key file, the plain path +
// ".key") is preferred by every reader. Nothing here keeps state: each call reads the files afresh,
// so a file sealed or edited while the agent runs is used from the next lookup on.
//
//   auto creds = auth::LookupCredential(cfg.auth_file, auth::EncryptionKeyPath(cfg.auth_file),
//                                       router_id, /*warn=*/nullptr);
//   if (!creds) return creds.error();
//   if (!*creds) { ... no record for this router ... }
//
// Nothing is logged here: warnings go to the caller's callback, errors are returned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"

namespace tarnwick::auth {

// One router's credentials; every value is text and may be empty.
struct RouterCredential {
  std::string router_id{};  // Core's router identifier, the lookup key
  std::string username{};
  std::string password{};
  std::string ssh_key_file{};
  std::string api_token{};

  bool operator==(const RouterCredential&) const = default;
};

struct AuthFile {
  std::vector<RouterCredential> routers{};

  // The non-empty router IDs in file order (a repeated ID is listed again).
  std::vector<std::string> ConfiguredRouterIDs() const;
  // The first record whose router_id equals `router_id` exactly; changes through it change the file.
  RouterCredential* Find(std::string_view router_id);
  const RouterCredential* Find(std::string_view router_id) const;
  // Replaces the first record with the same router_id whole (true), or appends (false).
  bool Upsert(RouterCredential cred);
  bool Upsert(std::string router_id, std::string username, std::string password, std::string ssh_key_file,
              std::string api_token);

  bool operator==(const AuthFile&) const = default;
};

// A missing or empty file gives an empty AuthFile. Errors: "reading auth file <path>: ...",
// "parsing auth file <path>: ...".
[[nodiscard]] base::Result<AuthFile> Load(const std::string& path);

// The YAML text Save writes: every record with all five keys, an empty file as "routers: []".
[[nodiscard]] base::Result<std::string> Marshal(const AuthFile& file);

// Writes the file atomically: folder made 0700 when missing, a temporary ".auth.yaml.tmp.<random>"
// in it with mode 0600, written, fsynced, closed and renamed over `path`, then the folder fsynced.
// Errors: "marshalling auth file: ...", "creating auth file directory <dir>: ...",
// "creating temp file in <dir>: ...", "chmod temp auth file: ...", "writing temp auth file: ...",
// "fsync temp auth file: ...", "closing temp auth file: ...", "rename <tmp> -> <path>: ...".
// A failure leaves the old file whole and no temporary file behind.
[[nodiscard]] base::Error Save(const std::string& path, const AuthFile& file);

// ---- Sealed form ----

inline constexpr int kEncryptedFileVersion = 2;
inline constexpr size_t kMinEncryptionKeyBytes = 32;

// The sealed path of a credential file: path + ".encrypted".
std::string EncryptedPath(const std::string& path);
// The key file of a credential file: path + ".key".
std::string EncryptionKeyPath(const std::string& path);

// The sealed file's YAML record (keys "version", "salt", "nonce", "ciphertext"); the byte fields
// are standard Base64 with padding.
struct EncryptedFile {
  int version = 0;
  std::string salt{};
  std::string nonce{};
  std::string ciphertext{};  // AES-256-GCM output: encrypted text followed by the 16-byte tag
};

// Receives a warning message and its attributes; an empty function means "no callback".
// Start-up passes one that logs at warn; the web UI one that does nothing.
using WarnFunc = std::function<void(std::string_view msg, const std::vector<base::Attr>& attrs)>;

// A WarnFunc that logs each warning at warn with its attributes.
WarnFunc LogWarnings(const base::Logger& log);

// The outcome of sealing: the number of records sealed, and an error. After a failed chown the
// sealed file and key file stay in place and `count` is set together with the error.
struct EncryptResult {
  int count = 0;
  base::Error err{};
};

// Seals the plain file into `sealed_path` (mode 0600, owner and group of the plain file), making
// the key file when it is missing. Refuses when the sealed file exists already.
[[nodiscard]] EncryptResult EncryptAuthFile(const std::string& plain_path, const std::string& sealed_path,
                                            const std::string& key_path);

// Opens a sealed file. A missing sealed file's error is returned unchanged (IsNotExist holds), and
// so is a missing key file's, wrapped ("reading encryption key file <path>: ... (did you ...)").
// A wrong key, an altered byte, a short nonce or ciphertext: an error, never an empty success.
[[nodiscard]] base::Result<AuthFile> LoadEncrypted(const std::string& sealed_path, const std::string& key_path);

// The sealed file when it and its key file exist (its errors returned as they are), else the
// plain file. Falling back to a plain file with records calls `warn` once with the plaintext
// warning; a sealed file whose key file is missing also calls `warn` with a line saying so.
[[nodiscard]] base::Result<AuthFile> LoadPreferEncrypted(const std::string& plain_path, const std::string& key_path,
                                                         const WarnFunc& warn);

// Seals `file` again under the existing key file (the one that opened it): a fresh salt and nonce,
// written to `sealed_path` through a temporary file in its folder (mode 0600) and a rename.
// Errors: "reading encryption key file <path>: ...", "marshaling routers: ...", "writing <path>: ...".
[[nodiscard]] base::Error SaveEncrypted(const std::string& sealed_path, const std::string& key_path,
                                        const AuthFile& file);

// A copy of the router's record from LoadPreferEncrypted (read afresh every call), or none.
[[nodiscard]] base::Result<std::optional<RouterCredential>> LookupCredential(const std::string& plain_path,
                                                                             const std::string& key_path,
                                                                             std::string_view router_id,
                                                                             const WarnFunc& warn);

// The key file's content when it holds at least 32 bytes; a missing file is created with 64
// random bytes, mode 0600. A shorter file is refused.
[[nodiscard]] base::Result<std::string> EnsureEncryptionKey(const std::string& key_path);

}  // namespace tarnwick::auth
