// Base64 and shell quoting.
//
//   base::Base64Encode("hi");                 // "aGk="
//   base::Base64Decode("aGk=");               // "hi"; strict: no blanks, padding only at the end
//   base::Base64URLDecode("aGk");             // "hi" (unpadded base64url, as JWT parts)
//   base::Base64URLEncode("hi");              // "aGk"
//   base::ShellQuote("it's");                 // 'it'\''s'  — one word for a POSIX shell
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tarnwick::base {

// Standard base64 (RFC 4648 alphabet) with "=" padding, on one line.
std::string Base64Encode(std::string_view in);
// Strict standard base64; error "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view in);
// Unpadded base64url; nullopt for any character outside its alphabet, an impossible length or
// unused trailing bits that are not zero (so every byte string has exactly one encoding).
std::optional<std::string> Base64URLDecode(std::string_view in);
// Unpadded base64url.
std::string Base64URLEncode(std::string_view in);

// `s` as one single-quoted word of a POSIX shell: nothing inside is special to it.
std::string ShellQuote(std::string_view s);

}  // namespace tarnwick::base
