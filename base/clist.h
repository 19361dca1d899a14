// CList: the ordered, doubly linked list of copies that the module keeps its entries in.
// Only the operations the module uses exist. Constant-initialised, so a static list is ready
// before any start-up code runs.
#pragma once

#include <cstddef>
#include <utility>

namespace velm {

template <typename T>
class CList {
  struct Node {
    T value;
    Node* pPrev;
    Node* pNext;
  };

 public:
  using POSITION = Node*;

  constexpr CList() noexcept = default;
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;
  ~CList() { RemoveAll(); }

  void AddTail(const T& value) {
    Node* pNode = new Node{value, m_pTail, nullptr};
    (m_pTail ? m_pTail->pNext : m_pHead) = pNode;
    m_pTail = pNode;
    ++m_nCount;
  }
  // Moves every entry of other, in order, to the end of this list, leaving other empty. Nothing
  // is copied, so it cannot fail.
  void AppendMoved(CList& other) noexcept {
    if (&other == this || !other.m_pHead) return;
    other.m_pHead->pPrev = m_pTail;
    (m_pTail ? m_pTail->pNext : m_pHead) = other.m_pHead;
    m_pTail = other.m_pTail;
    m_nCount += other.m_nCount;
    other.m_pHead = other.m_pTail = nullptr;
    other.m_nCount = 0;
  }
  // Exchanges the entries of the two lists; nothing is copied or freed.
  void Swap(CList& other) noexcept {
    std::swap(m_pHead, other.m_pHead);
    std::swap(m_pTail, other.m_pTail);
    std::swap(m_nCount, other.m_nCount);
  }
  // Only on a non-empty list.
  const T& GetHead() const { return m_pHead->value; }
  void RemoveHead() { RemoveAt(m_pHead); }
  POSITION GetHeadPosition() const { return m_pHead; }
  POSITION GetTailPosition() const { return m_pTail; }
  // The entry at rPos; rPos moves to the next entry (null at the end).
  T& GetNext(POSITION& rPos) {
    T& value = rPos->value;
    rPos = rPos->pNext;
    return value;
  }
  T& GetAt(POSITION pos) { return pos->value; }
  void RemoveAt(POSITION pos) {
    (pos->pPrev ? pos->pPrev->pNext : m_pHead) = pos->pNext;
    (pos->pNext ? pos->pNext->pPrev : m_pTail) = pos->pPrev;
    delete pos;
    --m_nCount;
  }
  void RemoveAll() {
    while (m_pHead) RemoveAt(m_pHead);
  }
  size_t GetCount() const { return m_nCount; }
  bool IsEmpty() const { return m_nCount == 0; }

 private:
  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
  size_t m_nCount = 0;
};

}  // namespace velm
