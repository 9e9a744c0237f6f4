// Texts written into the agent's YAML files (tokens, passwords, paths) read back byte for byte:
// WriteYAMLText then ReadYAMLText gives the same bytes for any input, UTF-8 or not.
#include <string>

#include <yaml-cpp/yaml.h>

#include "agent/internal/base/yaml.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(tarnwick::fuzz::Text(data, size));
  auto text = tarnwick::base::EmitYAML([&](YAML::Emitter& out) {
    out << YAML::BeginMap << YAML::Key << "value" << YAML::Value;
    tarnwick::base::WriteYAMLText(out, value);
    out << YAML::Key << "after" << YAML::Value << "kept" << YAML::EndMap;
  });
  FUZZ_CHECK(text.has_value(), "any text can be written");
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    std::fprintf(stderr, "%s\n--- written:\n%s\n", e.what(), text->c_str());
    FUZZ_CHECK(false, "the written file parses");
  }
  std::string got;
  try {
    tarnwick::base::ReadYAMLText("value", doc["value"], got);
  } catch (const tarnwick::base::BadYAMLValue& e) {
    std::fprintf(stderr, "%s\n", e.reason.c_str());
    FUZZ_CHECK(false, "the written value reads");
  }
  FUZZ_CHECK(got == value, "the value reads back byte for byte");
  FUZZ_CHECK(doc["after"].as<std::string>() == "kept", "the next key is untouched");
  return 0;
}
