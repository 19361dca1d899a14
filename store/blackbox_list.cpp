// The pending BlackBox list and the scan that rebuilds it from the log directory.
#include "store/blackbox_list.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ansi_text.h"
#include "base/locks.h"
#include "base/module_state.h"
#include "base/trace.h"
#include "platform/platform.h"
#include "store/blackbox_name.h"

namespace velm {

constinit CLogList g_BlackBoxList;

namespace {

// A change a rotation made to g_BlackBoxList while a scan walked the directory.
struct CListChange {
  bool bAdded = false;
  __LOG__STRUCT__ entry;
};

// Guarded by g_BlackBoxListLock. The changes are kept only while a scan walks; each one is
// numbered, g_nFirstChange being the number of the head of g_ListChanges and g_nNextChange the
// number the next one gets.
constinit CList<CListChange> g_ListChanges;
constinit uint64_t g_nFirstChange = 0;
constinit uint64_t g_nNextChange = 0;
constinit int g_nScansWalking = 0;

void NoteChange(bool bAdded, const __LOG__STRUCT__& entry) {
  if (g_nScansWalking == 0) return;
  CListChange change;
  change.bAdded = bAdded;
  change.entry = entry;
  g_ListChanges.AddTail(change);
  ++g_nNextChange;
}

// Counts a scan as walking from its construction to its destruction, under the list's lock.
class CWalkingScan {
 public:
  CWalkingScan() {
    CSingleLock guard(g_BlackBoxListLock);
    ++g_nScansWalking;
    m_nFrom = g_nNextChange;
  }
  ~CWalkingScan() {
    if (m_bEnded) return;
    CSingleLock guard(g_BlackBoxListLock);
    EndLocked();
  }
  CWalkingScan(const CWalkingScan&) = delete;
  CWalkingScan& operator=(const CWalkingScan&) = delete;
  // The first change this scan has to take into account.
  uint64_t From() const { return m_nFrom; }
  // Ends the walk while the caller holds the lock already.
  void EndLocked() {
    if (m_bEnded) return;
    m_bEnded = true;
    if (--g_nScansWalking > 0) return;
    g_ListChanges.RemoveAll();
    g_nFirstChange = g_nNextChange;
  }

 private:
  uint64_t m_nFrom = 0;
  bool m_bEnded = false;
};

using CPositions = std::unordered_map<std::string, CLogList::POSITION>;

// Brings the list the walk found up to date with the rotations made since nFrom: a file added
// goes to the tail unless the walk listed it, a file deleted leaves the list. Caller holds the
// lock; the time taken grows with the number of changes only.
void ApplyChanges(uint64_t nFrom, CLogList* pFound, CPositions* pPositions) {
  uint64_t nNumber = g_nFirstChange;
  for (auto pos = g_ListChanges.GetHeadPosition(); pos; ++nNumber) {
    const CListChange& change = g_ListChanges.GetNext(pos);
    if (nNumber < nFrom) continue;
    const auto it = pPositions->find(change.entry.strFile);
    if (change.bAdded) {
      if (it != pPositions->end()) continue;
      pFound->AddTail(change.entry);
      (*pPositions)[change.entry.strFile] = pFound->GetTailPosition();
    } else if (it != pPositions->end()) {
      pFound->RemoveAt(it->second);
      pPositions->erase(it);
    }
  }
}

// Lists the BlackBox files of the log directory into *pFound, with the trace line of each, in
// the order the directory gives them. An error of the services ends the walk; what was found
// before it stays listed.
void WalkLogDirectory(CLogList* pFound) {
  try {
    char szPattern[PATH_BUFFER_SIZE] = {};
    const int nPattern = snprintf(szPattern, sizeof szPattern, "%s*.*", g_LogDir);
    if (nPattern < 0 || static_cast<size_t>(nPattern) >= sizeof szPattern) return;
    WriteDebug(1, "%s", szPattern);
    std::vector<FindEntry> entries;
    if (Sys().FindFiles(szPattern, &entries).Failed()) return;
    for (const FindEntry& found : entries) {
      if (found.strName == "." || found.strName == ".." || found.bDirectory) continue;
      if (!IsBlackBoxFileName(found.strName.c_str())) continue;
      if (found.bLink) {
        // Whatever a link points to is no BlackBox file: it is neither listed nor uploaded.
        WriteDebug(1, "Not a regular file, not listed: %s%s", g_LogDir, found.strName.c_str());
        continue;
      }
      char szPath[PATH_BUFFER_SIZE] = {};
      // A path that does not fit its buffer would name another file.
      const int nPath = snprintf(szPath, sizeof szPath, "%s%s", g_LogDir, found.strName.c_str());
      if (nPath < 0 || static_cast<size_t>(nPath) >= sizeof szPath) continue;
      WriteDebug(1, AnsiText(u8"枚举黑匣子文件%s"), szPath);
      __LOG__STRUCT__ entry;
      entry.strFile = szPath;
      pFound->AddTail(entry);
    }
  } catch (...) {
    WriteDebug(1, "Exception - Initializing the BlackBox file's No and count.\n");
  }
}

}  // namespace

void AddPendingFile(const __LOG__STRUCT__& entry) {
  NoteChange(true, entry);
  g_BlackBoxList.AddTail(entry);
}

void RemoveOldestPendingFile() {
  NoteChange(false, g_BlackBoxList.GetHead());
  g_BlackBoxList.RemoveHead();
}

CEvent& StartupScanDone() {
  // Set from its first use on, so that a processing-file thread started without a start-up
  // never waits; never destroyed, so that a thread may still ask it at unload. It lives in static
  // storage rather than on the heap: it is not freed, and not lost either.
  alignas(CEvent) static unsigned char storage[sizeof(CEvent)];
  static CEvent* const pEvent = [] {
    CEvent* pNew = new (storage) CEvent;
    pNew->Set();
    return pNew;
  }();
  return *pEvent;
}

void ScanBlackBoxFiles() {
  try {
    // Declared first, so that the entries it takes over from g_BlackBoxList are freed after the
    // lock is released.
    CLogList found;
    CWalkingScan walk;
    WalkLogDirectory(&found);
    {
      CSingleLock guard(g_BlackBoxListLock);
      if (g_nNextChange == walk.From()) {
        g_BlackBoxList.Swap(found);
        walk.EndLocked();
        return;
      }
    }
    // Rotations changed the list during the walk. The index of what the walk found is made
    // without the lock; changes made while it is made are applied with the others.
    CPositions positions;
    positions.reserve(found.GetCount());
    for (auto pos = found.GetHeadPosition(); pos;) {
      const auto here = pos;
      positions.emplace(found.GetNext(pos).strFile, here);
    }
    CSingleLock guard(g_BlackBoxListLock);
    ApplyChanges(walk.From(), &found, &positions);
    g_BlackBoxList.Swap(found);
    walk.EndLocked();
  } catch (...) {
  }
}

}  // namespace velm
