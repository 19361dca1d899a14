// The trace files' text mode (see crlf_text.h).
#include "platform/crlf_text.h"

namespace velm {

CrLfText::CrLfText(const char* pText, size_t n) {
  if (2 * n > sizeof(m_szLocal)) {
    m_strHeap.resize(2 * n);
    m_pOut = m_strHeap.data();
  }
  for (size_t i = 0; i < n; ++i) {
    if (pText[i] == '\n') m_pOut[m_nOut++] = '\r';
    m_pOut[m_nOut++] = pText[i];
  }
}

}  // namespace velm
