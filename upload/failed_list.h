// CFailedFileList: the failed-file list file.txt, its reader and its writer together, with the
// buffers they use. The send-file threads and the processing-file thread go through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/event.h"
#include "platform/lock.h"
#include "platform/platform.h"
#include "store/blackbox_list.h"

namespace velm {

constexpr size_t FAILED_LINE_SIZE = 10240;

// The list g_FailedListFile: a UTF-16LE file that begins with its byte-order mark and holds one
// line "<nUid>\t<nType>\t<path>\r\n" (store/record_format.h) per BlackBox file whose upload
// failed. Send-file threads append to it; the processing-file thread takes it over once a pass:
// reads, parses and deletes it. Only this class takes g_FailedListLock, and every use of the file
// and of the buffers is under it.
class CFailedFileList {
 public:
  // The list held under g_FailedListLock for as long as the object lives: an append and what the
  // caller does right after it, with no take-over between them.
  class CHold {
   public:
    explicit CHold(CFailedFileList& list);
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;
    // As CFailedFileList::AddFailedFile, within the hold.
    bool AddFailedFile(const char* pszPath);

   private:
    CFailedFileList& m_list;
    CSingleLock m_lock;
  };

  CFailedFileList() = default;
  CFailedFileList(const CFailedFileList&) = delete;
  CFailedFileList& operator=(const CFailedFileList&) = delete;

  // Appends "0\t0\t<path>\r\n" in UTF-16LE, creating the file with its byte-order mark; true
  // when the line was written. A path the list names already is not added again (true): a file
  // is named once, so that it is offered once a pass however often its attempts failed.
  bool AddFailedFile(const char* pszPath);
  // The file exists and can be opened for reading now.
  bool FailedListExists();
  // Reads, parses and deletes the file; its entries go to the tail of list only when the file was
  // deleted. At most nWindowBytes of the file (never less than one line's copy, 512 bytes) are
  // held at a time, and stopEvent set ends the walk with the file left as it is.
  bool GetFailedFileList(CLogList& list, const CEvent& stopEvent, size_t nWindowBytes);
  // Parses one line "<nUid>\t<nType>\t<path>\r\n" (UTF-16, zero-terminated); the entry is left
  // as it was when the line does not parse.
  static bool SetLogStruct(const char16_t* pszLine, __LOG__STRUCT__& entry);
  // Drops what this process knows of the file's lines; they are read again from the file when a
  // line is next written.
  void ForgetListedPaths();

 private:
  // The paths the file names, as this process last saw it. They hold while the file has the size
  // it had after this process last read or wrote it: the take-over's delete and another
  // process's line change the size, and the file is read again.
  struct CListedPaths {
    bool bKnown = false;
    uint64_t nSize = 0;
    std::unordered_set<std::u16string> paths;
  };

  // The steps under g_FailedListLock.
  bool WriteFailedLine(const char* pszPath);
  void ForgetListedPathsHeld();
  bool ReadListedPaths();
  bool Listed(std::u16string_view path);
  // The file opened for reading, no other open sharing it; nullptr when it cannot be opened.
  static std::unique_ptr<File> OpenToRead();

  // The formatted line and its UTF-16 form, both zeroed before every line; not touched at load.
  char m_FailedLine[FAILED_LINE_SIZE];
  char16_t m_FailedLineW[FAILED_LINE_SIZE];
  CListedPaths m_listed;
};

// The module's failed-file list.
extern CFailedFileList g_FailedList;

}  // namespace velm
