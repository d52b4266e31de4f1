// A stand-in for the Dart VM's side of the host bridge: DL tables with a
// recording Dart_PostCObject that copies every posted array (the real VM
// copies too) and answers false for port 0, as the VM does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tonelink::test {

struct PostedElement {
  int type = 0;  // 2 = int32, 3 = int64
  int64_t value = 0;
};

struct PostedMessage {
  int64_t port = 0;
  int type = 0;  // 6 = array
  std::vector<PostedElement> elements;

  int32_t kind() const { return elements.empty() ? -1 : static_cast<int32_t>(elements[0].value); }
  int64_t at(std::size_t i) const { return i < elements.size() ? elements[i].value : INT64_MIN; }
  std::vector<int> types() const;
  std::vector<int64_t> values() const;
};

struct TableSpec {
  int major = 2;
  int minor = 3;
  bool withPost = true;
  std::vector<std::string> extraNamesBefore = {};  // resolved to a trap that records misuse
  std::vector<std::string> extraNamesAfter = {};
};

class FakeDartVm {
 public:
  static FakeDartVm& instance();

  /// A table that lives until the process ends (the library keeps its pointers).
  void* makeTable(const TableSpec& spec);

  void clear();
  std::vector<PostedMessage> messages() const;
  std::vector<PostedMessage> messagesOfKind(int32_t kind) const;
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;

  /// Forces the post result (true = as the VM: false only for port 0).
  void setRefuseAll(bool refuse);
  int trapCalls() const;

  // called by the recorder
  bool record(int64_t port, const void* message);
  void trap();

 private:
  FakeDartVm() = default;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<PostedMessage> messages_;
  bool refuseAll_ = false;
  int traps_ = 0;
  std::deque<std::string> names_;
  std::deque<std::vector<unsigned char>> blocks_;
};

}  // namespace tonelink::test
