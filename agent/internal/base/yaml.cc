#include "agent/internal/base/yaml.h"

#include <algorithm>

#include "agent/internal/base/text.h"

namespace tarnwick::base {

namespace {

constexpr char kBinaryTag[] = "tag:yaml.org,2002:binary";

}  // namespace

std::string YAMLKindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return Quote(n.Scalar());
    default: return "nothing";
  }
}

bool YAMLQuoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

void ReadYAMLText(const std::string& key, const YAML::Node& n, std::string& out) {
  if (n.IsNull()) {
    out.clear();
    return;
  }
  if (!n.IsScalar()) throw BadYAMLValue{n.Mark(), key + ": cannot read " + YAMLKindOf(n) + " as text"};
  if (n.Tag() == kBinaryTag) {
    // yaml-cpp's base64 decoder looks every byte up in a table indexed by the byte as a signed
    // char, and reads far outside it for any byte past ASCII: such text is refused first.
    const std::string& text = n.Scalar();
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    YAML::Binary bin;
    if (!ascii || !YAML::convert<YAML::Binary>::decode(n, bin)) {
      throw BadYAMLValue{n.Mark(), key + ": cannot read " + YAMLKindOf(n) + " as base64"};
    }
    // Binary::data() indexes its first byte: an empty value has none.
    if (bin.size() == 0) {
      out.clear();
    } else {
      out.assign(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
    return;
  }
  out = n.Scalar();
}

void WriteYAMLText(YAML::Emitter& out, const std::string& v) {
  if (ValidUTF8(v)) {
    out << YAML::DoubleQuoted << v;
  } else {
    out << YAML::Binary(reinterpret_cast<const unsigned char*>(v.data()), v.size());
  }
}

Result<std::string> EmitYAML(const std::function<void(YAML::Emitter&)>& write) {
  try {
    YAML::Emitter out;
    write(out);
    if (!out.good()) return Fail(Error::New(out.GetLastError()));
    std::string s = out.c_str();
    s += '\n';
    return s;
  } catch (const YAML::Exception& e) {
    return Fail(Error::New(e.what()));
  }
}

}  // namespace tarnwick::base
