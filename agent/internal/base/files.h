// File writes with forced modes and crash-safe rewrites.
//
//   base::WriteFile(path, data, 0600);        // created or truncated; ends 0600 even if it was 0644
//   base::AtomicWriteFile(path, data, 0600);  // temp file in the same folder, fsync, rename, fsync folder
//
// Errors read like "open /etc/x: permission denied" and carry the errno (IsNotExist finds ENOENT).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tarnwick::base {

Result<std::string> ReadFile(const std::string& path);
// Reads at most `limit` bytes; a longer file is an error "PATH: file larger than N bytes".
Result<std::string> ReadFileLimited(const std::string& path, size_t limit);

// Writes `data` to `path` directly (created or truncated) and sets its mode to `mode`.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Replaces `path` whole: a temporary file in the same folder, fsync, chmod, rename over `path`,
// then fsync of the folder. On failure the old file is left as it was and the temporary removed.
Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// As AtomicWriteFile, through the temporary file `tmp_path`, which must be in the folder of `path`.
// Whatever an earlier run left at `tmp_path` (a file or a link) is removed first, never written
// through. Errors name `tmp_path` ("open <tmp>: ...", "write <tmp>: ...") or the rename
// ("rename <tmp> <path>: ...").
Error AtomicWriteFileVia(const std::string& path, const std::string& tmp_path, std::string_view data, mode_t mode);

// Creates `path`, never replacing an existing file: a temporary file in the same folder, fsync,
// chmod, hard link into place, then fsync of the folder. An existing `path` is left alone and
// gives the error "create <path>: file exists" (errno EEXIST).
Error CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// `path` with every symbolic link resolved (an absolute path); `path` itself when it cannot be
// resolved (it does not exist, a folder cannot be searched).
std::string ResolveLinks(const std::string& path);

// Creates the folder and its missing parents with `mode` (an existing folder is left alone).
Error MkdirAll(const std::string& path, mode_t mode);

bool FileExists(const std::string& path);
// Removes a file; a missing file is not an error.
Error RemoveFile(const std::string& path);
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace tarnwick::base
