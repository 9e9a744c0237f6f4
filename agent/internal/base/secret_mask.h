// Hides resolved secret values (artifact secrets, passwords, tokens) in texts that leave the
// agent: job log lines, driver results sent to Core, process log records.
//
//   base::SecretMask mask;
//   mask.Add("S3CR&T<K3Y>99");
//   mask.Apply("key S3CR&amp;T&lt;K3Y&gt;99")   -> "key ********"
//
// A router or a library seldom hands a secret back exactly as it was sent: NETCONF escapes it as
// XML text, error texts quote it. Every value is therefore hidden in each form it takes on the
// way out: as it is, XML-escaped (with and without the quote characters escaped), and quoted the
// way %q quotes (backslash escapes, with and without non-ASCII runes escaped).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::base {

inline constexpr const char* kSecretMask = "********";

class SecretMask {
 public:
  // Adds a value to hide; empty values are ignored.
  void Add(std::string_view value);
  // Adds every value of a map (secret reference -> resolved value).
  void Add(const std::map<std::string, std::string>& secrets);
  bool empty() const { return forms_.empty(); }
  // `s` with every form of every value replaced by kSecretMask, longest forms first.
  std::string Apply(std::string s) const;
  // Apply on every string inside `j`.
  void ApplyJSON(nlohmann::json& j) const;

 private:
  std::vector<std::string> forms_;  // longest first
};

}  // namespace tarnwick::base
