// The failed-file list over arbitrary file contents: GetFailedFileList walks the whole file and
// deletes it, and every line it hands to SetLogStruct parses or is dropped; SetLogStruct itself
// on the same bytes taken as one line.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "module/startup.h"
#include "platform/posix/posix_platform.h"
#include "upload/processing_thread.h"

namespace {

std::string g_strFailedList;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& strDir = velm::fuzz::ScratchDir();
  setenv(velm::posix::kRegistryRootVariable, (strDir + "/registry").c_str(), 1);
  velm::fuzz::SetPath(velm::g_LogDir, strDir + "/");
  g_strFailedList = strDir + "/file.txt";
  velm::fuzz::SetPath(velm::g_FailedListFile, g_strFailedList);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 1 << 20) return 0;

  velm::fuzz::WriteFile(g_strFailedList, pData, nSize);
  velm::CQXTransFileThrd thrd;
  velm::CLogList list;
  const bool bRead = thrd.GetFailedFileList(list);
  velm::fuzz::Check(bRead, "a readable list is read");
  velm::fuzz::Check(access(g_strFailedList.c_str(), F_OK) != 0, "the list is deleted once read");
  // Each entry came from a line of its own: a line holds at least its two tabs and CR LF.
  velm::fuzz::Check(list.GetCount() <= nSize / 8, "no more entries than lines");
  for (auto pos = list.GetHeadPosition(); pos;) {
    const velm::__LOG__STRUCT__& entry = list.GetNext(pos);
    velm::fuzz::Check(entry.strFile.size() < 4 * velm::PATH_BUFFER_SIZE, "paths stay bounded");
  }

  // The same bytes as one line of UTF-16 code units, terminated.
  std::vector<char16_t> line(nSize / 2 + 1, u'\0');
  memcpy(line.data(), pData, nSize / 2 * 2);
  velm::__LOG__STRUCT__ entry;
  entry.nUid = 17;
  entry.nType = 18;
  entry.strFile = "untouched";
  if (!velm::CQXTransFileThrd::SetLogStruct(line.data(), entry)) {
    velm::fuzz::Check(entry.nUid == 17 && entry.nType == 18 && entry.strFile == "untouched",
                      "a line that does not parse leaves the entry as it was");
  }
  return 0;
}
