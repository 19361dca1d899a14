// The ANSI code page of the emulated system, for the backend's own use.
#pragma once

#include <cstdint>

namespace velm::posix {

// The code page in force: the test hook's, else the registry's "ACP" read once, else 65001.
uint32_t CurrentAnsiCodePage();
// The registry's setting, 0 when it is missing or not a number.
uint32_t ReadCodePageSetting();

}  // namespace velm::posix
