// What a statistics receiver of the tests reads of a report: the decoded
// fields of its form body, and the signature it expects with the token.
#pragma once

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/Path.h"
#include "online/StatusCountNewClass.h"

namespace vbx::testing {

// A form value with its "+" and %XX undone.
inline std::string FormDecode(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      r += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

inline std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> out;
  std::stringstream in(body);
  for (std::string pair; std::getline(in, pair, '&');) {
    const size_t eq = pair.find('=');
    out[FormDecode(pair.substr(0, eq))] = eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
  }
  return out;
}

// The signature a receiver that knows the token expects of the body: SHA-1 of
// its lines without "sign", with the token line, sorted case-insensitively and
// joined by "&".
inline std::string ExpectedSign(const std::string& body, const std::string& token) {
  std::vector<std::string> lines;
  std::stringstream in(body);
  for (std::string pair; std::getline(in, pair, '&');)
    if (pair.rfind("sign=", 0) != 0) lines.push_back(pair);
  lines.push_back("token=" + token);
  std::sort(lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return path::LowerAscii(a) < path::LowerAscii(b); });
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "&") + l;
  return online::Sha1Lower(text);
}

// A report a receiver got: its decoded fields, and whether it is signed right
// for the token.
struct ReceivedReport {
  std::map<std::string, std::string> fields;
  bool signedRight = false;
};

inline ReceivedReport ParseReport(const std::string& body, const std::string& token) {
  ReceivedReport r;
  r.fields = FormFields(body);
  r.signedRight = !r.fields["sign"].empty() && r.fields["sign"] == ExpectedSign(body, token);
  return r;
}

}  // namespace vbx::testing
