// Reading an error text back in tests: the message, the stack lines and
// what follows them.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_errors {

struct FrameLine {
  std::string sFunction;
  std::string sFile;
  int nLine = 0;
};

struct ErrorText {
  std::string sMessage;           // before the first stack line
  std::vector<FrameLine> aFrames;  // the stack lines in order
  std::string sRest;              // after the last stack line ("\nCaused by ..." or "")
  bool bWellFormed = true;        // every stack line had the "\n at F FILE:LINE" shape
};

inline ErrorText splitErrorText(std::string_view sText) {
  ErrorText r;
  size_t n = sText.find("\n at ");
  r.sMessage = std::string(sText.substr(0, n));
  if (n == std::string_view::npos) return r;
  static const std::regex s_reFrame(R"(^ at (.+) ([^ ]+):(\d+)$)");
  size_t nPos = n;
  while (nPos < sText.size() && sText.substr(nPos).starts_with("\n at ")) {
    size_t nEnd = sText.find('\n', nPos + 1);
    std::string sLine(sText.substr(nPos + 1, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nPos - 1));
    std::smatch m;
    if (std::regex_match(sLine, m, s_reFrame)) {
      r.aFrames.push_back({m[1], m[2], std::stoi(m[3])});
    } else {
      r.bWellFormed = false;
    }
    if (nEnd == std::string_view::npos) {
      nPos = sText.size();
      break;
    }
    nPos = nEnd;
  }
  r.sRest = std::string(sText.substr(nPos));
  return r;
}

}  // namespace testing_errors
