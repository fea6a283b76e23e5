// Who waits for what, as plain data: an intrusive list of waiters that the protocol logic wakes
// without knowing how they wait. The coroutine layer links a node that resumes a suspended task
// (waiter.hpp); tests link nodes that count their wake-ups.
//
// A woken node is unlinked before its callback runs. Waking is only a hint: a woken waiter
// looks at the state again and may wait once more.
#pragma once

namespace gorv::mux::detail {

class WaitList;

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  WaitList* list = nullptr;
  // Called once per wake-up, after unlinking. Must not touch the list it was woken from.
  void (*on_wake)(WaitNode*) = nullptr;

  bool linked() const { return list != nullptr; }
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList() {
    // Leave no node pointing at a list that is gone.
    while (head_ != nullptr) remove(*head_);
  }

  bool empty() const { return head_ == nullptr; }
  // For walking the waiters (node->next); do not change the list while walking.
  WaitNode* front() const { return head_; }

  void push_back(WaitNode& n) {
    n.prev = tail_;
    n.next = nullptr;
    n.list = this;
    if (tail_ != nullptr) {
      tail_->next = &n;
    } else {
      head_ = &n;
    }
    tail_ = &n;
  }

  void remove(WaitNode& n) {
    if (n.list != this) return;
    if (n.prev != nullptr) {
      n.prev->next = n.next;
    } else {
      head_ = n.next;
    }
    if (n.next != nullptr) {
      n.next->prev = n.prev;
    } else {
      tail_ = n.prev;
    }
    n.prev = n.next = nullptr;
    n.list = nullptr;
  }

  // Wakes the longest waiting node; false when there was none.
  bool wake_one() {
    WaitNode* n = head_;
    if (n == nullptr) return false;
    remove(*n);
    if (n->on_wake != nullptr) n->on_wake(n);
    return true;
  }

  // Wakes every node linked now; nodes linked by the callbacks wait for the next wake-up.
  void wake_all() {
    WaitNode* n = head_;
    head_ = tail_ = nullptr;
    while (n != nullptr) {
      WaitNode* next = n->next;
      n->prev = n->next = nullptr;
      n->list = nullptr;
      if (n->on_wake != nullptr) n->on_wake(n);
      n = next;
    }
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace gorv::mux::detail
