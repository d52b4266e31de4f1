/*
 * Builds function tables like those the Dart VM hands to native code and records what is posted
 * through them. A table's post entry leads to record(), which copies the message into plain
 * structs that tests read back or wait for; the other named entries lead to a trap that only
 * counts calls. One instance serves the whole process, and one mutex guards its state, since posts
 * can come from library threads while a test reads.
 */
#include "tests/support/FakeDartVm.h"

#include "bridge/DartApiDL.h"

#include <cstring>

namespace tonelink::test {
namespace {

// Reads by the documented offsets (type at 0, array length at 8, element
// pointers at 16, element value at 8) rather than through our own struct, so
// a layout mistake in the library's definition shows up here.
template <typename T>
T readAt(const void* base, std::size_t offset) {
  // Copied with memcpy, so the address needs no particular alignment and no type is read through a
  // foreign pointer.
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// Exactly the type the library calls through: a mismatch is undefined
// behaviour (clang's -fsanitize=function reports it).
extern "C" bool fakeDartPostCObject(Dart_Port port, Dart_CObject* message) {
  return FakeDartVm::instance().record(port, message);
}
extern "C" void fakeDartTrap() { FakeDartVm::instance().trap(); }

struct Entry {
  const char* name;
  void (*function)(void);
};

}  // namespace

std::vector<int> PostedMessage::types() const {
  std::vector<int> t;
  for (const auto& e : elements) t.push_back(e.type);
  return t;
}

std::vector<int64_t> PostedMessage::values() const {
  std::vector<int64_t> v;
  for (const auto& e : elements) v.push_back(e.value);
  return v;
}

FakeDartVm& FakeDartVm::instance() {
  static FakeDartVm* vm = new FakeDartVm();  // never destroyed: library threads may post late
  return *vm;
}

void* FakeDartVm::makeTable(const TableSpec& spec) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Entry> entries;
  auto addTrap = [&](const std::string& name) {
    // names_ is a deque because adding to its end leaves earlier strings in place; the c_str()
    // pointers in the tables depend on that.
    names_.push_back(name);
    entries.push_back({names_.back().c_str(), &fakeDartTrap});
  };
  for (const auto& n : spec.extraNamesBefore) addTrap(n);
  if (spec.withPost)
    entries.push_back({"Dart_PostCObject", reinterpret_cast<void (*)(void)>(&fakeDartPostCObject)});
  for (const auto& n : spec.extraNamesAfter) addTrap(n);
  entries.push_back({nullptr, nullptr});

  // Block {int major, int minor, entries*} followed by the entries themselves.
  const std::size_t header = 16;
  // The default spec has two entries, the post function and the null end mark: 16 + 2 * 16 = 48
  // bytes with 8-byte pointers.
  blocks_.emplace_back(header + entries.size() * sizeof(Entry));
  unsigned char* block = blocks_.back().data();
  std::memcpy(block, &spec.major, 4);
  std::memcpy(block + 4, &spec.minor, 4);
  auto* entryArray = reinterpret_cast<Entry*>(block + header);
  std::memcpy(entryArray, entries.data(), entries.size() * sizeof(Entry));
  std::memcpy(block + 8, &entryArray, sizeof entryArray);
  return block;
}

void FakeDartVm::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // Tables and names stay, as the library may still hold pointers into them.
  messages_.clear();
  traps_ = 0;
  refuseAll_ = false;
}

std::vector<PostedMessage> FakeDartVm::messages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return messages_;
}

std::vector<PostedMessage> FakeDartVm::messagesOfKind(int32_t kind) const {
  std::vector<PostedMessage> out;
  // messages() takes the lock and returns a copy; locking here as well would deadlock, as the
  // mutex is not recursive.
  for (auto& m : messages())
    if (m.kind() == kind) out.push_back(m);
  return out;
}

bool FakeDartVm::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  // Counts messages since the last clear(), returns at once if enough are there, and gives false
  // on timeout.
  return changed_.wait_for(guard, timeout, [&] { return messages_.size() >= count; });
}

void FakeDartVm::setRefuseAll(bool refuse) {
  std::lock_guard<std::mutex> guard(lock_);
  refuseAll_ = refuse;
}

int FakeDartVm::trapCalls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return traps_;
}

bool FakeDartVm::record(int64_t port, const void* message) {
  PostedMessage m;
  m.port = port;
  m.type = readAt<int32_t>(message, 0);
  // Other types are recorded without elements, so their kind() is -1.
  if (m.type == 6) {
    const auto length = readAt<intptr_t>(message, 8);
    const auto values = readAt<const void* const*>(message, 16);
    for (intptr_t i = 0; i < length; ++i) {
      const void* e = values[i];
      PostedElement pe;
      pe.type = readAt<int32_t>(e, 0);
      // An int32 fills only four bytes; reading eight would mix in whatever lies next to it.
      pe.value = pe.type == 3 ? readAt<int64_t>(e, 8) : readAt<int32_t>(e, 8);
      m.elements.push_back(pe);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  messages_.push_back(std::move(m));
  changed_.notify_all();
  // A refused message has still been recorded.
  return !refuseAll_ && port != 0;
}

void FakeDartVm::trap() {
  std::lock_guard<std::mutex> guard(lock_);
  ++traps_;
}

}  // namespace tonelink::test
