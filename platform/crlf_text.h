// The text mode of both backends' trace files, for the backends alone: the text with every LF
// stored as CR LF, made once so that the entry goes out in one write. A short entry stays on the
// stack.
#pragma once

#include <cstddef>
#include <string>

namespace velm {

class CrLfText {
 public:
  CrLfText(const char* pText, size_t n);
  CrLfText(const CrLfText&) = delete;
  CrLfText& operator=(const CrLfText&) = delete;
  const char* Data() const { return m_pOut; }
  size_t Size() const { return m_nOut; }

 private:
  char m_szLocal[16384];
  std::string m_strHeap;
  char* m_pOut = m_szLocal;
  size_t m_nOut = 0;
};

}  // namespace velm
