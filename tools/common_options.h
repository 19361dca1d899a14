// The options every tool answers in the same way.
#pragma once

#include <cstdio>
#include <string>

#include "velmlog.h"

namespace velm::tools {

// --help (or -h) prints the tool's help text, --version its name and the module's version. true
// when strArg was one of them: the tool has answered and ends with 0.
inline bool AnswerCommonOption(const std::string& strArg, const char* pszHelp,
                               const char* pszTool) {
  if (strArg == "--help" || strArg == "-h") {
    fputs(pszHelp, stdout);
    return true;
  }
  if (strArg == "--version") {
    printf("%s %s\n", pszTool, VELMLOG_VERSION_STRING);
    return true;
  }
  return false;
}

}  // namespace velm::tools
